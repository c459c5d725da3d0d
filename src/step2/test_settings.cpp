// Step-2 test settings: the log lines of the settings in effect, the names of
// the test and of the models in the result lines, minor-allele flipping, and
// the quantiles of the QLB interval and of the correction gate.
#include <cmath>

#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include "run/data.h"
#include "step2/step2.h"

// Turns the step-2 options into the log lines, name strings and thresholds kept on Data and its
// params. A p-value cut-off alpha becomes a 1-df chi-square cut-off as twice an inverse incomplete
// gamma with shape 0.5, so 0.05 gives about 3.84. The upper-tail inverse takes over below 1e-8
// because 1 - alpha loses the digits of a tiny alpha and finally rounds to 1. The settings method
// logs first, then builds the names, and computes the quantiles last, so an early return or a
// throw leaves them unset.
double correction_chisq_threshold(double alpha) {
  if (alpha >= 1e-8) return 2 * boost::math::gamma_p_inv(0.5, 1 - alpha);
  return 2 * boost::math::gamma_q_inv(0.5, alpha);
}

void Data::print_test_info() {
  // An LD run leaves here with flipping off; the model names and the quantiles below are not set
  // on this path.
  if (params.compute_corr) {
    params.flip_to_minor = false;
    return;
  }

  if (params.write_masks) {
    bm.write_info(&params, &in_filters, sout);
    sout << " * user specified to write masks (in PLINK bed format)\n";
    if (params.dosage_mode) sout << "   +dosages will be converted to hardcalls\n";
    if (params.write_setlist) bm.prep_setlists(files.new_sets, files.out_file, sout);
  }
  if (params.write_mask_snplist) bm.prep_snplist(files.out_file, sout);

  sout << " * using minimum MAC of " << (params.build_masks ? params.min_MAC_mask : params.min_mac) << " ("
       << (params.build_masks ? "masks" : "variants") << " with lower MAC are ignored)\n";
  if (params.forced_mac > 0)
    sout << "   -using threshold of " << params.forced_mac << " for subset of specified variants\n";
  if (params.set_min_info)
    sout << " * using minimum imputation info score of " << params.min_info
         << " (variants with lower info score are ignored)\n";
  if (params.test_type == 2 && params.min_hom > 0)
    sout << " * ignoring variants (masks for gene-based tests) with fewer than " << params.min_hom
         << " homALT carriers\n";

  if (params.firth || params.use_spa) {
    sout << " * using " << (params.firth_approx ? "fast " : "") << (params.firth ? "Firth " : "SPA ")
         << "correction for logistic/cox regression p-values less than " << params.alpha_pvalue << "\n";
    if (params.back_correct_se) sout << "    - using back-correction to compute Firth SE\n";
    if (params.firth && params.use_adam)
      sout << "    - using " << (params.adam_mini ? "mini-" : "") << "batch ADAM to get starting values\n";
    // Reset only when a correction is on; otherwise the counter keeps its value.
    n_corrected = 0;
  }
  if (params.select_chrs) sout << " * user specified to test only on select chromosomes\n";

  switch (params.test_type) {
    case 0: genetic_model = "ADD"; break;
    case 1: genetic_model = "DOM"; break;
    case 2: genetic_model = "REC"; break;
    default: throw std::string("unrecognized test value");
  }
  // The suffix is dropped only if the predictions are skipped and serve neither as interaction
  // term nor as covariate.
  wgr_string = (params.skip_blups && !params.interaction_prs && !params.blup_cov) ? "" : "-WGR";

  if (params.qlb_out) {
    switch (params.trait_mode) {
      // Firth wins over SPA when both are set.
      case 1: model_type = params.firth ? "-FIRTH" : (params.use_spa ? "-SPA" : "-LOG"); break;
      case 2: model_type = "-POISSON"; break;
      case 3: model_type = params.firth ? "-COX-FIRTH" : "-COX"; break;
      default: model_type = "-LR"; break;
    }
    // For example, an additive linear run with predictions gives "ADD-WGR-LR".
    test_string = genetic_model + wgr_string + model_type;
  }

  if (params.interaction_test && params.gwas_condtl) params.test_name_suffix = "-CONDTL";

  // Quantitative runs, set-based runs and non-additive models never flip.
  params.flip_to_minor = params.flip_to_minor && !params.build_masks && params.trait_mode != 0 &&
                         params.test_type == 0;

  if (params.joint_test) throw std::string("joint tests (--joint) are not available yet in this version");

  // P(|Z| > z) = erfc(z / sqrt(2)), so this is the two-sided 5% normal quantile, about 1.96.
  params.zcrit = std::sqrt(2.0) * boost::math::erfc_inv(0.05);
  params.chisq_thr = correction_chisq_threshold(params.alpha_pvalue);
  // A 1-df chi-square is a squared standard normal, so the root is the cut-off on |z| for the same
  // p-value: 3.84 becomes 1.96.
  params.z_thr = std::sqrt(params.chisq_thr);
}
