// Binding of option values into the settings records: lists, conversions,
// derived values and the format errors of single option values. The values
// that the checks read (--test, --sex-specific, --build-mask, --vc-tests, the
// interaction variable, the LD-matrix mode) are tested through the whole
// reader in validate_test.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame/options.h"

namespace {

// Everything one command line is bound into, kept together so that a row's check can look at any
// of the three records. Each bind_words call makes a new one, so no setting carries over from row
// to row.
struct bound {
  param p;
  in_files f;
  filter fl;
  std::string error;  // the thrown message, empty when binding succeeded
};

// Parses `words` with the option table and binds them (without the checks).
// A genotype kind is added when the words give none.
std::unique_ptr<bound> bind_words(std::vector<std::string> words) {
  // Only whole words are compared, so a row written as "--bed=x" would not be recognised and would
  // get a second --bed.
  bool kind = false;
  for (const auto& w : words)
    if (w == "--bed" || w == "--pgen" || w == "--bgen") kind = true;
  if (!kind) {
    words.push_back("--bed");
    words.push_back("geno");
  }
  // The parser takes the first word as the program name, so the options must start at index 1.
  words.insert(words.begin(), "quorvel");
  std::vector<const char*> raw;
  for (const auto& w : words) raw.push_back(w.c_str());
  // The result replaces the strings that `raw` points into, so `raw` must not be used after this
  // line. That is why argv is built anew from the new words.
  words = command_words(static_cast<int>(raw.size()), raw.data());
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());

  cxxopts::Options table("quorvel", "");
  declare_options(table);
  auto res = table.parse(static_cast<int>(argv.size()), argv.data());
  given_options opts;
  // Only a pointer is stored, so `res` has to stay alive until bind_options has returned.
  opts.vm = &res;
  // A repeated option gives one entry in `ordered` for each use but a single key in `in_effect`:
  // "--minMAC 3 --minMAC 10" adds two pairs and one key.
  for (const auto& kv : res.arguments()) {
    opts.ordered.emplace_back(kv.key(), kv.value());
    opts.in_effect[kv.key()] = true;
  }
  auto b = std::make_unique<bound>();
  mstream sout;
  // Format errors arrive as a std::string and are kept for comparison. An exception of another
  // type, such as a parser error, is not caught here and fails the test. After a throw the records
  // may be only partly filled.
  try {
    bind_options(opts, b->p, b->f, b->fl, sout);
  } catch (const std::string& msg) {
    b->error = msg;
  }
  return b;
}

// One row of the table. A row that expects an error has no use for a check and passes nullptr; a
// row with an empty error and a check tests the records themselves.
struct binding_case {
  std::string name;                         // what the row shows
  std::vector<std::string> words;           // command line after the program name
  std::string error;                        // expected message ("" = no error)
  std::function<void(const bound&)> check;  // expectations on the records
};

// Shared by the malformed range rows, which differ in what is wrong but must give the same
// message.
const std::string range_err = "wrong format for --range (must be CHR:MINPOS-MAXPOS).";

// The rows are aggregates, so their values must follow the field order of binding_case: name,
// words, error, check. The lambdas capture nothing and see only the records passed to them, so
// rows can be moved or added without affecting others.
std::vector<binding_case> binding_cases() {
  return {
      // Genotype input and selections.
      {"bed and bgen together", {"--bed", "a", "--bgen", "b.bgen"}, "must use either --bed,--bgen or --pgen.", nullptr},
      {"bgen twice", {"--bgen", "a.bgen", "--bgen", "b.bgen"}, "must use either --bed,--bgen or --pgen.", nullptr},
      {"pgen kind", {"--pgen", "pfx"}, "",
       [](const bound& b) {
         // The words already name a genotype kind, so bind_words adds no default --bed here.
         EXPECT_EQ(b.p.file_type, "pgen");
         EXPECT_EQ(b.f.pgen_prefix, "pfx");
       }},
      {"bgen without bgi looks for <bgen>.bgi", {"--bgen", "/nonexistent/a.bgen"}, "",
       [](const bound& b) {
         // The index path is the bgen path with ".bgi" appended. It is filled in even though no
         // such file exists, and with_bgi stays false to tell the two cases apart.
         EXPECT_EQ(b.f.bgi_file, "/nonexistent/a.bgen.bgi");
         EXPECT_FALSE(b.p.with_bgi);
       }},
      {"keep list in order", {"--keep", "b.txt,a.txt"}, "",
       [](const bound& b) {
         EXPECT_TRUE(b.p.keep_samples);
         // The files stay in the order given, b before a, and are not sorted.
         EXPECT_EQ(b.f.file_sample_include, (std::vector<std::string>{"b.txt", "a.txt"}));
       }},
      {"exclude ignored for a level-0 job", {"--exclude", "x.txt", "--run-l0", "m.master,1"}, "",
       [](const bound& b) {
         // With --run-l0 present, --exclude leaves no trace: neither its flag nor its file name is
         // stored.
         EXPECT_FALSE(b.p.rm_snps);
         EXPECT_TRUE(b.f.file_snps_exclude.empty());
       }},
      {"nauto 30", {"--nauto", "30"}, "", [](const bound& b) { EXPECT_EQ(b.p.n_chrom, 31); }},
      {"chromosomes use the nauto count",
       {"--chr", "1", "--chr", "X", "--chrList", "3,chr{4:5}", "--nauto", "30"}, "",
       [](const bound& b) {
         EXPECT_TRUE(b.p.select_chrs);
         std::vector<int> codes;
         for (auto& kv : b.fl.chrKeep_test) codes.push_back(kv.first);
         // X becomes 31, one past the 30 autosomes, although --nauto is the last option given. The
         // count must therefore be applied before chromosome names are turned into codes.
         // "chr{4:5}" expands to 4 and 5, and the values of --chr and --chrList end up in one set.
         EXPECT_EQ(codes, (std::vector<int>{1, 3, 4, 5, 31}));
       }},
      {"range", {"--range", "2:1000-2000"}, "",
       [](const bound& b) {
         EXPECT_TRUE(b.p.set_range);
         EXPECT_EQ(b.p.range_chr, 2);
         EXPECT_EQ(b.p.range_min, 1000.0);
         EXPECT_EQ(b.p.range_max, 2000.0);
       }},
      {"range in reverse order with chr prefix", {"--range", "chr2:500-100"}, "",
       [](const bound& b) {
         // The "chr" prefix is dropped and the two ends are put in ascending order, so 500-100 is
         // stored as 100 to 500.
         EXPECT_EQ(b.p.range_chr, 2);
         EXPECT_EQ(b.p.range_min, 100.0);
         EXPECT_EQ(b.p.range_max, 500.0);
       }},
      {"range without hyphen", {"--range", "2:1000"}, range_err, nullptr},
      {"range without colon", {"--range", "2-1000"}, range_err, nullptr},
      {"range without chromosome", {"--range", ":1-2"}, range_err, nullptr},
      {"range with a negative start", {"--range", "2:-5-10"}, range_err, nullptr},
      {"range with a very long chromosome name", {"--range", std::string(300, 'c') + ":1-2"}, range_err, nullptr},
      {"condition-file without comma", {"--condition-file", "bgen"}, "invalid option input for --condition-file", nullptr},
      {"condition-file bad format", {"--condition-file", "vcf,x.vcf"},
       "invalid file format for --condition-file (either bed/bge/pgen)", nullptr},
      {"condition-file", {"--condition-file", "bgen,/nonexistent/c.bgen", "--condition-file-sample", "c.sample"}, "",
       [](const bound& b) {
         EXPECT_TRUE(b.p.condition_external);
         EXPECT_EQ(b.f.condition_snps_info.type, "bgen");
         EXPECT_EQ(b.f.condition_snps_info.file, "/nonexistent/c.bgen");
         // The sample file comes from its own option but is stored in the same record as the bgen
         // file. The index is a separate flag, false here because no index file exists.
         EXPECT_TRUE(b.f.condition_snps_info.with_sample);
         EXPECT_EQ(b.f.condition_snps_info.sample, "c.sample");
         EXPECT_FALSE(b.f.condition_snps_info.with_bgi);
       }},
      {"condition-list also excludes", {"--condition-list", "c.txt"}, "",
       [](const bound& b) {
         // One option sets two flags: the listed variants are conditioned on and variant removal
         // is switched on as well.
         EXPECT_TRUE(b.p.condition_on_snps);
         EXPECT_TRUE(b.p.rm_snps);
       }},
      // Phenotypes, covariates, trait types.
      {"repeated text values stay whole", {"--covarCol", "a,b", "--covarCol", "PC{1:2}", "--phenoCol", "Y,Z"}, "",
       [](const bound& b) {
         // A comma does not split a --covarCol value, but braces do expand: "a,b" is one name and
         // "PC{1:2}" two, which makes three. --phenoCol treats "Y,Z" the same way.
         EXPECT_EQ(b.fl.cov_colKeep_names.size(), 3u);
         EXPECT_TRUE(b.fl.cov_colKeep_names.count("a,b"));
         EXPECT_TRUE(b.fl.cov_colKeep_names.count("PC1"));
         EXPECT_TRUE(b.fl.cov_colKeep_names.count("PC2"));
         EXPECT_EQ(b.fl.pheno_colKeep_names.size(), 1u);
         EXPECT_TRUE(b.fl.pheno_colKeep_names.count("Y,Z"));
       }},
      {"categorical covariates marked false", {"--covarColList", "a,c1", "--catCovarList", "c1"}, "",
       [](const bound& b) {
         // The mapped value is false for a categorical covariate and true for others. c1 is in
         // both lists, and the categorical mark wins.
         EXPECT_TRUE(b.fl.cov_colKeep_names.at("a"));
         EXPECT_FALSE(b.fl.cov_colKeep_names.at("c1"));
         EXPECT_TRUE(b.p.select_covs);
       }},
      {"catCovarList alone keeps its covariates", {"--catCovarList", "c1"}, "",
       [](const bound& b) {
         // Naming a covariate only in --catCovarList still creates its entry. The size is asserted
         // first so that at() is not reached with the key absent.
         ASSERT_EQ(b.fl.cov_colKeep_names.size(), 1u);
         EXPECT_FALSE(b.fl.cov_colKeep_names.at("c1"));
       }},
      {"expansion error", {"--phenoColList", "Y{1:}"}, "invalid string expansion (=Y{1:}).\n", nullptr},
      {"transposed ignore columns", {"--tpheno-ignoreCols", "1,{3:4}"}, "",
       [](const bound& b) {
         // A brace range needs no text before it: "{3:4}" gives columns 3 and 4, next to the plain
         // 1.
         std::vector<int> cols;
         for (auto& kv : b.fl.tpheno_colrm) cols.push_back(kv.first);
         EXPECT_EQ(cols, (std::vector<int>{1, 3, 4}));
       }},
      {"eventColList without t2e", {"--phenoColList", "T", "--eventColList", "E"},
       "Option --eventColList must be used with '--t2e' for time-to-event analysis", nullptr},
      {"time and event columns paired", {"--t2e", "--phenoColList", "T{1:2}", "--eventColList", "E{1:2}"}, "",
       [](const bound& b) {
         // Names are paired by position after expansion, T1 with E1 and T2 with E2. Time and event
         // columns are both kept as phenotype columns, hence four names.
         EXPECT_EQ(b.p.trait_mode, 3);
         EXPECT_EQ(b.f.t2e_event_map.at("T1"), "E1");
         EXPECT_EQ(b.f.t2e_event_map.at("T2"), "E2");
         EXPECT_EQ(b.fl.pheno_colKeep_names.size(), 4u);
       }},
      {"more events than times", {"--t2e", "--phenoColList", "T1", "--eventColList", "E1,E2"},
       "--eventColList must list as many names as --phenoColList (2 event names for 1 time names).", nullptr},
      {"last trait type wins", {"--bt", "--t2e"}, "", [](const bound& b) { EXPECT_EQ(b.p.trait_mode, 3); }},
      {"rint ignored for binary traits", {"--bt", "--apply-rint", "--apply-rerint"}, "",
       [](const bound& b) {
         // Both transforms are dropped when --bt is given; the next row shows --apply-rint taking
         // effect without it.
         EXPECT_FALSE(b.p.rint);
         EXPECT_FALSE(b.p.rerint);
       }},
      {"rint", {"--apply-rint"}, "", [](const bound& b) { EXPECT_TRUE(b.p.rint); }},
      {"flags that clear defaults",
       {"--cc12", "--force-impute", "--keep-l0", "--no-split", "--hlm-novquad", "--no-condtl"}, "",
       [](const bound& b) {
         // These flags work by switching a setting off. For split_by_pheno, the test of defaults
         // at the end shows that it starts as true.
         EXPECT_FALSE(b.p.cc_zero_one);
         EXPECT_FALSE(b.p.rm_missing_qt);
         EXPECT_FALSE(b.p.rm_l0_pred);
         EXPECT_FALSE(b.p.split_by_pheno);
         EXPECT_FALSE(b.p.hlm_vquad);
         EXPECT_FALSE(b.p.gwas_condtl);
       }},
      // Step 1.
      {"step 2", {"--step", "2", "-b", "100", "--cv", "10"}, "",
       [](const bound& b) {
         // --step 2 sets the mode number and also test_mode, so the two must stay in agreement.
         // The short form -b is bound like a long option.
         EXPECT_EQ(b.p.run_mode, 2);
         EXPECT_TRUE(b.p.test_mode);
         EXPECT_EQ(b.p.block_size, 100);
         EXPECT_EQ(b.p.cv_folds, 10);
       }},
      {"user level-0 grid", {"--step", "1", "--setl0", "0.5,0.1,0.5", "--l0", "7"}, "",
       [](const bound& b) {
         // The user's values are sorted and duplicates removed, so 0.5,0.1,0.5 becomes 0.1,0.5.
         // The number of values left, 2, replaces the 7 given by --l0.
         EXPECT_EQ(b.p.n_ridge_l0, 2);
         ASSERT_EQ(b.p.lambda_l0.size(), 2);
         EXPECT_EQ(b.p.lambda_l0(0), 0.1);
         EXPECT_EQ(b.p.lambda_l0(1), 0.5);
         EXPECT_TRUE(b.p.user_ridge_params_l0);
       }},
      {"level-0 grid outside (0,1)", {"--step", "1", "--setl0", "0,0.5"}, "must specify values for --l0 in (0,1).", nullptr},
      {"user level-1 grid", {"--step", "1", "--setl1", "0.2,0.3,0.9"}, "",
       [](const bound& b) {
         EXPECT_EQ(b.p.n_ridge_l1, 3);
         // tau_l1 is a list of grids. Binding puts one grid in it, holding the three values, so
         // the outer size is 1 and the inner size 3.
         ASSERT_EQ(b.p.tau_l1.size(), 1u);
         EXPECT_EQ(b.p.tau_l1[0].size(), 3);
       }},
      {"split-l0", {"--split-l0", "jobs/pre,4"}, "",
       [](const bound& b) {
         EXPECT_TRUE(b.p.split_l0);
         // The part before the comma is kept as a path, slash included, and the part after it is
         // the job count.
         EXPECT_EQ(b.f.split_file, "jobs/pre");
         EXPECT_EQ(b.p.njobs, 4);
       }},
      {"split-l0 without comma", {"--split-l0", "pre"}, "wrong format for --split-l0 (must be FILE,INT).", nullptr},
      {"split-l0 text count", {"--split-l0", "pre,abc"},
       "invalid number of jobs for --split-l0 (must be an integer >=1).", nullptr},
      {"split-l0 zero count", {"--split-l0", "pre,0"},
       "invalid number of jobs for --split-l0 (must be an integer >=1).", nullptr},
      {"split-l0 fractional count", {"--split-l0", "pre,2.5"},
       "invalid number of jobs for --split-l0 (must be an integer >=1).", nullptr},
      {"run-l0", {"--run-l0", "m.master,3"}, "",
       [](const bound& b) {
         // Running a single level-0 job also switches on writing its predictions and keeping a
         // selection of variants, though neither was asked for on the command line.
         EXPECT_TRUE(b.p.run_l0_only);
         EXPECT_TRUE(b.p.write_l0_pred);
         EXPECT_TRUE(b.p.keep_snps);
         EXPECT_EQ(b.f.split_file, "m.master");
         EXPECT_EQ(b.p.job_num, 3);
       }},
      {"run-l0 job 0", {"--run-l0", "m.master,0"}, "invalid job number for --run-l0 (must be >=1).", nullptr},
      {"run-l0 job past the int range", {"--run-l0", "m.master,99999999999"},
       "invalid job number for --run-l0 (must be >=1).", nullptr},
      {"run-l0 three items", {"--run-l0", "m,1,2"}, "wrong format for --run-l0 (must be FILE,INT).", nullptr},
      {"level-1 phenotypes only with run-l1", {"--l1-phenoList", "Y1"}, "",
       [](const bound& b) { EXPECT_TRUE(b.p.select_pheno_l1.empty()); }},
      {"level-1 phenotypes", {"--run-l1", "m.master", "--l1-phenoList", "Y{1:2}"}, "",
       [](const bound& b) {
         // --run-l1 must be present for the phenotype list to be kept; the row before shows the
         // list staying empty without it. "Y{1:2}" counts as two names.
         EXPECT_TRUE(b.p.run_l1_only);
         EXPECT_EQ(b.p.select_pheno_l1.size(), 2u);
         EXPECT_EQ(b.f.split_file, "m.master");
       }},
      {"niter copied to the ridge limit", {"--niter", "20"}, "",
       [](const bound& b) {
         EXPECT_EQ(b.p.niter_max, 20);
         // One value sets both limits. Without --niter the ridge limit is 100, as the test of
         // defaults shows.
         EXPECT_EQ(b.p.niter_max_ridge, 20);
       }},
      {"loocv alone keeps the level-1 fit on folds", {"--loocv"}, "",
       [](const bound& b) {
         EXPECT_TRUE(b.p.use_loocv);
         // --loocv does not imply the full-sample level-1 fit. The next row gets it by adding
         // --l1-full in a binary step 1.
         EXPECT_FALSE(b.p.l1_full_samples);
       }},
      {"l1-full in a binary LOOCV step 1", {"--step", "1", "--bt", "--loocv", "--l1-full"}, "",
       [](const bound& b) { EXPECT_TRUE(b.p.l1_full_samples); }},
      {"select-l0 without value", {"--test-l0", "--select-l0"}, "",
       [](const bound& b) {
         // --select-l0 may stand without a value: the selection is on and the file name is empty,
         // so code that reads the name must allow for that.
         EXPECT_TRUE(b.p.select_l0);
         EXPECT_EQ(b.p.l0_pvals_file, "");
       }},
      {"select-l0 with value as next word", {"--select-l0", "p.txt", "--test-l0"}, "",
       [](const bound& b) {
         EXPECT_TRUE(b.p.select_l0);
         // The word after the option is taken as its value, even though that value is optional. An
         // option name in that place, as in "--select-l0 --test-l0", would be a different case
         // from this one.
         EXPECT_EQ(b.p.l0_pvals_file, "p.txt");
       }},
      // Step 2.
      {"skip-fast-firth needs approx", {"--skip-fast-firth"}, "",
       [](const bound& b) { EXPECT_FALSE(b.p.skip_fast_firth); }},
      {"skip-fast-firth with approx", {"--approx", "--skip-fast-firth"}, "",
       [](const bound& b) {
         // --skip-fast-firth counts only next to --approx; the row before gives it alone and the
         // flag stays false.
         EXPECT_TRUE(b.p.firth_approx);
         EXPECT_TRUE(b.p.skip_fast_firth);
       }},
      {"firth-se needs firth", {"--firth-se"}, "", [](const bound& b) { EXPECT_FALSE(b.p.back_correct_se); }},
      {"null Firth limits", {"--maxiter-null", "30"}, "",
       [](const bound& b) {
         EXPECT_EQ(b.p.niter_max_firth_null, 30);
         // Giving an iteration limit for the null fit also sets fix_maxstep_null, although no step
         // size was given.
         EXPECT_TRUE(b.p.fix_maxstep_null);
       }},
      {"force-hc4 implies robust", {"--force-hc4"}, "",
       [](const bound& b) {
         // The more specific option turns on the general one, so --force-hc4 works without a
         // second flag.
         EXPECT_TRUE(b.p.rare_mac_robust);
         EXPECT_TRUE(b.p.force_hc4);
       }},
      {"interaction-file pgen ignores reffirst", {"--interaction-file", "pgen,x", "--interaction-file-reffirst"}, "",
       [](const bound& b) {
         EXPECT_TRUE(b.p.interaction_file);
         EXPECT_EQ(b.f.interaction_snp_info.type, "pgen");
         // The reference-first flag is dropped for pgen input but kept for bed, as the next row
         // shows.
         EXPECT_FALSE(b.f.interaction_snp_info.ref_first);
       }},
      {"interaction-file bed with reffirst", {"--interaction-file", "bed,x", "--interaction-file-reffirst"}, "",
       [](const bound& b) { EXPECT_TRUE(b.f.interaction_snp_info.ref_first); }},
      {"interaction-file without comma", {"--interaction-file", "x"}, "invalid option input for --interaction-file",
       nullptr},
      {"interaction-file bad format", {"--interaction-file", "bgn,x"},
       "invalid file format for --interaction-file (either bed/bge/pgen)", nullptr},
      // Masks, gene-based and joint tests.
      {"set lists: files split, names whole", {"--extract-sets", "f1,f2", "--exclude-setlist", "s1,s2"}, "",
       [](const bound& b) {
         // The file option splits at the comma into two files, while the list option keeps "s1,s2"
         // as one string in this record.
         EXPECT_EQ(b.f.file_sets_include, (std::vector<std::string>{"f1", "f2"}));
         EXPECT_EQ(b.f.file_sets_exclude, (std::vector<std::string>{"s1,s2"}));
         EXPECT_TRUE(b.p.set_select_list);
         EXPECT_TRUE(b.p.keep_sets);
         EXPECT_TRUE(b.p.rm_sets);
       }},
      {"aaf bins", {"--aaf-bins", "0.01,0.05"}, "",
       [](const bound& b) { EXPECT_EQ(b.p.aaf_bins_str, (std::vector<std::string>{"0.01", "0.05"})); }},
      {"mask-lovo two items", {"--mask-lovo", "s,m"}, "wrong format for option --mask-lovo.", nullptr},
      {"mask-lovo three items", {"--mask-lovo", "GENE1,M1,0.01", "--aaf-bins", "0.1,0.2"}, "",
       [](const bound& b) {
         EXPECT_TRUE(b.p.mask_loo);
         EXPECT_FALSE(b.p.mask_loo_domain_mode);
         EXPECT_EQ(b.p.mask_loo_set, "GENE1");
         EXPECT_EQ(b.p.mask_loo_name, "M1");
         // The third item replaces the frequency bins, so 0.01 is kept and the 0.1,0.2 from
         // --aaf-bins is discarded, even though that option comes later on the command line.
         EXPECT_EQ(b.p.aaf_bins_str, (std::vector<std::string>{"0.01"}));
       }},
      {"mask-lovo domain form", {"--mask-lovo", "GENE1,D1,M1,singleton"}, "",
       [](const bound& b) {
         // A fourth item shifts the meaning of the others: the order becomes set, domain, mask,
         // bin, and the domain mode is switched on. The bin may be a word such as "singleton",
         // which is why bins are kept as text.
         EXPECT_TRUE(b.p.mask_loo_domain_mode);
         EXPECT_EQ(b.p.mask_loo_domain, "D1");
         EXPECT_EQ(b.p.mask_loo_name, "M1");
         EXPECT_EQ(b.p.aaf_bins_str, (std::vector<std::string>{"singleton"}));
       }},
      {"mask-lodo four items", {"--mask-lodo", "s,d,m,0.01"}, "wrong format for option --mask-lodo.", nullptr},
      {"mask-lodo", {"--mask-lodo", "GENE1,M1,all"}, "",
       [](const bound& b) {
         EXPECT_TRUE(b.p.mask_lodo);
         // --mask-lodo takes three items and names no domain, yet it also turns on the domain mode
         // that --mask-lovo uses for its four-item form.
         EXPECT_TRUE(b.p.mask_loo_domain_mode);
         EXPECT_EQ(b.p.mask_loo_set, "GENE1");
         EXPECT_EQ(b.p.mask_loo_name, "M1");
       }},
      {"mask-lovo with mask-lodo", {"--mask-lovo", "a,b,c", "--mask-lodo", "a,b,c"},
       "cannot use --mask-lovo with --mask-lodo.", nullptr},
      {"acat-beta with one item", {"--acat-beta", "1"}, "wrong format for --acat-beta (must be a,b).", nullptr},
      {"acat-beta bad number", {"--acat-beta", "1,x"}, "could not convert value to double: 'x'", nullptr},
      {"joint tests", {"--joint", "acat,sbat"}, "",
       [](const bound& b) {
         EXPECT_TRUE(b.p.joint_test);
         // The test names stay one comma-separated string here; binding does not split them.
         EXPECT_EQ(b.p.burden, "acat,sbat");
       }},
      // Output, run control and modes.
      {"split order: no-split, qlb", {"--no-split", "--qlb", "C1"}, "",
       [](const bound& b) {
         // --no-split clears this setting and --qlb then sets it again.
         EXPECT_TRUE(b.p.split_by_pheno);
         EXPECT_TRUE(b.p.qlb_out);
         EXPECT_EQ(b.p.cohort_name, "C1");
       }},
      {"split order: qlb, multiphen", {"--multiphen", "--qlb", "C1"}, "",
       [](const bound& b) {
         // --qlb comes last here too, yet the result is false. The order of the words therefore
         // does not decide: --multiphen has to be applied after --qlb, and --qlb after --no-split.
         // Reordering those steps in the binding would break one of these two rows.
         EXPECT_FALSE(b.p.split_by_pheno);
         EXPECT_TRUE(b.p.multiphen);
       }},
      {"debug sets verbose", {"--debug"}, "",
       [](const bound& b) {
         EXPECT_TRUE(b.p.verbose);
         EXPECT_TRUE(b.p.debug);
       }},
      {"last value of a bound option", {"--minMAC", "3", "--minMAC", "10", "--threads", "4"}, "",
       [](const bound& b) {
         // The later 10 replaces the earlier 3. set_min_mac records that the user gave a value,
         // which the number alone cannot show because the user could also type the default of 5.
         EXPECT_EQ(b.p.min_mac, 10.0);
         EXPECT_TRUE(b.p.set_min_mac);
         EXPECT_EQ(b.p.threads, 4);
       }},
      {"seed", {"--seed", "4294967295"}, "", [](const bound& b) { EXPECT_EQ(b.p.rng_seed, 4294967295u); }},
      {"MultiPhen values", {"--multiphen-maxit", "9", "--multiphen-offset", "none", "--multiphen-tol", "1e-3"}, "",
       [](const bound& b) {
         EXPECT_EQ(b.p.multiphen_maxit, 9);
         EXPECT_EQ(b.p.multiphen_offset, "none");
         EXPECT_EQ(b.p.multiphen_tol, 1e-3);
         // The threshold and the largest step are not on this command line, so these two checks
         // show that setting the other MultiPhen values leaves them at their defaults.
         EXPECT_EQ(b.p.multiphen_thr, 0.001);
         EXPECT_EQ(b.p.multiphen_maxstep, 200.0);
       }},
  };
}

}  // namespace

TEST(OptionBinding, TableOfCommandLines) {
  for (const auto& c : binding_cases()) {
    // Adds the row's name to each failure message below, since every row fails on the same source
    // lines.
    SCOPED_TRACE(c.name);
    auto b = bind_words(c.words);
    EXPECT_EQ(b->error, c.error);
    // The check runs only if no error was expected and none came, because after a throw the
    // records may be half filled. The null test is needed too: calling an empty std::function
    // throws std::bad_function_call.
    if (c.error.empty() && b->error.empty() && c.check) c.check(*b);
  }
}

TEST(OptionBinding, DefaultsHoldWithoutOptions) {
  // An empty list still gets "--bed geno" from bind_words, which is where the file type and prefix
  // below come from. The other values are those the records hold when no option touches them.
  auto b = bind_words({});
  ASSERT_EQ(b->error, "");
  EXPECT_EQ(b->p.file_type, "bed");
  EXPECT_EQ(b->f.bed_prefix, "geno");
  EXPECT_EQ(b->p.cv_folds, 5);
  EXPECT_EQ(b->p.n_ridge_l0, 5);
  EXPECT_EQ(b->p.min_mac, 5.0);
  EXPECT_EQ(b->p.niter_max_ridge, 100);
  // Without -b and --step these stay at -1 and 0. They can be seen here because bind_words binds
  // the options but does not run the checks.
  EXPECT_EQ(b->p.block_size, -1);
  EXPECT_EQ(b->p.run_mode, 0);
  EXPECT_TRUE(b->p.split_by_pheno);
  EXPECT_FALSE(b->p.set_min_mac);
}
