// Firth in step 2: the per-variant correction called by the correction gate,
// the per-chromosome null Firth fits of the full test, and the run set-up of
// the null Firth storage and ".firth" files.
#include <vector>

#include "firth/firth.h"
#include "frame/files.h"
#include "pheno/pheno.h"
#include "step2/step2.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Per-thread scratch of the correction (sized at first use, then reused).
struct firth_scratch {
  VectorXd null_coefs;      // null Firth coefficients of the full logistic test
  VectorXd tested;          // the vector handed to an approximate test
  VectorXd offset;          // masked step-1 prediction (Cox)
  std::vector<int> carriers;  // carriers of a rare sparse variant
};
thread_local firth_scratch scratch;

}  // namespace

void run_firth_correction_snp(int /*chrom*/, int ph, const variant_geno& g, variant_block* block_info,
                              data_thread* dt, const phenodt& pheno, const ests& e, f_ests& fe,
                              const param& params, mstream& /*sout*/) {
  firth_scratch& s = scratch;
  firth_test_result r;
  const ArrayXb mask = pheno.masks.col(ph);
  const Eigen::Index K = pheno.covariates.cols();

  if (params.trait_mode == 1) {
    const ArrayXd y = pheno.phenotypes_raw.col(ph).array();
    if (!params.firth_approx) {
      const auto gcol = g.column(dt->work_vector);
      firth_logistic_full_test(ph, y, pheno.covariates, gcol, e.blups.col(ph).array(), mask,
                               fe.null_coefs.col(ph).head(K), s.null_coefs, params, r);
    } else {
      s.tested = dt->work_matrix.col(0).array() / e.weights_sqrt.col(ph).array();
      int counts[6];
      for (int k = 0; k < 6; k++) counts[k] = block_info->genocounts(k, ph);
      fit_firth_logistic_snp_fast(y, s.tested, fe.null_eta.col(ph).array(), fe.null_p.col(ph).array(),
                                  fe.null_w.col(ph).array(),
                                  fe.null_dev(ph), mask, g.is_sparse ? g.sparse : nullptr,
                                  block_info->mac_trait(ph), counts, params, s.carriers, r);
    }
  } else if (params.trait_mode == 3) {
    const survival_data& data = e.survival[ph];
    if (!params.firth_approx && K > 0) {
      const auto gcol = g.column(dt->work_vector);
      s.offset = mask.select(e.blups.col(ph).array(), 0.0).matrix();
      fit_firth_cox_snp(data, pheno.covariates, gcol, s.offset, params, r);
    } else {
      s.tested = dt->work_matrix.col(0);
      // Without covariates the full mode has no null Firth fit: the null
      // predictor of an offset-only Cox model is the step-1 prediction itself.
      if (params.firth_approx)
        s.offset = fe.null_eta.col(ph);
      else
        s.offset = mask.select(e.blups.col(ph).array(), 0.0).matrix();
      fit_firth_cox_snp_fast(data, s.tested, s.offset, params, r);
    }
  } else {
    return;
  }

  if (r.failed) {
    block_info->test_fail(ph) = true;
    return;
  }
  dt->beta(ph) = r.beta;
  if (!params.back_correct_se) dt->beta_se(ph) = r.se;
  dt->work_scalars[4] = r.lrt;
}

void fit_null_firth_full(int chrom, f_ests* fest, phenodt* pheno_data, const ests* m_ests, const in_files* files,
                         param* params, mstream& sout) {
  const int P = params->n_pheno;
  const Eigen::Index k = pheno_data->covariates.cols();
  if (fest->null_coefs.rows() < k || fest->null_coefs.cols() != P) fest->null_coefs = MatrixXd::Zero(k, P);
  fest->null_coefs.setZero();
  ArrayXb pass = params->pheno_pass;
  for (int i = 0; i < P; i++)
    if (pass(i)) pass(i) = fit_approx_firth_null(chrom, i, pheno_data, m_ests, fest->null_coefs.col(i).head(k), params,
                                                 false);
  report_failed_null_firth(pass, chrom, files, params, sout);
}

void setup_null_firth(in_files& files, const filter& filters, ests& m_ests, f_ests& fest, phenodt& pheno_data,
                      param& params, mstream& sout) {
  if (!params.firth) return;
  const Eigen::Index n = params.n_geno_samples;
  const int P = params.n_pheno;
  const Eigen::Index K = pheno_data.covariates.cols();
  fest.null_coefs = MatrixXd::Zero(K + 1, P);
  fest.null_eta = MatrixXd::Zero(n, P);
  if (!params.firth_approx) return;
  if (params.write_null_firth) {
    open_null_firth_files(files, fest, params, sout);
    if (params.compute_all_chr) {
      params.use_null_firth = false;
      files.null_firth_file = get_firth_est_allChr(files, filters, m_ests, fest, pheno_data, params, sout);
      params.write_null_firth = false;
      params.use_null_firth = true;
    }
  }
  if (params.use_null_firth) check_beta_start_firth(files, fest, params, sout);
}
