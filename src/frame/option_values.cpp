// Readers of single option values (see option_values.h).

#include "frame/option_values.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "frame/files.h"
#include "frame/parsers.h"
#include "frame/text_utils.h"

namespace option_values {

// A directory counts as existing too, and any failure of stat reads as false.
bool file_exists(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0;
}

bool whole_number(const std::string& s, long long& v) {
  if (s.empty()) return false;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // A sign alone is not a number.
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); k++)
    if (s[k] < '0' || s[k] > '9') return false;
  // strtoll leaves errno alone on success, so an old ERANGE would make a valid number look out of
  // range. On overflow v has already been set to the nearest limit when false is returned.
  errno = 0;
  v = std::strtoll(s.c_str(), nullptr, 10);
  return errno != ERANGE;
}

long long leading_int(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

std::vector<std::string> expand_names(const std::vector<std::string>& items, mstream& sout) {
  std::vector<std::string> out;
  for (const auto& item : items)
    for (auto& name : check_name(item, sout)) out.push_back(name);
  return out;
}

void read_geno_file(const std::string& value, const std::string& opt, geno_file_info& info) {
  const auto items = string_split(value, ",");
  // Both checks come before the first assignment, so a refused value leaves info unchanged.
  if (items.size() < 2) throw "invalid option input for --" + opt;
  if (items[0] != "bgen" && items[0] != "bed" && items[0] != "pgen")
    throw "invalid file format for --" + opt + " (either bed/bge/pgen)";
  info.type = items[0];
  info.file = items[1];
  info.with_bgi = file_exists(info.file + ".bgi");
}

// "2:500-100" has its colon at 1; strtod reads 500 and stops at the dash, then reads 100 to the
// end, giving range_min 100 and range_max 500. The settings are written only after every format
// check has passed.
void read_range(const std::string& value, param& p) {
  const std::string fmt_err = "wrong format for --range (must be CHR:MINPOS-MAXPOS).";
  const size_t colon = value.find(':');
  // Names longer than any chromosome code are refused as malformed.
  if (colon == std::string::npos || colon == 0 || colon > 23) throw fmt_err;
  const std::string chr = value.substr(0, colon);
  const char* s = value.c_str() + colon + 1;
  char* end = nullptr;
  const double a = std::strtod(s, &end);
  // end == s means that no number was read. A negative start such as "2:-5-10" gets past this line
  // and is refused by the sign check below.
  if (end == s || *end != '-') throw fmt_err;
  s = end + 1;
  const double b = std::strtod(s, &end);
  // The end position is the rest of the value: "2:1-1e8x" is not a range.
  if (end == s || *end != '\0') throw fmt_err;
  // NaN fails both comparisons; infinity is above the bound.
  if (!(a >= 0) || !(b >= 0) || a > 1e300 || b > 1e300) throw fmt_err;
  // Depends on n_chrom, which is why bind_genotype stores --nauto before it reads the range.
  p.range_chr = chrStrToInt(chr, p.n_chrom);
  p.range_min = std::min(a, b);
  p.range_max = std::max(a, b);
  p.set_range = true;
}

// Checks only the number of items; their content is left to the caller, as with --acat-beta, which
// converts the first two to numbers.
std::vector<std::string> pair_items(const std::string& value, const std::string& opt, const std::string& form) {
  auto items = string_split(value, ",");
  if (items.size() < 2) throw "wrong format for --" + opt + " (must be " + form + ").";
  return items;
}

}  // namespace option_values
