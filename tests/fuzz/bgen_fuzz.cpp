// Random damage to .bgen fixtures never crashes the BGEN readers: each
// iteration flips bits, overwrites bytes or truncates a copy of a fixture,
// then runs the fast-path decision, a whole-file scan through BgenParser
// (identifying data and probabilities of every record) and the fast 8-bit
// decoders at the records' original offsets. A refusal (an exception) is fine;
// a crash, a sanitizer report, or a decoded value outside [0, 1] (probability)
// or [0, 2] / -3 (dosage) is not.
//
// usage: bgen_fuzz ITERATIONS FILE.bgen [FILE.bgen ...]
// (the variable BGEN_FUZZ_SEED picks another sequence of damage)
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "geno/bgen/bgen_fast.h"
#include "geno/bgen/bgen_parser.h"

#include "fuzz/fuzz_util.h"

namespace {

using fuzzutil::readBytes;
using fuzzutil::writeBytes;
void damage(std::string& b, std::mt19937_64& rng) {
  if (b.empty()) return;
  const int edits = 1 + int(rng() % 6);
  for (int e = 0; e < edits; ++e) {
    // A third of the edits hit the header and the first record, where one
    // byte changes the layout, the counts or every later position.
    const size_t span = (rng() % 3 == 0) ? std::min<size_t>(b.size(), 160) : b.size();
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

std::string g_current;  // the damaged file being read (kept when a check fails)

[[noreturn]] void bad(const std::string& what, size_t record) {
  std::fprintf(stderr, "bgen_fuzz: %s at record %zu of %s\n", what.c_str(), record + 1, g_current.c_str());
  std::abort();
}

// Runs f; true when it refused the data with an exception.
template <class F>
bool refused(F&& f) {
  try {
    f();
    return false;
  } catch (const std::string&) {
  } catch (const char*) {
  } catch (const std::exception&) {
  }
  return true;
}

double v11_scale(uint32_t flags) {
  return genfile::bgen::v11::impl::get_probability_conversion_factor(flags);
}

// Record offsets of an undamaged file, in file order.
std::vector<uint64_t> record_offsets(const std::string& path) {
  BgenParser p;
  p.open(path);
  std::vector<uint64_t> out;
  std::vector<std::string> alleles;
  std::string chromosome, rsid;
  uint32_t position;
  for (;;) {
    const uint64_t at = p.tell();
    if (!p.read_variant(&chromosome, &position, &rsid, &alleles)) break;
    out.push_back(at);
    p.ignore_probs();
  }
  return out;
}

// Whole-file scan through BgenParser; every parsed value must be a
// probability (or -1, missing) and every diploid dosage in [0, 2] or -3.
void scan(const std::string& path) {
  BgenParser p;
  p.open(path);
  std::vector<std::vector<double>> probs;
  std::vector<std::string> alleles;
  std::string chromosome, rsid;
  uint32_t position;
  for (size_t r = 0; p.read_variant(&chromosome, &position, &rsid, &alleles); ++r) {
    if (r % 2 == 0) {
      p.ignore_probs();
      continue;
    }
    const genfile::bgen::block_summary s = p.read_any_probs(&probs);
    const bool diploid = bgen_block_not_unphased_diploid(s).empty();
    // Layouts 0 and 1 store three unsigned 16-bit values scaled by 32768 (or
    // 10000) with nothing that shows damage: they are only bounded.
    const bool layout2 = p.context.layout() == 2;
    const double top = layout2 ? 1.0 : 65535.0 / v11_scale(p.context.flags);
    for (const std::vector<double>& q : probs) {
      for (size_t k = 0; k < q.size(); ++k) {
        // Stored values are probabilities; a derived entry (1 minus the
        // others: the last of an unphased sample, the last of each haplotype
        // of a phased one) may fall below 0.
        const uint32_t K = s.n_alleles;
        const bool derived = layout2 && (s.phased ? (K > 0 && k % K == K - 1) : k + 1 == q.size());
        const bool stored = !derived;
        if (!std::isfinite(q[k]) || q[k] > top || (stored && q[k] < 0 && q[k] != -1))
          bad("probability " + std::to_string(q[k]) + " out of range", r);
      }
      if (diploid && layout2) {
        if (q.size() != 3) bad("diploid sample without 3 probabilities", r);
        const double x = bgen_dosage(q);
        if (!(x == -3 || (x >= 0 && x <= 2))) bad("dosage out of range", r);
      }
    }
  }
}

// The fast decoders at the original record offsets.
void fast(const std::string& path, const std::vector<uint64_t>& offsets, std::mt19937_64& rng) {
  bool zlib = false, fast_path = true;
  int bits = 0;
  check_bgen(path, "bgen", zlib, fast_path, bits, 23);
  BgenParser p;
  p.open(path);  // header (sample count) as the run reads it
  if (p.context.layout() != 2 || p.context.compression() == 0) return;
  const uint32_t N = p.context.number_of_samples;
  if (N > (1u << 20)) return;  // refused at set-up by the sample file or memory estimate
  std::ifstream in(path, std::ios::binary);
  const bgen_fast_file file = bgen_fast_file_of(in, N, p.context.compression() == 1);
  std::vector<uint8_t> data, scratch;
  std::vector<int32_t> rows(N, -1);
  int32_t kept = 0;
  for (uint32_t j = 0; j < N; ++j)
    if (rng() % 3 != 0) rows[j] = kept++;
  std::vector<double> out(static_cast<size_t>(kept) + 1);
  for (size_t r = 0; r < offsets.size(); ++r) {
    refused([&] {
      uint32_t C = 0, D = 0;
      read_fast_record(in, offsets[r], file, "v", &data, &C, &D);
      const bgen_fast_view view = unpack_fast_block(data.data(), data.size(), D, file, "v", scratch);
      decode_fast_dosages(view, rows.data(), r % 2 == 1, out.data());
      for (int32_t k = 0; k < kept; ++k)
        if (!(out[k] == -3 || (out[k] >= 0 && out[k] <= 2))) bad("fast dosage out of range", r);
      for_each_fast_sample(view, rows.data(), [&](int32_t row, bool missing, double p0, double p1, double p2) {
        if (row < 0 || row >= kept) bad("fast row out of range", r);
        // p2 = 1 - p0 - p1 may round a hair below 0.
        if (!missing && (p0 < 0 || p0 > 1 || p1 < 0 || p1 > 1 || p2 < -1e-12 || p2 > 1))
          bad("fast probability out of range", r);
      });
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ITERATIONS FILE.bgen [...]\n", argv[0]);
    return 2;
  }
  const long iterations = std::atol(argv[1]);
  char tmpl[] = "/tmp/bgen_fuzz_XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const std::string dir = tmpl;
  const char* seed = std::getenv("BGEN_FUZZ_SEED");  // another sequence of damage
  std::mt19937_64 rng(seed ? std::strtoull(seed, nullptr, 10) : 12345);
  long n_refused = 0, total = 0;
  const std::string path = dir + "/f.bgen";
  g_current = path;
  for (int a = 2; a < argc; ++a) {
    const std::string src = argv[a];
    const std::string orig = readBytes(src);
    if (orig.empty()) {
      std::fprintf(stderr, "cannot read %s\n", src.c_str());
      return 2;
    }
    writeBytes(path, orig);
    std::vector<uint64_t> offsets;
    if (refused([&] { offsets = record_offsets(path); }) || refused([&] { scan(path); }) ||
        refused([&] { fast(path, offsets, rng); })) {
      std::fprintf(stderr, "undamaged %s is refused\n", src.c_str());
      return 1;
    }
    for (long it = 0; it < iterations; ++it) {
      std::string b = orig;
      damage(b, rng);
      writeBytes(path, b);
      n_refused += refused([&] { scan(path); });
      refused([&] { fast(path, offsets, rng); });
      ++total;
    }
  }
  std::remove(path.c_str());
  rmdir(dir.c_str());
  std::printf("bgen_fuzz: %ld damaged files, %ld refused by the scan, no crash\n", total, n_refused);
  return 0;
}
