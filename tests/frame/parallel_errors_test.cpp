// Errors carried out of parallel loops: the message of each kind of error,
// the lowest failing item whatever the team, and the form rethrown.
#include <gtest/gtest.h>
#include <omp.h>

#include <new>
#include <stdexcept>
#include <string>

#include <boost/throw_exception.hpp>

#include "frame/parallel_errors.h"
#include "frame/run.h"

namespace {

struct foreign_error {
  int code;
};

template <class F>
std::exception_ptr thrown_by(F f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(ParallelErrors, MessageOfEachKind) {
  struct kind_case {
    std::exception_ptr error;
    std::string message;
  };
  const kind_case cases[] = {
      {thrown_by([] { throw std::string("cannot read file : a.bim"); }), "cannot read file : a.bim"},
      {thrown_by([] { throw "a literal"; }), "a literal"},
      {thrown_by([] { throw std::bad_alloc(); }), "bad_alloc caught, not enough memory (std::bad_alloc)"},
      {thrown_by([] { throw std::runtime_error("fit: n > 0"); }), "fit: n > 0"},
      {thrown_by([] { throw 42; }), "unknown error while testing a variant"},
      {thrown_by([] { throw foreign_error{1}; }), "unknown error while testing a variant"},
  };
  for (const kind_case& c : cases) {
    EXPECT_EQ(carried_message(c.error, "testing a variant"), c.message);
    // As the entry point reports the same error thrown on its own thread.
    std::string text;
    if (error_message(c.error, text)) {
      EXPECT_EQ(run_error_text(c.error), "ERROR: " + text + "\n");
    }
  }
  const std::string b = carried_message(
      thrown_by([] { boost::throw_exception(std::domain_error("Evaluation of quantile failed")); }), "x");
  EXPECT_NE(b.find("Evaluation of quantile failed"), std::string::npos);
}

// Items 3, 10, 17, ... fail, with errors of several kinds: the carried error
// is item 3's on any team, and rethrown as the run's usual error.
TEST(ParallelErrors, LowestFailingItemOnAnyTeam) {
  for (int team : {1, 2, 8}) {
    error_carry carry("testing a variant");
    int done = 0;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) reduction(+ : done)
    for (int i = 0; i < 1000; i++)
      carry.run(i, [&] {
        if (i % 7 == 3) {
          if (i % 3 == 0) throw std::string("item ") + std::to_string(i);
          if (i % 3 == 1) throw i;
          throw std::runtime_error("item " + std::to_string(i));
        }
        done++;
      });
    EXPECT_EQ(done, 1000 - 143) << team;  // the other items all ran
    ASSERT_TRUE(carry.failed());
    EXPECT_EQ(carry.failed_item(), 3) << team;
    EXPECT_EQ(carry.message(), "item 3") << team;
    try {
      carry.rethrow();
      FAIL() << "nothing rethrown";
    } catch (const std::string& msg) {
      EXPECT_EQ(msg, "item 3");
    }
  }
  error_carry ok("testing a variant");
  ok.run(0, [] {});
  EXPECT_FALSE(ok.failed());
  EXPECT_EQ(ok.failed_item(), -1);
  EXPECT_NO_THROW(ok.rethrow());
}

TEST(ParallelErrors, PerItemFormAndOtherThreads) {
  std::string text;
  EXPECT_TRUE(run_caught("reading a variant", 0, text, [] {}));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(run_caught("reading a variant", 0, text, [] { throw foreign_error{2}; }));
  EXPECT_EQ(text, "unknown error while reading a variant");
  // An error of another thread (a std::thread body) is rethrown with its text.
  EXPECT_NO_THROW(rethrow_carried(nullptr, "writing results"));
  try {
    rethrow_carried(thrown_by([] { throw 7; }), "writing results");
    FAIL() << "nothing rethrown";
  } catch (const std::string& msg) {
    EXPECT_EQ(msg, "unknown error while writing results");
  }
}

}  // namespace
