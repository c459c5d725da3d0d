// Errors thrown inside every parallel loop of the program end the run with
// "ERROR: " and a message, and status 1, whatever their type (failed internal
// checks included); the reported error is that of the lowest failing item. The faults are injected by test
// builds (QUORVEL_FAULT_INJECTION) through the QUORVEL_FAULT variable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace {

// Runs the program as a whole, once cleanly and then once per kind of fault, for each entry of a
// table of command lines. Small builders assemble the arguments from shared fixtures and write the
// few extra input files that the runs need. The table becomes the parameter list of a single test,
// which passes the fault to the program through the environment. A case therefore works only if
// its arguments really reach the loop it names and its work text matches the program's own
// wording.
const std::string kData = std::string(QUORVEL_TEST_DATA) + "/";

// One parallel loop and a run that reaches it.
struct loop_case {
  // Also the suffix of the test name and the stem of the scratch directories, so it must be unique
  // and, for GoogleTest, made of letters and digits.
  const char* name;   // test name
  // Used twice, to select the loop and to build the expected message, so a reworded label must
  // change here too. Two cases may share it, as the two PGEN reads do.
  const char* work;   // what an item of the loop does (its name in QUORVEL_FAULT)
  std::vector<std::string> args;
};

// The genotype flag is a parameter so that the same run can go through the BED or the PGEN reader.
std::vector<std::string> step2_qt(const std::string& geno_flag, const std::string& geno) {
  return {"--step", "2", geno_flag, geno, "--phenoFile", kData + "step2/pheno.txt", "--covarFile",
          kData + "step2/covar.txt", "--ignore-pred", "--bsize", "20", "--threads", "3"};
}

// The genotype flag and its value come in as a list and are appended last.
std::vector<std::string> step1(const std::vector<std::string>& geno) {
  std::vector<std::string> a = {"--step", "1", "--phenoFile", kData + "step2/pheno.txt", "--bsize", "40",
                                "--threads", "3"};
  a.insert(a.end(), geno.begin(), geno.end());
  return a;
}

// The base arguments hold no "--build-mask"; each caller supplies it in the extra arguments, along
// with whatever else steers the run to its loop.
std::vector<std::string> masks(std::vector<std::string> extra) {
  const std::string M = kData + "masks/";
  std::vector<std::string> a = {"--step", "2", "--bed", M + "geno", "--phenoFile", M + "pheno.txt",
                                "--covarFile", M + "covar.txt", "--ignore-pred", "--set-list", M + "sets.txt",
                                "--anno-file", M + "anno.txt", "--mask-def", M + "masks.txt", "--aaf-bins",
                                "0.01,0.05", "--threads", "3"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// The variants of the LD fixture, as a list for "--ld-extract".
std::string ld_list() {
  const std::string path = qtest::scratch_dir("fault_ld") + "/list.txt";
  std::ofstream f(path);
  // Twelve entries against the "--bsize 5" of the runs, so the list is not a whole number of
  // blocks.
  for (int i = 1; i <= 12; i++) f << "sv r" << i << "\n";
  return path;
}

// Variants and masks of the LD fixture, as a list for "--ld-extract".
std::string ld_mask_list() {
  const std::string path = qtest::scratch_dir("fault_ld_masks") + "/list.txt";
  // The temporary stream is destroyed at the end of this statement, which closes the file before
  // its path is handed out.
  std::ofstream(path) << "sv r2\nmask geneA.M1.0.99 geneA\nmask geneA.M2.0.99 geneA\nsv r6\n"
                         "mask geneB.M2.0.99 geneB\nsv r11\n";
  return path;
}

// LD matrix of single variants and masks (the genotypes held sparse).
std::vector<std::string> ld_masks() {
  // Static, so the list is written once although two cases call this builder.
  static const std::string list = ld_mask_list();
  const std::string L = kData + "ld/";
  return {"--step", "2", "--bed", L + "hc", "--chr", "1", "--compute-corr", "--output-corr-text", "--ld-extract",
          list, "--bsize", "2", "--threads", "3", "--set-list", L + "sets.txt", "--anno-file", L + "anno.txt",
          "--mask-def", L + "masks.txt", "--aaf-bins", "0.99"};
}

// Without "--output-corr-text" among the extra arguments the run takes the binary output path,
// which the LdBinary case relies on.
std::vector<std::string> ld(std::vector<std::string> extra) {
  static const std::string list = ld_list();
  std::vector<std::string> a = {"--step", "2", "--bed", kData + "ld/hc", "--chr", "1", "--compute-corr",
                                "--ld-extract", list, "--bsize", "5", "--threads", "3"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// A trait for every sample of the named-variant fixture (30 samples), and a
// list of three of its variants.
struct named_inputs {
  std::string pheno, cond;
};

// The files are written on the first call, and later calls return the same paths.
const named_inputs& named() {
  static const named_inputs in = [] {
    named_inputs x;
    const std::string dir = qtest::scratch_dir("fault_named");
    x.pheno = dir + "/pheno.txt";
    x.cond = dir + "/cond.txt";
    // Both streams are local to the lambda, so the files are flushed and closed before any caller
    // sees the paths.
    std::ofstream ph(x.pheno), cl(x.cond);
    ph << "FID IID y\n";
    // Integer division puts two samples in each family: i = 4 and i = 5 give "fam2 per4" and "fam2
    // per5". The trait of i = 4 is 1.48 - 0.176 + 1 = 2.304.
    for (int i = 0; i < 30; i++)
      ph << "fam" << i / 2 << " per" << i << " " << (0.37 * i - 0.011 * i * i + (i % 3)) << "\n";
    cl << "rs9\nrs10\nrs2\n";
    return x;
  }();
  return in;
}

// Many cases share a command line and differ only in the loop that is made to fail. GoogleTest
// evaluates this table while registering the tests, so the input files are written even when a
// filter leaves their cases out.
std::vector<loop_case> loop_cases() {
  const std::string N = kData + "named/";
  const std::string S = kData + "step2/";
  const std::string F = kData + "firth_e2e/";
  return {
      {"Step2Tests", "testing a variant", step2_qt("--bed", S + "geno")},
      {"Step2Writer", "writing results", step2_qt("--bed", S + "geno")},
      {"Step2PgenRead", "reading a PGEN variant", step2_qt("--pgen", S + "geno")},
      {"Step1PgenRead", "reading a PGEN variant", step1({"--pgen", S + "geno"})},
      {"Step1BgenDecode", "decoding a BGEN variant",
       {"--step", "1", "--bgen", N + "d8.bgen", "--sample", N + "d.sample", "--phenoFile", named().pheno, "--bsize",
        "5", "--threads", "3"}},
      {"BgenNamedDecode", "decoding a BGEN variant",
       {"--step", "2", "--bgen", N + "d8.bgen", "--sample", N + "d.sample", "--phenoFile", named().pheno,
        "--condition-list", named().cond, "--condition-file", "bgen," + N + "e8.bgen", "--condition-file-sample",
        N + "e.sample", "--ignore-pred", "--bsize", "5", "--threads", "3"}},
      {"Step1BedDecode", "decoding a group of PLINK 1 variants", step1({"--bed", S + "geno"})},
      {"Step1Scaling", "scaling the genotypes of a sample", step1({"--bed", S + "geno"})},
      {"Step1Folds", "computing the products of a fold", step1({"--bed", S + "geno"})},
      {"Step1FoldFits", "fitting the ridge of a fold", step1({"--bed", S + "geno"})},
      {"Step1FoldTiles", "predicting the held-out samples of a fold", step1({"--bed", S + "geno"})},
      {"NullFirth", "fitting the null Firth model of a trait",
       {"--step", "2", "--bed", S + "geno", "--phenoFile", F + "pheno_bt.txt", "--phenoColList", "b1,b2",
        "--covarFile", S + "covar.txt", "--bt", "--firth", "--approx", "--ignore-pred", "--bsize", "50",
        "--threads", "2"}},
      {"MaskSetRead", "reading a variant", masks({"--build-mask", "max", "--bsize", "7"})},
      {"MaskGroupBuild", "building the masks of a set", masks({"--build-mask", "max"})},
      {"MaskGroupLayout", "laying out the masks of a group of sets", masks({"--build-mask", "max"})},
      {"MaskGroupPlace", "placing the masks of a set", masks({"--build-mask", "max"})},
      {"MaskColumns", "building a mask column", masks({"--build-mask", "max"})},
      {"MaskBins", "adding up the bins of a mask", masks({"--build-mask", "sum"})},
      {"MaskStatistics", "computing the statistics of a mask", masks({"--build-mask", "max"})},
      {"MaskLovo", "building a leave-one-out mask", masks({"--build-mask", "max", "--mask-lovo", "GENE1,M1,0.01"})},
      {"MaskLovoStatistics", "computing the statistics of a mask",
       masks({"--build-mask", "max", "--mask-lovo", "GENE1,M1,0.01"})},
      {"LdRead", "reading a variant", ld({"--output-corr-text"})},
      {"LdTiles", "computing a tile of LD products", ld({"--covarFile", kData + "ld/covar.txt"})},
      {"LdMirror", "mirroring a tile of an LD matrix", ld({"--output-corr-text"})},
      {"LdText", "formatting a row of an LD matrix", ld({"--output-corr-text"})},
      {"LdBinary", "coding a row of an LD matrix", ld({})},
      {"LdSparseCount", "counting the non-zero genotypes of a variant", ld_masks()},
      {"LdSparseStore", "storing the non-zero genotypes of a variant", ld_masks()},
  };
}

// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of the raw bytes of the struct.
void PrintTo(const loop_case& c, std::ostream* os) { *os << c.name; }

class ParallelFault : public testing::TestWithParam<loop_case> {};

qtest::RunResult run_with_fault(const loop_case& c, const std::string& fault, const std::string& tag) {
  std::vector<std::string> args = c.args;
  // The tag keeps the output of the clean run apart from that of the faulty ones, which share one
  // directory per case.
  args.insert(args.end(), {"--out", qtest::scratch_dir(std::string(c.name) + tag) + "/o"});
  // An empty fault removes the variable, so a value left in the caller's shell cannot upset the
  // clean run.
  if (fault.empty())
    unsetenv("QUORVEL_FAULT");
  else
    setenv("QUORVEL_FAULT", fault.c_str(), 1);
  qtest::RunResult r = qtest::run_quorvel(args);
  // The environment belongs to the whole test process; a leftover fault would leak into later
  // runs.
  unsetenv("QUORVEL_FAULT");
  return r;
}

TEST_P(ParallelFault, AnyThrownTypeEndsTheRunWithItsMessage) {
#ifndef QUORVEL_FAULT_INJECTION
  // Leaves the test at once, since without the injection code the runs would simply succeed.
  GTEST_SKIP() << "built without QUORVEL_FAULT_INJECTION";
#endif
  const loop_case& c = GetParam();
  const std::string work = c.work;
  // The run itself succeeds.
  const qtest::RunResult plain = run_with_fault(c, "", "_plain");
  // Fatal on purpose: if the clean run already fails, a failure under a fault proves nothing.
  ASSERT_EQ(plain.status, 0) << plain.output;

  struct fault_case {
    const char* fault;     // item and kind
    std::string expected;  // the reported line
  };
  // An int or a plain struct carries no text, hence "unknown error". The two check messages are
  // cut off before the part that depends on the source position, so edits to those sources do not
  // break the match.
  const std::vector<fault_case> faults = {
      {"0:int", "ERROR: unknown error while " + work},
      {"0:struct", "ERROR: unknown error while " + work},
      {"0:bad_alloc", "ERROR: bad_alloc caught, not enough memory (std::bad_alloc)"},
      // Failed internal checks, the program's own and Eigen's.
      {"0:check", "ERROR: internal error: item < 0 (parallel_errors.cpp:"},
      {"0:eigen", "ERROR: internal error: index >= 0 && index < size() ("},
      // Every item fails: the lowest one is reported.
      {"*:string", "ERROR: injected fault at item 0 while " + work},
  };
  for (const fault_case& f : faults) {
    // The full value reads, for example, "reading a variant:0:int": label, item, kind.
    const qtest::RunResult r = run_with_fault(c, work + ":" + f.fault, "_fault");
    // These checks are non-fatal, so one bad kind of fault does not hide the results of the
    // others.
    EXPECT_EQ(r.status, 1) << f.fault << "\n" << r.output;
    EXPECT_NE(r.output.find(f.expected), std::string::npos) << f.fault << "\n" << r.output;
    // The expected line alone is not enough; this generic phrase must be absent from the entire
    // output.
    EXPECT_EQ(r.output.find("No diagnostic information"), std::string::npos) << r.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, ParallelFault, testing::ValuesIn(loop_cases()),
                         [](const testing::TestParamInfo<loop_case>& i) { return std::string(i.param.name); });

}  // namespace
