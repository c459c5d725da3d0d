// Residualisation, scaling and rank-check helpers.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pheno/prep.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Returns the text of a thrown std::string, or an empty string when fn finishes normally, so a
// comparison with a message also fails if nothing was thrown. Exceptions of other types pass
// through to the test framework.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::string& msg) {
    return msg;
  }
  return "";
}

TEST(ResidHelpers, AddSquareTerm) {
  struct Case {
    std::vector<double> values;
    int cols;
    bool want;
  };
  // A 0/1 column equals its own square, so a square term would add nothing. The number of distinct
  // values does not decide it: {1, 2, 2, 1} also has two values but wants the term.
  const Case cases[] = {{{0, 1, 0, 1}, 1, false}, {{1, 2, 2, 1}, 1, true}, {{0, 1, 2, 1}, 1, true},
                        {{3, 3, 3, 3}, 1, true},  {{0, 0, 0, 0}, 1, false}, {{0, 1, 2, 3}, 2, false}};
  for (const Case& c : cases) {
    // Eigen maps column by column, so the last case becomes a 2x2 matrix with columns (0, 1) and
    // (2, 3).
    const MatrixXd E = Eigen::Map<const MatrixXd>(c.values.data(), 4 / c.cols, c.cols);
    EXPECT_EQ(add_square_term(E), c.want) << E.transpose();
  }
}

TEST(ResidHelpers, QRcheckAndSpread) {
  VectorXd a(4);
  a << 1, 2, 0, -1;
  MatrixXd E(4, 2);
  E << a, 2 * a;
  std::vector<std::string> names = {"L1", "L2"};
  QRcheck(E, true, names, 3, 0.0, 1e-6, true);
  ASSERT_EQ(E.cols(), 1);
  EXPECT_EQ(E.col(0), 2 * a);  // the column of larger norm is pivoted first
  EXPECT_EQ(names, std::vector<std::string>({"L2"}));

  MatrixXd Z = MatrixXd::Zero(4, 2);
  EXPECT_EQ(error_of([&] { QRcheck(Z, false, names, 3, 0.0, 1e-6, true); }), "rank of matrix is 0.");
  const MatrixXd C = MatrixXd::Constant(4, 1, 3.0);
  EXPECT_EQ(error_of([&] { check_sd(C, 3, 1e-6); }), "one of the columns has sd=0");
  MatrixXd Zq = MatrixXd::Zero(3, 2);
  param p;
  EXPECT_EQ(error_of([&] { apply_QR(Zq, &p, false); }), "rank of matrix is 0.");
}

TEST(ResidHelpers, ResidualizeMatrix) {
  // X: orthonormal basis of [1, t] over 5 rows.
  MatrixXd X0(5, 2);
  X0 << 1, 0, 1, 1, 1, 2, 1, 3, 1, 4;
  // Multiplying by the 5x2 identity keeps the first two columns of Q, which span the same space as
  // X0.
  const MatrixXd X = Eigen::HouseholderQR<MatrixXd>(X0).householderQ() * MatrixXd::Identity(5, 2);
  MatrixXd M(5, 2);
  M.col(0) = X0.col(1) * 3 + VectorXd::Ones(5);  // in the span
  M.col(1) << 1, -1, 2, 0, 5;
  ArrayXd s;
  MatrixXd M1 = M.col(1);
  ASSERT_TRUE(residualize_matrix(M1, s, X, 5, 1e-6));
  EXPECT_NEAR(M1.squaredNorm(), 5 - 2, 1e-12);  // unit scale with n - k degrees of freedom
  EXPECT_LT((X.transpose() * M1).norm(), 1e-12);
  // Column 0 is 3t + 1, so projecting out X leaves rounding noise, and one such column makes the
  // whole call return false.
  EXPECT_FALSE(residualize_matrix(M, s, X, 5, 1e-6));
  EXPECT_LT(s(0), 1e-6);

  MatrixXd R;
  get_lm_resid(R, M, M);
  EXPECT_LT(R.cwiseAbs().maxCoeff(), 1e-12);
}

// rescale_mat divides by the run's sample count, also on a shorter view.
TEST(ResidHelpers, RescaleUsesSampleCount) {
  param p;
  p.n_geno_samples = 4;
  MatrixXd X(4, 1);
  X << 1, 2, 3, 6;
  rescale_mat(X, &p);
  EXPECT_NEAR(X.col(0).sum(), 0, 1e-12);
  // Dividing by n - 1 = 3 gives a sum of squares of 3: the deviations -2, -1, 0, 3 have squares
  // summing to 14, and sd is sqrt(14 / 3).
  EXPECT_NEAR(X.col(0).squaredNorm(), 3, 1e-12);

  MatrixXd Y(2, 1);
  Y << 2, 4;  // mean taken as 6 / 4
  rescale_mat(Y, &p);
  // The deviations are 0.5 and 2.5, so sd = sqrt(6.5 / 3), about 1.47. Both divisors come from
  // n_geno_samples = 4, not from the two rows of Y.
  const double c0 = 2 - 1.5, c1 = 4 - 1.5, sd = std::sqrt(c0 * c0 + c1 * c1) / std::sqrt(3.0);
  EXPECT_NEAR(Y(0, 0), c0 / sd, 1e-12);
  MatrixXd K = MatrixXd::Constant(4, 1, 2.0);
  EXPECT_EQ(error_of([&] { rescale_mat(K, &p); }), "sd = 0 occurred");
}

}  // namespace
