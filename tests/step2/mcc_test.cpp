// The MCC test against exact permutation moments (every permutation of the
// trait enumerated in R, tests/data/step2_mcc/make_golden.R) and R's pgamma
// tail of the matched gamma distribution; its set-up errors.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "step2/mcc.h"
#include "support/run_binary.h"

namespace {

Eigen::VectorXd parse_list(const std::string& s) {
  std::vector<double> v;
  std::stringstream ss(s);
  std::string f;
  while (std::getline(ss, f, ',')) v.push_back(std::stod(f));
  return Eigen::Map<Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

}  // namespace

TEST(Mcc, MomentsAndTailMatchEnumeratedPermutations) {
  std::istringstream is(qtest::read_file(std::string(QUORVEL_TEST_DATA) + "/step2_mcc/golden.txt"));
  std::string line;
  std::getline(is, line);  // header
  int cases = 0;
  while (std::getline(is, line)) {
    std::istringstream ls(line);
    std::string id, y, g, mask, mean, var, mu3, skew, stat, p;
    ls >> id >> y >> g >> mask >> mean >> var >> mu3 >> skew >> stat >> p;
    SCOPED_TRACE("case " + id);
    const Eigen::VectorXd Y = parse_list(y), G = parse_list(g), M = parse_list(mask);
    MatrixXb mk(Y.size(), 1);
    for (Eigen::Index i = 0; i < Y.size(); i++) mk(i, 0) = M(i) != 0;
    // No covariates (covariate count 0: n is the number of analysed
    // samples); the genotype reaches the test centred, as the covariate
    // adjustment leaves it.
    Eigen::VectorXd Gc = G;
    const double gm = (G.array() * M.array()).sum() / M.sum();
    Gc.array() -= gm;
    MCC mcc;
    mcc.setup_y(mk, Y, 0);
    const MCCResults r = mcc.run(Gc);
    ASSERT_FALSE(r.fail(0, 0));
    EXPECT_NEAR(r.stat(0, 0), std::stod(stat), 1e-12);
    EXPECT_NEAR(r.mean(0, 0), std::stod(mean), 1e-12);
    EXPECT_NEAR(r.var(0, 0), std::stod(var), 1e-12);
    EXPECT_NEAR(r.skew(0, 0), std::stod(skew), 1e-9);
    const double m = r.mean(0, 0), v = r.var(0, 0);
    EXPECT_NEAR(r.skew(0, 0) * std::pow(v, 1.5) + 3 * m * v + m * m * m, std::stod(mu3), 1e-12);
    EXPECT_NEAR(r.pval(0, 0), std::stod(p), 1e-9);
    cases++;
  }
  EXPECT_EQ(cases, 4);
}

TEST(Mcc, SetupAndRunErrorsAndGammaTailRules) {
  MCC empty;
  try {
    empty.run(Eigen::MatrixXd::Ones(3, 1));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "check_setup_data: n_traits == 0");
  }
  MCC m;
  try {
    m.setup_y(MatrixXb::Constant(5, 3, true), Eigen::MatrixXd::Ones(5, 2), 1);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "setup_y: masked_indivs.cols() != res.cols()");
  }
  // A second set-up resizes everything.
  Eigen::MatrixXd Y = Eigen::MatrixXd::Random(10, 3);
  m.setup_y(MatrixXb::Constant(10, 3, true), Y, 1);
  m.setup_y(MatrixXb::Constant(10, 2, true), Y.leftCols(2), 1);
  EXPECT_EQ(m.n_traits, 2u);
  EXPECT_EQ(m.Ynorm.cols(), 2);
  EXPECT_EQ(m.run(Eigen::MatrixXd::Random(10, 4)).pval.cols(), 4);
  // Below its location a statistic has p-value 0.99999; otherwise the tail.
  EXPECT_EQ(boost_pgamma(-0.1, 2, 1, false), 0.99999);
  EXPECT_NEAR(boost_pgamma(3, 2, 1.5, false), 3 * std::exp(-2.0), 1e-14);  // (1 + x/s) e^{-x/s}
}
