// Parsers of single option values and checks of files named by options.
// Every failure is thrown as a std::string message; the option reader turns it
// into "ERROR: ..." and ends the run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "frame/log.h"
#include "frame/param.h"

// Expands one "prefix{i:j}suffix" range in a column name into the names with
// i, i+1, ..., j in place of the braces (none when i > j); a name without "{"
// is returned alone, the empty name gives no names.
// Throws "invalid string expansion (=<name>).\n" when the range cannot be read,
// the same with a line of detail when it gives more than kMaxExpandedNames.
constexpr int64_t kMaxExpandedNames = 1000000;
std::vector<std::string> check_name(const std::string& name, mstream& sout);

// Sorted, de-duplicated numbers of a value list, each in [0,1] (closed) or
// (0,1) (open); otherwise throws "must specify values for <label> in [0,1]."
// (or "... in (0,1).").
Eigen::ArrayXd get_unit_params(bool closed, const std::string& label, const std::vector<std::string>& vals,
                               param& params, mstream& sout);
inline Eigen::ArrayXd get_unit_params(bool closed, const std::string& label, const std::vector<std::string>& vals,
                                      param* params, mstream& sout) {
  return get_unit_params(closed, label, vals, *params, sout);
}

// Sets the chrX non-PAR bounds par_start / par_end from build_code ("b36",
// "b37", "b38", "hg18", "hg19", "hg38" or "a,b" with the first and last non-PAR
// positions); throws the build-code message for anything else.
void check_build_code(param* params);
inline void check_build_code(param& params) { check_build_code(&params); }

// Splits "NAME[LEVEL]" into the name (left in var) and the level; a var
// without "[" is left as it is. Throws "ERROR: Invalid string :<var>" when the
// closing "]" is missing.
void check_inter_var(std::string& var, std::string& level, mstream& sout);

// Code of a categorical level: the missing code for "NA", "nan" and "inf";
// otherwise the level's number in order of first appearance (0, 1, 2, ...),
// adding it to the map when new.
double convertNumLevel(const std::string& val, std::map<std::string, int32_t>& cat_map, const param* params,
                       mstream& sout);
inline double convertNumLevel(const std::string& val, std::map<std::string, int32_t>& cat_map,
                              const param& params, mstream& sout) {
  return convertNumLevel(val, cat_map, &params, sout);
}

// The file named by an option exists (option name without dashes). Every file
// checked is recorded as an input of the run (note_input_file).
void check_file(const std::string& infile, const std::string& option_name);
// Every member prefix + suffix exists; members other than ".bed" and ".pgen"
// may exist with ".gz" appended instead, and ".pvar" with ".zst" appended.
void check_file(const std::string& prefix, const std::vector<std::string>& suffixes,
                const std::string& option_name);
