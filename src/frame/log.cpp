/*
 * Supplies the clocks, the banner, the opening and closing of the run's log, a memory reading and
 * list joining. The log is opened in two stages: begin_log turns holding on, so text sent to the
 * mstream gathers in held while the screen shows it at once, and open_log later moves that text
 * into the file. MeasureTime carries the start readings from begin_log to write_end_lines, so the
 * latter has to run after it.
 */
#include "frame/log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>

#include "frame/files.h"
#include "frame/options.h"
#include "frame/param.h"


// steady_clock does not follow changes of the system time, so a difference of two readings is a
// true duration; a single reading is not a date.
int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t system_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string MeasureTime::done_ms(int64_t elapsed_ns) {
  return "done (" + std::to_string(elapsed_ns / 1000000) + "ms)";
}

// Needs an earlier start_block: with block_start_ns still 0 the result would count from the epoch.
std::string MeasureTime::stop_ms() const { return done_ms(system_clock_ns() - block_start_ns); }

void MeasureTime::start_block() { block_start_ns = system_clock_ns(); }

void print_header(std::ostream& o, const std::string& version) {
  const std::string title = "QUORVEL v" + version;
  // Six blanks on each side of the title: for version 0.1.0 the title has 14 characters, so the
  // bars are 26 wide.
  const size_t width = title.size() + 12;
  o << std::left << std::setw(14) << " " << "|" << std::string(width, '=') << "|\n";
  o << std::left << std::setw(14) << " " << "|" << std::setw(6) << " " << title
    << std::setw(6) << " " << "|\n";
  o << std::left << std::setw(14) << " " << "|" << std::string(width, '=') << "|\n\n";
  o << "Quorvel: whole-genome regression for genome-wide association studies.\n";
  o << "This program comes with no warranty; see its documentation for the terms of use.\n";
  o << "Compiled with Boost Iostream library.\n";
  o << "Compiled with HTSlib.\n";
  o << "Using OpenBLAS with Eigen.\n\n";
}

void start_log(const std::string& out_prefix, MeasureTime& mt, mstream& sout) {
  begin_log(out_prefix, mt, sout);
  open_log(out_prefix, sout);
}

void begin_log(const std::string& out_prefix, MeasureTime& mt, mstream& sout) {
  const std::string name = out_prefix + ".log";
  // A log that cannot be created is reported first, as by start_log; opened
  // for appending, an existing file is left as it is.
  if (!std::ofstream(name, std::ios::out | std::ios::app).is_open()) {
    print_header(std::cout);
    std::cout << "ERROR: Cannot write log file '" << name << "'\n" << std::flush;
    throw quorvel_exit{1};
  }
  // Set before the first write to sout; otherwise the opening lines would go to the unopened
  // log_file and be lost.
  sout.holding = true;
  sout.held.str(std::string());

  mt.start_time = std::time(nullptr);
  mt.start_ns = monotonic_ns();

  // ctime already ends its text with a line feed, so endl leaves an empty line after it.
  sout << "Start time: " << std::ctime(&mt.start_time) << std::endl;
  // print_header takes a plain ostream, which mstream is not, so held and the screen each get
  // their own call.
  print_header(sout.held);
  print_header(std::cout);
  sout << "Log of output saved in file : " << name << std::endl << std::endl;
}

void open_log(const std::string& out_prefix, mstream& sout) {
  const std::string name = out_prefix + ".log";
  check_not_input(name);
  // Truncation happens at opening, so the input check has to come before this.
  sout.log_file.open(name, std::ios::out | std::ios::trunc);
  if (!sout.log_file.is_open()) {
    std::cout << "ERROR: Cannot write log file '" << name << "'\n" << std::flush;
    throw quorvel_exit{1};
  }
  // Cleared only once the file is open; after a failure above, held keeps its text.
  sout.holding = false;
  sout.log_file << sout.held.str();
  sout.held.str(std::string());
}

void write_end_lines(MeasureTime& mt, mstream& sout) {
  mt.end_time = std::time(nullptr);
  mt.end_ns = monotonic_ns();
  double secs = static_cast<double>(mt.end_ns - mt.start_ns) * 1e-9;
  sout << "\nElapsed time : " << secs << "s" << std::endl;
  sout << "End time: " << std::ctime(&mt.end_time) << std::endl;
  sout << std::flush;
}

// For "VmRSS:\t  1234 kB\n" the cut leaves "VmRSS:\t  1234 ", and reading from the first digit
// gives 1234. Lines that are too short or have no digit give 0.
long parseLine(const std::string& line) {
  if (line.size() < 3) return 0;
  const std::string s = line.substr(0, line.size() - 3);  // drop "kB" and the line feed
  size_t i = s.find_first_of("0123456789");
  if (i == std::string::npos) return 0;
  return std::strtol(s.c_str() + i, nullptr, 10);
}

int32_t get_mem() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char buf[128];
  long kb = -1;
  while (std::fgets(buf, sizeof(buf), f) != nullptr) {
    if (std::strncmp(buf, "VmRSS:", 6) == 0) {
      kb = parseLine(buf);
      break;
    }
  }
  std::fclose(f);
  // kb is still -1 when no line began with "VmRSS:".
  if (kb < 0) return -1;
  // Whole megabytes, rounded down: 2047 kB gives 1.
  return static_cast<int32_t>(kb / 1024);
}

std::string print_mem() { return "memory usage=" + std::to_string(get_mem()) + "MB"; }

// The separator goes before every element but the first, so an empty list gives an empty text.
std::string print_sv(const std::vector<std::string>& list, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); i++) {
    if (i > 0) out += sep;
    out += list[i];
  }
  return out;
}

std::string print_csv(const std::vector<std::string>& list) { return print_sv(list, ","); }

std::string print_scsv(const std::vector<std::string>& list) { return print_sv(list, ";"); }
