// Coverage-guided fuzzing of the covariate-file reader: the input is one
// option byte and the covariate file, read with the fixed phenotype file of
// trait_target.h through the run's trait and covariate loading. The option
// byte picks binary or quantitative traits, categorical covariates ("c4",
// "grp"), a covariate selection, the GxE interaction covariate (with or
// without a baseline level), "--maxCatLevels 2" and the covariate-effect
// names. A refusal is fine; a crash, a sanitizer report, another exception
// or broken records are not.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/trait_target.h"

using namespace fuzztarget;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silence_stdout();
  input in(data, size);
  const uint8_t opt = in.byte();
  param p;
  in_files f;
  filter fl;
  phenodt pd;
  ests e;
  mstream sout;
  set_samples(p, f, opt & 1);
  f.cov_file = write_file("covar.txt", in.parts(1)[0]);
  if (opt & 2) fl.cov_colKeep_names["c4"] = fl.cov_colKeep_names["grp"] = false;
  if (opt & 4) {
    p.select_covs = true;
    fl.cov_colKeep_names["c1"] = true;
  }
  if (opt & 8) {
    p.interaction_test = true;
    fl.interaction_cov = (opt & 2) ? "grp" : "c2";
    if (opt & 64) fl.interaction_cov_level = "b";
    p.gwas_condtl = (opt & 128) != 0;
  }
  if (opt & 16) p.max_cat_levels = 2;
  p.write_cov_betas = (opt & 32) != 0;

  if (refused([&] { read_pheno_and_cov(&f, &p, &fl, &pd, &e, nullptr, sout); })) return 0;
  check_records(p, f, fl, pd);
  if (p.interaction_test) {
    check(pd.interaction_cov.rows() == kSamples, "rows of the interaction columns");
    check(pd.interaction_cov.allFinite(), "non-finite interaction value");
  }
  if (p.write_cov_betas && !p.interaction_test)
    check(static_cast<int>(p.covar_names.size()) == p.n_cov + 1, "covariate names differ from the columns");
  return 0;
}
