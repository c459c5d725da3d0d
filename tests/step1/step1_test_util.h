// Shared helpers of the step-1 tests: text matrices, the level-0 fixture run
// object, thrown messages.
#pragma once

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "run/data.h"
#include "frame/run.h"
#include "frame/ridge_params.h"

namespace s1test {

inline Eigen::MatrixXd read_matrix(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<double>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream is(line);
    std::vector<double> r;
    double v;
    while (is >> v) r.push_back(v);
    if (!r.empty()) rows.push_back(r);
  }
  Eigen::MatrixXd m(rows.size(), rows.empty() ? 0 : rows[0].size());
  for (size_t i = 0; i < rows.size(); i++)
    for (size_t j = 0; j < rows[i].size(); j++) m(i, j) = rows[i][j];
  return m;
}

inline std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  }
  return "";
}

inline std::string fixture_dir() { return std::string(QUORVEL_TEST_DATA) + "/step1_l0"; }

// The level-0 fixture of tests/data/step1_l0 loaded as a step-1 run (quantitative
// traits, block size 10, 5 folds, default grid), up to the level-0 driver.
inline void load_fixture(Data& d, const std::string& out_prefix) {
  const std::string dir = fixture_dir();
  d.params.file_type = "bed";
  d.files.bed_prefix = dir + "/geno";
  d.files.out_file = out_prefix;
  d.params.block_size = 10;
  d.params.cv_folds = 5;
  d.params.n_ridge_l0 = 5;
  d.params.n_ridge_l1 = 5;
  set_ridge_params(5, d.params.lambda_l0, d.sout);
  d.params.tau_l1.assign(1, d.params.lambda_l0);
  // One thread: tiny products, and bitwise-repeatable results across runs.
  d.params.threads = 1;
  set_threads(&d.params);
  d.file_read_initialization();

  d.pheno_data.phenotypes = read_matrix(dir + "/y.txt");
  d.pheno_data.covariates = read_matrix(dir + "/x.txt");
  const Eigen::MatrixXd m = read_matrix(dir + "/masks.txt");
  d.pheno_data.masks = (m.array() > 0.5);
  d.in_filters.analysis_mask = d.pheno_data.masks.rowwise().any();
  d.params.n_pheno = static_cast<int32_t>(m.cols());
  d.params.n_analyzed = static_cast<uint32_t>(d.in_filters.analysis_mask.count());
  d.params.n_cov = static_cast<int32_t>(d.pheno_data.covariates.cols());
  d.params.pheno_pass = ArrayXb::Constant(m.cols(), true);
  d.files.pheno_names = {"Y1", "Y2"};
}

}  // namespace s1test
