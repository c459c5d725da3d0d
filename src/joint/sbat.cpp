// SBAT: the set's kept masks fitted with all effects >= 0 and with all <= 0
// (the NNLS burden test), the two one-sided p-values combined by ACAT.
#include <cmath>
#include <fstream>

#include "frame/acat.h"
#include "joint/joint_tests.h"
#include "joint/nnls.h"

// Tests the kept masks of one set with the two sign-constrained fits and leaves their p-values and
// a combined chi-square in the members. It relies on df, mask_matrix and kept_mask_positions being
// set already. Weights are deferred to a later batch, refined in two stages, taken from the
// group's cache, or computed afresh; finish_sbat then turns the finished NNLS into the set's
// result.
void JTests::compute_nnls(const Eigen::Ref<const ArrayXb>& mask, const Eigen::Ref<const Eigen::VectorXd>& y,
                          const std::string& group) {
  pval_nnls_pos = pval_nnls_neg = -1;
  const int k = df;
  if (k == 0) {
    reset_vals();
    return;
  }
  const int d = static_cast<int>(mask.count()) - ncovariates - k;
  if (d <= 0) {
    reset_vals();
    return;
  }
  const Eigen::VectorXd v = y.cwiseProduct(mask.cast<double>().matrix());
  const Eigen::MatrixXd& X = mask_matrix;
  // Returns before the cache and the two-stage path are reached; both p-values stay -1 here.
  if (deferring_) {  // the weights are computed with those of other sets
    deferring_->sbat.emplace_back();
    JointSetWork::PendingSbat& ps = deferring_->sbat.back();
    ps.nnls = NNLS(sbat_napprox, nnls_normalize, nnls_tol, nnls_strict, nnls_verbose);
    ps.nnls.gen = rng;
    ps.nnls.run_planned(v, X, d, ps.plan, !draws_later_);
    return;
  }
  NNLS nnls(sbat_napprox, nnls_normalize, nnls_tol, nnls_strict, nnls_verbose);
  nnls.gen = rng;
  // The cache slot of this group for k kept masks, used only for the same
  // kept masks: weights depend on which masks are kept, not just how many.
  Eigen::VectorXd* slot = nullptr;
  std::vector<int>* slot_key = nullptr;
  if (sbat_mtw) {
    auto it = sbat_weights_cache.find(group);
    if (it != sbat_weights_cache.end() && k - 1 < static_cast<int>(it->second.size())) {
      slot = &it->second[k - 1];
      slot_key = &sbat_weights_keys[group][k - 1];
    }
  }
  if (sbat_adapt) {
    // Samples 2 subsets for each size that has more than 2. With k = 4 that is 6 subsets instead
    // of 14.
    nnls.napprox = 2;
    Eigen::MatrixXd XtX = Eigen::MatrixXd::Zero(k, k);
    XtX.selfadjointView<Eigen::Lower>().rankUpdate(X.transpose());
    XtX.triangularView<Eigen::StrictlyUpper>() = XtX.transpose();
    Eigen::MatrixXd M = XtX.llt().solve(Eigen::MatrixXd::Identity(k, k));
    nnls.pw_weights(M);
    if (nnls.nw > 0) nnls.pw_run(v, X, d);
    // Only a promising result pays for finer weights: 0.0004 is recomputed, 0.02 keeps the coarse
    // value. The test against 0 excludes the -1 of a failed fit.
    if (nnls.pval_min2 >= 0 && nnls.pval_min2 < 0.001) {
      nnls.pw_weights(sbat_napprox);
      nnls.pw_calc_pvals();
    }
  } else if (slot && slot->size() > 0 && *slot_key == kept_mask_positions) {
    nnls.pw_weights(*slot);
    nnls.pw_run(v, X, d);
  } else {
    nnls.run(v, X, d);
  }
  if (!finish_sbat(nnls)) return;
  if (slot && slot->size() == 0) {
    *slot = nnls.wts;
    *slot_key = kept_mask_positions;
  }
  if (sbat_verbose) {
    std::ofstream info(out_prefix + "_sbat.info", std::ios::app);
    if (!info) throw std::string("cannot write to file " + out_prefix + "_sbat.info");
    const FitNNLS& best = nnls.best_pos ? nnls.fit_pos : nnls.fit_neg;
    for (int j = 0; j < k; ++j) {
      const int pos = kept_mask_positions[j];
      info << group << " " << (pos < static_cast<int>(mask_names.size()) ? mask_names[pos] : std::string("NA"))
           << " " << (best.selected[j] ? 1 : 0) << " " << best.bhat[j] << " " << nnls.bhat[j] << "\n";
    }
  }
}

// A pval_min2 of -1, left when either fit did not converge, resets the values and returns false,
// so the caller caches and writes nothing.
bool JTests::finish_sbat(const NNLS& nnls) {
  pval_nnls_pos = nnls.fit_pos.pval;
  pval_nnls_neg = nnls.fit_neg.pval;
  if (!valid_pval(nnls.pval_min2)) {
    reset_vals();
    return false;
  }
  Eigen::ArrayXd lp(2);
  // The floor keeps a p-value of 0 from becoming infinite; 0.01 becomes 2.
  lp << -std::log10(std::max(pval_floor, pval_nnls_pos)), -std::log10(std::max(pval_floor, pval_nnls_neg));
  get_chisq(get_acat(lp));
  return true;
}
