// Run object: block sizes, the step-1 debug dumps, paths, seeds and threads.
#include <cblas.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <stdexcept>

#include <boost/throw_exception.hpp>

#include "run/data.h"
#include "frame/run.h"
#include "frame/threads.h"
#include "support/run_binary.h"

// Blocks count from 0 and the last one takes the remainder: with 2500 variants in blocks of 1000,
// block 2 starts at 2000 and holds 500.
TEST(Data, BlockSizes) {
  Data d;
  struct Case {
    int32_t bs, n, b, size;
  };
  for (const Case& c : {Case{1000, 2500, 2, 500}, Case{1000, 3000, 2, 1000}, Case{1000, 3000, 0, 1000},
                        Case{100, 30, 0, 30}, Case{1, 5, 4, 1}}) {
    // No case expects -7, so a call that left size unset would fail.
    int32_t size = -7;
    d.get_block_size(c.bs, c.n, c.b, size);
    EXPECT_EQ(size, c.size) << c.bs << " " << c.n << " " << c.b;
  }
  // Blocks far into a large run (block index times size past 2^31).
  int32_t size = 0;
  d.get_block_size(1000000, 2147000000, 2146, size);
  EXPECT_EQ(size, 1000000);
  // Block 2147 would start at 2,147,000,000, exactly the variant count, so nothing is left for it.
  // Its nominal end, 2,148,000,000, no longer fits in an int32_t.
  d.get_block_size(1000000, 2147000000, 2147, size);
  EXPECT_EQ(size, 0);
}

// The three calls share one Data and the same output names, and trait_mode selects the matrices
// written. Each source matrix has its own values, so the file contents show which one was used.
TEST(Data, WriteInputsNumberFormat) {
  const std::string dir = qtest::scratch_dir("data_inputs");
  Data d;
  d.files.out_file = dir + "/o";
  d.pheno_data.phenotypes.resize(3, 2);
  d.pheno_data.phenotypes << 0.1, 1.0 / 3.0, -2, 1e-20, 123456789.123456789, 0;
  d.pheno_data.phenotypes_raw = Eigen::MatrixXd::Constant(3, 2, 1.0);
  d.pheno_data.covariates = Eigen::MatrixXd::Constant(3, 1, 0.5);
  d.m_ests.null_linear_pred = Eigen::MatrixXd::Constant(3, 2, -0.25);
  d.firth_est.null_eta = Eigen::MatrixXd::Constant(3, 2, 2.5);

  // Quantitative: prepared traits, covariates, no offsets.
  d.write_inputs();
  // Numbers carry up to 15 significant digits without padding, which cuts 123456789.123456789 to
  // 123456789.123457.
  EXPECT_EQ(qtest::read_file(dir + "/o_y.txt"),
            "0.1 0.333333333333333\n-2 1e-20\n123456789.123457 0\n");
  EXPECT_EQ(qtest::read_file(dir + "/o_x.txt"), "0.5\n0.5\n0.5\n");
  // This has to be checked before the later modes write an offset file under the same prefix.
  EXPECT_FALSE(std::filesystem::exists(dir + "/o_offset.txt"));

  // Binary: raw traits and the null-model linear predictors.
  d.params.trait_mode = 1;
  d.write_inputs();
  EXPECT_EQ(qtest::read_file(dir + "/o_y.txt"), "1 1\n1 1\n1 1\n");
  EXPECT_EQ(qtest::read_file(dir + "/o_offset.txt"), "-0.25 -0.25\n-0.25 -0.25\n-0.25 -0.25\n");

  // Time-to-event: the null Firth linear predictors.
  d.params.trait_mode = 3;
  d.write_inputs();
  EXPECT_EQ(qtest::read_file(dir + "/o_offset.txt"), "2.5 2.5\n2.5 2.5\n2.5 2.5\n");

  // The directory does not exist, so opening the first output, the trait file, fails and its name
  // is in the message.
  d.files.out_file = dir + "/nodir/o";
  try {
    d.write_inputs();
    FAIL() << "no error";
  } catch (const std::string& e) {
    EXPECT_EQ(e, "cannot write file : " + dir + "/nodir/o_y.txt");
  }
}

// Relative paths are joined to the working directory as text: "sub/../y" keeps its dots, and an
// empty path stays empty instead of becoming the directory.
TEST(Data, FullPaths) {
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(get_fullpath("out_pred.list"), cwd + "/out_pred.list");
  EXPECT_EQ(get_fullpath("/abs/x.loco"), "/abs/x.loco");
  EXPECT_EQ(get_fullpath("sub/../y"), cwd + "/sub/../y");
  EXPECT_EQ(get_fullpath(""), "");
}

// With true the given seed is kept and applied; with false a new one is drawn into the argument.
// Reseeding with the same value must make std::rand repeat its first number.
TEST(Data, SeedsBothGenerators) {
  uint32_t seed = 12345;
  check_seed(seed, true);
  EXPECT_EQ(seed, 12345u);
  int a = std::rand();
  check_seed(seed, true);
  EXPECT_EQ(std::rand(), a);

  // Drawn seeds differ from run to run (two equal 32-bit draws in a row would
  // be a one-in-four-billion event).
  uint32_t s1 = 0, s2 = 0;
  check_seed(s1, false);
  check_seed(s2, false);
  EXPECT_NE(s1, s2);
}

TEST(Data, ThreadCountsAreApplied) {
  param p;
  p.threads = 3;
  // The run's thread count is stored apart from the library settings: OpenMP, OpenBLAS and Eigen
  // stay at one thread until a team is opened.
  set_threads(&p);
  EXPECT_EQ(p.neff_threads, 3);
  EXPECT_EQ(run_threads(), 3);
  // Outside the loops and large products that take a team, one thread.
  EXPECT_EQ(omp_get_max_threads(), 1);
  EXPECT_EQ(openblas_get_num_threads(), 1);
  EXPECT_EQ(Eigen::nbThreads(), 1);
  {
    // The team raises the OpenMP and OpenBLAS counts while it is in scope and puts them back when
    // destroyed, so the closing brace matters to the checks after it.
    const thread_team team(team_size(1e12, kFlopsPerThread));
    EXPECT_EQ(omp_get_max_threads(), 3);
    EXPECT_EQ(openblas_get_num_threads(), 3);
  }
  EXPECT_EQ(omp_get_max_threads(), 1);
  EXPECT_EQ(openblas_get_num_threads(), 1);
  p.threads = 1;
  set_threads(&p);
  EXPECT_EQ(p.neff_threads, 1);
  EXPECT_EQ(run_threads(), 1);
}

TEST(Data, TeamsAreSizedByTheirWork) {
  set_run_threads(8);
  struct Case {
    double work, grain;
    int64_t limit;
    int team;
  };
  // The size is the number of whole grains in the work, at least 1 and at most the run's threads;
  // a limit of 0 means no further cap. So 3.9 grains give 3, and 1e12 with a limit of 5 gives 5 of
  // the 8 threads.
  const Case cases[] = {
      {0, kFlopsPerThread, 0, 1},                      // no work: one thread
      {0.9 * kFlopsPerThread, kFlopsPerThread, 0, 1},  // below one grain
      {3.9 * kFlopsPerThread, kFlopsPerThread, 0, 3},  // whole grains only
      {1e12, kFlopsPerThread, 0, 8},                   // never more than the run's threads
      {1e12, kFlopsPerThread, 5, 5},                   // nor than the limit (folds)
      {-1, kFlopsPerThread, 0, 1},                     // nonsense work
      {1e12, 0, 0, 1},                                 // nonsense grain
  };
  for (const Case& c : cases) EXPECT_EQ(team_size(c.work, c.grain, c.limit), c.team) << c.work << " " << c.limit;
  // The count outlives this test, so it is set back to one for those that follow.
  set_run_threads(1);
}

TEST(Data, StepTwoSizesThePerThreadScratch) {
  Data d;
  d.params.test_mode = true;
  d.params.neff_threads = 3;
  // Starting from 5 entries shows that the scratch is resized to the thread count even when it has
  // to shrink.
  d.Gblock.thread_scratch.resize(5);
  try {
    d.run_step2();
  } catch (...) {
    // The mode driver is not under test here.
  }
  EXPECT_EQ(d.Gblock.thread_scratch.size(), 3u);
}

TEST(DataDeathTest, ExitEarlyWritesEndLinesAndStatusZero) {
  const std::string dir = qtest::scratch_dir("data_exit");
  const std::string prefix = dir + "/early";
  // exit_early ends the process, so the block runs in a child process and the parent checks what
  // it left in the log file.
  EXPECT_EXIT(
      {
        Data d;
        d.files.out_file = prefix;
        start_log(prefix, d.runtime, d.sout);
        d.sout << "work done\n";
        d.exit_early();
      },
      testing::ExitedWithCode(0), "");
  const std::string log = qtest::read_file(prefix + ".log");
  EXPECT_NE(log.find("work done\n\nElapsed time : "), std::string::npos);
  EXPECT_NE(log.find("s\nEnd time: "), std::string::npos);
  EXPECT_EQ(log.substr(log.size() - 2), "\n\n");
}

TEST(Data, RunErrorTextByExceptionKind) {
  auto text_of = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      // The call sits inside the handler because std::current_exception is null once handling has
      // ended.
      return run_error_text(std::current_exception());
    }
    return std::string("nothing thrown");
  };
  EXPECT_EQ(text_of([] { throw std::string("cannot read file : a.bim"); }),
            "ERROR: cannot read file : a.bim\n");
  // A thrown literal arrives as const char*, which a handler for std::string does not catch.
  EXPECT_EQ(text_of([] { throw "a literal"; }), "ERROR: a literal\n");
  EXPECT_EQ(text_of([] { throw std::bad_alloc(); }),
            "ERROR: bad_alloc caught, not enough memory (std::bad_alloc)\n");
  EXPECT_EQ(text_of([] { throw std::runtime_error("fit: n > 0"); }), "ERROR: fit: n > 0\n");
  // An int carries no text, so the fallback line is used, without the ERROR prefix.
  EXPECT_EQ(text_of([] { throw 42; }), "No diagnostic information available.\n");
  // Boost exceptions carry their diagnostic text, which includes the description.
  const std::string b =
      text_of([] { boost::throw_exception(std::domain_error("Evaluation of quantile failed")); });
  // rfind from position 0 can match only at the start, which makes this a prefix test. The rest of
  // the text comes from Boost, so just the description and the final newline are checked.
  EXPECT_EQ(b.rfind("ERROR: ", 0), 0u);
  EXPECT_NE(b.find("Evaluation of quantile failed"), std::string::npos);
  EXPECT_EQ(b.back(), '\n');
}
