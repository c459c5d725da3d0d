// Random damage to .pgen fixtures never crashes the decoder: each iteration
// flips bits, overwrites bytes or truncates a copy of a fixture, then opens it
// and decodes every variant; a refusal (pgen::PgenError) is fine, a crash,
// sanitizer report or a value outside {0, 1, 2, -3} / [0, 2] is not.
//
// usage: pgen_fuzz ITERATIONS FILE.pgen:SAMPLE_CT [FILE.pgen:SAMPLE_CT ...]
// (a FILE.pgen.pgi beside a fixture is copied and damaged too; the variable
// PGEN_FUZZ_SEED picks another sequence of damage)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "geno/pgen/pgen_decode.h"
#include "geno/pgen/pgen_index.h"

#include "fuzz/fuzz_util.h"

namespace {

using fuzzutil::readBytes;
using fuzzutil::writeBytes;
void damage(std::string& b, std::mt19937_64& rng) {
  if (b.empty()) return;
  const int edits = 1 + int(rng() % 6);
  for (int e = 0; e < edits; ++e) {
    // Half of the edits hit the header and index, where one byte moves
    // whole records.
    const size_t span = (rng() & 1) ? std::min<size_t>(b.size(), 96) : b.size();
    const size_t pos = rng() % span;
    switch (rng() % 8) {
      case 0: b.resize(rng() % b.size()); if (b.empty()) return; break;
      case 1: case 2: b[pos] = char(rng()); break;
      case 3: b[pos] = char(uint8_t(b[pos]) + 1); break;
      case 4: b[pos] = char(uint8_t(b[pos]) - 1); break;
      default: b[pos] = char(uint8_t(b[pos]) ^ (1u << (rng() % 8))); break;
    }
  }
}

[[noreturn]] void bad(const std::string& what, uint32_t v) {
  std::fprintf(stderr, "pgen_fuzz: %s at variant %u\n", what.c_str(), v + 1);
  std::abort();
}

// Opens the damaged file and decodes all of it; returns true when refused.
bool exercise(const std::string& path, uint32_t n, std::mt19937_64& rng) {
  try {
    pgen::PgenIndex idx;
    idx.open(path, n);
    if (idx.sampleCt() != n) return true;  // the reader refuses these before any read
    pgen::PgenDecoder dec;
    dec.init(&idx);
    const pgen::SampleSubset all = pgen::makeSubset({}, n);
    std::vector<int> odd;
    for (uint32_t s = 1; s <= n; s += 2) odd.push_back(int(s));
    const pgen::SampleSubset part = pgen::makeSubset(odd, n);
    std::vector<double> buf(n);
    const uint32_t m = idx.variantCt();
    for (uint32_t k = 0; k < (m ? m + 8 : 0); ++k) {
      const uint32_t v = k < m ? k : uint32_t(rng() % m);  // then a few random jumps
      dec.decode(v);
      dec.hardcallsToDoubles(all, buf.data());
      for (uint32_t s = 0; s < n; ++s)
        if (buf[s] != 0 && buf[s] != 1 && buf[s] != 2 && buf[s] != -3) bad("hard call out of range", v);
      dec.dosagesToDoubles(k & 1 ? part : all, buf.data());
      for (uint32_t s = 0; s < (k & 1 ? part.size : n); ++s)
        if (!(buf[s] == -3 || (buf[s] >= 0 && buf[s] <= 2))) bad("dosage out of range", v);
    }
    return false;
  } catch (const pgen::PgenError&) {
    return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ITERATIONS FILE.pgen:SAMPLE_CT [...]\n", argv[0]);
    return 2;
  }
  const long iterations = std::atol(argv[1]);
  char tmpl[] = "/tmp/pgen_fuzz_XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const std::string dir = tmpl;
  const char* seed = std::getenv("PGEN_FUZZ_SEED");  // another sequence of damage
  std::mt19937_64 rng(seed ? std::strtoull(seed, nullptr, 10) : 12345);
  long refused = 0, total = 0;
  for (int a = 2; a < argc; ++a) {
    const std::string arg = argv[a];
    const size_t colon = arg.rfind(':');
    if (colon == std::string::npos) return 2;
    const std::string src = arg.substr(0, colon);
    const uint32_t n = uint32_t(std::stoul(arg.substr(colon + 1)));
    const std::string orig = readBytes(src), orig_pgi = readBytes(src + ".pgi");
    if (orig.empty()) {
      std::fprintf(stderr, "cannot read %s\n", src.c_str());
      return 2;
    }
    const std::string path = dir + "/f.pgen";
    if (!orig_pgi.empty()) writeBytes(path + ".pgi", orig_pgi);
    if (exercise((writeBytes(path, orig), path), n, rng)) {
      std::fprintf(stderr, "undamaged %s is refused\n", src.c_str());
      return 1;
    }
    for (long it = 0; it < iterations; ++it) {
      std::string b = orig, p = orig_pgi;
      if (!p.empty() && (rng() & 1)) damage(p, rng); else damage(b, rng);
      writeBytes(path, b);
      if (!orig_pgi.empty()) writeBytes(path + ".pgi", p);
      refused += exercise(path, n, rng);
      ++total;
    }
    std::remove((path + ".pgi").c_str());
    std::remove(path.c_str());
  }
  rmdir(dir.c_str());
  std::printf("pgen_fuzz: %ld damaged files, %ld refused, no crash\n", total, refused);
  return 0;
}
