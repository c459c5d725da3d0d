// Runs the built program as a child process and captures what it prints.
#pragma once
#include <string>
#include <vector>

namespace qtest {

struct RunResult {
  int status = -1;     // exit status (128 + signal when killed by a signal)
  std::string output;  // standard output and standard error, interleaved
};

// Runs the quorvel binary with `args` in directory `cwd` (empty: current).
RunResult run_quorvel(const std::vector<std::string>& args, const std::string& cwd = "");

// A fresh empty scratch directory under the temporary directory, unique per
// call; removed when the test process ends, unless a test failed or
// QUORVEL_KEEP_SCRATCH is set.
std::string scratch_dir(const std::string& name);

std::string read_file(const std::string& path);

// The fields of a line: split at runs of blanks, or at every `sep` when one is
// given (empty fields kept).
std::vector<std::string> split_fields(const std::string& line, char sep = 0);

}  // namespace qtest
