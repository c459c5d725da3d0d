// Efficient score tests of further predictor columns G against a fitted null
// model of a categorical response, and the likelihood-ratio p-value rule.
// T = U' V^-1 U with U the score of the G coefficients at the null estimates
// and V = I_GG - C' Info^-1 C their information adjusted for the null
// model's own parameters; p is the chi-square upper tail with cols(G) df.
#pragma once

#include <cstdint>

#include <Eigen/Dense>

#include "ordinal/fit_ordinal.h"

// Per-thread buffers of the score tests (sized on first use, then reused).
struct score_test_scratch {
  Eigen::MatrixXd weighted_G;  // N x cols(G): rows of G scaled by sqrt(weight)
  Eigen::MatrixXd weighted_X;  // N x ncov: rows of X scaled by sqrt(weight)
  Eigen::MatrixXd row_sums;    // N x K: sample information row sums (proportional odds)
  Eigen::VectorXd residual;    // N: score residuals
  Eigen::VectorXd root_weight; // N: sqrt(weight), 0 outside the mask
};

// Logistic null model `null` fitted on [1 | X] (ncov = cols(X) slopes):
// uses its mub, wb and final_info; yb is the 0/1 response. Samples outside
// Mask contribute nothing. Returns NaN when the statistic is not defined
// (V not positive definite, T negative or not finite).
double score_pvalue_binom(const FitOrdinal& null, const ArrayXb& Mask, const Eigen::Ref<const Eigen::VectorXd>& yb,
                          const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const Eigen::MatrixXd>& G,
                          score_test_scratch& work);
// Proportional-odds null model fitted on X (no constant column): uses its
// eta_score, eta_info, eta_info_root and final_info (cut-points first).
double score_pvalue_multinom_pom(const FitOrdinal& null, const ArrayXb& Mask,
                                 const Eigen::Ref<const Eigen::MatrixXd>& X,
                                 const Eigen::Ref<const Eigen::MatrixXd>& G, score_test_scratch& work);

// Chi-square upper tail of the statistic T with df > 0 degrees of freedom.
// NaN when T is negative or not finite (no defined statistic).
double chisq_pvalue(double T, uint32_t df);

// p-value of a likelihood-ratio statistic T = 2 (l1 - l0) with df degrees of
// freedom: -1 (no result) when T is NaN or infinite, 1 when T < 0 (the full
// model fits no better than the null), else the chi-square upper tail.
// df = 0 is refused.
double lrt_pvalue(double T, uint32_t df);
