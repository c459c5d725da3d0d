// Output of step 1: the cross-validation table and choice of the level-1
// penalty of every trait, the prediction routine of the trait type, the
// leave-one-chromosome-out (LOCO) and whole-genome (PRS) prediction files,
// and the list files that step 2 reads with --pred.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <iomanip>
#include <sstream>
#include <string>

#include "firth/firth.h"
#include "run/data.h"
#include "frame/files.h"
#include "frame/run.h"
#include "step1/level0.h"
#include "step1/level1.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Sample names follow the key order of the map. loco_row walks the same map with the same analysis
// mask, which is what keeps values under their names; change both together.
std::string loco_header(const std::map<std::string, uint32_t>& sample_index, const ArrayXb& analysis_mask) {
  std::ostringstream os;
  os << "FID_IID ";
  for (const auto& kv : sample_index)
    if (analysis_mask(kv.second)) os << kv.first << " ";
  os << "\n";
  return os.str();
}

// The two masks act differently: a sample outside analysis_mask has no column at all, while one
// outside trait_mask keeps its column and gets NA. Rows of different traits therefore have the
// same number of fields.
std::string loco_row(const std::string& code, const Eigen::Ref<const VectorXd>& v,
                     const std::map<std::string, uint32_t>& sample_index, const ArrayXb& analysis_mask,
                     const Eigen::Ref<const ArrayXb>& trait_mask) {
  std::ostringstream os;
  os << code << " ";
  for (const auto& kv : sample_index) {
    if (!analysis_mask(kv.second)) continue;
    if (!trait_mask(kv.second))
      os << "NA ";
    else
      os << v(kv.second) << " ";
  }
  os << "\n";
  return os.str();
}

// The strict comparison keeps the first of equal values and passes over NaN: (2.1, 1.4, 1.4) gives
// 1. Index 0 is returned when the input is empty or no value is below 1e10.
int best_l1_index(const Eigen::Ref<const ArrayXd>& criterion) {
  int best = 0;
  double lowest = 1e10;
  for (Eigen::Index i = 0; i < criterion.size(); i++)
    if (criterion(i) < lowest) {
      lowest = criterion(i);
      best = static_cast<int>(i);
    }
  return best;
}

std::string Data::write_ID_header() { return loco_header(params.sample_index, in_filters.analysis_mask); }

std::string Data::write_chr_row(const int& chr, const int& ph, const Eigen::Ref<const VectorXd>& v) {
  return loco_row(std::to_string(chr), v, params.sample_index, in_filters.analysis_mask, pheno_data.masks.col(ph));
}

// Trait numbers in file names start at 1, so trait 0 with extension .loco gives <out_file>_1.loco,
// plus .gz when output is compressed.
static std::string prediction_file_name(const param& params, const in_files& files, int ph, const char* ext) {
  return files.out_file + "_" + std::to_string(ph + 1) + ext + (params.gzip_output ? ".gz" : "");
}

// Expects predictions[0] to hold one column per chromosome that has blocks, filled by the
// prediction routine of the trait. The whole-genome value is their row sum, and each LOCO column
// is that sum less one chromosome.
void Data::write_predictions(const int& ph) {
  const std::string header = write_ID_header();
  const MatrixXd& chrom_preds = predictions[0];
  const VectorXd w = chrom_preds.rowwise().sum();

  sout << "writing LOCO predictions..." << std::flush;
  const int C = params.n_chrom;
  // Every chromosome starts from the full sum, so one without blocks keeps it unchanged. With a
  // sum of 1.0 and 0.3 from chromosome 2, column 1 of loco (chromosome 2) becomes 0.7.
  MatrixXd loco = w.replicate(1, C);
  int k = 0;
  for (const auto& kv : chr_map) {
    // k numbers only chromosomes with blocks, matching the columns of chrom_preds. It must also
    // advance for a chromosome outside 1..C, or later ones would subtract the wrong column.
    if (kv.second.size() < 2 || kv.second[1] <= 0) continue;
    if (kv.first >= 1 && kv.first <= C) loco.col(kv.first - 1) -= chrom_preds.col(k);
    k++;
  }
  // A level-1 fit whose predictions are not finite numbers is refused: no
  // LOCO file holds them.
  for (Eigen::Index i = 0; i < loco.rows(); i++)
    if (pheno_data.masks(i, ph) && !loco.row(i).allFinite())
      throw "the level 1 predictions of phenotype '" + files.pheno_names[ph] +
          "' are not all finite numbers; no LOCO file is written.\n"
          "Check the phenotype and the covariates for extreme values.";
  {
    const std::string name = prediction_file_name(params, files, ph, ".loco");
    Files out;
    out.openForWrite(name, sout);
    out << header;
    for (int c = 1; c <= C; c++) out << write_chr_row(c, ph, loco.col(c - 1));
    out.closeFile();
  }

  if (params.write_null_firth) {
    // Null Firth logistic model of every chromosome with its LOCO prediction
    // as offset, each started from the previous chromosome's estimates.
    sout << "writing null approximate Firth estimates..." << std::flush;
    const std::string name = null_firth_file_name(files, params, ph);
    Files out;
    out.openForWrite(name, sout);
    // Starting values for chromosome 1 come from the covariate coefficients held in m_ests; beta
    // is then carried from one fit to the next.
    VectorXd beta = m_ests.cov_coef.col(ph);
    bool failed = false;
    for (int c = 1; c <= C && !failed; c++) {
      // Must be set before the fit, which is handed m_ests and not the LOCO column itself.
      m_ests.blups.col(ph) = loco.col(c - 1);
      if (fit_approx_firth_null(c - 1, ph, &pheno_data, &m_ests, beta, &params, false))
        out << null_firth_line(c, beta);
      else
        failed = true;
    }
    out.closeFile();
    // One chromosome that fails ends the loop and discards the whole file, so a partial set of
    // estimates is not kept. output() notices the missing file and leaves the trait out of the
    // Firth list; the LOCO file stays.
    if (failed) {
      sout << "WARNING: Firth failed to converge";
      std::remove(name.c_str());
    }
  }

  if (params.write_prs) {
    sout << "writing whole genome PRS..." << std::flush;
    const std::string name = prediction_file_name(params, files, ph, ".prs");
    Files out;
    out.openForWrite(name, sout);
    // The whole-genome prediction is a single row in the LOCO layout, with 0 in place of a
    // chromosome number.
    out << header << loco_row("0", w, params.sample_index, in_filters.analysis_mask, pheno_data.masks.col(ph));
    out.closeFile();
  }
}

// Table of the cross-validated fit of trait p; returns the chosen index.
static int print_cv_table(int p, const param& params, const phenodt& pheno_data, const ridgel1& l1, mstream& sout) {
  const int64_t J = params.n_ridge_l1;
  // With no level-1 penalties there is nothing to compare, and index 0 is returned without a
  // table.
  if (J < 1) return 0;
  const std::vector<MatrixXd>& S = l1.cv_sums;
  const double n = pheno_data.n_analyzed(p);
  const int mode = params.trait_mode;
  const auto row = [&](const std::vector<MatrixXd>& s, int s_i) { return s[s_i].row(p).array().transpose(); };

  ArrayXd crit(J), mse(J), nll(J);
  // The squared error expanded into stored sums, so no per-sample predictions are needed. Sums of
  // squares 80 and 100 with cross product 70 and n = 100 give (80 + 100 - 140) / 100 = 0.4.
  if (mode == 0 || mode == 1) mse = (row(S, 2) + row(S, 3) - 2 * row(S, 4)) / n;
  if (mode != 0) nll = row(S, 5);
  // The penalty is chosen by MSE for mode 0 and by the sum in slot 5 for the others. Dividing by n
  // does not change which penalty wins within a trait.
  if (mode == 0)
    crit = mse;
  else if (mode == 3)
    crit = nll;
  else
    crit = nll / n;
  const int best = best_l1_index(crit);

  // Squared correlation of prediction and response, written with sums only. For n = 100, zero
  // means, sums of squares 80 and 100 and cross product 70 it is 4900 / 8000 = 0.6125. It is
  // printed but plays no part in the choice.
  const auto rsq = [&](const std::vector<MatrixXd>& s) -> ArrayXd {
    const ArrayXd sp = row(s, 0), sy = row(s, 1), spp = row(s, 2), syy = row(s, 3), spy = row(s, 4);
    return (spy - sp * sy / n).square() / ((spp - sp.square() / n) * (syy - sy.square() / n));
  };
  const ArrayXd& lambda = params.tau_l1[p];
  // Number of level-0 predictors kept for this trait, which sets the scale on which the penalties
  // are shown.
  const double K = static_cast<double>(l1.l0_usable.col(p).count());
  const double mean_raw = mode == 2 ? l1_mean_count(pheno_data, p) : 0;
  ArrayXd r2 = mode == 3 ? ArrayXd() : rsq(S);
  ArrayXd r2_test = (params.test_l0 && mode != 3) ? rsq(l1.cv_sums_test) : ArrayXd();

  for (int64_t i = 0; i < J; i++) {
    if (mode == 3) {
      sout << " " << std::setw(5) << lambda(i) << " : Deviance = " << nll(i);
    } else {
      // The penalty is printed as a fraction between 0 and 1 that falls as the penalty grows. In
      // mode 0, 500 predictors and a penalty of 500 show as 0.5.
      double h = 0;
      if (mode == 0)
        h = K / (K + lambda(i));
      else if (mode == 1)
        h = K / (K + 3.289868133696453 * lambda(i));
      else {
        // For counts the fraction also depends on the mean count: if K / lambda is ln 2, e is 1,
        // and a mean of 3 gives 3 / 4 = 0.75.
        const double e = std::exp(K / lambda(i)) - 1;
        h = e * mean_raw / (e * mean_raw + 1);
      }
      sout << "  " << std::setw(5) << h << " : Rsq = " << r2(i);
      if (params.test_l0) sout << " (with top_snps_pgs = " << r2_test(i) << ")";
      if (mode == 0 || mode == 1) sout << ", MSE = " << mse(i);
      if (mode == 1 || mode == 2) sout << ", -logLik/N = " << nll(i) / n;
    }
    if (i == best) sout << "<- min value";
    sout << "\n";
  }
  return best;
}

// Takes each analysed trait through choice of penalty, prediction and listing in turn. The
// prediction files are written inside the prediction routines; this method only adds their paths
// to the lists, and only after the routine has succeeded.
void Data::output() {
  sout << "Output\n------\n";
  const std::string pred_list = files.out_file + "_pred.list";
  const std::string prs_list = files.out_file + "_prs.list";
  const std::string firth_list = files.out_file + "_firth.list";
  std::ofstream pred_os, prs_os, firth_os;
  openStream(pred_os, pred_list, std::ios::out, sout);
  if (params.write_prs) openStream(prs_os, prs_list, std::ios::out, sout);
  if (params.write_null_firth) {
    openStream(firth_os, firth_list, std::ios::out, sout);
    // Allocated once before the loop because write_predictions assigns single columns of it as
    // Firth offsets.
    m_ests.blups = MatrixXd::Zero(params.n_geno_samples, params.n_pheno);
  }
  const bool remove_l0 = params.write_l0_pred && params.rm_l0_pred;
  int n_listed = 0;
  const auto list_path = [&](const std::string& name) {
    // Paths are made absolute unless relative ones are requested, so the lists do not depend on
    // the directory step 2 is started from.
    const std::string path = params.use_rel_path ? name : get_fullpath(name);
    // Step 2 splits list lines at spaces.
    if (path.find_first_of(" \t") != std::string::npos)
      sout << "WARNING: the path '" << path << "' contains a space; step 2 cannot read it from the list file.\n";
    return path;
  };

  for (int p = 0; p < params.n_pheno; p++) {
    if (!trait_analysed(params, p)) continue;
    sout << "phenotype " << p + 1 << " (" << files.pheno_names[p] << ") : ";
    const std::string loco_name = prediction_file_name(params, files, p, ".loco");
    const std::string prs_name = prediction_file_name(params, files, p, ".prs");
    const std::string firth_name = prediction_file_name(params, files, p, ".firth");
    // Evaluated afresh at each call, once before and once after the prediction routine, since a
    // refit there can set the flag. Mode 0 does not fail this way, and the size test covers an
    // l1_failed array that was not filled.
    const auto failed = [&]() {
      return params.trait_mode != 0 && l1_ests.l1_failed.size() > p && l1_ests.l1_failed(p);
    };
    if (failed()) {
      if (remove_l0) rm_l0_files(p);
      sout << "Level 1 model did not converge. LOCO predictions calculations are skipped.\n\n";
      continue;
    }
    sout << "\n";
    const int best = print_cv_table(p, params, pheno_data, l1_ests, sout);

    // For mode 1, l1_full_samples takes precedence over use_loocv. Any mode other than 0, 1 and 2
    // goes to the Cox routine.
    switch (params.trait_mode) {
      case 0:
        if (params.use_loocv)
          make_predictions_loocv(p, best);
        else
          make_predictions(p, best);
        break;
      case 1:
        if (params.l1_full_samples)
          make_predictions_binary_loocv_full(p, best);
        else if (params.use_loocv)
          make_predictions_binary_loocv(p, best);
        else
          make_predictions_binary(p, best);
        break;
      case 2:
        if (params.use_loocv)
          make_predictions_count_loocv(p, best);
        else
          make_predictions_count(p, best);
        break;
      default:
        make_predictions_cox(p, best);
        break;
    }

    // A refit that failed inside the prediction routine leaves no files and no list line.
    if (failed()) {
      std::remove(loco_name.c_str());
      if (params.write_prs) std::remove(prs_name.c_str());
      if (params.write_null_firth) std::remove(firth_name.c_str());
      sout << "Level 1 model did not converge. LOCO predictions calculations are skipped.\n\n";
    } else {
      pred_os << files.pheno_names[p] << " " << list_path(loco_name) << "\n";
      n_listed++;
      if (params.write_prs) prs_os << files.pheno_names[p] << " " << list_path(prs_name) << "\n";
      struct stat st;
      // write_predictions returns no status, so the presence of the file tells whether the null
      // Firth fits converged. A trait without it is still listed for LOCO.
      if (params.write_null_firth && ::stat(firth_name.c_str(), &st) == 0)
        firth_os << files.pheno_names[p] << " " << list_path(firth_name) << "\n";
    }
    // Comes after the prediction routine, so that the level-0 files remain on disk for as long as
    // the trait is being worked on.
    if (remove_l0) rm_l0_files(p);
  }

  // Closed before the check below, so the list file is complete on disk even when the run ends
  // with the error.
  closeStream(pred_os, pred_list);
  // An empty list would end the run as a success with nothing for step 2.
  if (n_listed == 0)
    throw "no LOCO predictions were written: level 1 failed for every phenotype.\nThe list file [" + pred_list +
        "] is empty.";
  sout << "List of blup files written to: [" << pred_list << "]\n";
  if (params.write_null_firth) {
    closeStream(firth_os, firth_list);
    sout << "List of files with null Firth estimates written to: [" << firth_list << "]\n";
  }
  if (params.write_prs) {
    closeStream(prs_os, prs_list);
    sout << "List of files with whole genome PRS written to: [" << prs_list << "]\n";
  }
}
