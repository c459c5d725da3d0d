// Cauchy combination of log10 p-values: closed forms, and reference values
// from R's pcauchy (tests/data/acat/make_golden.R) and, for p-values below the
// range of doubles, from arbitrary-precision mpmath (make_golden_mp.py).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "frame/acat.h"

using Eigen::ArrayXd;

namespace {

// Copies the values in order. A plain ArrayXd(n) call would read a single number as a size, so
// one-element inputs also go through here.
ArrayXd arr(std::initializer_list<double> v) {
  ArrayXd a(v.size());
  int i = 0;
  for (double x : v) a(i++) = x;
  return a;
}

// Cells are separated by ';' because ',' already separates the columns of the golden files.
// std::stod throws on an empty cell, so "1;;2" stops the test instead of passing as a zero.
ArrayXd parse_list(const std::string& s) {
  std::vector<double> v;
  std::stringstream ss(s);
  std::string cell;
  while (std::getline(ss, cell, ';')) v.push_back(std::stod(cell));
  // The Map only views the vector's memory; converting it to the returned ArrayXd copies the
  // values before v is destroyed.
  return Eigen::Map<ArrayXd>(v.data(), v.size());
}

struct GoldenCase {
  std::string name;
  ArrayXd logp, weights;
  double acat;
};

std::vector<GoldenCase> read_cases(const std::string& rel) {
  std::ifstream in(std::string(QUORVEL_TEST_DATA) + "/" + rel);
  if (!in) throw std::runtime_error("missing golden file " + rel);
  std::vector<GoldenCase> out;
  std::string line;
  // The first line holds the column names and is dropped.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string name, l, w, r;
    std::getline(ss, name, ',');
    std::getline(ss, l, ',');
    std::getline(ss, w, ',');
    std::getline(ss, r, ',');
    out.push_back({name, parse_list(l), parse_list(w), std::stod(r)});
  }
  return out;
}

void check_golden(const std::string& rel) {
  const auto cases = read_cases(rel);
  // Without this check a file with only a header would pass with nothing compared.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    // Relative tolerance with an absolute floor: an expected 300 allows 3e-7, while an expected
    // 0.0001 would allow 1e-13 and gets 1e-12 instead.
    const double tol = std::max(1e-9 * c.acat, 1e-12);
    EXPECT_NEAR(get_acat(c.logp, c.weights), c.acat, tol) << c.name;
    // The overloads without weights must give the equal-weight result, so only rows whose weights
    // are all 1 can be compared with them.
    if ((c.weights == 1).all()) {
      EXPECT_NEAR(get_acat(c.logp), c.acat, tol) << c.name;
      EXPECT_NEAR(get_acat_robust(c.logp), c.acat, tol) << c.name;
    }
  }
}

}  // namespace

TEST(Acat, ReferenceValuesWithinDoubleRange) { check_golden("acat/golden.csv"); }

TEST(Acat, ReferenceValuesBelowDoubleRange) { check_golden("acat/golden_mp.csv"); }

// An input of -1 marks a missing test and a weight of 0 leaves a test out; when no test remains
// the result is -1. In the fourth call each entry drops out for a different reason. Arrays of
// different lengths throw.
TEST(Acat, NothingToCombine) {
  EXPECT_EQ(get_acat(ArrayXd()), -1);
  EXPECT_EQ(get_acat(arr({-1, -1, -1})), -1);
  EXPECT_EQ(get_acat(arr({2, 3}), arr({0, 0})), -1);
  EXPECT_EQ(get_acat(arr({-1, 3}), arr({1, 0})), -1);
  EXPECT_THROW(get_acat(arr({1, 2}), arr({1})), std::runtime_error);
}

TEST(Acat, SingleTestIsItsOwnCombination) {
  EXPECT_EQ(get_acat(arr({-1, 2.5, -1})), 2.5);
  EXPECT_EQ(get_acat(arr({3, 7}), arr({1, 0})), 3);
  // A lone p of 1 comes back as exactly 0; the replacement by 0.999 is seen only when several
  // tests are combined.
  EXPECT_EQ(get_acat(arr({0})), 0);
  EXPECT_EQ(get_acat(arr({1e6, -1})), 1e6);
}

// Equal p-values combine to the same p-value whatever the weights
// (T = cot(pi p), and P(C > cot(pi p)) = p); a p of 1 counts as 0.999.
TEST(Acat, EqualPvaluesGiveThemselves) {
  for (double L : {0.3, 2.0, 14.9, 15.0, 20.0, 300.0, 5000.0}) {
    EXPECT_NEAR(get_acat(arr({L, L})), L, 1e-12 * std::max(L, 1.0)) << L;
    EXPECT_NEAR(get_acat(arr({L, L, L}), arr({0.2, 1, 7})), L, 1e-12 * std::max(L, 1.0)) << L;
  }
  EXPECT_NEAR(get_acat(arr({0, 0, 0})), -std::log10(0.999), 1e-15);
}

// Worked case: logp 20 and 1 with equal weights double the tiny p-value, giving 20 - log10(2) =
// 19.699.
TEST(Acat, FiguresOfTheMethod) {
  struct Case {
    ArrayXd logp, w;
    double value, tol;
  } cases[] = {
      {arr({1, 3}), arr({1, 1}), 2.7032, 1e-4},     {arr({1, 3}), arr({1, 3}), 2.8765, 1e-4},
      {arr({20, 1}), arr({1, 1}), 19.699, 1e-3},    {arr({0, 20}), arr({1, 1}), 19.699, 1e-3},
      {arr({0, 0}), arr({1, 1}), 0.000435, 1e-6},   {arr({15, 1}), arr({1, 1}), 14.699, 1e-3},
      {arr({300, 320}), arr({1, 1}), 319.7, 5e-3},
  };
  for (const auto& c : cases) EXPECT_NEAR(get_acat(c.logp, c.w), c.value, c.tol) << c.logp.transpose();
}

// The log-space part (log10 p >= 15) and the plain part agree where they meet.
TEST(Acat, PartsJoinAtFifteen) {
  for (double other : {0.0, 1.0, 14.0, 40.0}) {
    const double below = get_acat(arr({15 - 1e-9, other}));
    const double at = get_acat(arr({15, other}));
    // The two inputs differ by 1e-9, so a larger gap than 1e-8 would be a jump between the
    // formulas.
    EXPECT_NEAR(below, at, 1e-8) << other;
  }
}

TEST(Acat, FiniteAndOrderedFarBelowDoubleRange) {
  double prev = 0;
  for (double L = 300; L <= 20000; L *= 1.25) {
    const double v = get_acat(arr({L, 1, 0.2}));
    ASSERT_TRUE(std::isfinite(v));
    EXPECT_GT(v, prev);
    // With three equal weights the combined p is about three times the smallest: L = 300 gives
    // about 299.523.
    EXPECT_NEAR(v, L - std::log10(3.0), 1e-9 * L);  // the tiny p-value dominates
    prev = v;
  }
}
