// The Cox test fixture (tests/data/cox/fixture.tsv) and its reference values from
// R's survival package (golden.txt, written by tests/data/cox/make_goldens.R).
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "support/numeric_table.h"

#include "models/survival_data.h"

namespace coxtest {

struct Fixture {
  Eigen::VectorXd time;    // sample order
  Eigen::VectorXd status;  // 0 censored, 1 event
  ArrayXb mask;            // analysed samples
  Eigen::MatrixXd X;       // x1, x2, x3
  Eigen::VectorXd g;       // genotype-like column
  Eigen::VectorXd offset;  // offset of the fits
};

inline Fixture load_fixture() {
  // columns: time status mask x1 x2 x3 g offset
  const std::vector<std::vector<double>> rows = qtest::read_numeric_table("cox/fixture.tsv", 8);
  const int n = static_cast<int>(rows.size());
  Fixture f;
  f.time.resize(n);
  f.status.resize(n);
  f.mask.resize(n);
  f.X.resize(n, 3);
  f.g.resize(n);
  f.offset.resize(n);
  for (int i = 0; i < n; ++i) {
    f.time[i] = rows[i][0];
    f.status[i] = rows[i][1];
    f.mask[i] = rows[i][2] == 1;
    for (int j = 0; j < 3; ++j) f.X(i, j) = rows[i][3 + j];
    f.g[i] = rows[i][6];
    f.offset[i] = rows[i][7];
  }
  return f;
}

// name -> matrix (nrow x ncol), from lines "name nrow ncol v..." (row-major).
inline std::map<std::string, Eigen::MatrixXd> load_golden() { return qtest::read_golden_blocks("cox/golden.txt"); }

inline const std::map<std::string, Eigen::MatrixXd>& golden() {
  static const std::map<std::string, Eigen::MatrixXd> g = load_golden();
  return g;
}

inline Eigen::VectorXd gvec(const std::string& name) {
  const Eigen::MatrixXd& m = golden().at(name);
  return Eigen::Map<const Eigen::VectorXd>(m.data(), m.size());
}
inline double gval(const std::string& name) { return golden().at(name)(0, 0); }

inline double max_abs_diff(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return 1e300;
  return (a - b).cwiseAbs().maxCoeff();
}

}  // namespace coxtest
