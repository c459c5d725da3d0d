// Entry point: reads the options, seeds the run engine, runs, and reports
// every failure of the run once, as "ERROR: " and its message (status 1).
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include "run/data.h"
#include "frame/options.h"

// Writes the message to the log and the screen and ends the process. The run
// object is not destroyed: nothing more is written to its outputs.
[[noreturn]] static void fail(mstream& sout, const std::string& text, int status = 1) {
  sout << text << std::flush;
  std::exit(status);
}

int main(int argc, char** argv) {
  // A closed screen pipe (output piped into `head`) must not end the run: the
  // writes to the screen then fail quietly while the result files and the
  // log file are still written.
  std::signal(SIGPIPE, SIG_IGN);
  Data data;

  try {
    read_params_and_check(argc, argv, data.params, data.files, data.in_filters, data.runtime,
                          data.sout);
  } catch (const quorvel_exit& e) {
    std::cout << std::flush;
    return e.status;
  }

  std::mt19937_64 engine(static_cast<uint64_t>(data.params.rng_seed));
  data.params.rng_engine = &engine;

  try {
    data.run();
  } catch (const quorvel_exit& e) {
    fail(data.sout, "", e.status);
  } catch (...) {
    fail(data.sout, run_error_text(std::current_exception()));
  }

  write_end_lines(data.runtime, data.sout);
  // A log that could not be written completely (full disk) is a failed run.
  if (data.sout.log_file.is_open()) data.sout.log_file.close();
  if (!data.sout.log_file) {
    std::cout << "ERROR: cannot write file : " << data.files.out_file << ".log\n" << std::flush;
    return 1;
  }
  // Every output of the run is written and closed. The run's memory goes
  // back with the process instead of being freed piece by piece, which
  // takes a noticeable time with long variant lists and large blocks.
  std::cout << std::flush;
  std::exit(0);
}
