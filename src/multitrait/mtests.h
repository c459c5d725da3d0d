// The multi-trait test battery of "--mt": fourteen tests of one variant's
// association with all quantitative traits at once.
//
// Everything that does not depend on the variant (the trait cross-product,
// covariance and its inverse, log-determinants, the constants of the Bayes
// factor, the chi-bar-square weights, the eigenvalues, the principal
// components with their skewness and rank-normal transforms) is computed once
// per chromosome by setup_yres. A variant then needs only its products with
// the residual traits and their rank-normal components (mt_products); they
// come from the column itself (products_of) or, in the block loop, from the
// batched product of a whole task.
//
// Conventions: a -log10 p-value that a test cannot give (a mixture whose
// approximations all fail, a moment-matching skip, a singular trait
// covariance) is marked not valid and prints "NA"; p-values that underflow
// are taken by the asymptotic tail of get_logp, so results stay finite.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "frame/param.h"
#include "joint/nnls.h"
#include "step2/mcc.h"

struct variant_block;
struct snp;

// Indices of the fourteen tests, in the order of the result line.
enum mt_test : int {
  MT_MANOVA = 0,
  MT_OMNIBUS0 = 1,
  MT_BAYES = 2,
  MT_NNLS0 = 3,
  MT_SUMZ0 = 4,
  MT_NPMANOVA = 5,
  MT_HOMNIBUS0 = 6,
  MT_CPC0 = 7,
  MT_RCPC0SUMCHI2 = 8,
  MT_RCPC0FISHER = 9,
  MT_RCPC0ACAT = 10,
  MT_ACPC0SUMCHI2 = 11,
  MT_ACPC0FISHER = 12,
  MT_ACPC0ACAT = 13,
  MULTITRAIT_N_TESTS = 14
};

// The results of one variant (sized once, reused from variant to variant).
struct MTestsResults {
  uint32_t n_tests = 0;       // number of tests (14)
  uint32_t n_traits = 0;      // q
  Eigen::ArrayXd stats_mt;    // per test: its statistic (0 where a test has none)
  Eigen::ArrayXd logp_mt;     // per test: -log10 p (log10 Bayes factor for BAYES)
  ArrayXb valid;              // per test: logp_mt holds a result (else "NA")
  Eigen::ArrayXd logp_univar; // per trait: -log10 p of its own z-score (OMNIBUS0 routine)
  Eigen::VectorXd bhat;       // per trait: z-score
  Eigen::VectorXd bhat_pc;    // per principal component: z-score
  Eigen::VectorXd bhat_apc;   // per principal component: z-score after the skewness adjustment
  Eigen::VectorXd bhat_rpc;   // per rank-normal principal component: z-score
  bool defined = false;       // false: no test could be run (singular trait covariance)

  MTestsResults() = default;
  MTestsResults(uint32_t n_tests, uint32_t n_traits) { setup(n_tests, n_traits); }
  // Sizes every member and marks all tests not valid.
  void setup(uint32_t n_tests, uint32_t n_traits);
};

// What a variant's tests read of its genotype g (covariates projected out,
// scaled to unit variance): the products with the residual traits and with
// their rank-normal principal components, and its sum of squares.
struct mt_products {
  Eigen::VectorXd Yg;    // q: Y0res' g
  Eigen::VectorXd RPCg;  // q: RPC_Y0res' g
  double gg = 0;         // g' g
};

// Per-thread scratch of the tests (sized once per run).
struct mt_scratch {
  mt_products prod;
  MTestsResults res;
  Eigen::VectorXd u, w;     // q: working vectors of the MANOVA, OMNIBUS0 and Bayes-factor products
  Eigen::VectorXd mix_w;    // the mixture weights of NPMANOVA and HOMNIBUS0 (at most q)
  Eigen::ArrayXd pv;        // q: -log10 p of each component
  Eigen::MatrixXd gcol;     // N x 1: the genotype handed to the moment-matching test
  Eigen::VectorXd raw_buf, adj_buf;  // N: the raw and the adjusted column when they are built
  std::string line;         // the result line
  NNLS nnls;                // the thread's copy of the chromosome's NNLS test
};

class MTests {
 public:
  // Settings and constants.
  int verbose = 0;             // debug level (nothing in a run changes it)
  bool precomp = false;        // the tests read the chromosome's quantities below
  double pc_skew_thr = 1.0;    // |skewness| above which a principal component counts as skewed
  double pc_z2_thr = 4.0;      // z^2 above which a skewed component is tested by MCC
  int n_tests = MULTITRAIT_N_TESTS;
  uint32_t n_traits = 0;       // q
  double bayes_nu0 = 6.0;      // prior degrees of freedom of the Bayes factor
  double bayes_s0 = 4.0;       // diagonal of the prior scale matrix S0
  double bayes_m0 = 0.0;       // every entry of the prior mean vector m
  double bayes_sa2 = 0.02;     // prior effect-variance ratio tau^2

  // Sample masks (once per run).
  MatrixXb Mask;               // N x q: per-trait sample masks
  Eigen::ArrayXd Neff;         // per trait: samples in its mask
  ArrayXb Mask0;               // N: samples analysed for at least one trait
  double Neff0 = 0;            // samples in Mask0 (n)

  // Per chromosome.
  Eigen::MatrixXd Y0res;       // N x q: null residuals, 0 outside Mask0
  Eigen::MatrixXd YtY;         // q x q: Y0res' Y0res
  Eigen::MatrixXd Sy;          // q x q: YtY / (n - 1), the trait covariance
  Eigen::MatrixXd Sy_inv;      // q x q: its inverse
  double logdet_YtY = 0;       // log det YtY
  double bayes_const = 0;      // variant-independent term of the Bayes factor
  Eigen::MatrixXd bayes_A_inv; // q x q: (S0 + E0 + m m'/tau^2)^-1
  double bayes_ld_A = 0;       // log det (S0 + E0 + m m'/tau^2)
  double bayes_ld0 = 0;        // log det (S0 + E0)
  Eigen::VectorXd lambdas;     // eigenvalues of Sy kept by get_lambdas (tolerance 1e-5), ascending
  Eigen::VectorXd lambdas_norm;// lambdas / their sum
  Eigen::MatrixXd pc_vectors;  // q x q: eigenvectors of Sy, column j for the j-th smallest eigenvalue
  Eigen::MatrixXd PC_Y0res;    // N x q: Y0res pc_vectors, 0 outside Mask0
  Eigen::MatrixXd RPC_Y0res;   // N x q: PC_Y0res with each column rank-normal transformed over Mask0
  Eigen::VectorXd yy, pcpc, rr;// q: column sums of squares of Y0res, PC_Y0res, RPC_Y0res
  Eigen::VectorXd skew_pc;     // q: |skewness| of each principal component
  int any_skew_pc = 0;         // some component is skewed (or its skewness undefined)
  std::vector<MCC> mcc_pc;     // per skewed component: its side of the moment-matching test
  std::vector<char> mcc_pc_ready;  // per component: mcc_pc holds its set-up
  bool singular = false;       // the trait covariance is singular: every test is NA
  // NNLS0: the covariance of the z-scores (Sy) with its inverse and the
  // chi-bar-square weights, for the sign-constrained fits; each thread fits
  // on its own copy.
  NNLS nnls;
  bool nnls_ready = false;
  std::mt19937_64* rng = nullptr;  // the run's engine (subsets of the weights)
  std::vector<mt_scratch> thread_scratch;  // per thread of the block loop

  MTests() { setup(); }
  // Settings and constants to their defaults; no data.
  void setup();
  // Per-trait sample masks (N x q) of the run.
  void setup_masks(const MatrixXb& masked_indivs);
  // The chromosome's null residuals (N x q).
  void setup_yres(const Eigen::MatrixXd& res);
  void compute_skew_pc();
  // Throws unless the traits, masks and counts agree.
  void check_setup_data() const;

  // Sizes a thread's scratch for the run (N samples).
  void size_scratch(mt_scratch& s, Eigen::Index N) const;
  // The products of the genotype g (N values, adjusted and scaled).
  void products_of(const Eigen::Ref<const Eigen::VectorXd>& g, mt_products& p) const;
  // The fourteen tests from the products; g is the genotype itself, read only
  // by the moment-matching test of skewed components (the first time through
  // fetch_g, which may build it).
  template <class FetchG>
  void run_tests(const mt_products& p, FetchG&& fetch_g, mt_scratch& s) const;
  // The tests of the genotype g (N values): products_of, then run_tests.
  void run_tests_snp_precomp(const Eigen::Ref<const Eigen::VectorXd>& g, mt_scratch& s) const;

  // Single routines (results into s.res; run in this order).
  void assoc_manova(const mt_products& p, mt_scratch& s) const;
  void assoc_omnibus0(const mt_products& p, mt_scratch& s) const;
  // CPC0 and the component z-scores; then ACPC0 (g: the genotype as an N x 1
  // matrix, needed only when mcc_needed says so).
  void assoc_cpc0(const mt_products& p, MTestsResults& r) const;
  bool mcc_needed(const MTestsResults& r) const;
  void assoc_acpc0(const Eigen::MatrixXd* g, mt_scratch& s) const;
  void assoc_rcpc0(const mt_products& p, mt_scratch& s) const;
  void assoc_bayes(const mt_products& p, mt_scratch& s) const;
  void assoc_nnls0(MTestsResults& r, NNLS& work) const;

  // The result line of a variant (ends with a line break).
  void print_sumstats(const MTestsResults& r, int snp_index, const variant_block& vb,
                      const std::vector<snp>& snpinfo, std::string& out) const;
};

// Header line of the "--mt" result file.
std::string print_header_output_all_multitrait(const param* params);
// Fisher's combination of -log10 p-values, as a -log10 p-value.
double get_fisher_robust(const Eigen::Ref<const Eigen::ArrayXd>& logp);
// -log10 P(sum lambda_k chi2_1 > x) for the multi-trait tests (weights
// lambda, ascending): the saddle point, else Liu's match, else Liu's
// asymptotic tail; -1 when all fail or there is no weight. w: working
// vector for the weights scaled by the largest.
double mt_mixture_logp(double x, const Eigen::VectorXd& lambdas, Eigen::VectorXd& w);
// The same with weights of its own.
double mt_mixture_logp(double x, const Eigen::VectorXd& lambdas);
// -log10 p of NNLS0 from the z-scores on the working copy of the test, -1
// when the two sign-constrained fits do not both converge.
double mt_nnls0_logp(NNLS& work, const Eigen::VectorXd& z);

template <class FetchG>
void MTests::run_tests(const mt_products& p, FetchG&& fetch_g, mt_scratch& s) const {
  MTestsResults& r = s.res;
  r.setup(n_tests, n_traits);
  if (singular) return;
  r.defined = true;
  assoc_manova(p, s);
  assoc_omnibus0(p, s);
  assoc_cpc0(p, r);
  // The moment-matching test reads the genotype only for a skewed component
  // with a large z-score.
  const Eigen::MatrixXd* g = mcc_needed(r) ? fetch_g() : nullptr;
  assoc_acpc0(g, s);
  assoc_rcpc0(p, s);
  assoc_bayes(p, s);
  assoc_nnls0(r, s.nnls);
}
