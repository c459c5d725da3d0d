#include "frame/parsers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "frame/files.h"
#include "frame/text_utils.h"

namespace {

// A whole decimal number as a C integer conversion reads it: leading blanks,
// an optional sign, digits; trailing text ignored. False when there are no
// digits or the value does not fit in 32 bits.
bool read_int32(const std::string& text, int32_t& value) {
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(start, &end, 10);
  if (end == start || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

bool path_exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

}  // namespace

std::vector<std::string> check_name(const std::string& name, mstream& sout) {
  const std::string err = "invalid string expansion (=" + name + ").\n";
  std::vector<std::string> names;
  if (name.empty()) return names;

  const size_t open = name.find('{');
  if (open == std::string::npos) {
    names.push_back(name);
    return names;
  }
  // The range is "{start:end}" after the prefix; its ":" and "}" are the
  // first ones after the "{".
  const size_t colon = name.find(':', open + 1);
  if (colon == std::string::npos) throw err;
  const size_t close = name.find('}', colon + 1);
  if (close == std::string::npos) throw err;

  int32_t start = 0, end = 0;
  if (!read_int32(name.substr(open + 1, colon - open - 1), start) ||
      !read_int32(name.substr(colon + 1, close - colon - 1), end))
    throw err;

  // A range past any header is refused before its names are made (a slip
  // such as P{1:100000000} would otherwise take gigabytes).
  const int64_t count = static_cast<int64_t>(end) - start + 1;
  if (count > kMaxExpandedNames)
    throw err + "(the range gives " + std::to_string(count) + " names; at most " +
        std::to_string(kMaxExpandedNames) + " are allowed)";

  const std::string prefix = name.substr(0, open);
  const std::string suffix = name.substr(close + 1);
  if (start <= end) names.reserve(static_cast<size_t>(static_cast<int64_t>(end) - start + 1));
  for (int64_t k = start; k <= end; k++) names.push_back(prefix + std::to_string(k) + suffix);
  return names;
}

Eigen::ArrayXd get_unit_params(bool closed, const std::string& label, const std::vector<std::string>& vals,
                               param& params, mstream& sout) {
  std::vector<double> v;
  v.reserve(vals.size());
  for (const auto& s : vals) v.push_back(convertDouble(s, &params, sout));
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());

  for (double x : v) {
    // Written so that a not-a-number value fails too.
    if (closed && !(x >= 0 && x <= 1)) throw "must specify values for " + label + " in [0,1].";
    if (!closed && !(x > 0 && x < 1)) throw "must specify values for " + label + " in (0,1).";
  }
  return Eigen::Map<const Eigen::ArrayXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

void check_build_code(param* params) {
  const std::vector<std::string> codes = {"b36", "b37", "b38", "hg18", "hg19", "hg38"};
  const std::string& code = params->build_code;
  if (code == "b36" || code == "hg18") {
    params->par_start = 2709520;
    params->par_end = 154584238;
    return;
  }
  if (code == "b37" || code == "hg19") {
    params->par_start = 2699520;
    params->par_end = 154931044;
    return;
  }
  if (code == "b38" || code == "hg38") {
    params->par_start = 2781479;
    params->par_end = 155701383;
    return;
  }

  // "a,b": first and last non-PAR positions (read like "%d,%d").
  const size_t comma = code.find(',');
  int32_t a = 0, b = 0;
  bool ok = false;
  if (comma != std::string::npos) {
    const std::string first = code.substr(0, comma);
    // The first number must run up to the comma (only leading blanks before it).
    const char* s = first.c_str();
    char* e = nullptr;
    errno = 0;
    const long va = std::strtol(s, &e, 10);
    const bool a_ok = e != s && *e == '\0' && errno != ERANGE && va >= INT32_MIN && va <= INT32_MAX;
    if (a_ok) a = static_cast<int32_t>(va);
    ok = a_ok && read_int32(code.substr(comma + 1), b) && a > 0 && b > 0 && b >= a;
  }
  if (!ok) {
    std::string list;
    for (size_t i = 0; i < codes.size(); i++) list += (i ? "|" : "") + codes[i];
    throw "invalid build code given (valid ones are '" + list + "' or [start,end] position of the non-par region)";
  }
  params->par_start = static_cast<uint32_t>(a) - 1;
  params->par_end = static_cast<uint32_t>(b) + 1;
}

void check_inter_var(std::string& var, std::string& level, mstream& sout) {
  const size_t open = var.find('[');
  if (open == std::string::npos) return;
  // The level ends at the first "]" after the "[".
  const size_t close = var.find(']', open + 1);
  if (close == std::string::npos) throw "ERROR: Invalid string :" + var;
  level = var.substr(open + 1, close - open - 1);
  var = var.substr(0, open);
}

double convertNumLevel(const std::string& val, std::map<std::string, int32_t>& cat_map, const param* params,
                       mstream& sout) {
  if (val == params->missing_pheno_str || val == "nan" || val == "inf") return params->missing_value_double;
  auto it = cat_map.find(val);
  if (it != cat_map.end()) return it->second;
  const int32_t code = static_cast<int32_t>(cat_map.size());
  cat_map[val] = code;
  return code;
}

void check_file(const std::string& infile, const std::string& option_name) {
  if (infile.empty()) throw "Invalid argument (=' ') specified for option --" + option_name;
  if (!path_exists(infile)) throw infile + " doesn't exist for option --" + option_name;
  note_input_file(infile);
}

void check_file(const std::string& prefix, const std::vector<std::string>& suffixes,
                const std::string& option_name) {
  if (prefix.empty()) throw "Invalid file argument (=' ') specified for option --" + option_name;
  for (const auto& ext : suffixes) {
    const std::string path = prefix + ext;
    // Whichever form the reader opens is an input of the run.
    for (const char* packed : {"", ".gz", ".zst"}) note_input_file(path + packed);
    if (path_exists(path)) continue;
    if (ext != ".bed" && ext != ".pgen" && path_exists(path + ".gz")) continue;
    // The PLINK 2 variant file is also read zstd-compressed.
    if (ext == ".pvar" && path_exists(path + ".zst")) continue;
    throw path + " doesn't exist for option --" + option_name;
  }
}
