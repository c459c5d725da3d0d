// The option reader as a whole: help, version, stray words, missing --out,
// option errors, the option table and the "Options in effect:" listing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frame/options.h"
#include "support/run_binary.h"

namespace {

// Result of one in-process run of the option reader. run_reader fills it from two sources: the
// captured screen text and, when a prefix is given, the log file on disk. The starting status of
// -1 survives only if the reader returns normally, so tests can tell "go on" from a requested exit
// with status 0.
struct reader_run {
  int status = -1;      // exit status asked for; -1 when the reader returned (run goes on)
  std::string screen;   // what went to standard output
  std::string log;      // the log file "<out>.log" ("" when none was written)
  bool log_exists = false;
};

// Runs the option reader in-process on `words` (after the program name).
reader_run run_reader(const std::vector<std::string>& words, const std::string& out_prefix = "") {
  // The reader gets the arguments in the form main does, so the program name takes position 0 and
  // the option words follow it.
  std::vector<std::string> all{"quorvel"};
  all.insert(all.end(), words.begin(), words.end());
  std::vector<char*> argv;
  // The pointers refer to the strings held in `all`. That vector must therefore stay unchanged and
  // alive until the reader has finished; growing it after this loop could leave them dangling.
  for (auto& w : all) argv.push_back(const_cast<char*>(w.c_str()));
  // The closing null pointer follows the convention for argv. It is not counted: the argument
  // count passed below is all.size(), not argv.size().
  argv.push_back(nullptr);

  reader_run r;
  param p;
  in_files f;
  filter fl;
  MeasureTime mt;
  {
    // The log stream lives in this inner block so that it is destroyed, and its buffered text
    // written out, before the log file is read further down.
    mstream sout;
    testing::internal::CaptureStdout();
    try {
      // A requested exit arrives as a quorvel_exit exception, which lets the test process go on
      // and record the status. A normal return skips the handler and leaves -1.
      read_params_and_check(static_cast<int>(all.size()), argv.data(), p, f, fl, mt, sout);
    } catch (const quorvel_exit& e) {
      r.status = e.status;
    }
    // Text still held in the buffer of std::cout has to be pushed out before the capture ends, or
    // it would be absent from the captured screen.
    std::cout << std::flush;
    r.screen = testing::internal::GetCapturedStdout();
  }
  // Without a prefix there is no log name to look for, so log_exists stays false and log stays
  // empty whatever the reader wrote.
  if (!out_prefix.empty()) {
    r.log_exists = std::filesystem::exists(out_prefix + ".log");
    if (r.log_exists) r.log = qtest::read_file(out_prefix + ".log");
  }
  return r;
}

// An absent text gives npos, the largest size_t. In the EXPECT_LT order checks below, an absent
// left-hand text therefore fails the comparison.
size_t pos(const std::string& s, const std::string& what) { return s.find(what); }

const std::string geno = std::string(QUORVEL_TEST_DATA) + "/plink1/geno";

}  // namespace

TEST(OptionReader, VersionHelpAndEarlyStops) {
  // One folder and one output prefix serve every case. A log left behind by one case would be
  // found by the cases after it too.
  const std::string dir = qtest::scratch_dir("reader_stops");
  const std::string out = dir + "/run";
  struct early_case {
    std::string name;
    std::vector<std::string> words;
    int status;
    std::vector<std::string> shown;  // texts expected on the screen, in this order
  };
  // The rows also fix which check wins. --version succeeds without --out, and --help exits with 0
  // although --bed and --bgen together are an error elsewhere. The bad-value and unknown-option
  // rows do give --out, yet they too must stop before a log exists.
  const std::vector<early_case> cases = {
      {"version alone", {"--version"}, 0, {"v0.1.0\n"}},
      {"version with other options, no out", {"--bed", "x", "--version"}, 0, {"v0.1.0\n"}},
      {"help before any check", {"--bed", "x", "--bgen", "y", "--help", "--out", out}, 0,
       {"QUORVEL v0.1.0", "--help", "--helpFull", " Main options:", "--step", "--par-region"}},
      {"stray word", {"--out", out, "extra"}, 1,
       {"\nERROR: There are unmatched arguments:\n'extra' (Make sure there are no spaces in the options arguments)\n"}},
      {"missing out", {"--bed", "x", "--step", "1"}, 1,
       {"QUORVEL v0.1.0", "ERROR: You must provide an output prefix using '--out'\n"}},
      {"unknown option", {"--bed", "x", "--out", out, "--no-such-option"}, 1,
       {"QUORVEL v0.1.0", "ERROR: ", "no-such-option", "For list of arguments, run with option --help\n\n"}},
      {"value of the wrong type", {"--bed", "x", "--cv", "five", "--out", out}, 1,
       {"QUORVEL v0.1.0", "ERROR: ", "five", "For list of arguments, run with option --help\n\n"}},
      {"negative unsigned value", {"--bed", "x", "--seed", "-3", "--out", out}, 1, {"ERROR: "}},
      {"missing value", {"--bed", "x", "--out", out, "--cv"}, 1, {"ERROR: ", "cv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_reader(c.words, out);
    EXPECT_EQ(r.status, c.status);
    // The search position moves past each text found, so the texts must appear in the listed order
    // and may not overlap. For example, "--helpFull" has to occur after the end of an earlier
    // "--help".
    size_t at = 0;
    for (const auto& s : c.shown) {
      size_t p = r.screen.find(s, at);
      EXPECT_NE(p, std::string::npos) << "missing: " << s << "\nin:\n" << r.screen;
      // After a failed search the position stays where it was, so the remaining texts are still
      // looked for and reported in the same run.
      if (p != std::string::npos) at = p + s.size();
    }
    // None of these opens the log.
    EXPECT_FALSE(r.log_exists);
  }
}

TEST(OptionReader, HelpListsGroupsInOrderAndNeverExtra) {
  auto help = run_reader({"--help"});
  auto full = run_reader({"--helpFull"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(full.status, 0);
  // A default record supplies the web_help text, so the expected help output follows that field
  // and is not repeated here.
  param p;
  // Both listings share these expectations; what differs between them is checked after the loop.
  for (const auto* r : {&help, &full}) {
    const std::string& s = r->screen;
    EXPECT_LT(pos(s, "QUORVEL v0.1.0"), pos(s, "[OPTION...]"));
    EXPECT_LT(pos(s, "-h, --help"), pos(s, "--helpFull"));
    EXPECT_LT(pos(s, "--helpFull"), pos(s, " Main options:"));
    EXPECT_LT(pos(s, " Main options:"), pos(s, "--step INT"));
    EXPECT_LT(pos(s, "--step INT"), pos(s, "--bed PREFIX"));
    EXPECT_LT(pos(s, "-o, --out PREFIX"), pos(s, "--par-region STRING(=hg38)"));
    EXPECT_NE(pos(s, "build code to identify PAR region"), std::string::npos);
    EXPECT_NE(pos(s, "\n" + p.web_help + "\n\n"), std::string::npos);
    // The Extra group is never listed.
    EXPECT_EQ(pos(s, "Extra"), std::string::npos);
    EXPECT_EQ(pos(s, "--debug"), std::string::npos);
    EXPECT_EQ(pos(s, "--multiphen"), std::string::npos);
  }
  // The short help must leave out the Additional group and its options, while the full help must
  // place that group after the last Main option.
  EXPECT_EQ(pos(help.screen, "Additional options:"), std::string::npos);
  EXPECT_EQ(pos(help.screen, "--minCaseCount"), std::string::npos);
  EXPECT_LT(pos(full.screen, "--par-region"), pos(full.screen, " Additional options:"));
  EXPECT_LT(pos(full.screen, " Additional options:"), pos(full.screen, "-v, --verbose"));
  EXPECT_LT(pos(full.screen, "-v, --verbose"), pos(full.screen, "--print-vcov"));
}

TEST(OptionReader, TableGroupsAndSizes) {
  cxxopts::Options table("quorvel", "");
  // The option table is filled directly, without the reader, so the groups and aliases are tested
  // apart from the later checks on option values.
  declare_options(table);
  // The four groups are the unnamed one, Main, Additional and Extra, with 2 + 101 + 44 + 64 = 211
  // options. Adding, removing or moving an option means changing the matching count here.
  EXPECT_EQ(table.groups().size(), 4u);
  EXPECT_EQ(table.group_help("").options.size(), 2u);
  EXPECT_EQ(table.group_help("Main").options.size(), 101u);
  EXPECT_EQ(table.group_help("Additional").options.size(), 44u);
  EXPECT_EQ(table.group_help("Extra").options.size(), 64u);
  // One-letter aliases.
  const std::vector<std::string> words{"quorvel", "-p", "ph.txt", "-c", "cv.txt", "-o", "x", "-b", "10", "-1", "-v"};
  std::vector<const char*> argv;
  for (auto& w : words) argv.push_back(w.c_str());
  auto res = table.parse(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(res["phenoFile"].as<std::string>(), "ph.txt");
  EXPECT_EQ(res["covarFile"].as<std::string>(), "cv.txt");
  EXPECT_EQ(res["out"].as<std::string>(), "x");
  EXPECT_EQ(res["bsize"].as<int>(), 10);
  // The word "-1" must be taken as the short form of cc12 and not as a negative number or as a
  // value of the preceding -b, which already has its 10.
  EXPECT_EQ(res.count("cc12"), 1u);
  EXPECT_EQ(res.count("verbose"), 1u);
}

TEST(OptionReader, OptionErrorsGoToLogAndScreen) {
  const std::string dir = qtest::scratch_dir("reader_errors");
  const std::string out = dir + "/run";
  // The words are well formed and --out is present, so the reader gets past parsing and opens the
  // log before it meets the conflict between --bed and --bgen. That is why this error must reach
  // both the log and the screen, unlike the early stops.
  auto r = run_reader({"--bed", "x", "--bgen", "y.bgen", "--out", out}, out);
  EXPECT_EQ(r.status, 1);
  const std::string msg = "ERROR: must use either --bed,--bgen or --pgen.\nFor list of arguments, run with option --help\n\n";
  EXPECT_NE(r.screen.find(msg), std::string::npos) << r.screen;
  ASSERT_TRUE(r.log_exists);
  EXPECT_NE(r.log.find(msg), std::string::npos) << r.log;
  // No options-in-effect listing after an error.
  EXPECT_EQ(r.log.find("Options in effect:"), std::string::npos);
}

TEST(OptionReader, OptionsInEffectListing) {
  const std::string dir = qtest::scratch_dir("reader_listing");
  const std::string log_name = dir + "/listing.log";
  struct listing_case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> given;
    std::vector<std::string> switched_off;
    std::string expected;
  };
  // A value of "true" is printed as a bare flag, and an empty value leaves the option name
  // followed by a space. The continuation mark depends on whether more entries follow in the given
  // list, even switched-off ones: with step then minMAC switched off, the step line still ends in
  // a backslash and no further option line comes.
  const std::vector<listing_case> cases = {
      {"values and flags", {{"step", "2"}, {"gz", "true"}, {"minMAC", "10"}}, {},
       "Options in effect:\n  --step 2 \\\n  --gz \\\n  --minMAC 10\n\n"},
      {"repeated option once per occurrence", {{"chr", "1"}, {"chr", "2"}, {"out", "o"}}, {},
       "Options in effect:\n  --chr 1 \\\n  --chr 2 \\\n  --out o\n\n"},
      {"switched-off option left out", {{"step", "1"}, {"range", "1:1-2"}, {"out", "o"}}, {"range"},
       "Options in effect:\n  --step 1 \\\n  --out o\n\n"},
      {"switched-off last option leaves a continuation", {{"step", "1"}, {"minMAC", "3"}}, {"minMAC"},
       "Options in effect:\n  --step 1 \\\n\n"},
      {"empty value", {{"select-l0", ""}}, {}, "Options in effect:\n  --select-l0 \n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    given_options o;
    o.ordered = c.given;
    // The ordered list keeps each occurrence, while this map has one entry per name: chr given as
    // 1 and 2 makes two ordered entries but one flag. The flags are set before the switch_off
    // calls so that those calls have the last word.
    for (auto& kv : c.given) o.in_effect[kv.first] = true;
    for (auto& n : c.switched_off) o.switch_off(n);
    {
      // Leaving this block destroys the stream, so the log text is complete on disk when it is
      // compared below.
      mstream sout;
      // The same log name is opened again for each case. Comparing the whole file afterwards
      // relies on each opening starting from an empty file.
      sout.log_file.open(log_name);
      testing::internal::CaptureStdout();
      print_args(o, sout);
      std::cout << std::flush;
      EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
    }
    EXPECT_EQ(qtest::read_file(log_name), c.expected);
  }
}

TEST(OptionReader, FullCommandLineOpensLogAndListsOptions) {
  const std::string dir = qtest::scratch_dir("reader_full");
  const std::string out = dir + "/run";
  // The temporary stream closes at the end of the statement, so the file is ready before the
  // reader looks for it. A header without samples is enough at this stage.
  std::ofstream(dir + "/pheno.txt") << "FID IID Y\n";
  auto r = run_reader({"--step", "2", "--bed", geno, "--phenoFile", dir + "/pheno.txt", "--bsize", "100",
                       "--ignore-pred", "--gz", "--chr", "1", "--chr", "2", "--minMAC", "10", "--out", out},
                      out);
  // A status of -1 means that the reader returned and the run would go on. The test stops here
  // otherwise, since the log checks have nothing to work with after an early exit.
  ASSERT_EQ(r.status, -1) << r.screen;
  ASSERT_TRUE(r.log_exists);
  // The expected listing follows the order of the command line, not the order of the option table:
  // --chr appears once for each value and --out comes last.
  const std::string listing = "Options in effect:\n  --step 2 \\\n  --bed " + geno + " \\\n  --phenoFile " + dir +
                              "/pheno.txt \\\n  --bsize 100 \\\n  --ignore-pred \\\n  --gz \\\n  --chr 1 \\\n"
                              "  --chr 2 \\\n  --minMAC 10 \\\n  --out " + out + "\n\n";
  EXPECT_NE(r.log.find(listing), std::string::npos) << r.log;
  EXPECT_NE(r.screen.find(listing), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, so this requires the log
  // to begin with the start time.
  EXPECT_EQ(r.log.rfind("Start time: ", 0), 0u);
}

TEST(OptionReader, BinaryExitStatus) {
  const std::string dir = qtest::scratch_dir("reader_binary");
  struct bin_case {
    std::vector<std::string> args;
    int status;
    std::string shown;
  };
  const std::vector<bin_case> cases = {
      {{"--version"}, 0, "v0.1.0\n"},
      {{"--help"}, 0, " Main options:"},
      {{"--helpFull"}, 0, " Additional options:"},
      {{"--out", "run", "stray"}, 1, "'stray' "},
      {{"--bed", "x"}, 1, "ERROR: You must provide an output prefix using '--out'"},
      {{"--bed", "x", "--out", "run", "--unknown-opt"}, 1, "ERROR: "},
      {{"--bed", "x", "--pgen", "y", "--out", "run"}, 1, "ERROR: must use either --bed,--bgen or --pgen."},
  };
  for (const auto& c : cases) {
    // The last argument labels the case in failure messages, so each row needs at least one
    // argument.
    SCOPED_TRACE(c.args.back());
    // These cases start the real program, which shows that the exit request seen in-process does
    // become the exit status of the process.
    auto r = qtest::run_quorvel(c.args, dir);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.shown), std::string::npos) << r.output;
  }
  // The row above only looks for the version text somewhere in the output; this requires that
  // nothing else is printed with it.
  EXPECT_EQ(qtest::run_quorvel({"--version"}, dir).output, "v0.1.0\n");
}
