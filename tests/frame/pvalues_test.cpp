// P-value conversions against reference tails computed by R in log space
// (tests/data/pvalues/make_golden.R) and, for t tails R cannot give, by mpmath
// (tests/data/pvalues/make_golden_mp.py), and the fixed figures of the conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/pvalues.h"

namespace {

const double kFloor = 2.2250738585072014e-307;
const double kLimit = 306.6526555685888;
// Past about -log10(2.5e-324) a tail rounds to 0 in double and the tail
// asymptotes apply; below it the values are exact, also where a double would be
// subnormal (from -log10(2.2e-308) = 307.65 on).
const double kDoubleRange = 323.3;

// Rows of a numeric CSV file under tests/data (header skipped).
std::vector<std::vector<double>> read_golden(const std::string& rel) {
  std::ifstream in(std::string(QUORVEL_TEST_DATA) + "/" + rel);
  if (!in) throw std::runtime_error("missing golden file " + rel);
  std::vector<std::vector<double>> rows;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<double> row;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) row.push_back(std::stod(cell));
    rows.push_back(row);
  }
  return rows;
}

double chisq_logp(double x) {
  double lp;
  get_logp(lp, x);
  return lp;
}
double chisq_logp(double x, double df) {
  double lp;
  get_logp(lp, x, df);
  return lp;
}
double t_logp(double t, uint32_t df) {
  double lp;
  get_logp_ttest(lp, t, df);
  return lp;
}

}  // namespace

// Exact (relative 1e-10) while a double holds the tail, subnormal range
// included (x = 1450 and 1480 at 1 df); past it the error of the leading tail
// term, about log10(e) |k - 2| / x, bounds the difference.
TEST(ChisqLogp, MatchesReferenceTails) {
  const auto rows = read_golden("pvalues/chisq.csv");
  ASSERT_GT(rows.size(), 100u);
  for (const auto& r : rows) {
    const double df = r[0], x = r[1], ref = r[2];
    const double tol = ref < kDoubleRange ? 1e-10 * std::max(1.0, ref)
                                            : 2 * 0.4343 * (std::fabs(df - 2) + 1) / x + 1e-9 * ref;
    SCOPED_TRACE("df=" + std::to_string(df) + " x=" + std::to_string(x));
    EXPECT_NEAR(chisq_logp(x, df), ref, tol);
    if (df == 1) {
      EXPECT_NEAR(chisq_logp(x), ref, tol);
    }
  }
}

TEST(ChisqLogp, MarkersNearAndBelowZero) {
  const double at_zero = chisq_logp(0.0);
  EXPECT_EQ(at_zero, 0.0);
  EXPECT_TRUE(std::signbit(at_zero));  // -log10(1)
  EXPECT_EQ(chisq_logp(-5e-7), 0.0);
  EXPECT_FALSE(std::signbit(chisq_logp(-5e-7)));
  EXPECT_EQ(chisq_logp(-1e-3), -1.0);
  EXPECT_EQ(chisq_logp(-1e-3, 4), -1.0);
  EXPECT_EQ(chisq_logp(-5e-7, 4), 0.0);
  // Undefined statistics are failed tests, never "nan" or "inf".
  EXPECT_EQ(chisq_logp(std::nan("")), -1.0);
  EXPECT_EQ(chisq_logp(INFINITY), -1.0);
  EXPECT_EQ(chisq_logp(std::nan(""), 3), -1.0);
  EXPECT_THROW(chisq_logp(3.0, 0.0), std::domain_error);
  EXPECT_THROW(chisq_logp(3.0, -2.0), std::domain_error);
}

TEST(ChisqLogp, FarTailFiguresAndAsymptote) {
  // A chi-square of 2000 has a tail of about 1e-436.
  EXPECT_NEAR(chisq_logp(2000), 436.043, 1e-3);
  // Once the tail underflows: leading term sqrt(2/(pi x)) e^(-x/2); the
  // k-degree form at k = 1 is the same formula.
  for (double x : {1500.0, 2000.0, 3e4, 1e5, 1e7}) {
    const double lead = 0.2171472409516259 * x + 0.5 * std::log10(6.283185307179586 * x) - 0.3010299956639812;
    EXPECT_NEAR(chisq_logp(x), lead, 1e-12 * lead);
    EXPECT_NEAR(chisq_logp(x, 1), lead, 1e-12 * lead);
  }
}

// Increasing, with increments close to the local slope, through the points
// where a double tail probability turns subnormal (x near 1410 at 1 df) and
// then 0 (near 1480): no steps where a double would lose digits. Where the
// leading tail term takes over, one increment may also hold its error (about
// log10(e) |k - 2| / x: 0.0003 at 1 df, 0.03 at 100 df), never a fall.
TEST(ChisqLogp, SmoothWhereTheDirectTailRunsOut) {
  for (double df : {1.0, 2.0, 10.0, 100.0}) {
    const double dx = 0.5;
    const double from = 1350 + 4 * df;
    double prev = chisq_logp(from, df);
    int switches = 0;
    for (double x = from + dx; x <= from + 800; x += dx) {
      const double cur = chisq_logp(x, df);
      const double slope = 0.2171472409516259 - (df / 2 - 1) * 0.43429448190325176 / x;
      const double off = std::fabs(cur - prev - slope * dx);
      if (off > 0.02 * slope * dx) {
        switches++;
        EXPECT_LT(off, 0.4343 * 1.5 * (std::fabs(df - 2) + 1) / x) << "df=" << df << " x=" << x;
      }
      EXPECT_GT(cur, prev) << "df=" << df << " x=" << x;
      prev = cur;
    }
    EXPECT_LE(switches, 1) << "df=" << df;
  }
}

TEST(LogpFromPvalue, ReferenceChisqAndFloor) {
  for (const auto& r : read_golden("pvalues/chisq_from_p.csv")) {
    double lp, chisq;
    get_logp(r[0], lp, chisq, kFloor);
    EXPECT_NEAR(chisq, r[1], 1e-9 * std::max(r[1], 1e-3)) << "p=" << r[0];
    EXPECT_DOUBLE_EQ(lp, -std::log10(r[0]));
  }
  double lp, chisq;
  get_logp(1.0, lp, chisq, kFloor);
  EXPECT_EQ(lp, 0.0);
  EXPECT_EQ(chisq, 0.0);
  // p of 0 (and any p below the floor) takes the floor.
  double chisq_floor;
  get_logp(kFloor, lp, chisq_floor, kFloor);
  for (double p : {0.0, 1e-310}) {
    get_logp(p, lp, chisq, kFloor);
    EXPECT_DOUBLE_EQ(lp, kLimit);
    EXPECT_EQ(chisq, chisq_floor);
  }
  for (double p : {1.5, -0.1, std::nan("")}) {
    get_logp(p, lp, chisq, kFloor);
    EXPECT_EQ(lp, -1.0);
    EXPECT_EQ(chisq, 0.0);
  }
  // With a floor of 0, a p of 0 is an infinite chi-square.
  get_logp(0.0, lp, chisq, 0.0);
  EXPECT_TRUE(std::isinf(chisq));
  EXPECT_THROW(get_logp(0.5, lp, chisq, 2.0), std::domain_error);
}

TEST(ChisqStatFromLogp, ReferenceChisqAndTail) {
  for (const auto& r : read_golden("pvalues/chisq_from_logp.csv")) {
    const double L = r[0], ref = r[1];
    double pv, chisq;
    get_chisq_stat_pv(pv, chisq, L, kFloor, kLimit);
    SCOPED_TRACE("logp=" + std::to_string(L));
    if (L <= kLimit) {
      EXPECT_NEAR(pv, std::pow(10.0, -L), 1e-12 * std::pow(10.0, -L));
      EXPECT_NEAR(chisq, ref, 1e-8 * std::max(ref, 1.0));
    } else {
      // One Newton-free step of x + ln x = a: off by about ln(a)/a.
      const double a = 4.605170185988092 * L - 0.4515827052894548;
      EXPECT_EQ(pv, kFloor);
      EXPECT_NEAR(chisq, ref, 2 * std::log(a) / a);
    }
  }
  double pv, chisq;
  get_chisq_stat_pv(pv, chisq, 400, kFloor, kLimit);
  EXPECT_EQ(pv, kFloor);
  EXPECT_NEAR(chisq, 1834.098, 1e-3);
  for (double L : {-1.0, -1e-9, std::nan("")}) {
    get_chisq_stat_pv(pv, chisq, L, kFloor, kLimit);
    EXPECT_EQ(pv, -1.0);
    EXPECT_EQ(chisq, 0.0);
  }
}

// Exact while a double holds the tail; past it the leading term of the
// incomplete beta tail (error about x = d/(d+t^2)) or, for t^2 <= d, the
// Laplace form (relative error below 2/t^2), for either sign of t.
TEST(TtestLogp, MatchesReferenceTails) {
  auto rows = read_golden("pvalues/ttest.csv");
  ASSERT_GT(rows.size(), 150u);
  const auto mp_rows = read_golden("pvalues/ttest_mp.csv");
  ASSERT_GT(mp_rows.size(), 20u);
  rows.insert(rows.end(), mp_rows.begin(), mp_rows.end());
  for (const auto& r : rows) {
    const double df = r[0], t = r[1], ref = r[2];
    double tol = 1e-10 * std::max(1.0, ref);
    if (ref >= kDoubleRange) {
      const double x = df / (df + t * t);
      tol = (t * t > df ? 2 * x : 2 / (t * t)) + 1e-9 * ref;
    }
    SCOPED_TRACE("df=" + std::to_string(df) + " t=" + std::to_string(t));
    EXPECT_NEAR(t_logp(t, static_cast<uint32_t>(df)), ref, tol);
    EXPECT_NEAR(t_logp(-t, static_cast<uint32_t>(df)), ref, tol);
  }
}

TEST(TtestLogp, MarkersAndMonotoneFarTail) {
  EXPECT_EQ(t_logp(3, 10), t_logp(-3, 10));
  EXPECT_EQ(t_logp(0, 10), 0.0);
  EXPECT_EQ(t_logp(std::nan(""), 10), -1.0);
  EXPECT_EQ(t_logp(INFINITY, 10), -1.0);
  EXPECT_EQ(t_logp(-INFINITY, 10), -1.0);
  EXPECT_THROW(t_logp(2, 0), std::domain_error);
  // Many degrees of freedom: the value keeps growing with |t| where the tail
  // underflows (t^2 <= d from |t| of about 38.5 on), no fixed value, and
  // through the point where it does.
  for (uint32_t d : {5000u, 400000u, 4000000u}) {
    double prev = 0;
    for (double t = 30; t <= 1000; t += 0.5) {
      const double cur = t_logp(t, d);
      EXPECT_GT(cur, prev) << "d=" << d << " t=" << t;
      prev = cur;
    }
  }
}

TEST(ConvertLogpRaw, Texts) {
  struct Case {
    double logp;
    const char* text;
  } cases[] = {
      {0, "1.000000"},       {2, "0.010000"},      {3, "0.001000"},     {5, "1e-05"},
      {4, "0.0001"},         {3.5, "0.000316228"}, {300, "1e-300"},     {310.5, "3.2e-311"},
      {310.001, "1.0e-310"}, {400, "1.0e-400"},    {1234.7, "2.0e-1235"}, {-1, "NA"},
      {NAN, "NA"},           {INFINITY, "NA"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_logp_raw(c.logp, kLimit), c.text) << c.logp;
  // Far past any int exponent the text stays well formed.
  EXPECT_EQ(convert_logp_raw(1e12, kLimit), "1.0e-1000000000000");
}

TEST(ConvertDoubleToStr, Texts) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {{0.5, "0.500000"}, {0, "0"},          {1e-6, "1e-06"},      {12345, "12345"},
               {5000, "5000"},    {4999.5, "4999.500000"}, {-0.25, "-0.25"}, {2e-5, "0.000020"}};
  for (const auto& c : cases) EXPECT_EQ(convert_double_to_str(c.x), c.text) << c.x;
}
