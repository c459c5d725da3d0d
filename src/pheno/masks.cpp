// Sample masks, imputation of missing quantitative values, and the per-trait
// summaries (with the per-trait sample index lists).
#include <vector>

#include "frame/files.h"
#include "pheno/pheno.h"

// Decides which samples and values enter the analysis, and reports them per trait. setMasks makes
// the sample mask and the per-trait masks agree and puts 0 in the rows left out; the mean
// imputation relies on those zeros, so it has to follow, and the print methods then list sample
// indices from the masks. The analysis mask is only ever narrowed here, and afterwards a trait's
// mask is not true anywhere outside it. An empty result is an error.
void setMasks(param* params, filter* filters, phenodt* pheno_data, mstream& sout) {
  const Eigen::Index n = pheno_data->masks.rows();
  const Eigen::Index p = pheno_data->masks.cols();
  ArrayXb& analysis = filters->analysis_mask;

  for (Eigen::Index i = 0; i < n; i++) {
    // Strict mode needs all traits, otherwise one is enough: a sample with masks (1, 0) stays only
    // without strict mode. With no traits nobody is kept, and the count check below throws.
    const bool keep = (p > 0) && (params->strict_mode ? pheno_data->masks.row(i).all()
                                                      : pheno_data->masks.row(i).any());
    if (!keep) analysis(i) = false;
  }
  for (Eigen::Index j = 0; j < p; j++) pheno_data->masks.col(j) = pheno_data->masks.col(j) && analysis;

  const Eigen::ArrayXd keep01 = analysis.cast<double>();
  pheno_data->phenotypes.array().colwise() *= keep01;
  if (params->trait_mode != 0 && pheno_data->phenotypes_raw.rows() == n)
    pheno_data->phenotypes_raw.array().colwise() *= keep01;
  if (pheno_data->covariates.rows() == n) pheno_data->covariates.array().colwise() *= keep01;
  if (params->interaction_test && pheno_data->interaction_cov.rows() == n)
    pheno_data->interaction_cov.array().colwise() *= keep01;

  filters->masked_in_some_trait = ArrayXb::Constant(n, false);
  // Also true for samples outside the analysis, whose trait masks are all false by now; the test
  // for the message below therefore combines it with analysis.
  for (Eigen::Index i = 0; i < n; i++) filters->masked_in_some_trait(i) = !pheno_data->masks.row(i).all();

  params->n_analyzed = static_cast<uint32_t>(analysis.count());
  if (params->n_analyzed < 1) throw std::string("sample size cannot be < 1.");
  // Quantitative traits are adjusted for the covariates in one projection
  // over the samples of any trait; say so when some trait lacks some of them.
  if (params->test_mode && !params->strict_mode && params->trait_mode == 0 && p > 1 &&
      (filters->masked_in_some_trait && analysis).any())
    sout << "   -the traits have different missing samples and share one covariate projection (over the samples "
            "with any trait); for the exact test of a trait on its own samples run it alone (--phenoCol) or use "
            "--strict (only samples with every trait)\n";

  pheno_data->n_analyzed.resize(p);
  for (Eigen::Index j = 0; j < p; j++) pheno_data->n_analyzed(j) = pheno_data->masks.col(j).count();
}

// Refuses a quantitative trait with at most two distinct observed values, such as one coded 0/1.
// The scan stops at the third distinct value, so seen stays tiny and the linear search is cheap.
void check_nvals(int trait, const std::string& name, const param* params, const phenodt* pheno_data) {
  const double miss = params->missing_value_double;
  std::vector<double> seen;
  for (Eigen::Index i = 0; i < pheno_data->phenotypes.rows() && seen.size() < 3; i++) {
    if (!pheno_data->masks(i, trait)) continue;
    const double v = pheno_data->phenotypes(i, trait);
    if (v == miss) continue;
    bool known = false;
    for (double s : seen) known = known || (s == v);
    if (!known) seen.push_back(v);
  }
  if (seen.size() <= 2)
    throw "phenotype '" + name + "' has very few unique values (=" + std::to_string(seen.size()) +
        "). If you really want to analyze it as a QT, use `--force-qt`.";
}

// For quantitative traits, missing values become the trait mean; other traits only get the final
// masking, and in test mode are left untouched altogether.
void pheno_impute_miss(phenodt* pheno_data, const Eigen::Ref<const ArrayXb>& analysis_mask,
                       const in_files* files, const param* params) {
  if (params->trait_mode != 0 && params->test_mode) return;
  const double miss = params->missing_value_double;
  const int p = params->n_pheno;

  if (params->trait_mode == 0) {
    if (!params->force_qt)
      for (int j = 0; j < p; j++)
        if (params->pheno_pass(j)) check_nvals(j, files->pheno_names[j], params, pheno_data);

    for (int j = 0; j < p; j++) {
      if (!params->pheno_pass(j)) continue;
      auto y = pheno_data->phenotypes.col(j).array();
      const ArrayXb observed = (y != miss);
      // Rows outside the analysis hold 0 after setMasks, so they add nothing to total and only
      // count has to exclude them. Values 2, 4 and one missing give 6 / 2 = 3.
      const double total = observed.select(y, 0.0).sum();
      const double count = (observed && analysis_mask).count();
      const double mean = total / count;
      y = observed.select(y, mean);
    }
  }

  // An imputed value survives only where the trait's mask is true.
  pheno_data->phenotypes.array() *= pheno_data->masks.cast<double>();
}

namespace {

// Sizes the summary outputs: class counts p x 2 of zeros, p index lists.
void start_summary(param* params, std::vector<std::array<std::vector<uint32_t>, 2>>& indices) {
  params->pheno_counts = Eigen::MatrixXi::Zero(params->n_pheno, 2);
  indices.assign(params->n_pheno, {});
}

}  // namespace

// Slot 0 holds cases and slot 1 controls, the reverse of the 0/1 coding: raw value 1 goes to slot
// 0, any other value in the mask to slot 1. Indices are in ascending sample order. A trait that
// did not pass keeps empty lists and zero counts.
void print_cc_info(param* params, in_files* files, phenodt* pheno_data,
                   std::vector<std::array<std::vector<uint32_t>, 2>>& indices, mstream& sout) {
  start_summary(params, indices);
  sout << " * case-control counts for each trait:\n";
  for (int j = 0; j < params->n_pheno; j++) {
    if (!params->pheno_pass(j)) continue;
    for (Eigen::Index i = 0; i < pheno_data->masks.rows(); i++) {
      if (!pheno_data->masks(i, j)) continue;
      indices[j][pheno_data->phenotypes_raw(i, j) == 1 ? 0 : 1].push_back(static_cast<uint32_t>(i));
    }
    params->pheno_counts(j, 0) = static_cast<int>(indices[j][0].size());
    params->pheno_counts(j, 1) = static_cast<int>(indices[j][1].size());
    sout << "   - '" << files->pheno_names[j] << "': " << indices[j][0].size() << " cases and "
         << indices[j][1].size() << " controls\n";
  }
}

// Only slot 0 is used; the lists of slot 1 stay empty and their counts 0.
void print_info(param* params, in_files* files, phenodt* pheno_data,
                std::vector<std::array<std::vector<uint32_t>, 2>>& indices, mstream& sout) {
  start_summary(params, indices);
  sout << " * number of observations for each trait:\n";
  for (int j = 0; j < params->n_pheno; j++) {
    if (!params->pheno_pass(j)) continue;
    for (Eigen::Index i = 0; i < pheno_data->masks.rows(); i++)
      if (pheno_data->masks(i, j)) indices[j][0].push_back(static_cast<uint32_t>(i));
    params->pheno_counts(j, 0) = static_cast<int>(indices[j][0].size());
    sout << "   - '" << files->pheno_names[j] << "': " << indices[j][0].size() << " observations\n";
  }
}

// Each pair is stored under its time column: jt supplies the mask and the position in the outputs,
// je only the event status. Slot 0 holds events and slot 1 censored samples.
void print_cox_info(param* params, in_files* files, phenodt* pheno_data,
                    std::vector<std::array<std::vector<uint32_t>, 2>>& indices, mstream& sout) {
  start_summary(params, indices);
  sout << " * number of observations for each trait:\n";
  for (const auto& te : files->t2e_event_map) {
    const int jt = find_col(files->pheno_names, te.first);
    const int je = find_col(files->pheno_names, te.second);
    if (jt < 0 || je < 0) continue;  // the reader refuses such pairs
    for (Eigen::Index i = 0; i < pheno_data->masks.rows(); i++) {
      if (!pheno_data->masks(i, jt)) continue;
      indices[jt][pheno_data->phenotypes_raw(i, je) == 1 ? 0 : 1].push_back(static_cast<uint32_t>(i));
    }
    params->pheno_counts(jt, 0) = static_cast<int>(indices[jt][0].size());
    params->pheno_counts(jt, 1) = static_cast<int>(indices[jt][1].size());
    sout << "   - '" << te.first << "': " << indices[jt][0].size() << " events and " << indices[jt][1].size()
         << " censors\n";
  }
}
