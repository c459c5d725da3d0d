// The allocation-free line helpers against the readers they stand in for:
// split_fields against string_split, read_position, field_to_double against convertDouble, and line_count_hint.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "frame/files.h"
#include "frame/log.h"
#include "frame/param.h"
#include "frame/text_utils.h"

namespace {

std::vector<std::string> as_strings(const std::vector<std::string_view>& v) {
  return std::vector<std::string>(v.begin(), v.end());
}

// What a call gave: a value, or the kind of exception (and its text for a std::string).
template <class T>
struct Outcome {
  bool threw = false;
  std::string what;  // "string:<text>", "invalid_argument", "out_of_range"
  T value{};
};

template <class T, class F>
Outcome<T> outcome_of(F f) {
  Outcome<T> o;
  try {
    o.value = f();
  } catch (const std::string& s) {
    o.threw = true;
    o.what = "string:" + s;
  } catch (const std::invalid_argument&) {
    o.threw = true;
    o.what = "invalid_argument";
  } catch (const std::out_of_range&) {
    o.threw = true;
    o.what = "out_of_range";
  }
  return o;
}

std::string scratch_name(const std::string& leaf) {
  return ::testing::TempDir() + "line_fields_" + std::to_string(::getpid()) + "_" + leaf;
}

}  // namespace

TEST(SplitFields, SameFieldsAsStringSplit) {
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"", "\t "},
      {"a", "\t "},
      {" ", " "},
      {"  ", " "},
      {"\t", "\t "},
      {"\ta", "\t "},
      {" a b", " "},
      {"a\tb\t", "\t "},
      {"a b  ", " "},
      {"a  b", " "},
      {"a\t\tb", "\t "},
      {" \t a", "\t "},
      {"a,,b", ","},
      {"x,y\tz w", "\t ,"},
      {"1\tsnp1\t0\t100\tA\tG\r", "\t "},  // a carriage return left inside the line
      {"a\rb c", "\t "},
      {std::string("a b\0c d", 7), " "},
      {std::string("\0a b", 4), " "},
      {std::string(100000, 'x') + " " + std::string(70000, 'y'), "\t "},  // over-long line
      {"a", ""},                                                          // no delimiter at all
  };
  std::vector<std::string_view> out = {"stale", "views"};  // cleared by every call
  for (const auto& c : cases) {
    split_fields(c.first, c.second, out);
    EXPECT_EQ(as_strings(out), string_split(c.first, c.second)) << "[" << c.first.substr(0, 40) << "]";
  }

  // Random lines of fields, blanks, tabs, commas, carriage returns and NULs.
  std::mt19937 rng(12345);
  const char alphabet[] = {'a', 'b', '1', ' ', ' ', '\t', ',', '\r', '\0'};
  std::uniform_int_distribution<int> pick(0, sizeof(alphabet) - 1), len(0, 24);
  for (int t = 0; t < 3000; t++) {
    std::string s;
    for (int k = len(rng); k > 0; k--) s.push_back(alphabet[pick(rng)]);
    for (const char* d : {"\t ", " ", ",", "\t ,"}) {
      split_fields(s, d, out);
      ASSERT_EQ(as_strings(out), string_split(s, d)) << "case " << t;
    }
  }
}

TEST(SplitFields, ViewsPointIntoTheLine) {
  const std::string line = "f1 i1\t0 0 2 -9";
  std::vector<std::string_view> out;
  split_fields(line, "\t ", out);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[1].data(), line.data() + 3);
  EXPECT_EQ(out[5], "-9");
}

// Positions are whole decimal numbers: no sign, no base prefix, no trailing text.
TEST(ReadPosition, DecimalDigitsOnly) {
  struct pos_case {
    const char* text;
    bool ok;
    uint32_t value;
  };
  const std::vector<pos_case> cases = {
      {"0", true, 0},          {"1", true, 1},          {"100", true, 100},
      {"0100", true, 100},     {"4294967295", true, 4294967295u},
      {"0000000001", true, 1}, {"4294967296", false, 0}, {"123456789012", false, 0},
      {"-5", false, 0},        {"-0", false, 0},        {"+5", false, 0},
      {" 5", false, 0},        {"5 ", false, 0},        {"0x1F", false, 0},
      {"12abc", false, 0},     {"1.5", false, 0},       {"1e3", false, 0},
      {"", false, 0},          {"abc", false, 0},       {"00000000001", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t v = 7;
    EXPECT_EQ(read_position(c.text, v), c.ok) << "[" << c.text << "]";
    if (c.ok) EXPECT_EQ(v, c.value) << "[" << c.text << "]";
  }
  // A field view of a longer line reads only its own characters.
  const std::string line = "1 v1 0 123 A G";
  uint32_t v = 0;
  ASSERT_TRUE(read_position(std::string_view(line).substr(7, 3), v));
  EXPECT_EQ(v, 123u);
  EXPECT_EQ(bad_position_text("a.bim", 4, "-5"),
            "stoul\nposition '-5' in file a.bim at line 4 is not a whole decimal number from 0 to 4294967295.");
}

TEST(FieldToDouble, SameValuesAndErrorsAsConvertDouble) {
  param p;
  mstream sout;
  std::vector<std::string> cases = {
      "0", "-0", "1", "-1", "1.5", "-2.25", ".5", "-.5", "1.", "-1.", "00012.5", "1e5", "1E-5",
      "1e+5", "-3.5e-2", "123456789012345678901234567890", "0.1000000000000000055511151231257827021181583404541015625",
      "2.2250738585072014e-308", "2.2250738585072011e-308", "4.9e-324", "2e-324", "1e-400", "1e400",
      "-1e400", "1.7976931348623157e308", "1.7976931348623159e308", "9007199254740993",
      "0x1p3", "0X10", "+1", " 1", "\t1", "1 ", "", "-", ".", "-.", "e5", "1e", "1e+", "1.5abc",
      "1,5", "NA", "nan", "inf", "-inf", "NaN", "Inf", "infinity", "-nan", "nan(0x1)", "N/A", "1\r",
  };
  // Many-digit decimals, including ones close to halfway between two doubles.
  std::mt19937_64 rng(777);
  for (int t = 0; t < 2000; t++) {
    char buf[64];
    const double x = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 200) - 150);
    std::snprintf(buf, sizeof(buf), t % 2 ? "%.17g" : "%.25e", t % 3 ? x : -x);
    cases.emplace_back(buf);
  }
  for (const auto& s : cases) {
    const auto expected = outcome_of<double>([&] { return convertDouble(s, &p, sout); });
    const auto got = outcome_of<double>([&] { return field_to_double(s, &p, sout); });
    ASSERT_EQ(got.what, expected.what) << "[" << s << "]";
    if (!expected.threw) {
      if (std::isnan(expected.value))
        EXPECT_TRUE(std::isnan(got.value)) << "[" << s << "]";
      else
        EXPECT_EQ(std::memcmp(&got.value, &expected.value, sizeof(double)), 0)
            << "[" << s << "] " << got.value << " vs " << expected.value;
    }
  }
  // A field view stops at its own end, even where the line goes on with digits.
  const std::string line = "f1 i1 1.5 2e1 NA";
  const std::string_view v(line);
  EXPECT_EQ(field_to_double(v.substr(6, 3), &p, sout), 1.5);
  EXPECT_EQ(field_to_double(v.substr(10, 3), &p, sout), 20.0);
  EXPECT_EQ(outcome_of<double>([&] { return field_to_double(v.substr(10, 2), &p, sout); }).what,
            "string:could not convert value to double: '2e'");
  EXPECT_EQ(field_to_double(v.substr(14, 2), &p, sout), p.missing_value_double);
  // The missing text of the settings is honoured.
  p.missing_pheno_str = "-9";
  EXPECT_EQ(field_to_double("-9", &p, sout), p.missing_value_double);
  EXPECT_EQ(field_to_double("-9.0", &p, sout), -9.0);
}

TEST(LineCountHint, CountsLinesOfPlainRegularFilesOnly) {
  struct Case {
    const char* leaf;
    std::string content;
    uint64_t lines;
  };
  std::string big;
  for (int i = 0; i < 30000; i++) big += "1\tsnp" + std::to_string(i) + "\t0\t" + std::to_string(i + 1) + "\tA\tG\n";
  const std::vector<Case> cases = {
      {"empty", "", 0},          {"one", "a\n", 1},          {"no_last_newline", "a\nb", 2},
      {"blank_lines", "\n\n", 2}, {"crlf", "a\r\nb\r\n", 2}, {"big", big, 30000},  // crosses read chunks
      {"big_open_end", big + "x", 30001},
  };
  for (const auto& c : cases) {
    const std::string name = scratch_name(c.leaf);
    std::ofstream(name, std::ios::binary) << c.content;
    EXPECT_EQ(line_count_hint(name), c.lines) << c.leaf;
    std::remove(name.c_str());
  }

  EXPECT_EQ(line_count_hint(scratch_name("absent")), 0u);
  EXPECT_EQ(line_count_hint(::testing::TempDir()), 0u);  // a directory

  // Compressed data: its bytes say nothing of its lines.
  const std::string gz = scratch_name("lines.gz");
  gzFile g = gzopen(gz.c_str(), "wb");
  ASSERT_NE(g, nullptr);
  gzputs(g, big.c_str());
  gzclose(g);
  EXPECT_EQ(line_count_hint(gz), 0u);
  std::remove(gz.c_str());
  const std::string zst = scratch_name("lines.zst");
  std::ofstream(zst, std::ios::binary) << std::string("\x28\xb5\x2f\xfd", 4) << "\n\n\n";
  EXPECT_EQ(line_count_hint(zst), 0u);
  std::remove(zst.c_str());

  // A pipe is never opened (opening it would block or eat its data).
  const std::string fifo = scratch_name("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(line_count_hint(fifo), 0u);
  std::remove(fifo.c_str());
}
