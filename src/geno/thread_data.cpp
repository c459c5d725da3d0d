// Per-thread scratch of the step-2 loops and the per-variant resets.
#include "geno/geno.h"

// Gives the arrays one entry per trait. reset_thread fills them without changing their size, so
// this must run first and with the same trait_mode, which decides whether test_stat and
// score_variance are sized.
void initialize_thread_data(std::vector<data_thread>& thread_scratch, const param& params) {
  const int P = params.n_pheno;
  for (data_thread& dt : thread_scratch) {
    dt.chisq.setZero(P);
    dt.log10p.setZero(P);
    dt.beta.setZero(P);
    dt.beta_se.setZero(P);
    dt.score.setZero(P);
    dt.correction_factor.setZero(P);
    if (params.trait_mode != 0) {
      dt.test_stat.setZero(P);
      dt.score_variance.setZero(P);
    }
    dt.score_variance_out.setZero(P);
  }
}

// Clears what the previous variant left in the thread's buffers. Score, correction factor and
// output variance get marker values instead of 0, so an unset entry differs from a computed zero.
void reset_thread(data_thread* dt, const param& params) {
  dt->chisq.setZero();
  dt->log10p.setZero();
  dt->beta.setZero();
  dt->beta_se.setZero();
  dt->score.setConstant(params.missing_value_double);
  dt->correction_factor.setConstant(-1);
  if (params.trait_mode != 0) {
    dt->test_stat.setZero();
    dt->score_variance.setZero();
  }
  dt->score_variance_out.setConstant(-999);
  dt->is_sparse = false;
  // This is only the starting value: check_sparse_G turns it off when the column proves not
  // sparse.
  dt->fast_spa = params.use_spa && (!params.build_masks || params.mask_rule_max || params.mask_rule_comphet);
}

void reset_stats(variant_block* snp_data, const param& params) {
  const int P = params.n_pheno;
  snp_data->test_fail.setConstant(P, false);
  // Under Firth every trait starts as corrected; otherwise the flag follows use_spa.
  snp_data->is_corrected.setConstant(P, params.firth ? true : params.use_spa);
  if (params.interaction_test && params.firth) {
    snp_data->firth_int.setConstant(P, false);
    snp_data->firth_int_ok.setConstant(P, true);
  }
  if (params.joint_test) snp_data->logp_trait.setZero(P);
  snp_data->sum_stats.resize(P);
  for (std::string& s : snp_data->sum_stats) s.clear();
  if (params.trait_set) {
    snp_data->sum_stats_mt.resize(1);
    snp_data->sum_stats_mt[0].clear();
  }
  if (params.multiphen) {
    snp_data->sum_stats_multiphen.resize(1);
    snp_data->sum_stats_multiphen[0].clear();
  }
}
