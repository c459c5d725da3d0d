// Reading the command line: the option table, binding into the settings
// records, and the checks that make the settings final.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <cxxopts.hpp>

#include "frame/log.h"
#include "frame/param.h"

// Thrown by the option reader to end the process with `status` (after --help,
// --helpFull, --version, or an option error whose message is already
// written). main returns `status` as the exit status; nothing else catches it.
struct quorvel_exit {
  int status;  // exit status of the process
};

// What the command line gave, as the checks see it.
struct given_options {
  const cxxopts::ParseResult* vm = nullptr;                  // typed values of every option
  std::vector<std::pair<std::string, std::string>> ordered;  // (long name, value text) in command-line order; flags "true"
  std::map<std::string, bool> in_effect;                     // option name -> still in effect

  // Number of times option `name` (long name, no dashes) was given.
  size_t count(const std::string& name) const { return vm ? vm->count(name) : 0; }
  bool given(const std::string& name) const { return count(name) > 0; }
  // Switches an option off in the "Options in effect:" listing.
  void switch_off(const std::string& name) { in_effect[name] = false; }
};

// Reads and checks the whole command line. Ends the process (by throwing
// quorvel_exit) on option errors, after --help, --helpFull and --version.
void read_params_and_check(int argc, char* argv[], param& params, in_files& files,
                           filter& filters, MeasureTime& mt, mstream& sout);

// Checks every combination of options, derives settings and switches options
// off with warnings, in one fixed order. Throws a std::string message on error.
void check_options(given_options& opts, param& params, in_files& files, filter& filters,
                   mstream& sout);

// Writes "Options in effect:" and the given options still in effect.
void print_args(const given_options& opts, mstream& sout);

// ---- pieces of the option reader, exposed for its tests

// The words of the command line as the option table parses them: a
// "--select-l0" followed by a word that is not an option takes that word as
// its value (written "--select-l0=WORD").
std::vector<std::string> command_words(int argc, const char* const argv[]);

// Declares the whole option table (groups "", "Main", "Additional", "Extra",
// in help-listing order).
void declare_options(cxxopts::Options& table);

// Stores the given options into the records: presence flags, bound values,
// lists and the conversions of the option table (with their format errors).
// The values whose reading is itself a check are left to check_options:
// --test, --sex-specific, --build-mask, --vc-tests, --skat-params,
// --skato-rho, --force-mac-filter, the interaction variable and the LD-matrix
// mode. Throws a std::string on a malformed value. Needs `opts.vm` set.
void bind_options(given_options& opts, param& params, in_files& files, filter& filters,
                  mstream& sout);
