// Runs of the program measured for their peak resident memory, and the
// memory report read back from a log.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace qtest {

// Runs the program (QUORVEL_BINARY) in dir with its output to /dev/null and
// returns its peak resident memory in bytes; -1 when it fails.
inline int64_t peak_rss_of_run(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all = {QUORVEL_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage use {};
  if (pid < 0 || wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return static_cast<int64_t>(use.ru_maxrss) * 1024;  // KiB
}

// The memory report's figure in bytes (decimal units, rounded up by the
// report); -1 when the log has none.
inline double reported_bytes(const std::string& log) {
  std::smatch m;
  const std::regex re(" \\* approximate memory usage : ([0-9]+)(MB|GB)");
  if (!std::regex_search(log, m, re)) return -1;
  return std::stod(m[1]) * (m[2] == "GB" ? 1e9 : 1e6);
}

// A run's peak resident memory and its memory report's figure, in bytes.
struct memory_figures {
  int64_t peak = -1;      // -1 when the run fails
  double reported = -1;   // -1 when the log has no report
};

// Runs the program in dir with args followed by "--out out" and reads both
// figures (the report from out.log in dir).
inline memory_figures memory_of_run(const std::string& dir, std::vector<std::string> args, const std::string& out) {
  args.insert(args.end(), {"--out", out});
  memory_figures m;
  m.peak = peak_rss_of_run(dir, args);
  m.reported = reported_bytes(read_file(dir + "/" + out + ".log"));
  return m;
}

}  // namespace qtest
