// Log stream, banner, timers and the resource report.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "frame/log.h"
#include "frame/options.h"
#include "frame/param.h"
#include "support/run_binary.h"

namespace {

// getline drops the newline and adds nothing after a final one, so "a\n\n" gives {"a", ""}. The
// line counts and the positions counted from the end in the tests below rely on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

}  // namespace

TEST(Banner, WidthFollowsTheVersionText) {
  struct Case {
    std::string version;
    size_t rule;  // number of '=' = length("QUORVEL v" + version) + 12
  };
  // "QUORVEL v0.1.0" has 14 characters, plus six spaces on each side gives 26. "QUORVEL v12.34.56"
  // has 17, which gives 29.
  for (const Case& c : {Case{"0.1.0", 26}, Case{"12.34.56", 29}}) {
    std::ostringstream o;
    print_header(o, c.version);
    auto l = lines_of(o.str());
    // Stops the test here on a wrong count, since the checks below index up to l[9].
    ASSERT_EQ(l.size(), 10u);
    const std::string rule = std::string(14, ' ') + "|" + std::string(c.rule, '=') + "|";
    EXPECT_EQ(l[0], rule);
    EXPECT_EQ(l[1], std::string(14, ' ') + "|      QUORVEL v" + c.version + "      |");
    EXPECT_EQ(l[2], rule);
    EXPECT_EQ(l[3], "");
    EXPECT_EQ(l[6], "Compiled with Boost Iostream library.");
    EXPECT_EQ(l[7], "Compiled with HTSlib.");
    EXPECT_EQ(l[8], "Using OpenBLAS with Eigen.");
    EXPECT_EQ(l[9], "");
    // The stream is left left-aligned.
    EXPECT_TRUE(o.flags() & std::ios::left);
  }
  // Called without a version, the banner shows QUORVEL_VERSION, which the compiler joins to the
  // literals on either side of it.
  std::ostringstream o;
  print_header(o);
  EXPECT_NE(o.str().find("QUORVEL v" QUORVEL_VERSION "      |"), std::string::npos);
}

// done_ms takes nanoseconds and drops the remainder, so 999999 gives 0 ms. The 12 second case does
// not fit in 32 bits.
TEST(Timers, StopMsTruncatesToWholeMilliseconds) {
  EXPECT_EQ(MeasureTime::done_ms(1999900), "done (1ms)");  // 1.9999 ms
  EXPECT_EQ(MeasureTime::done_ms(999999), "done (0ms)");
  EXPECT_EQ(MeasureTime::done_ms(12000000000LL), "done (12000ms)");
  MeasureTime t;
  // Setting the start back by hand avoids a sleep. A few milliseconds more are accepted because
  // time passes before stop_ms reads the clock.
  t.block_start_ns = system_clock_ns() - 3000000;  // 3 ms ago
  const std::string s = t.stop_ms();
  EXPECT_TRUE(s == "done (3ms)" || s == "done (4ms)" || s == "done (5ms)") << s;
  MeasureTime fresh;
  EXPECT_EQ(fresh.start_ns, 0);
  EXPECT_EQ(fresh.end_ns, 0);
  EXPECT_EQ(fresh.block_start_ns, 0);
}

TEST(Memory, ResidentMemoryProbe) {
  EXPECT_EQ(parseLine("VmRSS:\t    5124 kB\n"), 5124);
  EXPECT_EQ(parseLine("VmRSS:\t0 kB\n"), 0);
  EXPECT_GT(get_mem(), 0);
  const std::string m = print_mem();
  EXPECT_EQ(m.rfind("memory usage=", 0), 0u);
  EXPECT_EQ(m.substr(m.size() - 2), "MB");
}

TEST(Joiners, SeparatedLists) {
  EXPECT_EQ(print_csv({"a", "b", "c"}), "a,b,c");
  EXPECT_EQ(print_csv({"a"}), "a");
  EXPECT_EQ(print_csv({}), "");
  EXPECT_EQ(print_scsv({"k=1", "m=2"}), "k=1;m=2");
  // An empty item keeps its place, so two separators stand with nothing between them.
  EXPECT_EQ(print_sv({"x", "", "y"}, " | "), "x |  | y");
}

TEST(Log, StartAndEndLines) {
  const std::string dir = qtest::scratch_dir("log_start");
  const std::string prefix = dir + "/run";
  {
    // The inner scope closes this stream, so the old text is on disk before start_log opens the
    // same path. The search for it further down shows that the log is replaced, not appended to.
    std::ofstream old(prefix + ".log");
    old << "an earlier run\n";
  }
  MeasureTime t;
  mstream sout;
  // Capture has to start before start_log, because the screen text is compared with the whole log.
  testing::internal::CaptureStdout();
  start_log(prefix, t, sout);
  sout << "middle line\n";
  write_end_lines(t, sout);
  const std::string screen = testing::internal::GetCapturedStdout();
  // Closing flushes the buffered tail, which read_file could otherwise miss.
  sout.log_file.close();
  const std::string log = qtest::read_file(prefix + ".log");
  EXPECT_EQ(log, screen);  // the screen mirrors the log
  EXPECT_EQ(log.find("an earlier run"), std::string::npos);

  auto l = lines_of(log);
  ASSERT_GE(l.size(), 18u);
  EXPECT_EQ(l[0].rfind("Start time: ", 0), 0u);
  EXPECT_EQ(l[1], "");
  std::ostringstream banner;
  print_header(banner);
  // The first newline ends the start line and the next one ends the blank line, so the banner
  // begins two characters after the first.
  EXPECT_EQ(log.find(banner.str()), log.find('\n') + 2);
  EXPECT_NE(log.find(banner.str() + "Log of output saved in file : " + prefix + ".log\n\nmiddle line\n"
                     "\nElapsed time : "),
            std::string::npos);
  EXPECT_GT(t.start_ns, 0);
  EXPECT_GE(t.end_ns, t.start_ns);
  EXPECT_GE(t.end_time, t.start_time);
  // "\nElapsed time : <seconds>s\nEnd time: <ctime>\n\n"
  const size_t n = l.size();
  EXPECT_EQ(l[n - 1], "");
  EXPECT_EQ(l[n - 2].rfind("End time: ", 0), 0u);
  EXPECT_EQ(l[n - 3].rfind("Elapsed time : ", 0), 0u);
  EXPECT_EQ(l[n - 3].back(), 's');
  EXPECT_EQ(l[n - 4], "");
}

TEST(Log, UnwritableLogEndsTheRun) {
  const std::string dir = qtest::scratch_dir("log_fail");
  MeasureTime t;
  mstream sout;
  testing::internal::CaptureStdout();
  // No exit status in this test equals -1, so a start_log that returns normally fails the check
  // below.
  int status = -1;
  try {
    start_log(dir + "/missing/run", t, sout);
  } catch (const quorvel_exit& e) {
    status = e.status;
  }
  const std::string screen = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 1);
  std::ostringstream banner;
  print_header(banner);
  // Exact equality also shows that no "Start time" line is printed when the log cannot be opened.
  EXPECT_EQ(screen, banner.str() + "ERROR: Cannot write log file '" + dir + "/missing/run.log'\n");
}
