// The run's log stream, timers and resource report.
#pragma once

#include <cstdint>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

// Log stream: every value goes to the log file first, then to standard output.
class mstream {
 public:
  std::ofstream log_file;  // "<out>.log", opened by start_log

  mstream() = default;
  mstream(const mstream&) = delete;
  mstream& operator=(const mstream&) = delete;

  template <class T>
  mstream& operator<<(const T& v) {
    log_file << v;
    std::cout << v;
    return *this;
  }
  // Manipulators (std::endl, std::flush, std::setw, ...) go to both streams.
  mstream& operator<<(std::ostream& (*manip)(std::ostream&)) {
    manip(log_file);
    manip(std::cout);
    return *this;
  }
  mstream& operator<<(std::ios_base& (*manip)(std::ios_base&)) {
    manip(log_file);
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
  // Sets block_start_ns to the current system-clock time.
  void start_block();
};
