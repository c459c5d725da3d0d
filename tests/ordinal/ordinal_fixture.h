// Samples and reference values of tests/data/ordinal (made by make_goldens.R
// there): 300 samples, 30 of them outside the analysis mask, covariates x1,
// x2, traits y1, y2, an offset, a logistic response g2, a three-category
// response g3 and a response gsep separated by y1.
#pragma once

#include <string>
#include <vector>

#include <Eigen/Dense>

#include "ordinal/fit_ordinal.h"
#include "support/numeric_table.h"

namespace ordtest {

struct Fixture {
  int n = 0;
  ArrayXb mask;
  Eigen::VectorXd x1, x2, y1, y2, off;
  Eigen::VectorXi g2, g3, gsep;

  // Columns (each zero outside the mask), in the order given.
  Eigen::MatrixXd design(const std::vector<std::string>& names, bool intercept) const {
    Eigen::MatrixXd D(n, names.size() + (intercept ? 1 : 0));
    int c = 0;
    if (intercept) D.col(c++).setOnes();
    for (const std::string& nm : names) D.col(c++) = column(nm);
    for (int i = 0; i < n; ++i)
      if (!mask[i]) D.row(i).setZero();
    return D;
  }
  Eigen::VectorXd column(const std::string& nm) const {
    if (nm == "x1") return x1;
    if (nm == "x2") return x2;
    if (nm == "y1") return y1;
    if (nm == "y2") return y2;
    return off;
  }
  // Category indicators (false outside the mask).
  MatrixXb indicators(const Eigen::VectorXi& g, int ncat) const {
    MatrixXb Y = MatrixXb::Constant(n, ncat, false);
    for (int i = 0; i < n; ++i)
      if (mask[i]) Y(i, g[i]) = true;
    return Y;
  }
  Eigen::VectorXi counts(const Eigen::VectorXi& g, int ncat) const {
    Eigen::VectorXi c = Eigen::VectorXi::Zero(ncat);
    for (int i = 0; i < n; ++i)
      if (mask[i]) ++c[g[i]];
    return c;
  }
  // Rows of the analysed samples only.
  Eigen::MatrixXd analysed_rows(const Eigen::MatrixXd& M) const {
    Eigen::MatrixXd out(mask.count(), M.cols());
    for (int i = 0, r = 0; i < n; ++i)
      if (mask[i]) out.row(r++) = M.row(i);
    return out;
  }
  Eigen::VectorXi analysed_rows(const Eigen::VectorXi& v) const {
    Eigen::VectorXi out(mask.count());
    for (int i = 0, r = 0; i < n; ++i)
      if (mask[i]) out[r++] = v[i];
    return out;
  }
};

inline const Fixture& fixture() {
  static const Fixture f = [] {
    const auto rows = qtest::read_numeric_table("ordinal/fixture.tsv", 9);
    Fixture x;
    x.n = static_cast<int>(rows.size());
    x.mask.resize(x.n);
    for (Eigen::VectorXd* v : {&x.x1, &x.x2, &x.y1, &x.y2, &x.off}) v->resize(x.n);
    for (Eigen::VectorXi* v : {&x.g2, &x.g3, &x.gsep}) v->resize(x.n);
    for (int i = 0; i < x.n; ++i) {
      const auto& r = rows[i];
      x.mask[i] = r[0] != 0;
      x.x1[i] = r[1];
      x.x2[i] = r[2];
      x.y1[i] = r[3];
      x.y2[i] = r[4];
      x.off[i] = r[5];
      x.g2[i] = static_cast<int>(r[6]);
      x.g3[i] = static_cast<int>(r[7]);
      x.gsep[i] = static_cast<int>(r[8]);
    }
    return x;
  }();
  return f;
}

inline Eigen::MatrixXd gold(const std::string& name) {
  static const auto g = qtest::read_golden_blocks("ordinal/golden.txt");
  const auto it = g.find(name);
  if (it == g.end()) throw std::runtime_error("no reference value " + name);
  return it->second;
}
inline double gold1(const std::string& name) { return gold(name)(0, 0); }

// A fitter configured as the MultiPhen test configures one (run defaults).
inline FitOrdinal configured(const std::string& response, const std::string& optim, uint32_t n, uint32_t neff,
                             uint32_t ncov, uint32_t nb, const Eigen::VectorXi& ncat_counts) {
  FitOrdinal f;
  f.response = response;
  f.optim = optim;
  f.maxit = 150;
  f.maxit2 = 5;
  f.maxit3 = 10;
  f.tol = 1e-8;
  f.pseudo_stophalf = 0.0;
  f.check_step = true;
  f.max_step = 200.0;
  f.N = n;
  f.Neff = neff;
  f.Ncov = ncov;
  f.Nb = nb;
  f.ncat = static_cast<uint32_t>(ncat_counts.size());
  f.n_cuts = f.ncat - 1;
  f.n_cuts_sq = f.n_cuts * f.n_cuts;
  f.Ncat = ncat_counts;
  return f;
}

}  // namespace ordtest
