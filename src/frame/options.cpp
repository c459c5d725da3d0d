// The option reader: parses the command line, answers --help, --helpFull and
// --version, opens the log, stores every given option into the settings
// records, runs the option checks and writes the options in effect.
//
// The process never ends here directly: every ending (help, version, option
// error) is thrown as quorvel_exit with its status, after the messages are
// written, and main returns that status.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "frame/files.h"
#include "frame/log.h"
#include "frame/option_values.h"
#include "frame/options.h"
#include "frame/parsers.h"
#include "frame/run.h"
#include "frame/text_utils.h"

namespace {

using namespace option_values;

// Reads the options of one parse result with the conventions of the table:
// flags are present or not, a bound value holds its last occurrence.
struct reader {
  given_options& o;
  const cxxopts::ParseResult& vm;

  bool has(const char* name) const { return vm.count(name) > 0; }
  template <class T>
  bool get(const char* name, T& field) const {
    if (!has(name)) return false;
    field = vm[name].as<T>();
    return true;
  }
  std::string text(const char* name) const { return vm[name].as<std::string>(); }
  // Every occurrence of a repeatable text option, each value whole.
  std::vector<std::string> all(const char* name) const {
    std::vector<std::string> out;
    for (const auto& kv : o.ordered)
      if (kv.first == name) out.push_back(kv.second);
    return out;
  }
  // Items of a comma list option.
  std::vector<std::string> items(const char* name) const { return string_split(text(name), ","); }
};

// Options of genotype input and selection.
void bind_genotype(const reader& r, param& p, in_files& f, filter& fl, mstream& sout) {
  r.get("bed", f.bed_prefix);
  r.get("pgen", f.pgen_prefix);
  r.get("bgen", f.bgen_file);
  if (r.get("sample", f.sample_file)) p.with_sample_file = true;
  if (r.get("bgi", f.bgi_file)) {
    p.with_bgi = true;
  } else if (p.file_type == "bgen") {
    f.bgi_file = f.bgen_file + ".bgi";
    p.with_bgi = file_exists(f.bgi_file);
  }
  if (r.has("ref-first")) p.ref_first = true;

  if (r.has("keep")) {
    f.file_sample_include = r.items("keep");
    p.keep_samples = true;
  }
  if (r.has("remove")) {
    f.file_sample_exclude = r.items("remove");
    p.rm_samples = true;
  }
  if (r.has("extract")) {
    f.file_snps_include = r.items("extract");
    p.keep_snps = true;
  }
  // A level-0 job reads no exclusion list.
  if (r.has("exclude") && !r.has("run-l0")) {
    f.file_snps_exclude = r.items("exclude");
    p.rm_snps = true;
  }
  if (r.has("extract-or")) {
    f.file_snps_include_or = r.items("extract-or");
    p.keep_snps_or = true;
  }
  if (r.has("exclude-or")) {
    f.file_snps_exclude_or = r.items("exclude-or");
    p.rm_snps_or = true;
  }

  // The chromosome count comes first: chromosome names are converted with it.
  // It is checked with the other rules; a count with no code left for X is
  // as invalid there as one below 1.
  int nauto = 0;
  if (r.get("nauto", nauto)) p.n_chrom = nauto < INT_MAX ? nauto + 1 : 0;
  for (const auto& v : r.all("chr")) {
    fl.chrKeep_test[chrStrToInt(v, p.n_chrom)] = true;
    p.select_chrs = true;
  }
  if (r.has("chrList")) {
    for (const auto& n : expand_names(r.items("chrList"), sout)) fl.chrKeep_test[chrStrToInt(n, p.n_chrom)] = true;
    p.select_chrs = true;
  }
  if (r.has("range")) read_range(r.text("range"), p);

  if (r.get("minMAC", p.min_mac)) p.set_min_mac = true;
  if (r.get("minINFO", p.min_info)) p.set_min_info = true;
  r.get("par-region", p.build_code);
  // --sex-specific is read by the checks, which refuse other words.
  if (r.has("skip-dosage-comp")) p.skip_dosage_comp = true;

  if (r.get("condition-list", f.condition_snps_list)) {
    p.condition_on_snps = true;
    p.rm_snps = true;
  }
  if (r.has("condition-file")) {
    read_geno_file(r.text("condition-file"), "condition-file", f.condition_snps_info);
    p.condition_external = true;
  }
  if (r.get("condition-file-sample", f.condition_snps_info.sample)) f.condition_snps_info.with_sample = true;
  r.get("max-condition-vars", p.max_condition_vars);
}

// Options of phenotypes, covariates and trait types.
void bind_traits(const reader& r, param& p, in_files& f, filter& fl, mstream& sout) {
  r.get("phenoFile", f.pheno_file);
  if (r.get("tpheno-file", f.pheno_file)) p.transposed_pheno = true;
  r.get("tpheno-indexCol", fl.tpheno_indexCol);
  if (r.has("tpheno-ignoreCols"))
    for (const auto& n : expand_names(r.items("tpheno-ignoreCols"), sout))
      fl.tpheno_colrm[static_cast<int>(std::clamp<long long>(leading_int(n), INT_MIN, INT_MAX))] = true;
  // An IID-only header exists in the transposed file only.
  if (r.has("iid-only") && r.has("tpheno-file")) p.tpheno_iid_only = true;

  // Trait type: the last of --bt, --ct, --t2e in this order wins.
  if (r.has("bt")) p.trait_mode = 1;
  if (r.has("ct")) p.trait_mode = 2;
  if (r.has("t2e")) p.trait_mode = 3;

  for (const auto& v : r.all("phenoCol")) {
    for (auto& n : check_name(v, sout)) fl.pheno_colKeep_names[n] = true;
    p.select_phenos = true;
  }
  std::vector<std::string> times;
  if (r.has("phenoColList")) {
    times = expand_names(r.items("phenoColList"), sout);
    for (const auto& n : times) fl.pheno_colKeep_names[n] = true;
    p.select_phenos = true;
  }
  if (r.has("phenoExcludeList")) {
    for (const auto& n : expand_names(r.items("phenoExcludeList"), sout)) fl.pheno_colRm_names[n] = true;
    p.select_phenos_rm = true;
  }
  if (r.has("eventColList")) {
    if (p.trait_mode != 3)
      throw std::string("Option --eventColList must be used with '--t2e' for time-to-event analysis");
    auto events = expand_names(r.items("eventColList"), sout);
    // Time and event columns pair by position; the missing-list cases are
    // refused by the time-to-event checks.
    if (r.has("phenoColList") && !r.has("phenoCol")) {
      if (times.size() != events.size())
        throw "--eventColList must list as many names as --phenoColList (" + std::to_string(events.size()) +
            " event names for " + std::to_string(times.size()) + " time names).";
      for (size_t i = 0; i < times.size(); i++) {
        // A column read both as a time and as an event would give a trait
        // whose events are its times.
        if (std::find(times.begin(), times.end(), events[i]) != times.end())
          throw "event column '" + events[i] + "' given in --eventColList is also a time column of --phenoColList" +
              (events[i] == times[i] ? " (the time column it is paired with)" : "") +
              ": each time column needs an event column of its own.";
        f.t2e_event_map[times[i]] = events[i];
      }
    }
    for (const auto& n : events) fl.pheno_colKeep_names[n] = true;
    p.select_phenos = true;
  }

  r.get("covarFile", f.cov_file);
  for (const auto& v : r.all("covarCol")) {
    for (auto& n : check_name(v, sout)) fl.cov_colKeep_names[n] = true;
    p.select_covs = true;
  }
  if (r.has("covarColList")) {
    for (const auto& n : expand_names(r.items("covarColList"), sout)) fl.cov_colKeep_names[n] = true;
    p.select_covs = true;
  }
  if (r.has("covarExcludeList")) {
    for (const auto& n : expand_names(r.items("covarExcludeList"), sout)) fl.cov_colRm_names[n] = true;
    p.select_covs_rm = true;
  }
  // Categorical covariates are kept, marked false.
  if (r.has("catCovarList"))
    for (const auto& n : expand_names(r.items("catCovarList"), sout)) fl.cov_colKeep_names[n] = false;
  r.get("maxCatLevels", p.max_cat_levels);

  if (r.has("cc12")) p.cc_zero_one = false;
  if (r.has("strict")) p.strict_mode = true;
  if (r.has("force-qt")) p.force_qt = true;
  r.get("minCaseCount", p.min_case_count);
  const bool bt = r.has("bt");
  if (r.has("apply-rint") && !bt) p.rint = true;
  if (r.has("apply-rerint") && !bt) p.rerint = true;
  if (r.has("apply-rerint-cov") && !bt) p.rerint_cov = true;
  if (r.has("force-impute")) p.rm_missing_qt = false;
}

// Options of step 1.
void bind_step1(const reader& r, param& p, in_files& f, mstream& sout) {
  if (r.get("step", p.run_mode)) p.test_mode = (p.run_mode == 2);
  r.get("bsize", p.block_size);
  r.get("nb", p.n_block);
  r.get("cv", p.cv_folds);
  if (r.has("loocv")) p.use_loocv = true;
  r.get("l0", p.n_ridge_l0);
  r.get("l1", p.n_ridge_l1);
  // User ridge grids matter in step 1 only (and are read there only).
  if (r.has("setl0") && p.run_mode == 1) {
    p.lambda_l0 = get_unit_params(false, "--l0", r.items("setl0"), p, sout);
    p.n_ridge_l0 = static_cast<int32_t>(p.lambda_l0.size());
    p.user_ridge_params_l0 = true;
  }
  if (r.has("setl1") && p.run_mode == 1) {
    p.tau_l1.resize(1);
    p.tau_l1[0] = get_unit_params(false, "--l1", r.items("setl1"), p, sout);
    p.n_ridge_l1 = static_cast<int32_t>(p.tau_l1[0].size());
    p.user_ridge_params_l1 = true;
  }
  if (r.has("lowmem")) p.write_l0_pred = true;
  r.get("lowmem-prefix", f.loco_tmp_prefix);

  if (r.has("split-l0")) {
    auto items = r.items("split-l0");
    if (items.size() != 2) throw std::string("wrong format for --split-l0 (must be FILE,INT).");
    long long n = 0;
    if (!whole_number(items[1], n) || n < 1 || n > INT_MAX)
      throw std::string("invalid number of jobs for --split-l0 (must be an integer >=1).");
    p.split_l0 = true;
    f.split_file = items[0];
    p.njobs = static_cast<int32_t>(n);
  }
  if (r.has("run-l0")) {
    auto items = r.items("run-l0");
    if (items.size() != 2) throw std::string("wrong format for --run-l0 (must be FILE,INT).");
    const long long k = leading_int(items[1]);
    if (k < 1 || k > INT_MAX) throw std::string("invalid job number for --run-l0 (must be >=1).");
    p.run_l0_only = true;
    p.write_l0_pred = true;
    p.keep_snps = true;
    f.split_file = items[0];
    p.job_num = static_cast<int32_t>(k);
  }
  if (r.get("run-l1", f.split_file)) {
    p.run_l1_only = true;
    p.write_l0_pred = true;
  }
  // Phenotypes of level 1: a selection only for a level-1 run from job files.
  if (r.has("l1-phenoList")) {
    auto names = expand_names(r.items("l1-phenoList"), sout);
    if (r.has("run-l1"))
      for (const auto& n : names) p.select_pheno_l1[n] = true;
  }
  if (r.has("keep-l0")) p.rm_l0_pred = false;
  if (r.has("print-prs")) p.write_prs = true;
  if (r.has("use-relative-path")) p.use_rel_path = true;
  if (r.has("force-step1")) p.force_run_step1 = true;
  if (r.has("print")) p.print_block_betas = true;
  // --within is accepted and listed, but changes nothing.
  if (r.has("early-exit")) p.early_exit = true;
  if (r.has("print-cov-betas")) p.write_cov_betas = true;
  r.get("prior-alpha", p.alpha_prior);
  if (r.has("test-l0")) p.test_l0 = true;
  r.get("l0-pval-thr", p.l0_pval_thr);
  if (r.get("select-l0", p.l0_pvals_file)) p.select_l0 = true;
  r.get("rm-l0-pct", p.rm_l0_pct);
  if (r.has("l0-event")) p.l0_event = true;
  // The final level-1 model on all samples: step-1 binary runs with LOOCV only.
  if (r.has("l1-full") && p.run_mode == 1 && r.has("bt") && r.has("loocv")) p.l1_full_samples = true;
  if (r.get("niter", p.niter_max)) p.niter_max_ridge = p.niter_max;
  if (r.has("use-adam")) p.use_adam = true;
  if (r.has("adam-mini")) p.adam_mini = true;
  // The time-to-event variants take effect with event columns only.
  const bool events = r.has("eventColList");
  if (r.has("t2e-event-l0") && events) p.t2e_event_l0 = true;
  if (r.has("t2e-l1-pi6") && events) p.t2e_l1_pi6 = true;
  if (r.has("mse-full")) p.mse_full = true;
  if (r.has("write-null-firth")) p.write_null_firth = true;
  if (r.has("compute-all")) p.compute_all_chr = true;
}

// Options of the step-2 tests, corrections and interaction tests.
void bind_step2(const reader& r, param& p, in_files& f) {
  r.get("pred", f.blup_list_file);
  if (r.has("ignore-pred")) p.skip_blups = true;
  if (r.has("use-prs")) p.use_prs = true;
  if (r.has("prs-cov")) p.blup_cov = true;
  if (r.has("firth")) p.firth = true;
  if (r.has("approx")) p.firth_approx = true;
  if (r.has("skip-fast-firth") && r.has("approx")) p.skip_fast_firth = true;
  if (r.has("spa")) p.use_spa = true;
  r.get("pThresh", p.alpha_pvalue);
  if (r.get("use-null-firth", f.null_firth_file)) p.use_null_firth = true;
  if (r.has("firth-se") && r.has("firth")) p.back_correct_se = true;
  if (r.get("maxstep-null", p.maxstep_null)) p.fix_maxstep_null = true;
  if (r.get("maxiter-null", p.niter_max_firth_null)) p.fix_maxstep_null = true;
  // --test is read by the checks, which refuse other words.
  r.get("minHOMs", p.min_hom);
  r.get("starting-block", p.start_block);
  if (r.get("force-ltco", p.ltco_chr)) p.ltco = true;
  if (r.has("af-cc")) p.af_cc = true;
  if (r.has("nocov-approx")) p.nocov_approx = true;
  if (r.has("t-test")) p.t_test = true;
  if (r.has("mcc")) p.mcc_test = true;
  r.get("mcc-skew", p.mcc_skew);
  r.get("mcc-thr", p.mcc_thr);
  // The Cox variants take effect with event columns only.
  const bool events = r.has("eventColList");
  if (r.has("coxnofirth") && events) p.cox_nofirth = true;
  if (r.has("coxscore-exact") && events) p.cox_score_exact = true;
  r.get("prop-zero-thr", p.prop_zero_thr);

  // The interaction variable is bound by the checks (step 2 only, which the
  // LD-matrix mode may force).
  if (r.has("interaction-file")) {
    read_geno_file(r.text("interaction-file"), "interaction-file", f.interaction_snp_info);
    p.interaction_file = true;
  }
  if (r.get("interaction-file-sample", f.interaction_snp_info.sample)) f.interaction_snp_info.with_sample = true;
  if (r.has("interaction-file-reffirst") && f.interaction_snp_info.type != "pgen")
    f.interaction_snp_info.ref_first = true;
  if (r.has("no-condtl")) p.gwas_condtl = false;
  r.get("rare-mac", p.rare_mac);
  if (r.has("force-robust")) p.rare_mac_robust = true;
  if (r.has("force-hc4")) {
    p.rare_mac_robust = true;
    p.force_hc4 = true;
  }
  if (r.has("no-robust")) p.no_robust = true;
  if (r.has("hlm-novquad")) p.hlm_vquad = false;
  if (r.has("print-vcov")) p.print_vcov = true;
}

// Options of burden masks, gene-based and joint tests.
void bind_sets(const reader& r, param& p, in_files& f, mstream& sout) {
  r.get("set-list", f.set_file);
  if (r.has("extract-sets")) {
    f.file_sets_include = r.items("extract-sets");
    p.keep_sets = true;
  }
  if (r.has("exclude-sets")) {
    f.file_sets_exclude = r.items("exclude-sets");
    p.rm_sets = true;
  }
  // Set names on the command line stay one text; the set selection splits it.
  if (r.has("extract-setlist")) {
    f.file_sets_include = {r.text("extract-setlist")};
    p.set_select_list = true;
    p.keep_sets = true;
  }
  if (r.has("exclude-setlist")) {
    f.file_sets_exclude = {r.text("exclude-setlist")};
    p.set_select_list = true;
    p.rm_sets = true;
  }
  r.get("anno-file", f.anno_file);
  if (r.get("anno-labels", f.anno_labs_file)) p.w_anno_lab = true;
  r.get("mask-def", f.mask_file);
  if (r.get("aaf-file", f.aaf_file)) p.set_aaf = true;
  if (r.has("set-singletons") && r.has("aaf-file")) p.singleton_carriers_from_aaf = true;
  if (r.has("aaf-bins")) p.aaf_bins_str = r.items("aaf-bins");
  // --build-mask is read by the checks (the rule also changes --qlb).
  if (r.has("singleton-carrier")) p.singleton_carrier = true;
  if (r.has("write-mask")) p.write_masks = true;
  if (r.has("write-mask-snplist")) p.write_mask_snplist = true;
  if (r.get("write-setlist", f.new_sets)) p.write_setlist = true;

  // Leave-one-out schemes: set,mask,cutoff or (LOVO only) set,domain,mask,cutoff.
  if (r.has("mask-lovo")) {
    auto items = r.items("mask-lovo");
    if (items.size() < 3 || items.size() > 4) throw std::string("wrong format for option --mask-lovo.");
    p.mask_loo = true;
    p.mask_loo_set = items[0];
    if (items.size() == 4) {
      p.mask_loo_domain = items[1];
      p.mask_loo_domain_mode = true;
    }
    p.mask_loo_name = items[items.size() - 2];
    p.aaf_bins_str = {items.back()};
  }
  if (r.has("mask-lodo")) {
    auto items = r.items("mask-lodo");
    if (items.size() != 3) throw std::string("wrong format for option --mask-lodo.");
    if (r.has("mask-lovo")) throw std::string("cannot use --mask-lovo with --mask-lodo.");
    p.mask_lodo = true;
    p.mask_loo_domain_mode = true;
    p.mask_loo_set = items[0];
    p.mask_loo_name = items[1];
    p.aaf_bins_str = {items[2]};
  }
  r.get("lovo-snplist", p.lovo_snplist);
  if (r.has("skip-test")) p.skip_test = true;
  if (r.has("check-burden-files")) p.check_mask_files = true;
  if (r.has("strict-check-burden")) p.strict_check_burden = true;

  // --vc-tests is read by the checks, which refuse unknown names.
  r.get("vc-maxAAF", p.vc_maxAAF);
  r.get("vc-MACthr", p.skat_collapse_mac);
  if (r.get("weights-col", p.vc_weight_col)) p.vc_with_weights = true;
  if (r.has("multiply-weights")) p.vc_multiply_weights = true;
  // --skat-params and --skato-rho are read by the gene-based test checks,
  // only when a test that uses them is requested.
  if (r.has("skip-cf-burden")) p.skip_cf_burden = true;
  if (r.has("vantor-save-ld")) p.vantor_save_ld = true;
  r.get("vantor-ld-spr", p.vantor_ld_spr);
  if (r.get("joint", p.burden)) p.joint_test = true;
  if (r.has("joint-only")) p.p_joint_only = true;
  r.get("sbat-napprox", p.nnls_napprox);
  if (r.has("sbat-adapt")) p.sbat_adapt = true;
  if (r.has("sbat-mtw")) p.sbat_mtw = true;
  if (r.has("sbat-verbose")) p.sbat_verbose = true;
  if (r.has("acat-beta")) {
    const auto items = pair_items(r.text("acat-beta"), "acat-beta", "a,b");
    p.acat_a1 = convertDouble(items[0], &p, sout);
    p.acat_a2 = convertDouble(items[1], &p, sout);
  }
  r.get("pvx-gene-def", p.genep_mask_sets_file);
}

// Options of output, run control, multi-trait, MultiPhen and LD matrices.
void bind_output(const reader& r, param& p, in_files& f) {
  r.get("out", f.out_file);
  r.get("threads", p.threads);
  if (r.has("verbose")) p.verbose = true;
  if (r.has("debug")) {
    p.verbose = true;
    p.debug = true;
  }
  r.get("seed", p.rng_seed);
  if (r.has("gz")) p.gzip_output = true;
  // One result file per trait: --no-split, then --qlb, then --multiphen.
  if (r.has("no-split")) p.split_by_pheno = false;
  if (r.get("qlb", p.cohort_name)) {
    p.qlb_out = true;
    p.split_by_pheno = true;
  }
  if (r.has("multiphen")) {
    p.multiphen = true;
    p.split_by_pheno = false;
  }
  if (r.has("qlb-with-event")) p.qlb_with_event = true;
  if (r.has("exact-p")) p.uncapped_pvals = true;
  if (r.has("write-samples")) p.write_samples = true;
  if (r.has("print-pheno")) p.print_pheno_name = true;
  if (r.has("mt")) p.trait_set = true;

  r.get("multiphen-thr", p.multiphen_thr);
  r.get("multiphen-test", p.multiphen_test);
  r.get("multiphen-optim", p.multiphen_optim);
  r.get("multiphen-tol", p.multiphen_tol);
  if (r.has("multiphen-trace")) p.multiphen_trace = true;
  r.get("multiphen-firth-mult", p.multiphen_firth_mult);
  r.get("multiphen-verbose", p.multiphen_verbose);
  r.get("multiphen-maxstep", p.multiphen_maxstep);
  r.get("multiphen-approx-offset", p.multiphen_approx_offset);
  r.get("multiphen-maxit", p.multiphen_maxit);
  r.get("multiphen-maxit2", p.multiphen_maxit2);
  if (r.has("multiphen-strict")) p.multiphen_strict = true;
  r.get("multiphen-pseudo-stophalf", p.multiphen_pseudo_stophalf);
  if (r.has("multiphen-reset-start")) p.multiphen_reset_start = true;
  r.get("multiphen-offset", p.multiphen_offset);

  // The LD-matrix mode (--compute-corr, --output-corr-text, --skip-scaleG,
  // --forcein-vars) is set up by the checks, with the settings it forces.
  r.get("ld-extract", p.ld_list_file);
  r.get("sparse-thr", p.ld_sparse_thr);
}

// "ERROR: <message>", the help hint and an empty line, to the log and the screen.
// After an option error: the held log text goes to the log file unless the
// log cannot be written or would replace an input (the screen has it all).
void release_log(const std::string& out_prefix, mstream& sout) {
  if (!sout.holding || out_prefix.empty()) return;
  try {
    const std::string name = out_prefix + ".log";
    check_not_input(name);
    sout.log_file.open(name, std::ios::out | std::ios::trunc);
    if (sout.log_file.is_open()) sout.log_file << sout.held.str() << std::flush;
  } catch (...) {
  }
  sout.holding = false;
}

void report_error(const std::string& msg, const param& p, mstream& sout) {
  sout << "ERROR: " << msg << "\n" << p.err_help << "\n";
  sout << std::flush;
}

}  // namespace

void bind_options(given_options& opts, param& params, in_files& files, filter& filters,
                  mstream& sout) {
  const reader r{opts, *opts.vm};
  // Genotype input kind: exactly one of the three options, once.
  if (r.vm.count("bgen") + r.vm.count("bed") + r.vm.count("pgen") != 1)
    throw std::string("must use either --bed,--bgen or --pgen.");
  if (r.has("bgen")) params.file_type = "bgen";
  if (r.has("bed")) params.file_type = "bed";
  if (r.has("pgen")) params.file_type = "pgen";

  // The step comes first (step-specific settings read it), then the trait
  // type (the transformations and the time-to-event pairs read it).
  bind_output(r, params, files);
  bind_step1(r, params, files, sout);
  bind_genotype(r, params, files, filters, sout);
  bind_traits(r, params, files, filters, sout);
  bind_step2(r, params, files);
  bind_sets(r, params, files, sout);
}

std::vector<std::string> command_words(int argc, const char* const argv[]) {
  std::vector<std::string> words;
  for (int i = 0; i < argc; i++) {
    std::string w = argv[i];
    if (i > 0 && w == "--select-l0" && i + 1 < argc && argv[i + 1][0] != '-') {
      w += "=" + std::string(argv[i + 1]);
      i++;
    }
    words.push_back(w);
  }
  return words;
}

void print_args(const given_options& opts, mstream& sout) {
  sout << "Options in effect:\n";
  const size_t n = opts.ordered.size();
  for (size_t i = 0; i < n; i++) {
    const auto& kv = opts.ordered[i];
    auto it = opts.in_effect.find(kv.first);
    if (it == opts.in_effect.end() || !it->second) continue;
    sout << "  --" << kv.first;
    if (kv.second != "true") sout << " " << kv.second;
    if (i + 1 < n) sout << " \\";
    sout << "\n";
  }
  sout << "\n";
}

void read_params_and_check(int argc, char* argv[], param& params, in_files& files,
                           filter& filters, MeasureTime& mt, mstream& sout) {
  const std::vector<std::string> words = command_words(argc, argv);
  std::vector<const char*> wargv;
  for (const auto& w : words) wargv.push_back(w.c_str());
  wargv.push_back(nullptr);

  cxxopts::Options table(argc > 0 ? argv[0] : "quorvel", "");
  table.custom_help("[OPTION...]");
  declare_options(table);

  bool log_open = false;
  std::string out_prefix;  // set once "--out" is known; the log is opened after the inputs are known
  try {
    const cxxopts::ParseResult vm = table.parse(static_cast<int>(words.size()), wargv.data());
    given_options opts;
    opts.vm = &vm;
    for (const auto& kv : vm.arguments()) {
      opts.ordered.emplace_back(kv.key(), kv.value());
      opts.in_effect[kv.key()] = true;
    }

    if (vm.count("help")) {
      print_header(std::cout);
      std::cout << table.help({"", "Main"}) << "\n" << params.web_help << "\n\n" << std::flush;
      throw quorvel_exit{0};
    }
    if (vm.count("helpFull")) {
      print_header(std::cout);
      std::cout << table.help({"", "Main", "Additional"}) << "\n" << params.web_help << "\n\n" << std::flush;
      throw quorvel_exit{0};
    }
    if (vm.count("version")) {
      std::cout << "v" << QUORVEL_VERSION << "\n" << std::flush;
      throw quorvel_exit{0};
    }
    if (!vm.unmatched().empty()) {
      std::cout << "\nERROR: There are unmatched arguments:\n";
      for (const auto& w : vm.unmatched()) std::cout << "'" << w << "' ";
      std::cout << "(Make sure there are no spaces in the options arguments)\n" << std::flush;
      throw quorvel_exit{1};
    }
    if (!vm.count("out")) {
      print_header(std::cout);
      std::cout << "ERROR: You must provide an output prefix using '--out'\n"
                << params.web_help << "\n\n" << std::flush;
      throw quorvel_exit{1};
    }

    // The log's text is held until every input the options name is known,
    // so that an input named like the log is never truncated.
    out_prefix = vm["out"].as<std::string>();
    begin_log(out_prefix, mt, sout);
    log_open = true;
    for (const auto& kv : opts.ordered)
      if (kv.first != "out") note_input_file(kv.second);

    bind_options(opts, params, files, filters, sout);
    check_options(opts, params, files, filters, sout);
    // The step-1 prediction files are inputs too, named in their list, and
    // so are the stored null Firth estimates named in "--use-null-firth".
    if (!files.blup_list_file.empty()) note_listed_input_files(files.blup_list_file, 1);
    if (!files.null_firth_file.empty()) note_listed_input_files(files.null_firth_file, 1);
    open_log(out_prefix, sout);
    check_seed(params.rng_seed, vm.count("seed") > 0);
    print_args(opts, sout);
  } catch (const quorvel_exit&) {
    throw;
  } catch (const cxxopts::exceptions::exception& e) {
    // The option library's own errors: banner first (log only when open).
    if (log_open) print_header(sout.log());
    print_header(std::cout);
    report_error(e.what(), params, sout);
    release_log(out_prefix, sout);
    throw quorvel_exit{1};
  } catch (const std::string& msg) {
    report_error(msg, params, sout);
    release_log(out_prefix, sout);
    throw quorvel_exit{1};
  } catch (const char* msg) {
    report_error(msg, params, sout);
    release_log(out_prefix, sout);
    throw quorvel_exit{1};
  } catch (const std::exception& e) {
    report_error(e.what(), params, sout);
    release_log(out_prefix, sout);
    throw quorvel_exit{1};
  }
}
