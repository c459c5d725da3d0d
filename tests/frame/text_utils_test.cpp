// Numbers and chromosome codes from text, index and matrix helpers.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "frame/log.h"
#include "frame/param.h"
#include "frame/text_utils.h"
#include "support/run_binary.h"

namespace {

// Runs f and returns the text it throws, so a test can compare the whole message. The catch takes
// std::string alone: an exception of another type passes through and fails the test, and a call
// that throws nothing gives a marker that matches none of the expected messages.
std::string thrown_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::string& s) {
    return s;
  }
  return "<nothing thrown>";
}

// Builds a boolean array from ints, with non-zero as true: {1, 0, 1} marks positions 0 and 2.
ArrayXb mask(std::initializer_list<int> v) {
  ArrayXb m(v.size());
  int i = 0;
  for (int x : v) m(i++) = x != 0;
  return m;
}

// Copies the indices out because == on Eigen arrays works element by element, while vectors
// compare length and content in one EXPECT_EQ.
std::vector<int> as_vec(const Eigen::ArrayXi& a) { return std::vector<int>(a.data(), a.data() + a.size()); }

}  // namespace

TEST(ConvertDouble, MissingCodesNumbersAndSpecialValues) {
  param p;
  mstream sout;
  for (const char* miss : {"NA", "nan", "inf"}) EXPECT_EQ(convertDouble(miss, &p, sout), -999.0) << miss;
  struct Case {
    const char* text;
    double value;
  } cases[] = {{" 4", 4}, {"1e-3", 0.001}, {"-2", -2}, {"+0.25", 0.25}, {"7\r", 7}, {"5 ", 5}, {"1e-400", 0}};
  // Blanks around the number and a trailing carriage return are accepted. 1e-400 is below the
  // double range and reads as 0, whereas a value above the range is an error.
  for (const auto& c : cases) EXPECT_EQ(convertDouble(c.text, &p, sout), c.value) << c.text;
  // A number followed by anything else, or beyond the double range, is not read.
  for (const char* bad : {"3.5abc", "1e5x", "1.5.3", "0.5,", "1 2", "12-"})
    EXPECT_EQ(thrown_text([&] { convertDouble(bad, &p, sout); }),
              std::string("could not convert value to double: '") + bad + "'")
        << bad;
  for (const char* big : {"1e400", "-1e309"})
    EXPECT_EQ(thrown_text([&] { convertDouble(big, &p, sout); }),
              std::string("could not convert value to double: '") + big + "'\n(the number is too large)")
        << big;
  // Other spellings of special values are read as such, not as missing.
  EXPECT_TRUE(std::isnan(convertDouble("NaN", &p, sout)));
  EXPECT_EQ(convertDouble("Inf", &p, sout), INFINITY);
  EXPECT_EQ(convertDouble("-inf", &p, sout), -INFINITY);
  EXPECT_EQ(thrown_text([&] { convertDouble("abc", &p, sout); }), "could not convert value to double: 'abc'");
  EXPECT_EQ(thrown_text([&] { convertDouble("", &p, sout); }), "could not convert value to double: ''");
  // Passes p itself instead of its address, so this form of the call must give the same message.
  EXPECT_EQ(thrown_text([&] { convertDouble("N/A", p, sout); }), "could not convert value to double: 'N/A'");
}

TEST(ConvertFloat, MissingCodesAndMessage) {
  param p;
  mstream sout;
  EXPECT_EQ(convertFloat("NA", &p, sout), -999.0f);
  EXPECT_EQ(convertFloat("0.5", &p, sout), 0.5f);
  EXPECT_EQ(thrown_text([&] { convertFloat("0.5x", &p, sout); }), "could not convert value to float: '0.5x'");
  // 1e39 fits a double but exceeds the largest float, about 3.4e38: the limit is that of the
  // target type.
  EXPECT_EQ(thrown_text([&] { convertFloat("1e39", &p, sout); }),
            "could not convert value to float: '1e39'\n(the number is too large)");
  EXPECT_EQ(thrown_text([&] { convertFloat("x1", &p, sout); }), "could not convert value to float: 'x1'");
}

// n is the code X gets and the largest one accepted: with n = 31, "30" stays 30, "X" gives 31 and
// "32" gives -1. One lower-case "chr" prefix is dropped, letter case matters, and digits followed
// by text count as their number ("1a" is 1).
TEST(ChrStrToInt, Codes) {
  struct Case {
    const char* name;
    int n, code;
  } cases[] = {
      {"1", 23, 1},      {"chr1", 23, 1},   {"22", 23, 22},    {"23", 23, 23},   {"chr23", 23, 23},
      {"24", 23, -1},    {"0", 23, -1},     {"1a", 23, 1},     {"X", 23, 23},    {"chrX", 23, 23},
      {"XY", 23, 23},    {"Y", 23, 23},     {"chrY", 23, 23},  {"PAR1", 23, 23}, {"PAR2", 23, 23},
      {"MT", 23, -1},    {"M", 23, -1},     {"x", 23, -1},     {"", 23, -1},     {"chr", 23, -1},
      {"Chr1", 23, -1},  {"chrchr1", 23, -1}, {"99999999999999999999", 23, -1}, {"30", 31, 30},
      {"X", 31, 31},     {"31", 31, 31},    {"32", 31, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(chrStrToInt(c.name, c.n), c.code) << c.name << " n=" << c.n;
}

TEST(RemoveCarriageReturn, OnlyOneTrailing) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a\r", "a"}, {"a\r\r", "a\r"}, {"", ""}, {"\r", ""}, {"a\rb", "a\rb"}, {"a\n", "a\n"}};
  for (const auto& c : cases) {
    std::string s = c.in;
    removeCarriageReturn(s);
    EXPECT_EQ(s, c.out);
  }
}

// Separates normal numbers from the rest instead of testing for NaN alone: zero and subnormals
// such as DBL_MIN / 2 give true as well.
TEST(IsNan, TrueUnlessNormal) {
  for (double x : {0.0, -0.0, 1e-310, DBL_MIN / 2, double(NAN), double(INFINITY), -double(INFINITY)}) EXPECT_TRUE(is_nan(x)) << x;
  for (double x : {-2.5, 1.0, DBL_MIN, DBL_MAX}) EXPECT_FALSE(is_nan(x)) << x;
}

TEST(Indices, TrueAndBothIndices) {
  EXPECT_EQ(get_true_indices(ArrayXb()).size(), 0);
  EXPECT_EQ(get_true_indices(mask({0, 0, 0})).size(), 0);
  EXPECT_EQ(as_vec(get_true_indices(mask({1, 0, 1, 1, 0}))), (std::vector<int>{0, 2, 3}));

  std::vector<Eigen::ArrayXi> out(3, Eigen::ArrayXi::Constant(4, 9));  // extra and stale arrays
  // Entry 0 takes the positions set in both masks (0 and 4), entry 1 those set only in the second
  // (1 and 5). Position 2, set only in the first, and position 3, set in neither, appear nowhere.
  get_both_indices(out, mask({1, 0, 1, 0, 1, 0}), mask({1, 1, 0, 0, 1, 1}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(as_vec(out[0]), (std::vector<int>{0, 4}));
  EXPECT_EQ(as_vec(out[1]), (std::vector<int>{1, 5}));

  std::vector<Eigen::ArrayXi> one;
  // With a single mask, entry 1 holds the positions that are false.
  get_both_indices(one, mask({0, 1, 1, 0}));
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(as_vec(one[0]), (std::vector<int>{1, 2}));
  EXPECT_EQ(as_vec(one[1]), (std::vector<int>{0, 3}));
}

TEST(AllocateMat, ResizesKeepsStorageAndRefusesImpossibleSizes) {
  Eigen::MatrixXd M(6, 4);
  const double* before = M.data();
  allocate_mat(M, 4, 6);
  EXPECT_EQ(M.rows(), 4);
  EXPECT_EQ(M.cols(), 6);
  EXPECT_EQ(M.data(), before);  // same entry count: storage kept
  allocate_mat(M, 3, 2);
  EXPECT_EQ(M.size(), 6);
  // The product is about 4.6e18 entries, whose byte count does not fit 64 bits, so the size must
  // be refused and not wrapped to a small one.
  EXPECT_THROW(allocate_mat(M, INT32_MAX, INT32_MAX), std::bad_alloc);
  EXPECT_THROW(allocate_mat(M, -1, 3), std::bad_alloc);
  // After a failed allocation the matrix is still a valid (empty) object.
  EXPECT_EQ(M.size(), 0);
  allocate_mat(M, 2, 2);
  M.setZero();
  EXPECT_EQ(M.sum(), 0);
  EXPECT_EQ(print_mat_dims(Eigen::MatrixXd(2, 3)), "#rows=2 | #cols=3");
}

TEST(PrintObj, FullPrecisionRows) {
  const std::string dir = qtest::scratch_dir("print_obj");
  Eigen::MatrixXd M(2, 2);
  // 0.1 and 1/3 have no finite binary form, so the exact comparison below needs enough digits in
  // the file; 17 significant digits suffice for a double.
  M << 0.1, 1.0 / 3, -2.5e-300, 7;
  print_obj(M, dir + "/m.txt");
  const std::string text = qtest::read_file(dir + "/m.txt");
  ASSERT_EQ(text.back(), '\n');
  std::istringstream in(text);
  std::string line;
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(std::getline(in, line));
    std::istringstream row(line);
    for (int j = 0; j < 2; j++) {
      double v;
      ASSERT_TRUE(row >> v);
      EXPECT_EQ(v, M(i, j));  // round-trips exactly
    }
  }
  // A path that cannot be opened is not reported by an exception.
  EXPECT_NO_THROW(print_obj(M, dir + "/no/such/dir/m.txt"));
}
