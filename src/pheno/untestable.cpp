// Traits that no association test can use: a count trait that is 0 for every
// analysed sample and a time-to-event trait without an event are switched off
// before any model is fitted, each with a warning naming it and the cause;
// a run left without any trait stops.
#include <string>

#include "frame/files.h"
#include "pheno/prep.h"

void drop_untestable_traits(param* params, const in_files* files, const phenodt* pheno_data, mstream& sout) {
  const Eigen::Index n = pheno_data->masks.rows();
  if (params->trait_mode == 2) {
    for (int j = 0; j < params->n_pheno; j++) {
      if (!params->pheno_pass(j)) continue;
      bool any = false;
      for (Eigen::Index i = 0; i < n && !any; i++)
        any = pheno_data->masks(i, j) && pheno_data->phenotypes_raw(i, j) != 0;
      if (any) continue;
      params->pheno_pass(j) = false;
      sout << "WARNING: phenotype '" << files->pheno_names[j]
           << "' is 0 for every analysed sample (a count trait needs some non-zero counts); it is not analysed.\n";
    }
  } else if (params->trait_mode == 3) {
    for (const auto& te : files->t2e_event_map) {
      const int t = find_col(files->pheno_names, te.first);
      const int e = find_col(files->pheno_names, te.second);
      if (t < 0 || e < 0 || !params->pheno_pass(t)) continue;
      bool any = false;
      for (Eigen::Index i = 0; i < n && !any; i++) any = pheno_data->masks(i, t) && pheno_data->phenotypes_raw(i, e) == 1;
      if (any) continue;
      params->pheno_pass(t) = false;
      sout << "WARNING: phenotype '" << te.first << "' has no events among its analysed samples (event column '"
           << te.second << "' is never 1); it is not analysed.\n";
    }
  }
}

void check_traits_left(const param* params) {
  if (params->n_pheno > 0 && !params->pheno_pass.any())
    throw std::string(
        "none of the phenotypes can be analysed.\n"
        "Each was switched off for the reason given in the warnings above.");
}
