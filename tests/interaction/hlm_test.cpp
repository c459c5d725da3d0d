// The heteroskedastic linear model on hand-made data: its gradient against
// finite differences, the null fit's stored basis (orthonormal, and finite
// when the weighted design is rank-deficient), and the fatal error when no
// attempt can fit a trait.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "interaction/hlm.h"
#include "pheno/pheno.h"

namespace {

// N samples, covariates [1, x], interaction column E; y with a variance
// that grows with E.
struct toy {
  int N = 300;
  phenodt ph;
  ests e;
  param p;
  in_files f;
  mstream sout;
  toy() {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> z;
    ph.covariates.resize(N, 2);
    ph.interaction_cov.resize(N, 1);
    ph.phenotypes_raw.resize(N, 1);
    for (int i = 0; i < N; i++) {
      const double x = z(rng), E = z(rng);
      ph.covariates(i, 0) = 1;
      ph.covariates(i, 1) = x;
      ph.interaction_cov(i, 0) = E;
      ph.phenotypes_raw(i, 0) = 0.5 * x + std::exp(0.4 * E) * z(rng);
    }
    ph.masks = MatrixXb::Constant(N, 1, true);
    ph.n_analyzed = Eigen::ArrayXd::Constant(1, N);
    p.n_pheno = 1;
    p.n_geno_samples = N;
    p.pheno_pass = ArrayXb::Constant(1, true);
    p.skip_blups = true;
    p.hlm_vquad = false;
    f.pheno_names = {"y"};
    sout.holding = true;
  }
};

}  // namespace

TEST(Hlm, GradientMatchesFiniteDifferences) {
  toy t;
  HLM h;
  h.prep_run(&t.ph, &t.p);
  h.trait_sample_count = t.N;
  h.trait_mask = Eigen::ArrayXd::Ones(t.N);
  h.trait_values = t.ph.phenotypes_raw.col(0);
  Eigen::VectorXd a(2), g(2), g2(2);
  a << 0.2, -0.3;
  const double f0 = h(a, g);
  for (int j = 0; j < 2; j++) {
    Eigen::VectorXd b = a;
    b(j) += 1e-6;
    const double f1 = h(b, g2);
    b(j) -= 2e-6;
    const double fm = h(b, g2);
    EXPECT_NEAR((f1 - fm) / 2e-6, g(j), 1e-6);
  }
  EXPECT_TRUE(std::isfinite(f0));
}

TEST(Hlm, NullFitStoresAnOrthonormalBasisEvenForACollinearDesign) {
  toy t;
  // A third covariate equal to twice the second: the weighted design has
  // rank 2, and its null direction is left out of the basis.
  t.ph.covariates.conservativeResize(Eigen::NoChange, 3);
  t.ph.covariates.col(2) = 2 * t.ph.covariates.col(1);
  HLM h;
  h.prep_run(&t.ph, &t.p);
  HLM_fitNull(h, t.e, t.ph, t.f, t.p, t.sout);
  const Eigen::MatrixXd& Q = h.stored_design_bases[0];
  ASSERT_TRUE(Q.allFinite());
  EXPECT_EQ(Q.cols(), 2);
  EXPECT_LT((Q.transpose() * Q - Eigen::MatrixXd::Identity(Q.cols(), Q.cols())).cwiseAbs().maxCoeff(), 1e-8);
  // The weighted trait has the design projected out.
  const Eigen::VectorXd zs = Q.transpose() * h.stored_residual_trait.col(0);
  EXPECT_LT(zs.cwiseAbs().maxCoeff(), 1e-8);
  // The variance grows with E: the fitted weights fall with it.
  const Eigen::ArrayXd w = h.stored_sqrt_weights.col(0).array().square();
  const Eigen::ArrayXd E = t.ph.interaction_cov.col(0).array();
  EXPECT_LT(((w.log() - w.log().mean()) * (E - E.mean())).sum(), 0);
  EXPECT_EQ(h.null_fit_pending, 0);
}

TEST(Hlm, TraitThatNoAttemptFitsEndsTheRun) {
  toy t;
  HLM h;
  h.prep_run(&t.ph, &t.p);
  // No analysed sample: every weight is 0 in every attempt.
  t.ph.masks.setConstant(false);
  try {
    HLM_fitNull(h, t.e, t.ph, t.f, t.p, t.sout);
    FAIL() << "no error";
  } catch (const std::string& s) {
    EXPECT_EQ(s, "LBFGS could not fit HLM null model for trait y even with fallback methods");
  }
}
