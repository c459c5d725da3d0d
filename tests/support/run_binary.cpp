/*
 * Builds a shell command from the arguments, runs it through a pipe and returns its output with a
 * decoded exit status. Scratch directories are recorded in one per-process registry whose
 * destructor decides at exit whether they are deleted. The file reader and line splitter work on
 * their own and share no state.
 */
#include "support/run_binary.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace qtest {

// A quote cannot be escaped inside single quotes, so each one closes the string, adds \' and
// reopens it: it's becomes 'it'\''s'.
static std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

RunResult run_quorvel(const std::vector<std::string>& args, const std::string& cwd) {
  std::string cmd;
  if (!cwd.empty()) cmd += "cd " + shell_quote(cwd) + " && ";
  cmd += shell_quote(QUORVEL_BINARY);
  for (const auto& a : args) cmd += " " + shell_quote(a);
  cmd += " 2>&1";
  RunResult r;
  FILE* p = popen(cmd.c_str(), "r");
  // The status stays -1 here, which no exit code can equal.
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int st = pclose(p);
  // The shell may itself exit with 128 + signal or be ended by the signal; both give the same
  // number, 139 for signal 11.
  if (WIFEXITED(st))
    r.status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st))
    r.status = 128 + WTERMSIG(st);
  return r;
}

namespace {

// The scratch directories a test process made, removed when it ends unless a
// test failed (then they are kept to be looked at) or QUORVEL_KEEP_SCRATCH is
// set. Children started by fork() never reach the destructor (they exec or
// _exit), and the owner check keeps it so.
struct scratch_registry {
  pid_t owner = ::getpid();
  std::vector<std::filesystem::path> dirs;
  ~scratch_registry() {
    if (::getpid() != owner) return;
    const char* keep = std::getenv("QUORVEL_KEEP_SCRATCH");
    if (keep && *keep && std::string(keep) != "0") return;
    if (::testing::UnitTest::GetInstance()->Failed()) return;
    std::error_code ec;
    for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
  }
};

scratch_registry& scratch_dirs() {
  static scratch_registry r;
  return r;
}

}  // namespace

std::string scratch_dir(const std::string& name) {
  static int counter = 0;
  auto dir = std::filesystem::temp_directory_path() /
             ("quorvel_test_" + std::to_string(::getpid()) + "_" + name + "_" +
              std::to_string(counter++));
  // A directory kept by an earlier process with the same pid could still be here.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  scratch_dirs().dirs.push_back(dir);
  return dir.string();
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> split_fields(const std::string& line, char sep) {
  std::vector<std::string> f;
  if (sep) {
    std::string cur;
    for (char c : line) {
      if (c == sep) {
        f.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    // The last field has no separator after it: "a,,b" gives a, empty, b, and an empty line one
    // empty field.
    f.push_back(cur);
    return f;
  }
  std::istringstream ls(line);
  std::string w;
  while (ls >> w) f.push_back(w);
  return f;
}

}  // namespace qtest
