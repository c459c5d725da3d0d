// Aggregated Cauchy association test (ACAT): combines log10 p-values (-log10 p),
// optionally weighted, into one log10 p-value. Negative entries mark missing
// tests and are skipped; a zero weight removes its entry; -1 is returned when
// nothing can be combined. Stays finite for p-values far below the range of
// doubles. Pure functions, safe in parallel loops.
#pragma once

#include <Eigen/Dense>

// Unweighted combination (every weight 1).
double get_acat(const Eigen::Ref<const Eigen::ArrayXd>& logp);
// Weighted combination (weights non-negative, same length as logp).
double get_acat(const Eigen::Ref<const Eigen::ArrayXd>& logp, const Eigen::Ref<const Eigen::ArrayXd>& weights);
// Same as get_acat.
double get_acat_robust(const Eigen::Ref<const Eigen::ArrayXd>& logp);
double get_acat_robust(const Eigen::Ref<const Eigen::ArrayXd>& logp, const Eigen::Ref<const Eigen::ArrayXd>& weights);
