// The logistic Firth fixture (tests/data/firth/fixture.tsv) and the reference
// values of tests/data/firth/make_goldens.R (R brglm2, penalised likelihoods
// by hand, plink2).
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "support/numeric_table.h"

#include "frame/param.h"

namespace firthtest {

struct Fixture {
  Eigen::ArrayXd y;       // 0/1
  ArrayXb mask;           // analysed samples
  Eigen::MatrixXd X;      // intercept, x1, x2 (rows of excluded samples are not zero)
  Eigen::ArrayXd offset;  // step-1-like offset
  Eigen::VectorXd g;      // genotype 0/1/2
  Eigen::VectorXd gsep;   // five carriers, all cases
  Eigen::VectorXd grare;  // seven carriers
};

inline Fixture load_fixture() {
  // columns: y mask x1 x2 offset g gsep grare
  const std::vector<std::vector<double>> rows = qtest::read_numeric_table("firth/fixture.tsv", 8);
  const int n = static_cast<int>(rows.size());
  Fixture f;
  f.y.resize(n);
  f.mask.resize(n);
  f.X.resize(n, 3);
  f.offset.resize(n);
  f.g.resize(n);
  f.gsep.resize(n);
  f.grare.resize(n);
  for (int i = 0; i < n; ++i) {
    f.y[i] = rows[i][0];
    f.mask[i] = rows[i][1] == 1;
    f.X(i, 0) = 1;
    f.X(i, 1) = rows[i][2];
    f.X(i, 2) = rows[i][3];
    f.offset[i] = rows[i][4];
    f.g[i] = rows[i][5];
    f.gsep[i] = rows[i][6];
    f.grare[i] = rows[i][7];
  }
  return f;
}

// name -> column of values, from lines "name nrow ncol v..." (row-major).
inline const std::map<std::string, Eigen::VectorXd>& golden() {
  static const std::map<std::string, Eigen::VectorXd> g = [] {
    std::map<std::string, Eigen::VectorXd> out;
    for (const auto& kv : qtest::read_golden_blocks("firth/golden.txt")) {
      // The values in the order of the file.
      const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> rows = kv.second;
      out[kv.first] = Eigen::Map<const Eigen::VectorXd>(rows.data(), rows.size());
    }
    return out;
  }();
  return g;
}

inline const Eigen::VectorXd& gold(const std::string& name) {
  const auto it = golden().find(name);
  if (it == golden().end()) throw std::runtime_error("no golden value " + name);
  return it->second;
}

}  // namespace firthtest
