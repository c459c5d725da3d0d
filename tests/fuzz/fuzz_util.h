// Small helpers shared by the fuzz drivers: whole-file reads and writes,
// gzip compression, line splitting and random byte damage.
#pragma once

#include <zlib.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fuzzutil {

// An unreadable file and an empty one both give an empty string; a caller such as the BGEN
// driver's main tests for that.
inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeBytes(const std::string& path, const std::string& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << b;
}

inline std::string gzipBytes(const std::string& b) {
  z_stream zs{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own wrapper.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The bound is taken after deflateInit2 because it depends on the stream's settings; this much
  // room lets one Z_FINISH call write everything.
  std::string out(deflateBound(&zs, b.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data()));
  zs.avail_in = static_cast<uInt>(b.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline std::vector<std::string> splitLines(const std::string& b) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : b) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // A last line without a newline is kept, while a final newline adds no empty line: "a\n\nb"
  // gives "a", "", "b".
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

inline std::string joinLines(const std::vector<std::string>& lines) {
  std::string b;
  for (const auto& l : lines) b += l + "\n";
  return b;
}

inline void damageBytes(std::string& b, std::mt19937_64& rng) {
  if (b.empty()) return;
  const size_t pos = rng() % b.size();
  switch (rng() % 3) {
    // Since pos is below the size, truncation drops at least one byte and can leave b empty.
    case 0: b.resize(pos); break;
    case 1: b[pos] = char(rng()); break;
    default: b[pos] = char(uint8_t(b[pos]) ^ (1u << (rng() % 8))); break;
  }
}

}  // namespace fuzzutil
