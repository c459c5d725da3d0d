// Covariate basis (orthonormal, same column space as an independent QR) and
// covariate scaling (pivoted-QR rank rule and SDs against R's qr(X, LAPACK=TRUE)).
#include <fstream>
#include <map>
#include <sstream>

#include <Eigen/QR>
#include <gtest/gtest.h>

#include "pheno_fixture.h"

using phenotest::Csv;

namespace {

Eigen::MatrixXd read_matrix(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<double>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<double> r;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, ',')) r.push_back(std::stod(f));
    rows.push_back(r);
  }
  Eigen::MatrixXd X(rows.size(), rows.at(0).size());
  for (size_t i = 0; i < rows.size(); i++)
    for (size_t j = 0; j < rows[i].size(); j++) X(i, j) = rows[i][j];
  return X;
}

// Projector onto the column space of X by a rank-revealing QR (independent of
// the eigen-decomposition used by getBasis).
Eigen::MatrixXd qr_projector(const Eigen::MatrixXd& X) {
  Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(X);
  qr.setThreshold(1e-10);
  const Eigen::MatrixXd Q = qr.householderQ() * Eigen::MatrixXd::Identity(X.rows(), qr.rank());
  return Q * Q.transpose();
}

}  // namespace

TEST(CovariateBasis, OrthonormalAndSpansTheSameSpace) {
  param p;
  for (int k = 1; k <= 4; k++) {
    const Eigen::MatrixXd X = read_matrix(phenotest::data_dir() + "qr_input_" + std::to_string(k) + ".csv");
    Eigen::MatrixXd Q = X;
    const int r = getBasis(Q, &p);
    const Eigen::MatrixXd P = qr_projector(X);
    EXPECT_EQ(r, Eigen::FullPivLU<Eigen::MatrixXd>(X).rank()) << "case " << k;
    EXPECT_EQ(Q.cols(), r);
    EXPECT_LT((Q.transpose() * Q - Eigen::MatrixXd::Identity(r, r)).cwiseAbs().maxCoeff(), 1e-10) << "case " << k;
    EXPECT_LT((Q * Q.transpose() - P).cwiseAbs().maxCoeff(), 1e-10) << "case " << k;
  }
}

TEST(CovariateBasis, InterceptOnlyAndZeroRows) {
  param p;
  // Rows of samples outside the analysis hold 0.
  Eigen::MatrixXd X = Eigen::MatrixXd::Ones(6, 1);
  X(2, 0) = X(4, 0) = 0;
  EXPECT_EQ(getBasis(X, &p), 1);
  for (int i = 0; i < 6; i++) EXPECT_NEAR(X(i, 0), (i == 2 || i == 4) ? 0.0 : 0.5, 1e-15);

  Eigen::MatrixXd Z = Eigen::MatrixXd::Zero(5, 2);
  EXPECT_EQ(getBasis(Z, &p), 0);
  EXPECT_EQ(Z.cols(), 0);
}

// Time-to-event runs centre over the analysed rows and keep excluded rows at 0.
TEST(CovariateBasis, TimeToEventCentresOverAnalysedRows) {
  param p;
  p.trait_mode = 3;
  Eigen::MatrixXd X(5, 2);
  X << 1, 2, 1, 4, 1, 6, 0, 0, 1, 8;
  ArrayXb mask(5);
  mask << true, true, true, false, true;
  p.cov_sds = Eigen::ArrayXd::Ones(2);
  const int r = getBasis(X, &p, &mask);
  // The intercept is constant over the analysed rows: only the other direction is left.
  EXPECT_EQ(r, 1);
  EXPECT_EQ(X(3, 0), 0.0);
  EXPECT_NEAR(X.col(0).sum(), 0.0, 1e-12);
}

TEST(CovariateScaling, RankRuleAndSdsMatchR) {
  Csv golden(phenotest::data_dir() + "qr_golden.csv");
  std::map<int, std::vector<std::pair<int, double>>> expected;
  for (const auto& r : golden.rows) expected[std::stoi(r[0])].push_back({std::stoi(r[1]), std::stod(r[2])});

  for (const auto& kv : expected) {
    Eigen::MatrixXd X = read_matrix(phenotest::data_dir() + "qr_input_" + std::to_string(kv.first) + ".csv");
    const Eigen::MatrixXd X0 = X;
    param p;
    p.covar_names = {"Intercept"};
    for (Eigen::Index j = 1; j < X.cols(); j++) p.covar_names.push_back("c" + std::to_string(j));
    const ArrayXb mask = ArrayXb::Constant(X.rows(), true);
    p.n_analyzed = static_cast<uint32_t>(X.rows());

    const int kept = scale_mat(X, mask, &p);
    ASSERT_EQ(kept, static_cast<int>(kv.second.size())) << "case " << kv.first;
    for (int c = 0; c < kept; c++) {
      const int col = kv.second[c].first;
      const double sd = col == 0 ? 1.0 : kv.second[c].second;  // the intercept stays unscaled
      EXPECT_EQ(p.covar_names[c], col == 0 ? "Intercept" : "c" + std::to_string(col)) << "case " << kv.first;
      EXPECT_NEAR(p.cov_sds(c), sd, 1e-12) << "case " << kv.first;
      EXPECT_LT((X.col(c) - X0.col(col) / sd).cwiseAbs().maxCoeff(), 1e-12);
    }
  }
}

TEST(CovariateScaling, ConstantCovariateIsNamedAndMaskLimitsRows) {
  // A constant column of 5s is kept by the pivoting instead of the intercept.
  Eigen::MatrixXd X(4, 3);
  X << 1, 5, 0.3, 1, 5, 1.2, 1, 5, -0.7, 1, 5, 2.0;
  param p;
  p.covar_names = {"Intercept", "five", "x"};
  p.n_analyzed = 4;
  try {
    scale_mat(X, ArrayXb::Constant(4, true), &p);
    FAIL() << "no error";
  } catch (const std::string& msg) {
    EXPECT_EQ(msg, "SD=0 found for covariate 'five'; please remove this covariate and re-run.");
  }

  // Rows outside the mask (zeros) take no part in the rank or the SDs.
  Eigen::MatrixXd Y(5, 2);
  Y << 1, 2, 1, 4, 0, 0, 1, 6, 1, 8;
  ArrayXb mask(5);
  mask << true, true, false, true, true;
  param q;
  q.covar_names = {"Intercept", "x"};
  q.n_analyzed = 4;
  EXPECT_EQ(scale_mat(Y, mask, &q), 2);
  EXPECT_NEAR(q.cov_sds(1), std::sqrt(20.0 / 3.0), 1e-12);
  EXPECT_EQ(q.cov_sds(0), 1.0);

  Eigen::MatrixXd Z = Eigen::MatrixXd::Zero(3, 2);
  param z;
  z.covar_names = {"Intercept", "x"};
  z.n_analyzed = 3;
  try {
    scale_mat(Z, ArrayXb::Constant(3, true), &z);
    FAIL() << "no error";
  } catch (const std::string& msg) {
    EXPECT_EQ(msg, "rank of matrix is 0.");
  }
}
