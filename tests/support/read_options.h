// The option reader run on a command line inside the test process, for
// tests that go on to drive a Data object by hand.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "frame/options.h"
#include "frame/run.h"
#include "run/data.h"

namespace qtest {

// Reads the options of a run (args without the program name) into d;
// returns "" or the error text the program would print.
inline std::string read_options(Data& d, std::vector<std::string> args) {
  args.insert(args.begin(), "quorvel");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  try {
    read_params_and_check(static_cast<int>(argv.size()), argv.data(), d.params, d.files, d.in_filters, d.runtime,
                          d.sout);
  } catch (...) {
    return run_error_text(std::current_exception());
  }
  return "";
}

}  // namespace qtest
