// Helpers of the .pgen tests: plink2's `--export A` dumps (one row per
// sample, REF counts or dosages, NA = missing) and byte-level file edits.
#pragma once
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace pgentest {

// A fresh scratch folder, removed when the test program ends.
inline std::string scratchDir(const std::string& name) {
  struct Cleanup {
    std::vector<std::string> dirs;  // folders made by this process
    ~Cleanup() {
      std::error_code ec;
      for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
    }
  };
  static Cleanup cleanup;
  cleanup.dirs.push_back(qtest::scratch_dir(name));
  return cleanup.dirs.back();
}

inline std::string dataPath(const std::string& name) { return std::string(QUORVEL_TEST_DATA) + "/pgen/" + name; }

inline std::string gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open " + path);
  std::string out;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  gzclose(f);
  return out;
}

inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Expected ALT dosage of every (variant, sample) in units of 1/16384
// (32768 - 16384 * REF value), -1 = missing.
struct Truth {
  std::vector<std::string> ids;             // variant column names without the "_allele" suffix
  uint32_t samples = 0;                     // rows
  std::vector<std::vector<int32_t>> alt;    // [variant][sample]
};

inline Truth readTruth(const std::string& raw_gz) {
  std::istringstream in(gunzip(raw_gz));
  std::string line;
  Truth t;
  std::getline(in, line);
  {
    std::istringstream h(line);
    std::string f;
    int col = 0;
    while (std::getline(h, f, '\t'))
      if (col++ >= 6) t.ids.push_back(f.substr(0, f.rfind('_')));
  }
  t.alt.assign(t.ids.size(), {});
  while (std::getline(in, line)) {
    std::istringstream r(line);
    std::string f;
    int col = 0;
    while (std::getline(r, f, '\t')) {
      if (col >= 6) {
        int32_t v = -1;
        if (f != "NA") v = int32_t(32768 - std::llround(std::stod(f) * 16384.0));
        t.alt[col - 6].push_back(v);
      }
      ++col;
    }
    ++t.samples;
  }
  return t;
}

// The same from a variant-major dump (`--export Av`, .traw: one line per
// variant, values from the seventh field on).
inline Truth readTrawTruth(const std::string& traw_gz) {
  std::istringstream in(gunzip(traw_gz));
  std::string line;
  Truth t;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::istringstream r(line);
    std::string f;
    std::vector<int32_t> row;
    int col = 0;
    while (std::getline(r, f, '\t')) {
      if (col == 1) t.ids.push_back(f);
      if (col >= 6) row.push_back(f == "NA" ? -1 : int32_t(32768 - std::llround(std::stod(f) * 16384.0)));
      ++col;
    }
    t.samples = uint32_t(row.size());
    t.alt.push_back(std::move(row));
  }
  return t;
}

// A value read by the decoder in the units of Truth (-1 = missing, -99 = not
// a multiple of 1/16384 or out of range).
inline int32_t units(double x) {
  if (x == -3.0) return -1;
  const double u = x * 16384.0;
  if (!(u >= 0 && u <= 32768) || u != std::floor(u)) return -99;
  return int32_t(u);
}

}  // namespace pgentest
