// Helpers shared by the coverage-guided fuzz targets: a private scratch
// folder, the input split into the files of one run, option bits taken from
// the input, and the split between a refusal (the program's error message)
// and a fault.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

namespace fuzztarget {

// Folder of this process's input files, made once.
inline const std::string& scratch_dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/quorvel_fuzz_XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    return std::string(tmpl);
  }();
  return dir;
}

inline std::string write_file(const std::string& name, const std::string& bytes) {
  const std::string path = scratch_dir() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) std::abort();
  return path;
}

// Standard output discarded: the log stream of the readers writes there.
inline void silence_stdout() {
  struct null_buf : std::streambuf {
    int overflow(int c) override { return c; }
  };
  static null_buf nb;
  if (std::cout.rdbuf() != &nb) std::cout.rdbuf(&nb);
}

// The input read from the front: option bits first, then the file texts.
class input {
 public:
  input(const uint8_t* data, size_t size) : b_(reinterpret_cast<const char*>(data), size) {}
  // Next byte (0 once the input is used up).
  uint8_t byte() { return pos_ < b_.size() ? static_cast<uint8_t>(b_[pos_++]) : 0; }
  // The rest, cut at NUL bytes into at most n parts (missing parts empty).
  std::vector<std::string> parts(size_t n) {
    std::vector<std::string> out;
    while (out.size() + 1 < n) {
      const size_t z = b_.find('\0', pos_);
      if (z == std::string::npos) break;
      out.push_back(b_.substr(pos_, z - pos_));
      pos_ = z + 1;
    }
    out.push_back(pos_ < b_.size() ? b_.substr(pos_) : std::string());
    pos_ = b_.size();
    out.resize(n);
    return out;
  }

 private:
  std::string b_;
  size_t pos_ = 0;
};

// Runs f. The program refuses bad input by throwing its message (a string),
// which main prints as "ERROR: ..."; any other exception would reach the user
// without its reason and is a fault, reported by abort.
template <class F>
bool refused(F&& f) {
  // QUORVEL_FUZZ_VERBOSE lists the refusals (to see what a seed reaches).
  static const bool verbose = std::getenv("QUORVEL_FUZZ_VERBOSE") != nullptr;
  try {
    f();
    return false;
  } catch (const std::string& msg) {
    if (verbose) std::fprintf(stderr, "refused: %s\n", msg.c_str());
  } catch (const char* msg) {
    if (verbose) std::fprintf(stderr, "refused: %s\n", msg);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception other than an error message: %s\n", e.what());
    std::abort();
  }
  return true;
}

// Aborts with the reason when a record breaks what later stages rely on.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

}  // namespace fuzztarget
