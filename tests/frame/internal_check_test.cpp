// Internal checks, Eigen's included, throw an internal error whatever NDEBUG
// says (this file is compiled with it), reported as "ERROR: internal error:".
#ifndef NDEBUG
#define NDEBUG
#endif

#include <gtest/gtest.h>

#include <string>

#include <Eigen/Dense>

#include "frame/internal_check.h"
#include "frame/parallel_errors.h"
#include "frame/run.h"

namespace {

// The message of the internal error f throws ("" when it throws none).
template <class F>
std::string internal_message(F f) {
  try {
    f();
  } catch (const internal_error& e) {
    return e.what();
  }
  return "";
}

TEST(InternalCheck, FailedChecksThrowWithTheirCondition) {
  const Eigen::MatrixXd A = Eigen::MatrixXd::Ones(2, 3), B = Eigen::MatrixXd::Ones(2, 3);
  const Eigen::VectorXd v = Eigen::VectorXd::Zero(3);
  struct check_case {
    const char* what;
    std::string message;
  };
  const check_case cases[] = {
      {"product of mismatched sizes", internal_message([&] { Eigen::MatrixXd C = A * B; })},
      {"index past the end", internal_message([&] { volatile double x = v(3); (void)x; })},
      {"sum of mismatched sizes", internal_message([&] { Eigen::VectorXd w = v + Eigen::VectorXd::Ones(2); })},
      {"block outside the matrix", internal_message([&] { Eigen::MatrixXd C = A.block(1, 1, 2, 2); })},
      {"program's own check", internal_message([&] { quorvel_check(A.rows() == 3); })},
  };
  for (const check_case& c : cases) {
    EXPECT_EQ(c.message.rfind("internal error: ", 0), 0u) << c.what << ": " << c.message;
    EXPECT_NE(c.message.find(".h:"), c.message.find("internal_check_test.cpp:")) << c.message;
  }
  EXPECT_EQ(cases[4].message.rfind("internal error: A.rows() == 3 (internal_check_test.cpp:", 0), 0u)
      << cases[4].message;
  // Checks that hold throw nothing.
  EXPECT_EQ(internal_message([&] { quorvel_check(A.rows() == 2); }), "");
}

TEST(InternalCheck, ReportedAsAnInternalErrorFromAnyThread) {
  const Eigen::VectorXd v = Eigen::VectorXd::Zero(3);
  // On the run's thread.
  try {
    volatile double x = v(5);
    (void)x;
    FAIL() << "no internal error";
  } catch (...) {
    const std::string text = run_error_text(std::current_exception());
    EXPECT_EQ(text.rfind("ERROR: internal error: ", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');
  }
  // From a parallel loop: the lowest failing item's check.
  error_carry carry("testing a variant");
#pragma omp parallel for num_threads(4)
  for (int i = 0; i < 64; i++)
    carry.run(i, [&] {
      if (i >= 10) quorvel_check(i < 10);
    });
  EXPECT_EQ(carry.failed_item(), 10);
  EXPECT_EQ(carry.message().rfind("internal error: i < 10 (", 0), 0u) << carry.message();
}

}  // namespace
