// The option checks, run through the whole option reader in-process: for each
// command line the exact error text, or the warnings, the settings switched
// off and their absence from "Options in effect:", or the derived settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "frame/options.h"
#include "support/run_binary.h"

namespace {

// Input files every case may name; all empty, they only need to exist.
struct fixture_files {
  std::string dir;
  // Creates the files once, in a scratch directory. The cases rely on the gaps in this list: gz
  // has its .bim only as .bim.gz, nofam has no .fam, b.bgen has no index beside it while bi.bgen
  // does, and cond is a PLINK 1 set without a .pgen. Adding none.txt or none.bgi here would break
  // the cases that expect a missing file.
  fixture_files() {
    dir = qtest::scratch_dir("validate");
    for (const char* n : {"g.bed", "g.bim", "g.fam", "gz.bed", "gz.bim.gz", "gz.fam", "nofam.bed", "nofam.bim",
                          "p.txt", "c.txt", "pred.list", "b.bgen", "b.sample", "bi.bgen", "bi.bgen.bgi", "sets.txt",
                          "anno.txt", "mask.txt", "aaf.txt", "list.txt", "list2.txt", "master.txt", "genedef.txt",
                          "cond.bed", "cond.bim", "cond.fam"})
      std::ofstream(dir + "/" + n) << "";
  }
  // Joins the directory and the name without looking at the disk, so it also serves for prefixes
  // such as g and for names that must not exist.
  std::string operator()(const std::string& name) const { return dir + "/" + name; }
};

const fixture_files& F() {
  // A function-local static: the directory is made at the first call and shared by the tests that
  // follow in the same process, so a case must not change or remove its files.
  static fixture_files f;
  return f;
}

// Outcome of one pass through the option reader: the exit request, the captured screen text and
// the three structures it fills. Each run gets a new object, so the settings of one case cannot
// leak into the next.
struct run_result {
  int status = -1;     // exit status asked for; -1 when the reader returned
  std::string screen;  // everything written to the screen
  // These start from their defaults. After an exit request they hold whatever had been set by
  // then, so run_cases hands them to a check only when the reader returned.
  param p;
  in_files f;
  filter fl;

  // Options listed under "Options in effect:" (long names, in order).
  std::vector<std::string> listed() const {
    std::vector<std::string> out;
    size_t at = screen.find("Options in effect:\n");
    // Without the heading the reader stopped before listing its options; the empty result then
    // makes is_listed false for every name.
    if (at == std::string::npos) return out;
    std::istringstream in(screen.substr(at));
    std::string line;
    std::getline(in, line);
    // The heading line has been skipped above, and the block ends at the first line that does not
    // begin with two blanks and two dashes. For "  --bsize 100" the cut after 4 characters and
    // then at the blank leaves "bsize"; a switch without a value is kept whole, since find gives
    // npos.
    while (std::getline(in, line) && line.rfind("  --", 0) == 0) {
      std::string name = line.substr(4);
      name = name.substr(0, name.find(' '));
      out.push_back(name);
    }
    return out;
  }
  bool is_listed(const std::string& name) const {
    // Compares whole names, so "firth" does not match a listed "firth-se". The screen text is
    // parsed anew at each call.
    for (const auto& n : listed())
      if (n == name) return true;
    return false;
  }
};

// Plays one command line through read_params_and_check in this process. A program name goes first,
// as in a real argv, and --out goes last, so that a case need not name an output prefix. The
// caller gets a result both when the reader returns and when it asks to exit; the status tells the
// two apart.
std::unique_ptr<run_result> run_reader(const std::vector<std::string>& words) {
  std::vector<std::string> all{"quorvel"};
  all.insert(all.end(), words.begin(), words.end());
  all.push_back("--out");
  all.push_back(F()("out"));
  std::vector<char*> argv;
  // The pointers lead into the strings of all, so all must be complete before this loop: a word
  // added later could move the strings and leave the pointers dangling. The closing null below is
  // not counted, as the reader gets all.size() for argc.
  for (auto& w : all) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  auto r = std::make_unique<run_result>();
  MeasureTime mt;
  {
    mstream sout;
    // Capture starts before the reader runs, so warnings, errors and the option list end up in one
    // text. GoogleTest allows one capture of stdout at a time, so it has to be fetched before the
    // next case starts; catching the exit request here lets a refused command line reach that
    // point too.
    testing::internal::CaptureStdout();
    try {
      read_params_and_check(static_cast<int>(all.size()), argv.data(), r->p, r->f, r->fl, mt, sout);
    } catch (const quorvel_exit& e) {
      r->status = e.status;
    }
    // std::cout may still hold text in its buffer, and without the flush the captured text could
    // lack its last lines.
    std::cout << std::flush;
    r->screen = testing::internal::GetCapturedStdout();
  }
  return r;
}

// Command lines the cases extend.
enum base_kind {
  RAW,        // only the words of the case
  STEP1,      // step 1, PLINK 1 input, phenotypes, block size
  STEP2,      // step 2 with covariates and step-1 predictions
  STEP2_NP,   // step 2 without predictions (--ignore-pred)
  SETS,       // step 2 set-based testing with masks
};

// Arguments a case starts from, enough to pass the checks unless the case adds something that
// changes the outcome. The words of the case come after these, so a repeated option takes its
// later value: the case with --bsize 0 fails on 0 although STEP1 already gives 100.
std::vector<std::string> base_words(base_kind b) {
  const auto& f = F();
  switch (b) {
    case STEP1:
      return {"--step", "1", "--bed", f("g"), "--phenoFile", f("p.txt"), "--bsize", "100"};
    case STEP2:
      return {"--step",    "2",        "--bed",  f("g"),          "--phenoFile", f("p.txt"), "--covarFile",
              f("c.txt"), "--pred",  f("pred.list"), "--bsize", "100"};
    case STEP2_NP:
      return {"--step", "2", "--bed", f("g"), "--phenoFile", f("p.txt"), "--bsize", "100", "--ignore-pred"};
    // There is no --bsize here: a mask run passes the checks without one, unlike the step 1
    // command line that leaves it out.
    case SETS:
      return {"--step",     "2",          "--bed",      f("g"),          "--phenoFile", f("p.txt"),
              "--pred",     f("pred.list"), "--set-list", f("sets.txt"), "--anno-file", f("anno.txt"),
              "--mask-def", f("mask.txt")};
    // RAW has no words of its own, so such a case must bring the step, the genotypes and whatever
    // else its path through the checks asks for.
    default:
      return {};
  }
}

using record_check = std::function<void(const run_result&)>;

// One row of the tables below. Rows are filled by position, so the order of the fields matters,
// and a new field belongs at the end, where rows that omit it get an empty value. A row with an
// error is judged by that text, the status and the absence of the option list; its warnings, off,
// check and kept are not read.
struct vcase {
  std::string name;
  base_kind base;
  std::vector<std::string> extra;
  std::string error;                  // exact error text ("" = the run goes on)
  std::vector<std::string> warnings;  // warning lines written, in this order
  std::vector<std::string> off;       // given options left out of "Options in effect:"
  record_check check;                 // settings after the checks (optional)
  std::vector<std::string> kept;      // given options still listed
};

// Runs each row with the words of its base first and its own after them. The rows share the same
// assertion lines, so the trace with the row name is what tells in a failure message which of them
// went wrong.
void run_cases(const std::vector<vcase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto words = base_words(c.base);
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    auto r = run_reader(words);
    if (!c.error.empty()) {
      EXPECT_EQ(r->status, 1) << r->screen;
      // The error has to be followed directly by the hint about --help, so a message with extra
      // text at its end does not match. The check two lines down adds that a refused command line
      // stops before its options are listed.
      const std::string msg = "ERROR: " + c.error + "\nFor list of arguments, run with option --help\n\n";
      EXPECT_NE(r->screen.find(msg), std::string::npos) << "expected:\n" << msg << "\ngot:\n" << r->screen;
      EXPECT_EQ(r->screen.find("Options in effect:"), std::string::npos);
      continue;
    }
    // A fatal assertion: an unexpected exit leaves run_cases, and the remaining rows of the table
    // do not run.
    ASSERT_EQ(r->status, -1) << r->screen;
    size_t at = 0;
    for (const auto& w : c.warnings) {
      // The search resumes after the previous hit, so warnings count only in the given order, and
      // the added line break makes the text reach to the end of its line. A missing warning leaves
      // the position where it was, so the later ones are still looked for.
      size_t p = r->screen.find(w + "\n", at);
      EXPECT_NE(p, std::string::npos) << "missing warning: " << w << "\nin:\n" << r->screen;
      if (p != std::string::npos) at = p + w.size();
    }
    // A row without warnings demands a screen free of them. A row that names some does not notice
    // an additional one.
    if (c.warnings.empty()) {
      EXPECT_EQ(r->screen.find("WARNING: "), std::string::npos) << r->screen;
    }
    for (const auto& n : c.off) EXPECT_FALSE(r->is_listed(n)) << "still listed: " << n;
    for (const auto& n : c.kept) EXPECT_TRUE(r->is_listed(n)) << "not listed: " << n;
    // A check left out or given as nullptr is an empty std::function, which is false here. An
    // ASSERT inside a check ends that check alone, and the table goes on.
    if (c.check) c.check(*r);
  }
}

}  // namespace

// The rows also fix the order of the checks: two genotype kinds are refused as such although the
// phenotypes and the block size are missing too. Uses are counted, not different kinds, so --bgen
// given twice fails like --bed with --bgen. Step 3 gets the same message as no step.
TEST(OptionChecks, GenotypeKindAndStepChoice) {
  const auto& f = F();
  run_cases({
      {"two genotype kinds", RAW, {"--bed", f("g"), "--bgen", f("b.bgen"), "--step", "1"},
       "must use either --bed,--bgen or --pgen."},
      {"bgen given twice", RAW, {"--bgen", f("b.bgen"), "--bgen", f("b.bgen"), "--step", "1"},
       "must use either --bed,--bgen or --pgen."},
      {"no step", RAW, {"--bed", f("g"), "--phenoFile", f("p.txt"), "--bsize", "10"},
       "specify which mode quorvel should be running using option --step."},
      {"step 3", RAW, {"--step", "3", "--bed", f("g"), "--phenoFile", f("p.txt"), "--bsize", "10"},
       "specify which mode quorvel should be running using option --step."},
      {"step 1 clears test mode", STEP1, {}, "", {}, {},
       [](const run_result& r) {
         // The two settings have to agree: run_mode 1 goes with test_mode off, and the row for
         // step 2 expects it on.
         EXPECT_FALSE(r.p.test_mode);
         EXPECT_EQ(r.p.run_mode, 1);
       }},
      {"step 2 sets test mode", STEP2, {}, "", {}, {}, [](const run_result& r) { EXPECT_TRUE(r.p.test_mode); }},
      {"step 2 needs predictions", RAW,
       {"--step", "2", "--bed", f("g"), "--phenoFile", f("p.txt"), "--bsize", "10"},
       "must specify --pred if using --step 2 (otherwise use --ignore-pred)."},
  });
}

// Trait types and the options tied to them. With no type given the trait is quantitative, which is
// why --firth is dropped in the second row. An option that does not fit the trait is switched off,
// some with a warning (--spa, --loocv) and some silently (--cc12, --apply-rint), while
// contradictory or incomplete trait input stops the run.
TEST(OptionChecks, TraitTypes) {
  const auto& f = F();
  // Times and events are paired by position, and the names are counted after expansion: T{1:3}
  // stands for three names and E{1:2} for two, hence the 2 and 3 in the message. A surplus of
  // events, T with one name and E with two, is refused in the same way.
  run_cases({
      {"two trait types", STEP2, {"--qt", "--bt"},
       "must use only one of --qt/--bt/--t2e\n(--qt, --bt, --ct and --t2e each set the trait type; given: --qt --bt)"},
      {"firth with a quantitative trait", STEP2, {"--firth", "--approx"}, "",
       {"WARNING: option --firth will not be applied (it is only run with binary traits and time-to-event traits)."},
       {"firth", "approx"},
       [](const run_result& r) {
         // The approximate form depends on Firth, so both flags have to fall together and both
         // names leave the option list, although the single warning speaks of --firth.
         EXPECT_FALSE(r.p.firth);
         EXPECT_FALSE(r.p.firth_approx);
       }},
      {"firth with time-to-event stays", STEP2,
       {"--t2e", "--phenoColList", "T", "--eventColList", "E", "--firth", "--approx"}, "", {}, {},
       [](const run_result& r) {
         EXPECT_TRUE(r.p.firth);
         EXPECT_TRUE(r.p.firth_approx);
         // The time column is the key and its event column the value, so the event is found from
         // the name of the phenotype.
         EXPECT_EQ(r.f.t2e_event_map.at("T"), "E");
       },
       {"firth", "approx"}},
      {"spa with time-to-event", STEP2, {"--t2e", "--phenoColList", "T", "--eventColList", "E", "--spa"}, "",
       {"WARNING: option --spa will not be applied (it is only run with binary traits)."}, {"spa"},
       [](const run_result& r) { EXPECT_FALSE(r.p.use_spa); }},
      {"cc12 with a quantitative trait", STEP2, {"--cc12"}, "", {}, {"cc12"},
       [](const run_result& r) { EXPECT_FALSE(r.p.cc_zero_one); }},
      {"cc12 with a binary trait", STEP2, {"--bt", "--cc12"}, "", {}, {}, nullptr, {"cc12"}},
      {"events without t2e", STEP2, {"--phenoColList", "T", "--eventColList", "E"},
       "Option --eventColList must be used with '--t2e' for time-to-event analysis"},
      {"events with phenoCol", STEP2, {"--t2e", "--phenoCol", "T", "--eventColList", "E"},
       "You must specify TTE phenotypes using '--phenoColList' (matching in order with events in '--eventColList')."},
      {"t2e without events", STEP2, {"--t2e", "--phenoColList", "T"},
       "You must specify both '--phenoColList' and '--eventColList' (same order) for time-to-event analysis."},
      {"more events than times", STEP2, {"--t2e", "--phenoColList", "T1", "--eventColList", "E1,E2"},
       "--eventColList must list as many names as --phenoColList (2 event names for 1 time names)."},
      {"fewer events than times", STEP2, {"--t2e", "--phenoColList", "T{1:3}", "--eventColList", "E{1:2}"},
       "--eventColList must list as many names as --phenoColList (2 event names for 3 time names)."},
      {"loocv with t2e in step 1", STEP1, {"--t2e", "--phenoColList", "T", "--eventColList", "E", "--loocv"}, "",
       {"WARNING: option --loocv cannot be used with option --t2e."}, {"loocv"},
       [](const run_result& r) { EXPECT_FALSE(r.p.use_loocv); }},
      {"Cox options only with events", STEP2, {"--coxnofirth", "--coxscore-exact"}, "", {}, {},
       [](const run_result& r) {
         // Both options are accepted without a warning, but without a time-to-event trait the
         // flags are cleared.
         EXPECT_FALSE(r.p.cox_nofirth);
         EXPECT_FALSE(r.p.cox_score_exact);
       }},
      {"rint ignored with bt", STEP1, {"--bt", "--apply-rint"}, "", {}, {},
       [](const run_result& r) { EXPECT_FALSE(r.p.rint); }},
      {"both rerint options", STEP2, {"--apply-rerint", "--apply-rerint-cov"},
       "must select one of the two options, --apply-rerint or --apply-rerint-cov"},
      {"prs-cov with t2e is refused", STEP2,
       {"--t2e", "--phenoColList", "T", "--eventColList", "E", "--prs-cov"},
       "cannot use --prs-cov with --t2e (the step 1 prediction would overwrite a covariate column)."},
      {"prs-cov with a quantitative trait stays", STEP2, {"--prs-cov"}, "", {}, {},
       [](const run_result& r) { EXPECT_TRUE(r.p.blup_cov); }, {"prs-cov"}},
      {"prs-cov without predictions", STEP2_NP, {"--prs-cov"}, "", {}, {"prs-cov"},
       [](const run_result& r) { EXPECT_FALSE(r.p.blup_cov); }},
      {"missing QT values kept with strict", STEP2, {"--strict"}, "", {}, {},
       [](const run_result& r) { EXPECT_FALSE(r.p.rm_missing_qt); }},
      {"missing QT values dropped in step 2", STEP2, {}, "", {}, {},
       [](const run_result& r) { EXPECT_TRUE(r.p.rm_missing_qt); }},
      {"covariates without a file", STEP2_NP, {"--covarColList", "A,B"},
       "you specified covariates without specifying a covariate file (using --covarFile)."},
      {"covariate exclusion without a file", STEP2_NP, {"--covarExcludeList", "A"}, "", {}, {"covarExcludeList"},
       [](const run_result& r) {
         // The flag and the list of names are cleared together: with no covariate file there is
         // nothing to exclude. Asking for covariates by --covarColList without a file is an error
         // instead, as the row above shows.
         EXPECT_FALSE(r.p.select_covs_rm);
         EXPECT_TRUE(r.fl.cov_colRm_names.empty());
       }},
      {"transposed and plain phenotype files", STEP2, {"--tpheno-file", f("p.txt"), "--tpheno-indexCol", "1"},
       "cannot use both --phenoFile and --tpheno-file."},
      {"transposed file without index column", RAW,
       {"--step", "1", "--bed", f("g"), "--tpheno-file", f("p.txt"), "--bsize", "10"},
       "must specify --tpheno-indexCol with --tpheno-file."},
      {"iid-only without transposed file", STEP2, {"--iid-only"}, "", {}, {},
       [](const run_result& r) { EXPECT_FALSE(r.p.tpheno_iid_only); }},
  });
}

// Ridge grids, and the options that step 1 drops or refuses. Corrections, ranges and variant
// filters that belong to step 2 are switched off and the run goes on, while --test and
// --print-cov-betas stop it. Level 1 settings have conditions of their own: --l1-phenoList counts
// only together with --run-l1.
TEST(OptionChecks, Step1Rules) {
  const auto& f = F();
  run_cases({
      {"default ridge grids", STEP1, {"--l1", "2"}, "", {}, {},
       [](const run_result& r) {
         // The default grid is evenly spaced from 0 to 1 with its ends moved to 0.01 and 0.99,
         // which keeps the values inside (0,1). Five values give steps of 0.25 between the inner
         // points; --l1 2 leaves just the two ends.
         ASSERT_EQ(r.p.lambda_l0.size(), 5);
         const double want[] = {0.01, 0.25, 0.5, 0.75, 0.99};
         for (int i = 0; i < 5; i++) EXPECT_DOUBLE_EQ(r.p.lambda_l0(i), want[i]);
         ASSERT_EQ(r.p.tau_l1.size(), 1u);
         ASSERT_EQ(r.p.tau_l1[0].size(), 2);
         EXPECT_DOUBLE_EQ(r.p.tau_l1[0](0), 0.01);
         EXPECT_DOUBLE_EQ(r.p.tau_l1[0](1), 0.99);
       }},
      {"grid of one value", STEP1, {"--l0", "1"}, "number of ridge parameters must be at least 2 (=1)"},
      {"user grid", STEP1, {"--l0", "7", "--setl0", "0.5,0.1,0.5", "--setl1", "0.3"}, "", {}, {},
       [](const run_result& r) {
         // A user grid replaces the count as well as the values: --l0 7 gives way to the 2
         // distinct values of 0.5,0.1,0.5, sorted to 0.1 and 0.5. The single value in --setl1
         // passes, so the minimum of 2 that refuses --l0 1 does not hold for a grid given by its
         // values.
         EXPECT_EQ(r.p.n_ridge_l0, 2);
         ASSERT_EQ(r.p.lambda_l0.size(), 2);
         EXPECT_DOUBLE_EQ(r.p.lambda_l0(0), 0.1);
         EXPECT_DOUBLE_EQ(r.p.lambda_l0(1), 0.5);
         EXPECT_TRUE(r.p.user_ridge_params_l0);
         EXPECT_EQ(r.p.n_ridge_l1, 1);
       }},
      {"user grid outside (0,1)", STEP1, {"--setl0", "0,0.5"}, "must specify values for --l0 in (0,1)."},
      {"corrections cleared in step 1", STEP1, {"--bt", "--firth", "--approx", "--spa"}, "", {},
       {"firth", "approx", "spa"},
       [](const run_result& r) {
         // Cleared without a warning, unlike the range and the filters in later rows, even though
         // --bt is a trait both corrections accept in step 2.
         EXPECT_FALSE(r.p.firth);
         EXPECT_FALSE(r.p.use_spa);
       }},
      {"test model in step 1", STEP1, {"--test", "dominant"}, "can only use --test in step 2 (association testing)."},
      {"range in step 1", STEP1, {"--range", "2:100-200"}, "", {"WARNING: option --range only works for step 2."},
       {"range"}, [](const run_result& r) { EXPECT_FALSE(r.p.set_range); }},
      {"-or lists in step 1", STEP1, {"--extract-or", f("list.txt")}, "",
       {"WARNING: Options --extract-or/--exclude-or only work in step 2."}, {"extract-or"},
       [](const run_result& r) {
         // The index flag has to follow the list: once the list is dropped, no option of this
         // command line asks for a variant index.
         EXPECT_FALSE(r.p.keep_snps_or);
         EXPECT_FALSE(r.p.snp_index_needed);
       }},
      {"variant filters in step 1", STEP1, {"--minMAC", "10", "--minINFO", "0.5", "--af-cc"}, "",
       {"WARNING: option --minMAC only works in step 2 of QUORVEL.",
        "WARNING: option --minINFO only works in step 2 of QUORVEL.",
        "WARNING: disabling option --af-cc (only for BTs in step 2 in native output format split by trait)."},
       {"minMAC", "minINFO", "af-cc"},
       [](const run_result& r) {
         // Each of the three warnings has its own flag behind it. The two thresholds are switched
         // off through their set_ flags, whatever number was read for them.
         EXPECT_FALSE(r.p.set_min_mac);
         EXPECT_FALSE(r.p.set_min_info);
         EXPECT_FALSE(r.p.af_cc);
       }},
      {"final level-1 model on all samples", STEP1, {"--bt", "--loocv", "--l1-full"}, "", {}, {},
       [](const run_result& r) { EXPECT_TRUE(r.p.l1_full_samples); }},
      {"loocv alone keeps level-1 folds", STEP1, {"--bt", "--loocv"}, "", {}, {},
       [](const run_result& r) { EXPECT_FALSE(r.p.l1_full_samples); }},
      {"level-1 phenotypes only for --run-l1", STEP1, {"--l1-phenoList", "Y{1:2}"}, "", {}, {},
       [](const run_result& r) { EXPECT_TRUE(r.p.select_pheno_l1.empty()); }},
      {"level-1 phenotypes with --run-l1", STEP1, {"--run-l1", f("master.txt"), "--l1-phenoList", "Y{1:2}"}, "", {},
       {},
       [](const run_result& r) {
         // Y{1:2} expands to Y1 and Y2. The row before gives the same list without --run-l1 and
         // expects it to be emptied without a warning.
         EXPECT_EQ(r.p.select_pheno_l1.size(), 2u);
         EXPECT_TRUE(r.p.select_pheno_l1.count("Y2"));
       }},
      {"write null Firth in step 1 binary", STEP1, {"--bt", "--write-null-firth"}, "", {}, {},
       [](const run_result& r) { EXPECT_TRUE(r.p.write_null_firth); }, {"write-null-firth"}},
      {"print covariate effects in step 1", STEP1, {"--print-cov-betas"}, "can only use --print-cov-betas in step 2"},
  });
}

// Block, fold, job and thread numbers at and beyond their limits. Job counts must be whole numbers
// from 1 on, so 0, abc and 2.5 share one message. --nauto 1 gives n_chrom 2, one code more for X;
// the largest int is refused because adding that one would overflow.
TEST(OptionChecks, BlocksJobsAndThreads) {
  const auto& f = F();
  // In step 2, --nb counts the blocks from the starting block on, and n_block then holds the last
  // one: starting at block 3 with --nb 5 gives 3 + 5 - 1 = 7. In step 1 a starting block other
  // than the first is an error.
  run_cases({
      {"no block size", RAW, {"--step", "1", "--bed", f("g"), "--phenoFile", f("p.txt")},
       "must specify the block size using '--bsize'."},
      {"block size 0", STEP1, {"--bsize", "0"}, "block size must be at least 1."},
      {"one CV fold", STEP1, {"--cv", "1"}, "number of cross validation folds must be at least 2 (--cv 1)."},
      {"no CV fold", STEP1, {"--cv", "0"}, "number of cross validation folds must be at least 2 (--cv 0)."},
      {"negative CV folds", STEP1, {"--cv", "-3"}, "number of cross validation folds must be at least 2 (--cv -3)."},
      {"split-l0 without job count", STEP1, {"--split-l0", "jobs"}, "wrong format for --split-l0 (must be FILE,INT)."},
      {"split-l0 with 0 jobs", STEP1, {"--split-l0", "jobs,0"},
       "invalid number of jobs for --split-l0 (must be an integer >=1)."},
      {"split-l0 with text jobs", STEP1, {"--split-l0", "jobs,abc"},
       "invalid number of jobs for --split-l0 (must be an integer >=1)."},
      {"split-l0 with fractional jobs", STEP1, {"--split-l0", "jobs,2.5"},
       "invalid number of jobs for --split-l0 (must be an integer >=1)."},
      {"split-l0 with 3 jobs", STEP1, {"--split-l0", "jobs,3"}, "", {}, {},
       [](const run_result& r) {
         // The argument is split at the comma into a name and a job count. The name stays as
         // typed, without the test directory in front, and need not exist, in contrast to the
         // master file of --run-l0.
         EXPECT_TRUE(r.p.split_l0);
         EXPECT_EQ(r.p.njobs, 3);
         EXPECT_EQ(r.f.split_file, "jobs");
       }},
      {"run-l0 job 0", STEP1, {"--run-l0", f("master.txt") + ",0"}, "invalid job number for --run-l0 (must be >=1)."},
      {"run-l0 missing master file", STEP1, {"--run-l0", f("none.txt") + ",1"},
       f("none.txt") + " doesn't exist for option --run-l0/l1"},
      {"jobs with --nb in step 1", STEP1, {"--nb", "3", "--split-l0", "jobs,2"}, "",
       {"WARNING: options --split-l0/--run-l0/--run-l1 cannot be used with --nb."}, {"split-l0"},
       [](const run_result& r) { EXPECT_FALSE(r.p.split_l0); }, {"nb"}},
      {"jobs in step 2", STEP2, {"--run-l1", f("none.txt")}, "",
       {"WARNING: options --split-l0/--run-l0/--run-l1 only work in step 1."}, {"run-l1"},
       [](const run_result& r) {
         // The master file named in this row does not exist, yet only a warning is expected: in
         // step 2 the job options have to be dropped before their files are looked up. Testing the
         // files first would turn the warning into an error.
         EXPECT_FALSE(r.p.run_l1_only);
         EXPECT_FALSE(r.p.write_l0_pred);
       }},
      {"test-l0 with run-l0", STEP1, {"--test-l0", "--run-l0", f("master.txt") + ",1"},
       "cannot use --test-l0 with --run-l0"},
      {"test-l0 with print", STEP1, {"--test-l0", "--print"}, "cannot use --test-l0 with --print"},
      {"test-l0 with a select-l0 file", STEP1, {"--test-l0", "--select-l0", f("list.txt")},
       "--select-l0 must be specified without an argument"},
      {"test-l0 with split-l0", STEP1, {"--test-l0", "--split-l0", "jobs,2"},
       "cannot use --test-l0 with --split-l0/--run-l0/--run-l1"},
      {"select-l0 file must exist", STEP1, {"--select-l0", f("none.txt")},
       f("none.txt") + " doesn't exist for option --select-l0"},
      {"automatic threads", STEP1, {"--threads", "0"}, "", {}, {},
       [](const run_result& r) { EXPECT_GE(r.p.threads, 1); }},
      {"starting block in step 1", STEP1, {"--starting-block", "2"}, "option --starting-block only works in step 2"},
      {"starting block 0", STEP2, {"--starting-block", "0"}, "starting block must be >=1"},
      {"starting block extends --nb", STEP2, {"--starting-block", "3", "--nb", "5"}, "", {}, {},
       [](const run_result& r) { EXPECT_EQ(r.p.n_block, 7); }},
      {"nauto 0", STEP1, {"--nauto", "0"}, "invalid argument for --nauto (must be > 1)."},
      {"nauto 1", STEP1, {"--nauto", "1"}, "", {}, {}, [](const run_result& r) { EXPECT_EQ(r.p.n_chrom, 2); }},
      {"nauto leaving no code for X", STEP1, {"--nauto", "2147483647"}, "invalid argument for --nauto (must be > 1)."},
  });
}

// Corrections, their numeric limits and the use of step 1 predictions. A limit is enforced where
// it is used: --maxstep-null 0 is an error with --firth and passes without it. --pThresh excludes
// both of its ends, 0 and 1.
TEST(OptionChecks, CorrectionsAndPredictions) {
  const auto& f = F();
  // The test model is stored as a number, 1 for dominant and 2 for recessive. The word is matched
  // with its letter case, so "Dominant" is refused.
  run_cases({
      {"firth and spa", STEP2, {"--bt", "--firth", "--approx", "--spa"}, "",
       {"WARNING: only one of --firth/--spa can be used. Only Firth will be used."}, {"spa"},
       [](const run_result& r) {
         // Firth takes precedence over SPA, so the two corrections are not both on after the
         // checks. It also leaves --approx alone, as the warning concerns --spa.
         EXPECT_TRUE(r.p.firth);
         EXPECT_FALSE(r.p.use_spa);
       }},
      {"pThresh 1", STEP2, {"--pThresh", "1"}, "Fallback p-value threshold must be in (0,1)."},
      {"pThresh 0", STEP2, {"--pThresh", "0"}, "Fallback p-value threshold must be in (0,1)."},
      {"approx without firth", STEP2, {"--bt", "--approx"}, "", {}, {"approx"},
       [](const run_result& r) { EXPECT_FALSE(r.p.firth_approx); }},
      {"null Firth step 0", STEP2, {"--bt", "--firth", "--maxstep-null", "0"},
       "invalid argument for --maxstep-null (must be a positive integer)."},
      {"null Firth iterations 0", STEP2, {"--bt", "--firth", "--maxiter-null", "-1"},
       "invalid argument for --maxiter-null (must be a positive integer)."},
      {"null Firth limits without firth", STEP2, {"--bt", "--maxstep-null", "0"}, "", {}, {},
       [](const run_result& r) { EXPECT_TRUE(r.p.fix_maxstep_null); }},
      {"niter 0 with a binary trait", STEP2, {"--bt", "--niter", "0"},
       "invalid argument for --niter (must be positive integer)."},
      {"stored null Firth without approx", STEP2, {"--bt", "--firth", "--use-null-firth", f("list.txt")},
       "option --use-null-firth only wors with approximate Firth test."},
      {"write null Firth in step 2 without approx", STEP2, {"--write-null-firth"}, "",
       {"WARNING: option --write-null-firth only works for BTs with approximate Firth test."}, {"write-null-firth"},
       [](const run_result& r) { EXPECT_FALSE(r.p.write_null_firth); }},
      {"write null Firth with full PRS", STEP2, {"--bt", "--write-null-firth", "--use-prs"},
       "cannot use --write-null-firth with --use-prs"},
      {"calibration switch without corrections", STEP2, {"--skip-cf-burden"}, "", {}, {"skip-cf-burden"},
       [](const run_result& r) { EXPECT_FALSE(r.p.skip_cf_burden); }},
      {"firth-se only with firth", STEP2, {"--bt", "--firth-se", "--skip-fast-firth"}, "", {}, {},
       [](const run_result& r) {
         // Options that refine Firth are cleared in silence when --firth is missing, even for a
         // binary trait. The next row is the counterpart with --firth, where both stay.
         EXPECT_FALSE(r.p.back_correct_se);
         EXPECT_FALSE(r.p.skip_fast_firth);
       }},
      {"firth-se with firth", STEP2, {"--bt", "--firth", "--approx", "--firth-se", "--skip-fast-firth"}, "", {}, {},
       [](const run_result& r) {
         EXPECT_TRUE(r.p.back_correct_se);
         EXPECT_TRUE(r.p.skip_fast_firth);
       }},
      {"loocv in step 2", STEP2, {"--loocv"}, "", {}, {"loocv"},
       [](const run_result& r) { EXPECT_FALSE(r.p.use_loocv); }},
      {"unknown test model", STEP2, {"--test", "Dominant"},
       "unrecognized argument for option --test, must be either 'additive', 'dominant' or 'recessive'."},
      {"recessive test", STEP2, {"--test", "recessive"}, "", {}, {},
       [](const run_result& r) { EXPECT_EQ(r.p.test_type, 2); }},
      {"dominant test", STEP2, {"--test", "dominant"}, "", {}, {},
       [](const run_result& r) { EXPECT_EQ(r.p.test_type, 1); }},
      {"dosage compensation switch with a non-additive test", STEP2, {"--test", "dominant", "--skip-dosage-comp"},
       "cannot use --skip-dosage-comp with --test."},
      {"print covariate effects with prs-cov", STEP2, {"--print-cov-betas", "--prs-cov"},
       "cannot use --print-cov-betas with interaction tests or --prs-cov"},
  });
}

// Burden masks, gene-based tests and masks that leave variants or domains out. The first two rows
// fix which message comes first when several mask inputs are missing: the mask definitions, then
// the set list. Without masks, switches such as --write-mask and --skip-test are dropped in
// silence, while an AAF file that nothing would read stops the run.
TEST(OptionChecks, MasksAndGeneTests) {
  const auto& f = F();
  run_cases({
      {"annotations without mask definitions", STEP2, {"--anno-file", f("anno.txt")},
       "must use --anno-file with --mask-def."},
      {"masks without a set list", STEP2, {"--anno-file", f("anno.txt"), "--mask-def", f("mask.txt")},
       "must specify set list (using --set-list)."},
      {"mask run", SETS, {}, "", {}, {},
       [](const run_result& r) {
         // Building masks needs both variant indexes, although no variant list is given. The
         // cutoffs stay empty because the command line names none.
         EXPECT_TRUE(r.p.set_based_test);
         EXPECT_TRUE(r.p.build_masks);
         EXPECT_TRUE(r.p.snp_index_needed);
         EXPECT_TRUE(r.p.snp_index_needed_or);
         EXPECT_TRUE(r.p.aaf_bins_str.empty());
       }},
      // Bits 1 (skat) and 4 (acato); ACATO also brings ACAT-V (bit 0).
      {"skat and acato", SETS, {"--vc-tests", "skat,acato"}, "", {}, {},
       [](const run_result& r) { EXPECT_EQ(r.p.vc_test, 18u | 1u); }},
      {"acato alone", SETS, {"--vc-tests", "acato"}, "", {}, {},
       [](const run_result& r) {
         // Bit 4 is 16 and bit 0 is 1, so the expected value is 17; with skat added, as in the row
         // above, bit 1 makes it 19. Without skato the rho grid has only its two ends, 0 and 1.
         EXPECT_EQ(r.p.vc_test, (1u << 4) | 1u);
         ASSERT_EQ(r.p.skat_rho.size(), 2);
         EXPECT_EQ(r.p.skat_rho(0), 0.0);
         EXPECT_EQ(r.p.skat_rho(1), 1.0);
       }},
      {"acato with skato", SETS, {"--vc-tests", "acato,skato"}, "", {}, {},
       [](const run_result& r) {
         // Adding skato brings the grid of 8 values, which is not evenly spaced: the second value
         // is 0.01 and the seventh 0.5. The order of the names in --vc-tests must not let acato
         // cut it back to the two ends.
         ASSERT_EQ(r.p.skat_rho.size(), 8);
         EXPECT_DOUBLE_EQ(r.p.skat_rho(1), 0.01);
         EXPECT_DOUBLE_EQ(r.p.skat_rho(6), 0.5);
       }},
      {"acato-full", SETS, {"--vc-tests", "acato-full"}, "", {}, {},
       [](const run_result& r) {
         // acato-full gets the grid of 8 values without skato being named, which sets it apart
         // from plain acato with its 2 values.
         EXPECT_TRUE(r.p.acato_full);
         EXPECT_EQ(r.p.skat_rho.size(), 8);
       }},
      {"unknown gene test", SETS, {"--vc-tests", "skat,burden"},
       "unrecognized VC test: 'burden' (accepted=skat/skato/skato-acat/acatv/acato)"},
      {"user rho grid", SETS, {"--vc-tests", "skat", "--skato-rho", "0.5,0.1,0.5"}, "", {}, {},
       [](const run_result& r) {
         // The user grid is sorted and freed of repeats, so 0.5,0.1,0.5 becomes 0.1 and 0.5.
         // Giving a grid also sets bit 2 of vc_test, although the row names only skat.
         ASSERT_EQ(r.p.skat_rho.size(), 2);
         EXPECT_DOUBLE_EQ(r.p.skat_rho(0), 0.1);
         EXPECT_TRUE(r.p.vc_test & (1u << 2));
       }},
      {"user rho grid with acato-full", SETS, {"--vc-tests", "acato-full", "--skato-rho", "0,1"}, "",
       {"WARNING: ACATO will use the user-specified rho values for SKATO models."}},
      {"SKAT weights of one value", SETS, {"--vc-tests", "skat", "--skat-params", "1"},
       "wrong format for --skat-params (must be a1,a2)."},
      {"ACAT weights of one value", SETS, {"--acat-beta", "2"}, "wrong format for --acat-beta (must be a,b)."},
      {"SKAT weights", SETS, {"--vc-tests", "skat", "--skat-params", "1,5"}, "", {}, {},
       [](const run_result& r) { EXPECT_DOUBLE_EQ(r.p.skat_a2, 5.0); }},
      {"gene test with non-additive model", SETS, {"--vc-tests", "skat", "--test", "dominant"},
       "cannot use --test with --vc-tests."},
      {"skip-test with gene tests", SETS, {"--vc-tests", "skat", "--skip-test"},
       "cannot use '--skip-test' with SKAT/SKATO/ACATO\n"},
      {"gene tests with full Firth", SETS, {"--bt", "--vc-tests", "skat", "--firth"}, "",
       {"WARNING: Using approximate Firth for association testing."}, {},
       [](const run_result& r) { EXPECT_TRUE(r.p.firth_approx); }},
      {"mask rule", SETS, {"--build-mask", "mean"}, "unrecognized argument for option --build-mask (=mean)."},
      {"comphet rule", SETS, {"--build-mask", "comphet"}, "", {}, {},
       [](const run_result& r) {
         // The rule is kept both as text and in two flags that must not both be on. comphet sets
         // its own flag and clears the one for max; sum, in the next row, leaves both off.
         EXPECT_FALSE(r.p.mask_rule_max);
         EXPECT_TRUE(r.p.mask_rule_comphet);
         EXPECT_EQ(r.p.mask_rule, "comphet");
       }},
      {"sum rule", SETS, {"--build-mask", "sum"}, "", {}, {},
       [](const run_result& r) {
         EXPECT_FALSE(r.p.mask_rule_max);
         EXPECT_FALSE(r.p.mask_rule_comphet);
       }},
      {"sum rule with QLB output", SETS, {"--build-mask", "sum", "--qlb", "cohort"}, "",
       {"WARNING: option --qlb cannot be used with '--build-mask sum' and will be ignored."}, {"qlb"},
       [](const run_result& r) { EXPECT_FALSE(r.p.qlb_out); }},
      {"sum rule with a non-additive test", SETS, {"--build-mask", "sum", "--test", "recessive"},
       "only additive test allowed when using 'sum' in --build-mask."},
      {"sum rule with written masks", SETS, {"--build-mask", "sum", "--write-mask"},
       "cannot write masks when using 'sum' in --build-mask."},
      {"LOVO of two items", SETS, {"--mask-lovo", "GENE,M1"}, "wrong format for option --mask-lovo."},
      {"LOVO domain form", SETS, {"--mask-lovo", "GENE,D1,M1,0.01", "--aaf-bins", "0.1"}, "", {}, {"aaf-bins"},
       [](const run_result& r) {
         // Four items carry a domain between the gene and the mask, three do not: GENE,D1,M1,0.01
         // means domain D1 and mask M1. The cutoff becomes the single bin, kept as typed text, and
         // takes the place of --aaf-bins 0.1, which leaves the option list.
         EXPECT_TRUE(r.p.mask_loo_domain_mode);
         EXPECT_EQ(r.p.mask_loo_domain, "D1");
         EXPECT_EQ(r.p.mask_loo_name, "M1");
         ASSERT_EQ(r.p.aaf_bins_str.size(), 1u);
         EXPECT_EQ(r.p.aaf_bins_str[0], "0.01");
       }},
      {"LOVO cutoff sets the gene-test AAF", SETS, {"--mask-lovo", "GENE,M1,0.05", "--vc-tests", "skat"}, "", {}, {},
       [](const run_result& r) { EXPECT_DOUBLE_EQ(r.p.vc_maxAAF, 0.05); }},
      {"LOVO with written masks", SETS, {"--mask-lovo", "GENE,M1,all", "--write-mask"}, "",
       {"WARNING: cannot use --write-mask with --mask-lovo."}, {"write-mask"},
       [](const run_result& r) { EXPECT_FALSE(r.p.write_masks); }},
      {"LOVO with joint tests", SETS, {"--mask-lovo", "GENE,M1,all", "--joint", "minp"},
       "cannot use --joint with --mask-lovo"},
      {"LODO of four items", SETS, {"--mask-lodo", "GENE,D,M1,0.01"}, "wrong format for option --mask-lodo."},
      {"LODO with LOVO", SETS, {"--mask-lodo", "GENE,M1,0.01", "--mask-lovo", "GENE,M1,0.01"},
       "cannot use --mask-lovo with --mask-lodo."},
      {"LOVO variant list without LOVO", SETS, {"--lovo-snplist", f("list.txt")},
       "cannot use --lovo-snplist without --mask-lovo"},
      {"mask outputs without masks", STEP2, {"--write-mask", "--skip-test", "--check-burden-files"}, "", {},
       {"write-mask", "skip-test", "check-burden-files"},
       [](const run_result& r) {
         // No warning is expected: with no masks built there is nothing to write, and --skip-test
         // must not keep the single-variant tests of this run from being done.
         EXPECT_FALSE(r.p.write_masks);
         EXPECT_FALSE(r.p.skip_test);
       }},
      {"set list without written masks", SETS, {"--write-setlist", f("list.txt")}, "",
       {"WARNING: must use --write-setlist with --write-mask."}, {"write-setlist"}},
      {"mask variant lists with LOVO", SETS, {"--mask-lovo", "GENE,M1,all", "--write-mask-snplist"}, "",
       {"WARNING: cannot use --write-mask-snplist with LOVO/LODO."}, {"write-mask-snplist"}},
      {"two set selections", SETS, {"--extract-sets", f("list.txt"), "--exclude-setlist", "A,B"},
       "must use only one of --extract-sets/--exclude-sets/--extract-setlist/--exclude-setlist."},
      {"set selection file must exist", SETS, {"--extract-sets", f("none.txt")},
       f("none.txt") + " doesn't exist for option --extract-sets"},
      {"joint test with non-additive model", SETS, {"--joint", "minp", "--test", "dominant"},
       "cannot use --test with --joint."},
      {"joint test with no SBAT draws", SETS, {"--joint", "sbat", "--sbat-napprox", "0"},
       "must pass positive integer for --sbat-napprox."},
      {"single p-value per gene", SETS, {"--pvx-gene-p"}, "", {}, {"pvx-gene-p"},
       [](const run_result& r) {
         // The option stands for a bundle of settings and is itself left out of the option list.
         // It brings the joint tests acat and sbat, four AAF cutoffs, a gene-test limit of 0.01
         // and bits 0 and 3, so vc_test is 1 + 8 = 9.
         EXPECT_TRUE(r.p.joint_test);
         EXPECT_TRUE(r.p.gene_p_mode);
         EXPECT_EQ(r.p.burden, "acat,sbat");
         EXPECT_DOUBLE_EQ(r.p.vc_maxAAF, 0.01);
         EXPECT_EQ(r.p.vc_test, 1u | (1u << 3));
         EXPECT_EQ(r.p.aaf_bins_str.size(), 4u);
       }},
      {"single p-value per gene, non-additive", SETS,
       {"--pvx-gene-p", "--bt", "--joint", "minp", "--test", "dominant"}, "",
       {"WARNING: SKATO/ACATV will be skipped for non-additive tests."}, {"pvx-gene-p"},
       [](const run_result& r) {
         // The minp given by the user stays first and acat is appended, while the sbat of the row
         // above is absent. In line with the warning, no bit of a gene-based test remains.
         EXPECT_EQ(r.p.burden, "minp,acat");
         EXPECT_EQ(r.p.vc_test, 0u);
       }},
      {"gene definitions must exist", SETS, {"--pvx-gene-p", "--pvx-gene-def", f("none.txt")},
       f("none.txt") + " doesn't exist for option --pvx-gene-def"},
      {"singletons from the AAF file", SETS, {"--aaf-file", f("aaf.txt"), "--set-singletons", "--singleton-carrier"},
       "", {"WARNING: Ignoring option --singleton-carrier when using --set-singletons."}, {"singleton-carrier"},
       [](const run_result& r) {
         // The two options define singletons in different ways, so one has to yield:
         // --set-singletons, which goes with the AAF file, wins over --singleton-carrier.
         EXPECT_TRUE(r.p.set_aaf);
         EXPECT_FALSE(r.p.singleton_carrier);
       }},
      {"AAF file without masks", STEP2, {"--aaf-file", f("aaf.txt")},
       "option --aaf-file is given but no test of this run uses it\n(it serves the burden masks, which need "
       "--set-list, --anno-file and --mask-def)."},
      {"forced MAC without a count", STEP2, {"--force-mac-filter", f("list.txt")},
       "wrong format for --force-mac-filter (must be FILE,MAC)."},
      {"forced MAC below 0.5", STEP2, {"--force-mac-filter", f("list.txt") + ",0.3"},
       "MAC must be greater than 0.5 for --force-mac-filter"},
      {"forced MAC with -or lists", STEP2, {"--force-mac-filter", f("list.txt") + ",3", "--extract-or", f("list2.txt")},
       "option --force-mac-filter cannot be used with --extract-or/--exclude-or"},
      {"forced MAC with masks", SETS, {"--force-mac-filter", f("list.txt") + ",3"},
       "option --force-mac-filter cannot be used when building masks"},
      {"forced MAC file must exist", STEP2, {"--force-mac-filter", f("none.txt") + ",3"},
       f("none.txt") + " doesn't exist for option --force-mac-filter"},
      {"forced MAC", STEP2, {"--force-mac-filter", f("list.txt") + ",3"}, "", {}, {},
       [](const run_result& r) {
         // The text after the comma is the forced count, the part before it the file. In the next
         // row step 1 drops the option before the file is looked up, so a missing file is no error
         // there, unlike the set list or mask definitions named in step 1.
         EXPECT_DOUBLE_EQ(r.p.forced_mac, 3.0);
         EXPECT_TRUE(r.p.snp_index_needed_or);
       }},
      {"forced MAC in step 1", STEP1, {"--force-mac-filter", f("none.txt") + ",3"}, "", {}, {"force-mac-filter"},
       [](const run_result& r) { EXPECT_FALSE(r.p.snp_index_needed); }},
      {"saved LD matrices with collapsing", SETS, {"--vc-tests", "skat", "--vantor-save-ld"},
       "--vantor-save-ld option requires --vc-MACthr 0"},
      {"saved LD matrices", SETS, {"--vc-tests", "skat", "--vantor-save-ld", "--vc-MACthr", "0"}, "", {}, {},
       [](const run_result& r) { EXPECT_TRUE(r.p.vantor_save_ld); }},
  });
}

// Interaction tests with a covariate (GxE), a variant (GxG) or the step 1 prediction as the single
// interacting variable. Combinations with SPA, count traits or time-to-event traits stop the run.
// Others are adjusted with a warning: full Firth becomes approximate, --no-split is ignored and
// gene-based tests other than burden are skipped.
TEST(OptionChecks, Interaction) {
  const auto& f = F();
  run_cases({
      {"interaction without covariates", STEP2_NP, {"--interaction", "AGE"}, "must use --covarFile if using --interaction."},
      {"two interacting variables", STEP2, {"--interaction", "AGE", "--interaction-snp", "rs1"},
       "must only specify single interacting variable"},
      {"interaction in step 1", STEP1, {"--covarFile", f("c.txt"), "--interaction", "AGE"},
       "can only use --interaction with --covarFile in step 2."},
      {"interaction with SPA", STEP2, {"--bt", "--spa", "--interaction", "AGE"}, "cannot use --interaction with SPA test."},
      {"GxG with full PRS", STEP2, {"--interaction-snp", "rs1", "--use-prs"}, "cannot use --interaction-snp with full PRS."},
      {"interaction with count traits", STEP2, {"--ct", "--interaction", "AGE"},
       "cannot use interaction tests with count phenotypes."},
      {"interaction with time-to-event traits", STEP2,
       {"--t2e", "--phenoColList", "T", "--eventColList", "E", "--interaction", "AGE"},
       "cannot use interaction tests with time-to-event phenotypes."},
      {"PRS interaction without predictions", STEP2_NP, {"--interaction-prs"}, "must supply step 1 predictions."},
      {"LTCO with full PRS", STEP2, {"--force-ltco", "3", "--use-prs"}, "cannot use LTCO with full PRS."},
      {"unclosed level", STEP2, {"--interaction", "SEX[2"}, "ERROR: Invalid string :SEX[2"},
      {"GxE with Firth", STEP2, {"--bt", "--firth", "--interaction", "SEX[2]"}, "",
       {"WARNING: using approximate Firth for association testing."}, {},
       [](const run_result& r) {
         // SEX[2] is split into the covariate name and the level in brackets; without the closing
         // bracket it is an error. The covariate is also entered among the columns to keep, so the
         // user need not list it. Its value there is true, while the next row, where SEX is
         // already in --catCovarList, expects false.
         EXPECT_TRUE(r.p.firth_approx);
         EXPECT_TRUE(r.p.interaction_test);
         EXPECT_EQ(r.fl.interaction_cov, "SEX");
         EXPECT_EQ(r.fl.interaction_cov_level, "2");
         EXPECT_TRUE(r.fl.cov_colKeep_names.at("SEX"));
         EXPECT_TRUE(r.p.gwas_condtl);
       }},
      {"interacting covariate already categorical", STEP2, {"--catCovarList", "SEX", "--interaction", "SEX"}, "", {},
       {}, [](const run_result& r) { EXPECT_FALSE(r.fl.cov_colKeep_names.at("SEX")); }},
      {"GxG is not conditional by default", STEP2, {"--interaction-snp", "rs1"}, "", {}, {},
       [](const run_result& r) {
         // A variant is not a column of the covariate file, so interaction_cov holds its ID while
         // the columns to keep stay empty. Conditional testing is off unless --force-condtl asks
         // for it, the opposite of the covariate case above, where it is on by default.
         EXPECT_TRUE(r.p.interaction_test);
         EXPECT_TRUE(r.p.interaction_snp);
         EXPECT_TRUE(r.p.ltco);
         EXPECT_EQ(r.fl.interaction_cov, "rs1");
         EXPECT_FALSE(r.p.gwas_condtl);
         EXPECT_TRUE(r.fl.cov_colKeep_names.empty());
       }},
      {"GxG forced conditional", STEP2, {"--interaction-snp", "rs1", "--force-condtl"}, "", {}, {},
       [](const run_result& r) { EXPECT_TRUE(r.p.gwas_condtl); }},
      {"PRS interaction", STEP2, {"--interaction-prs"}, "", {}, {},
       [](const run_result& r) {
         // The fixed name PRS stands where a covariate or variant name would be, and conditional
         // testing stays off as it does for a variant.
         EXPECT_TRUE(r.p.interaction_prs);
         EXPECT_EQ(r.fl.interaction_cov, "PRS");
         EXPECT_FALSE(r.p.gwas_condtl);
       }},
      {"interaction results in one file", STEP2, {"--interaction", "AGE", "--no-split"}, "",
       {"WARNING: option --no-split does not work for interaction tests."}, {"no-split"},
       [](const run_result& r) { EXPECT_TRUE(r.p.split_by_pheno); }},
      {"gene tests in interaction mode", SETS,
       {"--covarFile", f("c.txt"), "--interaction", "AGE", "--vc-tests", "skat", "--joint", "acat", "--bsize", "10"},
       "", {"WARNING: skipping non-burden gene-based tests for GxG/GxE mode."}, {"vc-tests", "joint"},
       [](const run_result& r) {
         // Both have to be cleared, since --vc-tests and --joint switch on different tests: the
         // bits alone would leave the joint test running after a warning that says it is skipped.
         EXPECT_EQ(r.p.vc_test, 0u);
         EXPECT_FALSE(r.p.joint_test);
       }},
      {"interaction file without GxG", STEP2, {"--interaction-file", "bed," + f("cond")},
       "must use --interaction-snp if using --interaction-file."},
      {"interaction file of unknown kind", STEP2, {"--interaction-snp", "rs1", "--interaction-file", "vcf,x"},
       "invalid file format for --interaction-file (either bed/bge/pgen)"},
      {"interaction file must exist", STEP2, {"--interaction-snp", "rs1", "--interaction-file", "pgen," + f("cond")},
       f("cond") + ".pgen doesn't exist for option --interaction-file"},
      {"conditioning file without list", STEP2, {"--condition-file", "bed," + f("cond")},
       "must use --condition-list if using --condition-file."},
      {"conditioning file without comma", STEP2, {"--condition-list", f("list.txt"), "--condition-file", "bed"},
       "invalid option input for --condition-file"},
      {"conditioning file", STEP2, {"--condition-list", f("list.txt"), "--condition-file", "bed," + f("cond")}, "", {},
       {},
       [](const run_result& r) {
         // The argument is a kind and a prefix joined by a comma, here bed and the prefix of three
         // files that exist. The same prefix given as pgen to --interaction-file fails in an
         // earlier row, because the check looks for the members that belong to the kind.
         EXPECT_TRUE(r.p.condition_external);
         EXPECT_EQ(r.f.condition_snps_info.type, "bed");
         EXPECT_TRUE(r.p.snp_index_needed);
       }},
  });
}

// Tests across several traits and the MCC settings. Thresholds lie in (0; 1], so 0 and 1.5 fail
// and 1 passes. The row with a negative skewness leaves out --mcc as well, so its message shows
// that the sign is checked before the presence of --mcc.
TEST(OptionChecks, MultiTraitMccAndMultiPhen) {
  run_cases({
      {"multi-trait without strict", STEP2, {"--mt", "--no-split"}, "--strict mode is required for multi-trait tests"},
      {"multi-trait split by trait", STEP2, {"--mt", "--strict"}, "--no-split mode is required for multi-trait tests"},
      {"multi-trait", STEP2, {"--mt", "--strict", "--no-split"}, "", {}, {},
       [](const run_result& r) { EXPECT_TRUE(r.p.trait_set); }},
      {"negative skewness", STEP2, {"--mcc-skew", "-1"}, "absolute phenotypic skewness must be positive"},
      {"skewness without MCC", STEP2, {"--mcc-skew", "1"}, "--mcc must be on when specifying absolute phenotypic skewness"},
      {"MCC threshold 0", STEP2, {"--mcc", "--mcc-thr", "0"}, "--mcc-thr must be in (0; 1]"},
      {"MCC threshold 1.5", STEP2, {"--mcc", "--mcc-thr", "1.5"}, "--mcc-thr must be in (0; 1]"},
      {"MCC threshold 1", STEP2, {"--mcc", "--mcc-thr", "1"}, "", {}, {},
       [](const run_result& r) {
         // The threshold 1 is -log10(1) = 0, which each p-value meets, so it is stored but not
         // applied.
         EXPECT_FALSE(r.p.mcc_apply_thr);
         EXPECT_DOUBLE_EQ(r.p.mcc_thr_nlog10, 0.0);
       }},
      {"MCC threshold 0.001", STEP2, {"--mcc", "--mcc-thr", "0.001"}, "", {}, {},
       [](const run_result& r) {
         // The threshold is kept on the -log10 scale, so 0.001 becomes 3; the tolerance allows for
         // rounding in the logarithm.
         EXPECT_TRUE(r.p.mcc_apply_thr);
         EXPECT_NEAR(r.p.mcc_thr_nlog10, 3.0, 1e-12);
       }},
      {"MultiPhen without strict", STEP2, {"--multiphen"}, "--strict mode is required for MultiPhen test"},
      {"MultiPhen threshold 0", STEP2, {"--multiphen", "--strict", "--multiphen-thr", "0"},
       "--multiphen-thr must be in (0; 1]"},
  });
}

// LD matrices come from a run that is forced into step 2 with a quantitative trait, and the other
// options are judged under these forced settings. Neither a step nor a phenotype file has to be
// given. --output-corr-text switches the mode on by itself, whereas --skip-scaleG does not, and
// masks are possible only with --ld-extract.
TEST(OptionChecks, LdMatrixMode) {
  const auto& f = F();
  run_cases({
      {"forced step-2 quantitative run", RAW,
       {"--step", "1", "--bed", f("g"), "--bsize", "10", "--compute-corr", "--bt", "--minMAC", "10"}, "", {}, {},
       [](const run_result& r) {
         // Three given options are overridden: --step 1 becomes step 2, --bt becomes trait mode 0,
         // and --minMAC 10 falls back to 0.5, the lowest value the option accepts. Skipping the
         // predictions is what lets the row pass without --pred or --ignore-pred.
         EXPECT_EQ(r.p.run_mode, 2);
         EXPECT_TRUE(r.p.test_mode);
         EXPECT_EQ(r.p.trait_mode, 0);
         EXPECT_DOUBLE_EQ(r.p.min_mac, 0.5);
         EXPECT_TRUE(r.p.skip_blups);
         EXPECT_TRUE(r.p.strict_mode);
         EXPECT_TRUE(r.p.snp_index_needed);
       }},
      {"text output with variants forced in", RAW,
       {"--bed", f("g"), "--bsize", "10", "--compute-corr", "--output-corr-text", "--extract", f("list.txt"),
        "--forcein-vars"},
       "", {}, {},
       [](const run_result& r) {
         EXPECT_TRUE(r.p.compute_corr);
         EXPECT_TRUE(r.p.cor_out_txt);
         EXPECT_TRUE(r.p.ld_forcein);
       }},
      {"unscaled genotypes without LD mode", STEP2, {"--skip-scaleG"}, "", {}, {},
       [](const run_result& r) {
         // Outside the LD mode the switch is cleared in silence. It must not bring the text output
         // either, although inside the mode it does, as the row with a sparse threshold of 0.2
         // shows.
         EXPECT_FALSE(r.p.compute_corr);
         EXPECT_FALSE(r.p.ld_skip_scale);
         EXPECT_FALSE(r.p.cor_out_txt);
       }},
      {"interacting variant in the forced step 2", RAW,
       {"--step", "1", "--bed", f("g"), "--bsize", "10", "--compute-corr", "--interaction-snp", "rs1"}, "", {}, {},
       [](const run_result& r) {
         // In a plain step 1 run an interacting covariate is refused. Here the change to step 2
         // has to come before the interaction checks, so the variant is accepted although the
         // command line says --step 1.
         EXPECT_TRUE(r.p.interaction_snp);
         EXPECT_EQ(r.fl.interaction_cov, "rs1");
       }},
      {"text output alone", RAW, {"--bed", f("g"), "--bsize", "10", "--output-corr-text"}, "", {}, {},
       [](const run_result& r) {
         // The command line never names --compute-corr, so the output option itself has to turn
         // the mode on; otherwise the missing step would stop the run.
         EXPECT_TRUE(r.p.compute_corr);
         EXPECT_TRUE(r.p.cor_out_txt);
       }},
      {"exclusion list", RAW, {"--bed", f("g"), "--bsize", "10", "--compute-corr", "--exclude", f("list.txt")},
       "cannot use --exclude with --compute-corr (use --extract instead)"},
      {"written masks", RAW, {"--bed", f("g"), "--bsize", "10", "--compute-corr", "--write-mask"}, "",
       {"WARNING: option --write-mask cannot be used when computing LD."}, {"write-mask"}},
      {"sparse threshold without unscaled genotypes", RAW,
       {"--bed", f("g"), "--bsize", "10", "--compute-corr", "--sparse-thr", "0.1"},
       "cannot use --sparse-thr without --skip-scaleG"},
      {"sparse threshold 1", RAW,
       {"--bed", f("g"), "--bsize", "10", "--compute-corr", "--skip-scaleG", "--sparse-thr", "1"},
       "invalid value passed in --sparse-thr (must be in [0,1)"},
      {"unscaled genotypes give text output", RAW,
       {"--bed", f("g"), "--bsize", "10", "--compute-corr", "--skip-scaleG", "--sparse-thr", "0.2"}, "", {}, {},
       [](const run_result& r) {
         // --sparse-thr depends on --skip-scaleG and must lie in [0,1), so 0.2 passes while 1 is
         // refused in the row above. Unscaled output brings the text form with it, without
         // --output-corr-text being given.
         EXPECT_TRUE(r.p.ld_skip_scale);
         EXPECT_TRUE(r.p.cor_out_txt);
       }},
      {"LD list without LD mode", STEP2, {"--ld-extract", f("list.txt")}, "must use --ld-extract with --compute-corr"},
      {"LD list with set selection", RAW,
       {"--bed", f("g"), "--bsize", "10", "--compute-corr", "--ld-extract", f("list.txt"), "--extract-sets",
        f("list2.txt")},
       "cannot use --ld-extract with --extract-sets/--exclude-sets"},
      {"masks in LD mode without LD list", RAW,
       {"--bed", f("g"), "--bsize", "10", "--compute-corr", "--anno-file", f("anno.txt"), "--mask-def",
        f("mask.txt")},
       "must use --ld-extract if building masks in LD matrix."},
      {"LD list forces variants in", RAW,
       {"--bed", f("g"), "--bsize", "10", "--compute-corr", "--ld-extract", f("list.txt")}, "", {}, {},
       [](const run_result& r) { EXPECT_TRUE(r.p.ld_forcein); }},
  });
}

// Limits of the variant filters and conflicts between output layouts. --no-split gives way with a
// warning to --qlb and to --sbat-verbose, whereas --af-cc gives way to --no-split. The tab and
// newline in the two cohort names are real characters, as the C++ escapes are resolved before the
// reader sees the words.
TEST(OptionChecks, FiltersAndOutputLayouts) {
  run_cases({
      {"minMAC below 0.5", STEP2, {"--minMAC", "0.4"}, "minimum MAC must be at least 0.5."},
      {"minINFO above 1", STEP2, {"--minINFO", "1.5"}, "minimum info score must be in [0,1]."},
      {"no-split with QLB", STEP2, {"--no-split", "--qlb", "cohort"}, "",
       {"WARNING: option --no-split cannot be used with --qlb and will be ignored."}, {"no-split"},
       [](const run_result& r) { EXPECT_TRUE(r.p.split_by_pheno); }, {"qlb"}},
      {"cohort name with a tab", STEP2, {"--qlb", "co\thort"},
       "invalid cohort name for --qlb (must not contain tabs or newlines)."},
      {"cohort name with a newline", STEP2, {"--qlb", "co\nhort"},
       "invalid cohort name for --qlb (must not contain tabs or newlines)."},
      {"exact p-values without QLB", STEP2, {"--exact-p"}, "", {"WARNING: option --exact-p must be used with --qlb."},
       {"exact-p"}, [](const run_result& r) { EXPECT_FALSE(r.p.uncapped_pvals); }},
      {"event name without t2e", STEP2, {"--qlb", "c", "--qlb-with-event"}, "",
       {"WARNING: option --qlb-with-event only works with --t2e in step 2."}, {"qlb-with-event"}},
      {"case/control frequencies in one file", STEP2, {"--bt", "--af-cc", "--no-split"}, "",
       {"WARNING: disabling option --af-cc (only for BTs in step 2 in native output format split by trait)."},
       {"af-cc"}},
      {"case/control frequencies", STEP2, {"--bt", "--af-cc"}, "", {}, {},
       [](const run_result& r) { EXPECT_TRUE(r.p.af_cc); }, {"af-cc"}},
      {"SBAT details in one file", STEP2, {"--no-split", "--sbat-verbose"}, "",
       {"WARNING: option --no-split does not work with --sbat-verbose."}, {"no-split"}},
      {"PAR bounds in step 2", STEP2, {"--par-region", "hg19"}, "", {}, {},
       [](const run_result& r) {
         // The two positions enclose the part of X outside the pseudoautosomal regions in build
         // hg19. The last row gives an unknown build in step 1 and expects no error, since the
         // option is not read there.
         EXPECT_EQ(r.p.par_start, 2699520u);
         EXPECT_EQ(r.p.par_end, 154931044u);
       }},
      {"unknown build", STEP2, {"--par-region", "hg20"},
       "invalid build code given (valid ones are 'b36|b37|b38|hg18|hg19|hg38' or [start,end] position of the "
       "non-par region)"},
      {"unknown build in step 1 is not read", STEP1, {"--par-region", "hg20"}, "", {}, {}, nullptr},
  });
}

// Selections and the files they name. A missing file is reported with its path and its option.
// --keep takes several files, and a first file that exists does not hide a missing second one. A
// PLINK prefix is checked member by member: .fam must be there, while .bim may also be present as
// .bim.gz.
TEST(OptionChecks, InputSelectionsAndFiles) {
  const auto& f = F();
  // The --range argument has to fit its form to the end: a negative start, text after the end
  // position, a third number and a chromosome name of 40 characters all give the format message.
  // MT:1-2 has the right form but MT has no code, so it gets a message of its own. Unknown
  // chromosomes in --chrList are refused in step 2 and pass in step 1.
  run_cases({
      {"keep and remove", STEP2, {"--keep", f("list.txt"), "--remove", f("list2.txt")}, "cannot use both --keep and --remove."},
      {"both -or lists", STEP2, {"--extract-or", f("list.txt"), "--exclude-or", f("list2.txt")},
       "cannot use both --extract-or and --exclude-or."},
      {"extract and exclude", STEP2, {"--extract", f("list.txt"), "--exclude", f("list2.txt")}, "",
       {"WARNING: only variants which satisfy both extract/exclude options will be kept."}, {},
       [](const run_result& r) { EXPECT_TRUE(r.p.snp_index_needed); }, {"extract", "exclude"}},
      {"no selection needs no index", STEP2, {}, "", {}, {},
       [](const run_result& r) {
         // The counterpart of the selection rows around it: with no list to look up, neither index
         // flag may be set.
         EXPECT_FALSE(r.p.snp_index_needed);
         EXPECT_FALSE(r.p.snp_index_needed_or);
       }},
      {"exclude-or needs both indexes", STEP2, {"--exclude-or", f("list.txt")}, "", {}, {},
       [](const run_result& r) {
         // An -or list needs both flags, the general index and its own, so setting the second
         // alone would not be enough.
         EXPECT_TRUE(r.p.snp_index_needed);
         EXPECT_TRUE(r.p.snp_index_needed_or);
       }},
      {"keep file must exist", STEP2, {"--keep", f("list.txt") + "," + f("none.txt")},
       f("none.txt") + " doesn't exist for option --keep"},
      {"covariate file must exist", STEP2_NP, {"--covarFile", f("none.txt")}, f("none.txt") + " doesn't exist for option --covarFile"},
      {"phenotype file must exist", RAW, {"--step", "2", "--bed", f("g"), "--phenoFile", f("none.txt"), "--bsize", "1",
                                          "--ignore-pred"},
       f("none.txt") + " doesn't exist for option --phenoFile"},
      {"phenotype file must be given", RAW, {"--step", "2", "--bed", f("g"), "--bsize", "1", "--ignore-pred"},
       "Invalid argument (=' ') specified for option --phenoFile"},
      {"PLINK member missing", RAW,
       {"--step", "2", "--bed", f("nofam"), "--phenoFile", f("p.txt"), "--bsize", "1", "--ignore-pred"},
       f("nofam") + ".fam doesn't exist for option --bed"},
      {"PLINK member in gzip form", RAW,
       {"--step", "2", "--bed", f("gz"), "--phenoFile", f("p.txt"), "--bsize", "1", "--ignore-pred"}, "", {}, {},
       nullptr},
      {"BGEN without index", RAW,
       {"--step", "2", "--bgen", f("b.bgen"), "--phenoFile", f("p.txt"), "--bsize", "1", "--ignore-pred"}, "", {}, {},
       [](const run_result& r) {
         // Without --bgi the reader derives the index name by adding .bgi to the BGEN name and
         // keeps it even if there is no such file; with_bgi tells whether it exists. An index
         // named by --bgi is held to a stricter rule and must exist.
         EXPECT_FALSE(r.p.with_bgi);
         EXPECT_EQ(r.f.bgi_file, F()("b.bgen") + ".bgi");
       }},
      {"BGEN with index next to it", RAW,
       {"--step", "2", "--bgen", f("bi.bgen"), "--phenoFile", f("p.txt"), "--bsize", "1", "--ignore-pred"}, "", {},
       {}, [](const run_result& r) { EXPECT_TRUE(r.p.with_bgi); }},
      {"given index must exist", RAW,
       {"--step", "2", "--bgen", f("b.bgen"), "--bgi", f("none.bgi"), "--phenoFile", f("p.txt"), "--bsize", "1",
        "--ignore-pred"},
       f("none.bgi") + " doesn't exist for option --bgi"},
      {"sex-specific BGEN run without sample file", RAW,
       {"--step", "2", "--bgen", f("b.bgen"), "--phenoFile", f("p.txt"), "--bsize", "1", "--ignore-pred",
        "--sex-specific", "male"},
       "must specifying sample file using --sample for sex-specific analyses"},
      {"sex-specific word", STEP2, {"--sex-specific", "males"},
       "unrecognized argument for --sex-specific (should be either male/female)"},
      {"sample IDs of a BGEN run without sample file", RAW,
       {"--step", "2", "--bgen", f("b.bgen"), "--phenoFile", f("p.txt"), "--bsize", "1", "--ignore-pred",
        "--write-samples"},
       "must specify sample file (using --sample) if writing sample IDs to file."},
      {"BGEN with sample file", RAW,
       {"--step", "2", "--bgen", f("b.bgen"), "--sample", f("b.sample"), "--phenoFile", f("p.txt"), "--bsize", "1",
        "--ignore-pred", "--sex-specific", "female", "--write-samples"},
       "", {}, {}, [](const run_result& r) { EXPECT_EQ(r.p.sex_specific, 2); }},
      {"range in either order", STEP2, {"--range", "chr2:500-100"}, "", {}, {},
       [](const run_result& r) {
         // The positions are put in ascending order, so 500-100 becomes 100 to 500, and the chr
         // prefix is dropped on the way to the numeric code.
         EXPECT_TRUE(r.p.set_range);
         EXPECT_EQ(r.p.range_chr, 2);
         EXPECT_DOUBLE_EQ(r.p.range_min, 100);
         EXPECT_DOUBLE_EQ(r.p.range_max, 500);
       }},
      {"range with a negative start", STEP2, {"--range", "2:-5-10"}, "wrong format for --range (must be CHR:MINPOS-MAXPOS)."},
      {"range without end", STEP2, {"--range", "2:1000"}, "wrong format for --range (must be CHR:MINPOS-MAXPOS)."},
      {"range end with trailing text", STEP2, {"--range", "2:1000-2000x"},
       "wrong format for --range (must be CHR:MINPOS-MAXPOS)."},
      {"range end with a second number", STEP2, {"--range", "2:1000-2000-3000"},
       "wrong format for --range (must be CHR:MINPOS-MAXPOS)."},
      {"range with a long chromosome name", STEP2, {"--range", std::string(40, 'c') + ":1-2"},
       "wrong format for --range (must be CHR:MINPOS-MAXPOS)."},
      {"range on an unknown chromosome", STEP2, {"--range", "MT:1-2"}, "unrecognized chromosome in --range."},
      {"unknown chromosome to test", STEP2, {"--chr", "1", "--chr", "30"}, "invalid chromosome specified by --chr/--chrList."},
      {"unknown chromosome in step 1", STEP1, {"--chrList", "1,30"}, "", {}, {}, nullptr},
      {"LOVO variant list must exist", SETS, {"--mask-lovo", "G,M,all", "--lovo-snplist", f("none.txt")},
       f("none.txt") + " doesn't exist for option --lovo-snplist"},
      {"annotation labels must exist", SETS, {"--anno-labels", f("none.txt")},
       f("none.txt") + " doesn't exist for option --anno-labels"},
      {"set list must exist", RAW,
       {"--step", "2", "--bed", f("g"), "--phenoFile", f("p.txt"), "--ignore-pred", "--set-list", f("none.txt"),
        "--anno-file", f("anno.txt"), "--mask-def", f("mask.txt")},
       f("none.txt") + " doesn't exist for option --set-list"},
  });
}

// Inputs that disagree or that no test reads stop the run with the option
// error; a named burden file that does not exist is an error in every run.
TEST(OptionChecks, InputsThatDisagreeOrGoUnused) {
  const auto& f = F();
  // The text that follows the option name in the error. There are two because the hint names what
  // the option depends on: a set list or set selection still needs the annotation file and mask
  // definitions, while a file that serves the masks needs the whole mask input, set list included.
  const std::string unused_sets =
      " is given but no test of this run uses it\n(sets are tested with burden masks, which need --anno-file "
      "and --mask-def).";
  const std::string unused_mask_file =
      " is given but no test of this run uses it\n(it serves the burden masks, which need --set-list, "
      "--anno-file and --mask-def).";
  // The same set list is an error in step 2 without masks and passes in step 1 as long as the file
  // exists. In the LD-matrix mode --ld-extract does not count as a use of the sets, so that row
  // fails too. --ct alone is a valid trait type and gives trait mode 2.
  run_cases({
      {"--bt with --ct", STEP2, {"--bt", "--ct"},
       "must use only one of --qt/--bt/--t2e\n(--qt, --bt, --ct and --t2e each set the trait type; given: --bt "
       "--ct)"},
      {"--ct with --t2e", STEP2, {"--ct", "--t2e", "--phenoColList", "T", "--eventColList", "E"},
       "must use only one of --qt/--bt/--t2e\n(--qt, --bt, --ct and --t2e each set the trait type; given: --ct "
       "--t2e)"},
      {"--qt with --ct", STEP1, {"--qt", "--ct"},
       "must use only one of --qt/--bt/--t2e\n(--qt, --bt, --ct and --t2e each set the trait type; given: --qt "
       "--ct)"},
      {"--ct alone", STEP2, {"--ct"}, "", {}, {}, [](const run_result& r) { EXPECT_EQ(r.p.trait_mode, 2); }},
      {"set list without masks", STEP2, {"--set-list", f("sets.txt")}, "option --set-list" + unused_sets},
      {"set selection without masks", STEP2, {"--extract-setlist", "A,B"}, "option --extract-setlist" + unused_sets},
      {"set file selection without masks", STEP2, {"--exclude-sets", f("list.txt")},
       "option --exclude-sets" + unused_sets},
      {"annotation labels without masks", STEP2, {"--anno-labels", f("anno.txt")},
       "option --anno-labels" + unused_mask_file},
      {"set list in the LD-matrix mode without masks", RAW,
       {"--bed", f("g"), "--bsize", "10", "--compute-corr", "--ld-extract", f("list.txt"), "--set-list", f("sets.txt")},
       "option --set-list" + unused_sets},
      {"AAF file with masks is read", SETS, {"--aaf-file", f("aaf.txt")}, "", {}, {},
       [](const run_result& r) { EXPECT_TRUE(r.p.set_aaf); }},
      // Step 1 reads no burden file, but one that is named must exist.
      {"missing set list in step 1", STEP1, {"--set-list", f("none.txt")},
       f("none.txt") + " doesn't exist for option --set-list"},
      {"missing AAF file in step 1", STEP1, {"--aaf-file", f("none.txt")},
       f("none.txt") + " doesn't exist for option --aaf-file"},
      {"missing mask definitions in step 1", STEP1,
       {"--set-list", f("sets.txt"), "--mask-def", f("none.txt"), "--anno-file", f("anno.txt")},
       f("none.txt") + " doesn't exist for option --mask-def"},
      {"burden files named in step 1 that exist", STEP1, {"--set-list", f("sets.txt")}, "", {}, {}, nullptr,
       {}},
  });
}
