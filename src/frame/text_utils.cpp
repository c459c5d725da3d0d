#include "frame/text_utils.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>

namespace {

// Only blanks (spaces, tabs, a carriage return) from p to the end.
bool only_blanks(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f') p++;
  return *p == '\0';
}

}  // namespace

double convertDouble(const std::string& val, const param* params, mstream& sout) {
  if (val == params->missing_pheno_str || val == "nan" || val == "inf") return params->missing_value_double;
  // The whole text must be the number: "1e5x" or "1.5.3" is not a number,
  // and one too large for a double is refused rather than read as infinite.
  const char* start = val.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(start, &end);
  if (end == start || !only_blanks(end)) throw "could not convert value to double: '" + val + "'";
  if (errno == ERANGE && std::isinf(v))
    throw "could not convert value to double: '" + val + "'\n(the number is too large)";
  return v;
}

std::string with_field_place(const std::string& msg, const std::string& file, uint64_t line,
                             const std::string& column) {
  if (msg.rfind("could not convert value to ", 0) != 0) return msg;
  return msg + "\n(file " + file + ", line " + std::to_string(line) + ", column '" + column + "')";
}

float convertFloat(const std::string& val, const param* params, mstream& sout) {
  if (val == params->missing_pheno_str || val == "nan" || val == "inf") return params->missing_value_float;
  const char* start = val.c_str();
  char* end = nullptr;
  errno = 0;
  const float v = std::strtof(start, &end);
  if (end == start || !only_blanks(end)) throw "could not convert value to float: '" + val + "'";
  if (errno == ERANGE && std::isinf(v))
    throw "could not convert value to float: '" + val + "'\n(the number is too large)";
  return v;
}

int32_t chrStrToInt(const std::string& chrom, int32_t nChrom) { return chrom_code(chrom, nChrom); }

int32_t chrom_code(std::string_view s, int32_t nChrom) {
  if (s.substr(0, 3) == "chr") s.remove_prefix(3);
  if (!s.empty() && s[0] >= '0' && s[0] <= '9') {
    // Decimal digits from the start; trailing text ignored ("1a" gives 1).
    long long v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') break;
      v = v * 10 + (c - '0');
      if (v > INT32_MAX) return -1;  // far beyond any chromosome count
    }
    if (v < 1 || v > nChrom) return -1;
    return static_cast<int32_t>(v);
  }
  if (s == "X" || s == "XY" || s == "Y" || s == "PAR1" || s == "PAR2") return nChrom;
  return -1;
}

void removeCarriageReturn(std::string& str) {
  if (!str.empty() && str.back() == '\r') str.pop_back();
}

bool is_nan(double x) { return !std::isnormal(x); }

Eigen::ArrayXi get_true_indices(const Eigen::Ref<const ArrayXb>& mask) {
  Eigen::ArrayXi idx(mask.count());
  for (Eigen::Index j = 0, k = 0; j < mask.size(); j++)
    if (mask(j)) idx(k++) = static_cast<int>(j);
  return idx;
}

void get_both_indices(std::vector<Eigen::ArrayXi>& out, const Eigen::Ref<const ArrayXb>& mask,
                      const Eigen::Ref<const ArrayXb>& keep) {
  if (mask.size() != keep.size()) throw std::runtime_error("get_both_indices: mask.size() == keep.size()");
  out.resize(2);
  const Eigen::Index n_both = (mask && keep).count();
  out[0].resize(n_both);
  out[1].resize(keep.count() - n_both);
  for (Eigen::Index k = 0, i0 = 0, i1 = 0; k < mask.size(); k++) {
    if (!keep(k)) continue;
    if (mask(k))
      out[0](i0++) = static_cast<int>(k);
    else
      out[1](i1++) = static_cast<int>(k);
  }
}

void get_both_indices(std::vector<Eigen::ArrayXi>& out, const Eigen::Ref<const ArrayXb>& mask) {
  out.resize(2);
  const Eigen::Index n_true = mask.count();
  out[0].resize(n_true);
  out[1].resize(mask.size() - n_true);
  for (Eigen::Index k = 0, i0 = 0, i1 = 0; k < mask.size(); k++) {
    if (mask(k))
      out[0](i0++) = static_cast<int>(k);
    else
      out[1](i1++) = static_cast<int>(k);
  }
}

void allocate_mat(Eigen::MatrixXd& M, int32_t rows, int32_t cols) {
  if (rows < 0 || cols < 0) throw std::bad_alloc();
  // Eigen keeps the storage when rows * cols is unchanged. Otherwise the old
  // storage is released first: Eigen frees it before allocating and would
  // leave a dangling pointer behind if the new allocation throws.
  if (static_cast<int64_t>(rows) * cols != static_cast<int64_t>(M.size())) M.resize(0, 0);
  M.resize(rows, cols);
}

std::string print_mat_dims(const Eigen::MatrixXd& M) {
  return "#rows=" + std::to_string(M.rows()) + " | #cols=" + std::to_string(M.cols());
}

void print_obj(const Eigen::MatrixXd& M, const std::string& fname) {
  std::ofstream ofile(fname, std::ios::out | std::ios::trunc);
  if (!ofile) return;
  ofile << std::setprecision(std::numeric_limits<double>::max_digits10);
  for (Eigen::Index i = 0; i < M.rows(); i++) {
    for (Eigen::Index j = 0; j < M.cols(); j++) {
      if (j > 0) ofile << ' ';
      ofile << M(i, j);
    }
    ofile << '\n';
  }
}

// ---------------------------------------------------- fast reading of text lines

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void split_fields(const std::string& s, const char* delims, std::vector<std::string_view>& out) {
  out.clear();
  // strcspn stops at a delimiter or at the first NUL, as the fields do.
  const char* start = s.c_str();
  if (*start == '\0') return;
  const char* q = start + 1;  // the first character never ends a field
  for (;;) {
    q += std::strcspn(q, delims);
    if (*q == '\0') break;
    out.emplace_back(start, static_cast<size_t>(q - start));
    start = q + 1;
    q = start;
  }
  if (start != q) out.emplace_back(start, static_cast<size_t>(q - start));
}

bool read_position(std::string_view text, uint32_t& value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

bool is_negative_position(std::string_view text) {
  if (text.size() < 2 || text[0] != '-') return false;
  bool nonzero = false;
  for (size_t i = 1; i < text.size(); i++) {
    if (!is_digit(text[i])) return false;
    nonzero = nonzero || text[i] != '0';
  }
  return nonzero;
}

std::string bad_position_text(const std::string& file, uint64_t line, std::string_view text) {
  return "stoul\nposition '" + std::string(text) + "' in file " + file + " at line " + std::to_string(line) +
         " is not a whole decimal number from 0 to 4294967295.";
}

double field_to_double(std::string_view val, const param* params, mstream& sout) {
  if (val == params->missing_pheno_str || val == "nan" || val == "inf") return params->missing_value_double;
  // A field made only of a decimal number ([-]digits[.digits][e[+-]digits])
  // that from_chars reads in full and in range: both round to nearest, so the
  // value is the one strtod gives. Anything else goes through convertDouble.
  const char* b = val.data();
  const char* e = b + val.size();
  const char* q = (b != e && *b == '-') ? b + 1 : b;
  if (q != e && (is_digit(*q) || (*q == '.' && q + 1 != e && is_digit(q[1])))) {
    double v = 0;
    const auto r = std::from_chars(b, e, v);
    if (r.ec == std::errc() && r.ptr == e) return v;
  }
  return convertDouble(std::string(val), params, sout);
}

uint64_t line_count_hint(const std::string& name) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return 0;
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) return 0;
  static constexpr size_t kChunk = 1 << 16;
  std::vector<char> buf(kChunk);
  uint64_t n = 0;
  size_t got = 0;
  char last = '\n';
  bool first = true;
  while ((got = std::fread(buf.data(), 1, kChunk, f)) > 0) {
    const auto* u = reinterpret_cast<const unsigned char*>(buf.data());
    if (first && ((got >= 2 && u[0] == 0x1f && u[1] == 0x8b) ||
                  (got >= 4 && u[0] == 0x28 && u[1] == 0xb5 && u[2] == 0x2f && u[3] == 0xfd))) {
      n = 0;  // gzip or zstd data: its line count is not that of its bytes
      break;
    }
    first = false;
    for (const char* p = buf.data(); (p = static_cast<const char*>(std::memchr(p, '\n', buf.data() + got - p)));
         p++)
      n++;
    last = buf[got - 1];
  }
  std::fclose(f);
  if (!first && last != '\n') n++;
  return n;
}
