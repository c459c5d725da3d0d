#include "frame/text_utils.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <limits>
#include <new>
#include <stdexcept>

double convertDouble(const std::string& val, const param* params, mstream& sout) {
  if (val == params->missing_pheno_str || val == "nan" || val == "inf") return params->missing_value_double;
  // Leading blanks skipped, longest numeric prefix taken, the rest ignored.
  const char* start = val.c_str();
  char* end = nullptr;
  const double v = std::strtod(start, &end);
  if (end == start) throw "could not convert value to double: '" + val + "'";
  return v;
}

float convertFloat(const std::string& val, const param* params, mstream& sout) {
  if (val == params->missing_pheno_str || val == "nan" || val == "inf") return params->missing_value_float;
  const char* start = val.c_str();
  char* end = nullptr;
  const float v = std::strtof(start, &end);
  if (end == start) throw "could not convert value to float: '" + val + "'";
  return v;
}

int32_t chrStrToInt(const std::string& chrom, int32_t nChrom) {
  std::string s = chrom;
  if (s.compare(0, 3, "chr") == 0) s.erase(0, 3);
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
