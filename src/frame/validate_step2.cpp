// Option checks, part 2: corrections, tests, masks and sets, filters and
// output layouts, blocks, jobs and threads, and the consistency rules on
// inputs, trait types and interaction tests.

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "frame/option_values.h"
#include "frame/options.h"
#include "frame/parsers.h"
#include "frame/text_utils.h"
#include "frame/validate_internal.h"

namespace validate_detail {

namespace {

// Trait codes as the checks here use them: 0 goes with quantitative traits, 1 with binary, 2 with
// counts and 3 with time-to-event. This helper groups the two kinds that may keep --firth and
// --cc12.
bool is_bt_or_t2e(const param& p) { return p.trait_mode == 1 || p.trait_mode == 3; }

// Cutoff of a leave-one-out mask scheme (the one AAF bin the binding kept):
// its effect on the gene-based tests.
void loo_cutoff(checker& c, const std::string& cutoff) {
  // With no gene-based test selected, vc_maxAAF keeps its bound value. Otherwise "all" raises it
  // to 1, a number such as "0.01" becomes the limit itself, and "singleton" falls through both
  // branches and leaves the limit as it was.
  if (c.p.vc_test == 0) return;
  if (cutoff == "all")
    c.p.vc_maxAAF = 1;
  else if (cutoff != "singleton")
    c.p.vc_maxAAF = convertDouble(cutoff, &c.p, c.sout);
}

// Rules that apply when burden masks are requested (--anno-file / --mask-def).
void mask_rules(checker& c) {
  // M1
  if (c.p.compute_corr && !c.given("ld-extract"))
    throw std::string("must use --ld-extract if building masks in LD matrix.");
  // The caller enters when either of the two options is given, so this line is what turns "one of
  // them" into "both or neither".
  if (!c.given("anno-file") || !c.given("mask-def")) throw std::string("must use --anno-file with --mask-def.");
  // The sum rule has no flag of its own: it is in force when neither of the other two is. Together
  // the next two throws refuse writing masks under it for every test_type, the first for nonzero
  // values and the second for 0.
  const bool rule_sum = !c.p.mask_rule_max && !c.p.mask_rule_comphet;
  if (c.p.test_type != 0 && rule_sum)
    throw std::string("only additive test allowed when using 'sum' in --build-mask.");
  if (c.p.test_type == 0 && c.p.write_masks && rule_sum)
    throw std::string("cannot write masks when using 'sum' in --build-mask.");
  // M2: the cutoffs of --aaf-bins, or the one cutoff of a leave-one-out
  // scheme, were kept when the options were read.
  if (!c.given("aaf-bins") && !c.p.mask_loo && !c.p.mask_lodo && c.given("pvx-gene-p"))
    c.p.aaf_bins_str = {"0.00001", "0.0001", "0.001", "0.01"};
  // M3 (the scheme's set, domain and mask were read with the option)
  if (c.p.mask_loo) {
    // back() needs a non-empty list. The default cutoffs above are not filled in for leave-one-out
    // schemes, so the one bin must already have been stored when the option was bound.
    loo_cutoff(c, c.p.aaf_bins_str.back());
    if (c.p.write_masks) {
      c.warn("WARNING: cannot use --write-mask with --mask-lovo.");
      // Clearing the field has a second effect: the M8 rule in the caller then finds write_setlist
      // without write_masks and drops that option too. The BGEN sample rule (T4) has already run
      // by now, so it still applies to a --write-mask that is dropped here.
      c.p.write_masks = false;
      c.off("write-mask");
    }
    if (c.p.joint_test) throw std::string("cannot use --joint with --mask-lovo");
    // The LD records of a set name the set's variants, which the
    // leave-one-out masks do not share.
    if (c.p.vantor_save_ld) throw std::string("cannot use --vantor-save-ld with --mask-lovo");
    // off() only clears the entry in the listing of options in effect; given() still reports the
    // option as present. Later rules that must respect a switched-off option therefore have to ask
    // on() or the bound field.
    c.off("aaf-bins");
    c.off("vc-maxAAF");
  } else if (c.given("lovo-snplist")) {
    throw std::string("cannot use --lovo-snplist without --mask-lovo");
  }
  // M4 (its format, and that it excludes --mask-lovo, were checked when the
  // option was read)
  if (c.p.mask_lodo) {
    loo_cutoff(c, c.p.aaf_bins_str.back());
    if (c.p.write_masks) {
      c.warn("WARNING: cannot use --write-mask with --mask-lodo.");
      c.p.write_masks = false;
      c.off("write-mask");
    }
    c.off("aaf-bins");
    c.off("vc-maxAAF");
  }
  // M5
  c.p.set_based_test = true;
  // Both flags are read by rules that run later. set_based_test makes --set-list mandatory (M10)
  // and --bsize optional, while build_masks keeps M7 from clearing the mask options and makes
  // --force-mac-filter an error.
  c.p.build_masks = true;
}

// Switches a flag option off without a message.
void silent_off(checker& c, const std::string& name, bool& field) {
  // The field is taken by reference and must be the one bound to the named option, otherwise the
  // run settings and the listing of options in effect would disagree.
  field = false;
  c.off(name);
}

void warn_off(checker& c, const std::string& name, bool& field, const std::string& text) {
  // The text goes out as given, so it must already carry the "WARNING: " prefix. Unlike the throws
  // around its calls, this lets the run go on without the option.
  c.warn(text);
  field = false;
  c.off(name);
}

}  // namespace

// The order matters. Corrections that do not fit the trait are dropped first, then the joint test
// and the mask rules settle set_based_test and build_masks, and the rules from M6 on rely on those
// two flags being final.
void test_and_mask_rules(checker& c) {
  param& p = c.p;
  // T1, T2: corrections by trait type.
  if (p.firth && !is_bt_or_t2e(p)) {
    warn_off(c, "firth", p.firth,
             "WARNING: option --firth will not be applied (it is only run with binary traits and time-to-event "
             "traits).");
    // Only the listing entry of --approx goes here. The firth_approx field is cleared by T11/T12
    // in consistency_rules, which sees that firth is now false.
    c.off("approx");
  }
  if (p.use_spa && p.trait_mode != 1)
    warn_off(c, "spa", p.use_spa, "WARNING: option --spa will not be applied (it is only run with binary traits).");
  // T3
  if (c.given("covarExcludeList") && !c.given("covarFile")) {
    silent_off(c, "covarExcludeList", p.select_covs_rm);
    // The names collected from the option are emptied along with the flag, so that no exclusion
    // list stays behind when there is no covariate file to apply it to.
    c.fl.cov_colRm_names.clear();
  }
  if (p.test_mode && p.use_loocv) silent_off(c, "loocv", p.use_loocv);
  // T4
  if ((p.write_samples || p.write_masks) && p.file_type == "bgen" && !c.given("sample"))
    throw std::string("must specify sample file (using --sample) if writing sample IDs to file.");
  // T5
  if (c.given("test") && p.run_mode == 1)
    throw std::string("can only use --test in step 2 (association testing).");
  // T6
  if (p.test_type != 0 && p.vc_test != 0) throw std::string("cannot use --test with --vc-tests.");
  if (p.test_type != 0 && p.skip_dosage_comp) throw std::string("cannot use --skip-dosage-comp with --test.");
  // T7
  if (p.joint_test && !p.compute_corr) {
    // --pvx-gene-p lifts this ban, so a non-additive --test can be combined with the joint test
    // when that option is given.
    if (p.test_type != 0 && !c.given("pvx-gene-p")) throw std::string("cannot use --test with --joint.");
    if (c.given("sbat-napprox") && p.nnls_napprox <= 0)
      throw std::string("must pass positive integer for --sbat-napprox.");
    // The upper limit is tested whether or not the option was given, while the lower one above
    // applies to an explicit value only.
    if (p.nnls_napprox > 10000) throw std::string("--sbat-napprox must be at most 10000.");
    // Written as a negated comparison so that NaN, for which every ordering test is false, is
    // refused along with zero and negative values. The same form is used for the other numeric
    // limits written as !(...).
    if (!(p.acat_a1 > 0) || !(p.acat_a2 > 0)) throw std::string("must pass positive values for --acat-beta.");
    p.set_based_test = true;
  }
  // L8
  if (c.given("sparse-thr")) {
    if (!c.given("skip-scaleG")) throw std::string("cannot use --sparse-thr without --skip-scaleG");
    // Zero is accepted and 1 is not: 0.99 passes, while 1 and -0.1 both throw.
    if (!(p.ld_sparse_thr >= 0 && p.ld_sparse_thr < 1))
      throw std::string("invalid value passed in --sparse-thr (must be in [0,1)");
  }
  // L9
  if (c.given("ld-extract")) {
    // Also when "--output-corr-text" alone switched the LD-matrix mode on.
    if (!c.given("compute-corr")) throw std::string("must use --ld-extract with --compute-corr");
    if (c.given("extract-sets") || c.given("exclude-sets") || c.given("extract-setlist") ||
        c.given("exclude-setlist"))
      throw std::string("cannot use --ld-extract with --extract-sets/--exclude-sets");
  }
  // T8
  if (p.write_null_firth && p.use_prs) throw std::string("cannot use --write-null-firth with --use-prs");
  // M1 to M5
  if (c.given("anno-file") || c.given("mask-def")) mask_rules(c);
  // M6
  if (c.given("force-mac-filter")) {
    if (p.test_mode) {
      // The value is one text holding two items: "list.txt,5" yields the file name list.txt and
      // the count 5. It is parsed here and not at binding, and only in step 2, so in step 1 a
      // malformed value is not looked at.
      const auto items = option_values::pair_items(c.raw("force-mac-filter"), "force-mac-filter", "FILE,MAC");
      p.forced_mac_file = items[0];
      p.forced_mac = convertDouble(items[1], &p, c.sout);
      if (!(p.forced_mac >= 0.5)) throw std::string("MAC must be greater than 0.5 for --force-mac-filter");
      if (p.keep_snps_or || p.rm_snps_or)
        throw std::string("option --force-mac-filter cannot be used with --extract-or/--exclude-or");
      // This test works only because mask_rules has already run above and set build_masks where
      // masks were requested.
      if (p.build_masks) throw std::string("option --force-mac-filter cannot be used when building masks");
    } else {
      // Step 1 ignores the option. Removing the entry makes on("force-mac-filter") false, which is
      // what the variant index flags and the file existence check ask before using it.
      c.off("force-mac-filter");
    }
  }
  // M7
  if (!p.build_masks) {
    // Without masks these five settings have nothing to act on and are reset quietly. Resetting
    // skip_test also matters for T15, which would otherwise reject a gene-based test combined with
    // --skip-test.
    silent_off(c, "write-mask", p.write_masks);
    silent_off(c, "check-burden-files", p.check_mask_files);
    silent_off(c, "strict-check-burden", p.strict_check_burden);
    silent_off(c, "write-mask-snplist", p.write_mask_snplist);
    silent_off(c, "skip-test", p.skip_test);
  }
  // M8
  if (!p.interaction_test) p.gwas_condtl = false;
  if (p.write_setlist && !p.write_masks)
    warn_off(c, "write-setlist", p.write_setlist, "WARNING: must use --write-setlist with --write-mask.");
  // Case/control coding only concerns binary and time-to-event traits.
  if (c.given("cc12") && !is_bt_or_t2e(p)) c.off("cc12");
  // M9
  if (p.write_mask_snplist && (p.mask_loo || p.mask_lodo))
    warn_off(c, "write-mask-snplist", p.write_mask_snplist, "WARNING: cannot use --write-mask-snplist with LOVO/LODO.");
  if (p.write_setlist && (p.mask_loo || p.mask_lodo))
    warn_off(c, "write-setlist", p.write_setlist, "WARNING: cannot use --write-setlist with LOVO/LODO.");
  // M10
  if (p.set_based_test && !c.given("set-list")) throw std::string("must specify set list (using --set-list).");
  // Each given() counts as 0 or 1, so the sum is the number of these options present:
  // --extract-sets with --exclude-setlist gives 2 and throws, also when both would select the same
  // sets.
  if ((c.given("extract-sets") + c.given("exclude-sets") + c.given("extract-setlist") + c.given("exclude-setlist")) > 1)
    throw std::string("must use only one of --extract-sets/--exclude-sets/--extract-setlist/--exclude-setlist.");
  // Burden inputs that no test of a step-2 run reads: the run would go on as
  // a single-variant run without a word.
  if (p.test_mode || p.compute_corr) {
    for (const char* n : {"set-list", "extract-sets", "exclude-sets", "extract-setlist", "exclude-setlist"})
      if (c.given(n) && !p.set_based_test)
        throw "option --" + std::string(n) +
            " is given but no test of this run uses it\n(sets are tested with burden masks, which need "
            "--anno-file and --mask-def).";
    for (const char* n : {"anno-labels", "aaf-file"})
      if (c.given(n) && !p.build_masks)
        throw "option --" + std::string(n) +
            " is given but no test of this run uses it\n(it serves the burden masks, which need --set-list, "
            "--anno-file and --mask-def).";
  }
  // M11
  if (p.interaction_test && p.vc_test != 0) {
    c.warn("WARNING: skipping non-burden gene-based tests for GxG/GxE mode.");
    // A vc_test of 0 stands for "no gene-based test", so later rules such as T15 see none. The
    // joint and gene-p modes are dropped with it, but set_based_test stays set and burden masks
    // are still tested.
    p.vc_test = 0;
    p.joint_test = false;
    p.gene_p_mode = false;
    for (const char* n : {"vc-MACthr", "vc-maxAAF", "pvx-gene-def", "pvx-gene-p", "sbat-adapt", "joint", "vc-tests"})
      c.off(n);
  }
}

// Uses build_masks and set_based_test as left by test_and_mask_rules, so it has to run after it.
// Some filters are undone with a warning here, and the flags derived at the end depend on those
// undone values.
void filter_and_job_rules(checker& c) {
  param& p = c.p;
  // F1, or the step-2 variant filters given in step 1.
  if (p.test_mode) {
    if (p.min_mac < 0.5) throw std::string("minimum MAC must be at least 0.5.");
  } else {
    if (c.given("minMAC"))
      warn_off(c, "minMAC", p.set_min_mac, "WARNING: option --minMAC only works in step 2 of QUORVEL.");
    if (c.given("minINFO"))
      warn_off(c, "minINFO", p.set_min_info, "WARNING: option --minINFO only works in step 2 of QUORVEL.");
  }
  // F2
  if (!p.split_by_pheno && p.interaction_test) {
    c.warn("WARNING: option --no-split does not work for interaction tests.");
    // True is the state without --no-split. Setting it here keeps the --sbat-verbose rule below
    // from warning a second time, and clearing the listing entry does the same for the --qlb rule,
    // which asks on() and not given().
    p.split_by_pheno = true;
    c.off("no-split");
  }
  if (!p.split_by_pheno && p.sbat_verbose) {
    c.warn("WARNING: option --no-split does not work with --sbat-verbose.");
    p.split_by_pheno = true;
    c.off("no-split");
  }
  // F3
  if (c.on("no-split") && p.qlb_out) {
    c.warn("WARNING: option --no-split cannot be used with --qlb and will be ignored.");
    c.off("no-split");
  }
  // F4
  if (p.uncapped_pvals && !p.qlb_out)
    warn_off(c, "exact-p", p.uncapped_pvals, "WARNING: option --exact-p must be used with --qlb.");
  // F5
  if (p.af_cc && !(p.test_mode && p.trait_mode == 1 && !p.qlb_out && p.split_by_pheno))
    warn_off(c, "af-cc", p.af_cc,
             "WARNING: disabling option --af-cc (only for BTs in step 2 in native output format split by trait).");
  // F6
  if (p.test_mode) check_build_code(p);
  if (c.given("extract") && c.given("exclude") && !c.given("run-l0"))
    c.warn("WARNING: only variants which satisfy both extract/exclude options will be kept.");
  // F7
  if (p.test_mode && (p.min_info < 0 || p.min_info > 1))
    throw std::string("minimum info score must be in [0,1].");
  // Missing QT values are dropped per trait only in step 2 without --strict.
  p.rm_missing_qt = p.rm_missing_qt && p.test_mode && p.trait_mode == 0 && !p.strict_mode;
  // Block size.
  if (!c.given("bsize") && !p.set_based_test) throw std::string("must specify the block size using '--bsize'.");
  // A set-based run may leave --bsize out, but a value that is given must be positive in every
  // kind of run.
  if (c.given("bsize") && p.block_size <= 0) throw std::string("block size must be at least 1.");
  // One fold leaves no sample to predict and no fit to validate.
  if (!p.test_mode && !p.use_loocv && p.cv_folds < 2)
    throw "number of cross validation folds must be at least 2 (--cv " + std::to_string(p.cv_folds) + ").";
  // The AAF file is only read when masks are built.
  if (!p.build_masks) {
    p.set_aaf = false;
    c.f.aaf_file.clear();
  }
  // Level-0 jobs and tests.
  if (p.run_l0_only && p.test_l0) throw std::string("cannot use --test-l0 with --run-l0");
  if (!p.run_l0_only && p.test_l0) {
    if (p.print_block_betas) throw std::string("cannot use --test-l0 with --print");
    // With --test-l0 the p-value file name has to be empty. The other use of --select-l0, without
    // --test-l0, is the one where file_rules requires that file to exist.
    if (p.select_l0 && !p.l0_pvals_file.empty())
      throw std::string("--select-l0 must be specified without an argument");
  }
  if (p.write_cov_betas) {
    // blup_cov is tested before T19 can drop it, so this pair is refused even in a run where
    // --prs-cov would later have been switched off silently.
    if (p.interaction_test || p.blup_cov)
      throw std::string("cannot use --print-cov-betas with interaction tests or --prs-cov");
    if (p.run_mode == 1) throw std::string("can only use --print-cov-betas in step 2");
  }
  // Threads: automatic count when not positive.
  if (p.threads <= 0) {
    // hardware_concurrency() may return 0 when the count is unknown, which gives -1 here; the
    // lower bound turns that, and the 0 of a single-core machine, into 1. With 8 hardware threads
    // the run uses 7.
    int hw = static_cast<int>(std::thread::hardware_concurrency()) - 1;
    p.threads = std::max(hw, 1);
  }
  // Split level-0 jobs.
  const bool any_job = c.given("split-l0") || c.given("run-l0") || c.given("run-l1");
  // One text serves both as the message and as the sign that the job options must be undone: in
  // step 1 only together with --nb, in step 2 always.
  std::string job_warning;
  if (!p.test_mode && c.given("nb") && any_job)
    job_warning = "WARNING: options --split-l0/--run-l0/--run-l1 cannot be used with --nb.";
  else if (p.test_mode && any_job)
    job_warning = "WARNING: options --split-l0/--run-l0/--run-l1 only work in step 1.";
  if (!job_warning.empty()) {
    c.warn(job_warning);
    // All three modes are cleared before the checks below, so a run that was undone needs no split
    // file and may still use --test-l0 with --split-l0. The pair --run-l0 and --test-l0 was
    // already refused further up.
    p.split_l0 = p.run_l0_only = p.run_l1_only = false;
    c.off("split-l0");
    c.off("run-l0");
    c.off("run-l1");
    // What the job options implied returns to the other options' values.
    p.write_l0_pred = c.given("lowmem");
    // Falls back to whether --extract itself was given. The variant index flags at the end of this
    // function read keep_snps, so this must come first.
    p.keep_snps = c.given("extract");
  }
  if (p.test_l0 && (p.split_l0 || p.run_l0_only || p.run_l1_only))
    throw std::string("cannot use --test-l0 with --split-l0/--run-l0/--run-l1");
  if (p.run_l0_only || p.run_l1_only) check_file(c.f.split_file, "run-l0/l1");
  // T9
  if (p.firth && p.use_spa)
    warn_off(c, "spa", p.use_spa, "WARNING: only one of --firth/--spa can be used. Only Firth will be used.");
  // Variant ID index needs of the genotype readers.
  const bool forced_mac = c.on("force-mac-filter") && p.forced_mac > 0;
  // The second flag includes the first: a run with only --extract sets snp_index_needed alone,
  // while --extract-or, sets, LD output or a forced MAC above 0 sets both.
  p.snp_index_needed_or =
      p.keep_snps_or || p.rm_snps_or || p.set_based_test || p.compute_corr || forced_mac;
  p.snp_index_needed = p.keep_snps || p.rm_snps || p.snp_index_needed_or;
}

void consistency_rules(checker& c) {
  param& p = c.p;
  // T10
  if (p.alpha_pvalue < 2.2250738585072014e-307 || p.alpha_pvalue > 1 - 1e-6 || std::isnan(p.alpha_pvalue))
    throw std::string("Fallback p-value threshold must be in (0,1).");
  // T11, T12
  if (p.firth_approx && !p.firth) silent_off(c, "approx", p.firth_approx);
  // This option only makes sense with a correction. As firth and use_spa may have been dropped for
  // the trait type, it can be switched off even though the user gave one of them.
  if (p.skip_cf_burden && !p.use_spa && !p.firth) silent_off(c, "skip-cf-burden", p.skip_cf_burden);
  if (p.trait_mode != 0 && p.niter_max <= 0)
    throw std::string("invalid argument for --niter (must be positive integer).");
  // Null Firth limits and the chromosome count.
  if (p.firth) {
    if (p.maxstep_null <= 0) throw std::string("invalid argument for --maxstep-null (must be a positive integer).");
    if (p.niter_max_firth_null <= 0)
      throw std::string("invalid argument for --maxiter-null (must be a positive integer).");
  }
  // (A --nauto past the int range was bound as chromosome count 0.)
  if (p.n_chrom <= 1) throw std::string("invalid argument for --nauto (must be > 1).");
  // A range_chr of -1 marks a chromosome name that was not recognised; chrKeep_test uses the same
  // marker for --chr and --chrList below.
  if (p.set_range && p.range_chr == -1) throw std::string("unrecognized chromosome in --range.");
  if (p.keep_samples && p.rm_samples) throw std::string("cannot use both --keep and --remove.");
  if (p.keep_snps_or && p.rm_snps_or) throw std::string("cannot use both --extract-or and --exclude-or.");
  if (p.condition_external && !c.given("condition-list"))
    throw std::string("must use --condition-list if using --condition-file.");
  if (p.interaction_file && !c.given("interaction-snp"))
    throw std::string("must use --interaction-snp if using --interaction-file.");
  // I2
  if (!c.given("covarFile") && c.given("interaction") && !c.given("interaction-snp"))
    throw std::string("must use --covarFile if using --interaction.");
  // T13
  if (p.test_mode && c.fl.chrKeep_test.count(-1))
    throw std::string("invalid chromosome specified by --chr/--chrList.");
  // T14
  if (p.test_mode && !p.skip_blups && !c.given("pred"))
    throw std::string("must specify --pred if using --step 2 (otherwise use --ignore-pred).");
  // I3
  const int n_inter = c.given("interaction") + c.given("interaction-snp") + c.given("interaction-prs");
  // The count covers the three ways to name an interacting variable. --interaction alone still
  // needs a covariate file and step 2, whereas the variant and PRS forms skip that test; two or
  // more always throw.
  if (n_inter > 0) {
    if (n_inter == 1 && c.given("interaction") && (!c.given("covarFile") || !p.test_mode))
      throw std::string("can only use --interaction with --covarFile in step 2.");
    if (n_inter > 1) throw std::string("must only specify single interacting variable");
    if (p.use_spa) throw std::string("cannot use --interaction with SPA test.");
  }
  // I4, I5
  if (p.interaction_snp && p.use_prs) throw std::string("cannot use --interaction-snp with full PRS.");
  if (p.firth && p.interaction_test && !p.firth_approx) {
    c.warn("WARNING: using approximate Firth for association testing.");
    p.firth_approx = true;
  }
  // T15
  if (!p.skip_test) {
    // Exact Firth is replaced by the approximate fit for gene-based tests. This has to happen
    // before T17 to T19, which read firth_approx: --firth with --vc-tests thereby satisfies
    // --use-null-firth without --approx.
    if (p.vc_test != 0 && p.firth && !p.firth_approx) {
      c.warn("WARNING: Using approximate Firth for association testing.");
      p.firth_approx = true;
    }
  } else if (p.vc_test != 0) {
    throw std::string("cannot use '--skip-test' with SKAT/SKATO/ACATO\n");
  }
  // T16
  for (Eigen::Index i = 0; i < p.skat_rho.size(); i++)
    if (!(p.skat_rho(i) >= 0 && p.skat_rho(i) <= 1)) throw std::string("rho values for SKAT-O must be in [0,1]");
  // M12
  if (p.singleton_carrier && p.singleton_carriers_from_aaf)
    warn_off(c, "singleton-carrier", p.singleton_carrier,
             "WARNING: Ignoring option --singleton-carrier when using --set-singletons.");
  // Trait type.
  // "--ct" sets the trait type too: two types given would leave the last one
  // in force without a word.
  if (c.given("qt") + c.given("bt") + c.given("ct") + c.given("t2e") > 1) {
    // Lists the types given in a fixed order, not in command-line order: --ct followed by --qt is
    // reported as "--qt --ct".
    std::string given;
    for (const char* t : {"qt", "bt", "ct", "t2e"})
      if (c.given(t)) given += std::string(given.empty() ? "--" : " --") + t;
    throw "must use only one of --qt/--bt/--t2e\n(--qt, --bt, --ct and --t2e each set the trait type; given: " +
        given + ")";
  }
  // ADAM serves the logistic level 1 only.
  if (p.run_mode == 1 && p.use_adam && p.use_loocv && p.trait_mode == 2)
    throw std::string("--use-adam cannot be used with --ct --loocv (ADAM only fits the level 1 of binary traits).");
  if (p.use_loocv && p.trait_mode == 3)
    warn_off(c, "loocv", p.use_loocv, "WARNING: option --loocv cannot be used with option --t2e.");
  // F8
  if (p.qlb_with_event && !(p.qlb_out && p.trait_mode == 3 && p.test_mode))
    warn_off(c, "qlb-with-event", p.qlb_with_event, "WARNING: option --qlb-with-event only works with --t2e in step 2.");
  // I6
  if (p.interaction_test && p.trait_mode == 2)
    throw std::string("cannot use interaction tests with count phenotypes.");
  if (p.interaction_test && p.trait_mode == 3)
    throw std::string("cannot use interaction tests with time-to-event phenotypes.");
  // I7
  if (p.interaction_prs && !p.use_prs && !c.given("pred")) throw std::string("must supply step 1 predictions.");
  if (c.given("force-ltco") && p.use_prs) throw std::string("cannot use LTCO with full PRS.");
  // T17, T18
  if (p.use_null_firth && !p.firth_approx)
    throw std::string("option --use-null-firth only wors with approximate Firth test.");
  if (p.write_null_firth && !((p.run_mode == 1 && p.trait_mode == 1) || (p.test_mode && p.firth_approx)))
    warn_off(c, "write-null-firth", p.write_null_firth,
             "WARNING: option --write-null-firth only works for BTs with approximate Firth test.");
  // Covariates need a covariate file.
  const bool covariates_named = c.given("covarColList") || c.given("covarCol") || c.given("catCovarList") ||
                                (p.interaction_test && !p.interaction_snp && !p.interaction_prs);
  // An interaction test that involves neither a variant nor the PRS takes its variable from the
  // covariates, so it counts as naming one even when no column option is given.
  if (covariates_named && !c.given("covarFile"))
    throw std::string("you specified covariates without specifying a covariate file (using --covarFile).");
  // Transposed phenotype file.
  if (c.given("tpheno-file") && c.given("phenoFile"))
    throw std::string("cannot use both --phenoFile and --tpheno-file.");
  if (c.given("tpheno-file") && !c.given("tpheno-indexCol"))
    throw std::string("must specify --tpheno-indexCol with --tpheno-file.");
  // First block of a step-2 run.
  if (c.given("starting-block")) {
    if (!p.test_mode) throw std::string("option --starting-block only works in step 2");
    if (p.start_block < 1) throw std::string("starting block must be >=1");
    // Turns the number of blocks into the number of the last one: --nb 10 with --starting-block 5
    // gives 14, so blocks 5 to 14 are ten blocks. The sum is formed in long long and capped at
    // INT_MAX because two large int values could overflow.
    if (c.given("nb"))
      p.n_block = static_cast<int>(std::min<long long>(INT_MAX, static_cast<long long>(p.n_block) + p.start_block - 1));
  }
  if (p.sex_specific != 0 && p.file_type == "bgen" && !c.given("sample"))
    throw std::string("must specifying sample file using --sample for sex-specific analyses");
  // T19: the step-1 prediction as a covariate needs predictions.
  if (p.blup_cov && !(p.test_mode && (p.use_prs || !p.skip_blups) && !(p.firth && !p.firth_approx)))
    silent_off(c, "prs-cov", p.blup_cov);
  // For time-to-event traits the prediction column would overwrite a
  // covariate column.
  if (p.blup_cov && p.trait_mode == 3)
    throw std::string("cannot use --prs-cov with --t2e (the step 1 prediction would overwrite a covariate column).");
  if (p.rerint && p.rerint_cov)
    throw std::string("must select one of the two options, --apply-rerint or --apply-rerint-cov");
}

void multitrait_rules(checker& c) {
  param& p = c.p;
  // X1
  if (p.trait_set) {
    if (!p.strict_mode) throw std::string("--strict mode is required for multi-trait tests");
    // Interaction tests and --sbat-verbose set split_by_pheno back to true in
    // filter_and_job_rules, so combining either with a multi-trait test ends here even though
    // --no-split was given.
    if (p.split_by_pheno) throw std::string("--no-split mode is required for multi-trait tests");
  }
  // X2
  if (p.mcc_skew < 0) throw std::string("absolute phenotypic skewness must be positive");
  if (p.mcc_skew > 0 && !p.mcc_test)
    throw std::string("--mcc must be on when specifying absolute phenotypic skewness");
  // X3
  if (p.mcc_skew > 0 || (p.mcc_skew == 0 && p.mcc_test)) {
    // After the two throws above, this block is entered only with mcc_test on, so the threshold is
    // not validated in runs without --mcc.
    if (!(p.mcc_thr > 0 && p.mcc_thr <= 1)) throw std::string("--mcc-thr must be in (0; 1]");
    if (p.mcc_thr < 1) p.mcc_apply_thr = true;
    // The threshold is also kept on the -log10 scale: 0.05 becomes about 1.3. A threshold of 1
    // becomes 0 and leaves mcc_apply_thr untouched.
    p.mcc_thr_nlog10 = -std::log10(p.mcc_thr);
  }
  // X4
  if (p.multiphen) {
    if (!p.strict_mode) throw std::string("--strict mode is required for MultiPhen test");
    if (!(p.multiphen_thr > 0 && p.multiphen_thr <= 1)) throw std::string("--multiphen-thr must be in (0; 1]");
    // The offset modes other than "offset" fit Firth-penalised models only:
    // refused here rather than at the first tested variant.
    const bool offset_test = p.multiphen_test == "offset" || p.multiphen_test == "nocov_score_offset";
    const std::string& om = p.multiphen_offset;
    // A multiplier of 0 or below, or NaN, means no penalty. With it, the "offset" test throws for
    // "offsetcov" but passes for the plain "offset" mode; tests other than the two named above are
    // not restricted.
    if (offset_test && !(p.multiphen_firth_mult > 0) &&
        (om == "offset_int" || om == "offsetcov" || om == "offsetcov_int"))
      throw std::string("--multiphen-offset " + om +
                        " needs the Firth penalty (a --multiphen-firth-mult above 0)");
  }
}

}  // namespace validate_detail
