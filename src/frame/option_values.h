// Readers of single option values shared by the option binding
// (frame/options.cpp) and the option checks (frame/validate*.cpp). Each one
// throws its option's format error as a std::string.
#pragma once

#include <string>
#include <vector>

#include "frame/log.h"
#include "frame/param.h"

namespace option_values {

// True when the file system knows the path.
bool file_exists(const std::string& name);

// Whole decimal number (optional sign, digits only) into v; false for any
// other text and for a number outside the long long range.
bool whole_number(const std::string& s, long long& v);

// Leading decimal integer of s: white space skipped, trailing text ignored,
// text that is not a number gives 0; saturates at the long long range.
long long leading_int(const std::string& s);

// Every item of a name list expanded by check_name, in order (the expansion
// error of the first item that cannot be read is thrown).
std::vector<std::string> expand_names(const std::vector<std::string>& items, mstream& sout);

// "FORMAT,FILE" of "--condition-file" / "--interaction-file" (`opt` without
// dashes): at least two items, FORMAT one of "bgen", "bed", "pgen"; items after
// the second are ignored. Fills type, file and with_bgi (FILE + ".bgi" exists).
void read_geno_file(const std::string& value, const std::string& opt, geno_file_info& info);

// "--range" CHR:MINPOS-MAXPOS, read as the scan "%[^:]:%lf-%lf" would but into
// std::string: the chromosome is a non-empty text of at most 23 characters
// before the first colon, the two numbers are non-negative, at most 1e300 and
// may come in either order. Sets range_chr (chrStrToInt with n_chrom),
// range_min, range_max and set_range.
void read_range(const std::string& value, param& p);

// The items of a value "a,b" (`opt` without dashes, `form` the shape shown in
// the message): at least two items, else "wrong format for --<opt> (must be
// <form>).". Items after the second are returned too (and ignored by callers).
std::vector<std::string> pair_items(const std::string& value, const std::string& opt, const std::string& form);

}  // namespace option_values
