// The covariate-effects file of "--print-cov-betas".
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "frame/files.h"
#include "frame/pvalues.h"
#include "pheno/prep.h"

// Turns the stored covariate effects into a tab-separated table with one row per covariate and
// trait, after dividing effects and standard errors by the covariate SDs. Shapes are checked
// before anything is computed, the rows are built in memory, and the output file is opened only
// once the table is complete. The stored effects and names are emptied at the end, so the call
// consumes them.
void print_cov_betas(param* params, const in_files* files, mstream& sout) {
  const std::string name = files->out_file + "_cov_betas.txt";
  sout << " * covariate effects written to file : [ " << name << " ]";
  MeasureTime timer;
  timer.start_block();

  Eigen::MatrixXd B = params->cov_betas;
  Eigen::MatrixXd S = params->cov_betas_se;
  const Eigen::Index k = B.rows();
  const int np = params->n_pheno;
  if (S.rows() != k || B.cols() != np || S.cols() != np ||
      static_cast<Eigen::Index>(params->covar_names.size()) != k || params->cov_sds.size() != k)
    throw std::runtime_error("print_cov_betas: covariate effects, names and SDs do not match");

  // Back to the covariates' own scale.
  B.array().colwise() /= params->cov_sds;
  // Dividing both by the same SD leaves z unchanged: an effect of 0.6 with SE 0.2 and SD 2 becomes
  // 0.3 and 0.1, still z = 3.
  S.array().colwise() /= params->cov_sds;

  std::ostringstream table;
  table << "COVAR\tPHENO\tBETA\tSE\tPVALUE\n";
  for (Eigen::Index i = 0; i < k; i++) {
    for (int j = 0; j < np; j++) {
      const std::string& cov = params->covar_names[i];
      const std::string& trait = files->pheno_names[j];
      const double b = B(i, j), se = S(i, j);
      const double z = b / se;
      if (params->pheno_pass(j) && se != 0 && !std::isnan(se) && std::isfinite(z)) {
        double logp = -1;
        get_logp(logp, z * z);
        table << cov << "\t" << trait << "\t" << b << "\t" << se << "\t"
              << convert_logp_raw(logp, params->log10_nl_dbl_dmin) << "\n";
      } else {
        table << cov << "\t" << trait << "\tNA\tNA\tNA\n";
      }
    }
  }

  Files out;
  out.openForWrite(name, sout);
  out << table.str();
  out.closeFile();
  sout << " ..." << timer.stop_ms() << "\n";

  params->cov_betas.resize(0, 0);
  params->cov_betas_se.resize(0, 0);
  params->covar_names.clear();
}
