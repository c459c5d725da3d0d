// The run's log stream, timers and resource report.
#pragma once

#include <cstdint>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#ifndef QUORVEL_VERSION
#define QUORVEL_VERSION "0.1.0"
#endif

struct param;
struct in_files;

// Log stream: every value goes to the log file first, then to standard output.
// Until the log file is opened (begin_log to open_log) the log's text is held
// in memory.
class mstream {
 public:
  std::ofstream log_file;      // "<out>.log", opened by start_log or open_log
  bool holding = false;        // log text goes to held (the file is not open yet)
  std::ostringstream held;     // log text written while holding

  mstream() = default;
  mstream(const mstream&) = delete;
  mstream& operator=(const mstream&) = delete;

  // The stream the log's text goes to now.
  std::ostream& log() { return holding ? static_cast<std::ostream&>(held) : log_file; }

  template <class T>
  mstream& operator<<(const T& v) {
    log() << v;
    std::cout << v;
    return *this;
  }
  // Manipulators (std::endl, std::flush, std::setw, ...) go to both streams.
  mstream& operator<<(std::ostream& (*manip)(std::ostream&)) {
    manip(log());
    manip(std::cout);
    return *this;
  }
  mstream& operator<<(std::ios_base& (*manip)(std::ios_base&)) {
    manip(log());
    manip(std::cout);
    return *this;
  }
};

// Run timer (monotonic and wall clock) and block timer.
struct MeasureTime {
  int64_t start_ns = 0;        // monotonic clock at run start, ns
  int64_t end_ns = 0;          // monotonic clock at run end, ns
  int64_t block_start_ns = 0;  // system clock at the start of a timed piece of work, ns since epoch
  std::time_t start_time;      // wall clock at run start
  std::time_t end_time;        // wall clock at run end

  // "done (<n>ms)" for the time since block_start_ns (truncated to whole ms).
  std::string stop_ms() const;
  // "done (<n>ms)" for an elapsed time in ns (integer division, truncated).
  static std::string done_ms(int64_t elapsed_ns);
  // Sets block_start_ns to the current system-clock time.
  void start_block();
};

// Monotonic clock in nanoseconds (run timer).
int64_t monotonic_ns();
// System clock in nanoseconds since the epoch (block timer).
int64_t system_clock_ns();

// Opens "<prefix>.log" (truncating), records the run start and writes the
// first lines: start time, banner, log file name. A log that cannot be created
// ends the process (status 1, thrown as quorvel_exit) after the banner and
// "ERROR: Cannot write log file '<name>'" on standard output.
void start_log(const std::string& out_prefix, MeasureTime& mt, mstream& sout);
// start_log in two steps: begin_log records the run start and writes the first
// lines with the log's text held in memory; open_log then opens the file
// (after check_not_input: an input named like the log stops the run with that
// message, the file untouched) and writes the held text to it.
void begin_log(const std::string& out_prefix, MeasureTime& mt, mstream& sout);
void open_log(const std::string& out_prefix, mstream& sout);

// Writes the banner (its width follows the version text). Leaves the stream
// left-aligned.
void print_header(std::ostream& o, const std::string& version = QUORVEL_VERSION);

// Records the end times of the run and writes "Elapsed time : " and
// "End time: " to the log and the screen (both flushed).
void write_end_lines(MeasureTime& mt, mstream& sout);

// Resident memory in MB from /proc/self/status ("VmRSS:"); -1 when unknown.
int32_t get_mem();
// "memory usage=<MB>MB".
std::string print_mem();
// Number in a "/proc/self/status" line such as "VmRSS:\t  1234 kB\n".
long parseLine(const std::string& line);

// Elements joined by the separator (",", ";" for the csv/scsv forms).
std::string print_sv(const std::vector<std::string>& list, const std::string& sep);
std::string print_csv(const std::vector<std::string>& list);
std::string print_scsv(const std::vector<std::string>& list);
