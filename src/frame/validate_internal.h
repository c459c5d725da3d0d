// Shared pieces of the option checks (validate*.cpp). Not for use elsewhere.
#pragma once

#include <string>
#include <vector>

#include "frame/options.h"

namespace validate_detail {

// The records being checked and the given options, with small helpers.
struct checker {
  given_options& o;  // parse result, counts and options in effect
  param& p;          // run settings
  in_files& f;       // file names
  filter& fl;        // name selections
  mstream& sout;     // log stream for warnings

  // Option present on the command line (whatever its value).
  bool given(const std::string& name) const { return o.given(name); }
  // Option present and not switched off by an earlier check.
  bool on(const std::string& name) const;
  // Clears the option's entry in the "Options in effect" listing.
  void off(const std::string& name) { o.switch_off(name); }
  // Writes one warning line (text begins with "WARNING: ").
  void warn(const std::string& text);
  // Value text of the last occurrence of an option ("" when not given).
  std::string raw(const std::string& name) const;
  // Value texts of every occurrence, in command-line order.
  std::vector<std::string> raw_all(const std::string& name) const;
};

// Rules applied while the option values are bound (after bind_options).
void binding_rules(checker& c);
// "--step" and the step-1 rules.
void step_rules(checker& c);
// Corrections, tests, masks, sets and the "--cc12" rule (T1 to M11).
void test_and_mask_rules(checker& c);
// Filters, output layouts, blocks, jobs, threads and derived selection flags.
void filter_and_job_rules(checker& c);
// Corrections, inputs, interaction and trait-type consistency (T10 to T19).
void consistency_rules(checker& c);
// Multi-trait, MCC and MultiPhen rules.
void multitrait_rules(checker& c);
// File existence checks and the "--vantor-save-ld" rule.
void file_rules(checker& c);

}  // namespace validate_detail
