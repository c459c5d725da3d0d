// MCC: a p-value for a quantitative-trait association statistic that does
// not rest on normality of the trait. The statistic is the squared inner
// product F of the normalised genotype and the normalised residual trait
// over the trait's samples; its mean, variance and third moment under
// permutation of the samples come from power sums of the two vectors, and
// the upper tail at F of the shifted gamma distribution with those moments is
// the p-value.
#pragma once

#include <Eigen/Dense>

#include "frame/param.h"  // ArrayXb

using MatrixXb = Eigen::Array<bool, Eigen::Dynamic, Eigen::Dynamic>;

// Results of one MCC::run for P traits and M variants (P x M matrices: row t
// trait t, column j variant j).
class MCCResults {
 public:
  unsigned N = 0, ncov = 0, n_traits = 0, n_variants = 0;
  Eigen::ArrayXd n;                         // per trait: Neff - covariate count
  Eigen::ArrayXXd T, T2, T3, G3, S2, S3;    // genotype power sums
  Eigen::ArrayXXd stat;                     // F = (g'y)^2
  Eigen::ArrayXXd mean, var, skew;          // permutation moments of F
  Eigen::ArrayXXd shape, scale, location;   // matched gamma distribution
  Eigen::ArrayXXd pval;                     // MCC p-value
  MatrixXb fail;                            // entry not computed

  MCCResults() = default;
  MCCResults(unsigned N, unsigned ncov, unsigned P, unsigned M, const Eigen::ArrayXd& Neff);
  // Fills every result from the genotypes G (N x M), the mask, the normalised
  // residuals and the trait power sums.
  void dkat(const MatrixXb& Mask, const Eigen::Ref<const Eigen::MatrixXd>& G, const Eigen::MatrixXd& Ynorm,
            const Eigen::ArrayXd& Ts, const Eigen::ArrayXd& T2s, const Eigen::ArrayXd& T3s,
            const Eigen::ArrayXd& Y3s, const Eigen::ArrayXd& S2s, const Eigen::ArrayXd& S3s);
};

class MCC {
 public:
  unsigned N = 0;          // samples (rows of the residuals)
  unsigned n_traits = 0;   // traits P
  unsigned ncov = 0;       // covariate count
  MatrixXb Mask;           // N x P: sample i analysed for trait t
  Eigen::ArrayXd Neff;     // per trait: analysed samples
  Eigen::MatrixXd Yres;    // N x P: residuals centred on their masked mean, 0 outside the mask
  Eigen::MatrixXd Ynorm;   // N x P: Yres with unit columns
  Eigen::ArrayXd sum_y;    // per trait: column sums of Yres (non-empty after the set-up)
  Eigen::ArrayXd Ts, T2s, T3s, Y3s, S2s, S3s;  // power sums of each normalised trait column

  MCC() = default;
  void setup_y(const MatrixXb& masked_indivs, const Eigen::Ref<const Eigen::MatrixXd>& res, unsigned ncov);
  MCCResults run(const Eigen::Ref<const Eigen::MatrixXd>& G) const;
  void check_setup_data() const;
  void precomp_sumy();
};

// Gamma(shape, scale) tail at x (upper unless lower); 0.99999 for x < 0.
double boost_pgamma(double x, double shape, double scale, bool lower);
