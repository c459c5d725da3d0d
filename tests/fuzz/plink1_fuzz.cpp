// Random damage to PLINK 1 metadata never crashes the readers: each iteration
// damages a copy of a fixture's .bim and/or .fam (bytes, separators, digits,
// whole lines; sometimes gzip-compressed, sometimes the compressed bytes
// damaged too) together with sample and variant lists made from its IDs,
// then runs the whole PLINK 1 set-up (read_bed_bim_fam: .bim, variant
// selections, .fam, sample selections, .bed checks) with random settings. A
// refusal thrown as a message (std::string) is fine; a crash, a sanitizer
// report, another exception type or records that break their invariants are
// not.
//
// usage: plink1_fuzz ITERATIONS PREFIX [PREFIX ...]   (PREFIX.bim, PREFIX.fam)
// (the variable PLINK1_FUZZ_SEED picks another sequence of damage;
// PLINK1_FUZZ_VERBOSE lists the refusal messages met)
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "frame/files.h"
#include "frame/param.h"
#include "geno/geno.h"

#include "fuzz/fuzz_util.h"

namespace {

using fuzzutil::readBytes;
using fuzzutil::writeBytes;
using fuzzutil::gzipBytes;
using fuzzutil::splitLines;
using fuzzutil::joinLines;
using fuzzutil::damageBytes;
// Characters that mean something to the readers.
const char kAlphabet[] = "\t \n\r0123456789-+.eExXYrchPAR_\x01\xff";

std::string randomToken(std::mt19937_64& rng) {
  static const char* tokens[] = {"0", "-1", "23", "24", "chr1", "chrX", "XY", "PAR1", "MT", "NA",
                                 "4294967296", "99999999999999999999", "0x10", "1e5", "-9", "3",
                                 "", "\t", "  ", "nan", "inf", "chr", "X"};
  return tokens[rng() % (sizeof(tokens) / sizeof(tokens[0]))];
}

void damageText(std::string& b, std::mt19937_64& rng) {
  const int edits = 1 + int(rng() % 5);
  for (int e = 0; e < edits; ++e) {
    std::vector<std::string> lines = splitLines(b);
    switch (rng() % 10) {
      case 0:  // truncate
        if (!b.empty()) b.resize(rng() % b.size());
        continue;
      case 1:  // duplicate a line
        if (!lines.empty()) lines.insert(lines.begin() + long(rng() % lines.size()), lines[rng() % lines.size()]);
        break;
      case 2:  // swap two lines
        if (lines.size() > 1) std::swap(lines[rng() % lines.size()], lines[rng() % lines.size()]);
        break;
      case 3:  // drop a line
        if (!lines.empty()) lines.erase(lines.begin() + long(rng() % lines.size()));
        break;
      case 4: {  // replace one field by a special token
        if (lines.empty()) break;
        std::string& l = lines[rng() % lines.size()];
        std::vector<size_t> starts = {0};
        for (size_t i = 0; i < l.size(); i++)
          if (l[i] == '\t' || l[i] == ' ') starts.push_back(i + 1);
        const size_t s = starts[rng() % starts.size()];
        size_t end = l.find_first_of("\t ", s);
        if (end == std::string::npos) end = l.size();
        l.replace(s, end - s, randomToken(rng));
        break;
      }
      default:  // single bytes
        if (b.empty()) {
          b.push_back(kAlphabet[rng() % (sizeof(kAlphabet) - 1)]);
          continue;
        }
        {
          const size_t pos = rng() % b.size();
          switch (rng() % 3) {
            case 0: b[pos] = kAlphabet[rng() % (sizeof(kAlphabet) - 1)]; break;
            case 1: b.insert(pos, 1, kAlphabet[rng() % (sizeof(kAlphabet) - 1)]); break;
            default: b.erase(pos, 1); break;
          }
        }
        continue;
    }
    b = joinLines(lines);
  }
}
// Fields of every line of a metadata file.
std::vector<std::vector<std::string>> fields(const std::string& b) {
  std::vector<std::vector<std::string>> out;
  for (const auto& l : splitLines(b)) {
    std::istringstream ss(l);
    std::vector<std::string> f;
    std::string t;
    while (ss >> t) f.push_back(t);
    out.push_back(f);
  }
  return out;
}

// A list of a random subset of IDs: the second field of each line (variant
// lists), or the first two (sample lists).
std::string idList(const std::vector<std::vector<std::string>>& rows, bool samples, std::mt19937_64& rng) {
  std::string b;
  for (const auto& r : rows) {
    if (r.size() < 2 || (rng() & 1)) continue;
    b += samples ? r[0] + "\t" + r[1] : r[1];
    b += "\n";
  }
  return b;
}

// Refusal messages (up to the first number, name or ID) and their counts.
std::map<std::string, long> refusals;

[[noreturn]] void bad(const std::string& what) {
  std::fprintf(stderr, "plink1_fuzz: %s\n", what.c_str());
  std::abort();
}

// Runs the set-up on prefix dir/f with random settings; returns true when refused.
bool exercise(const std::string& dir, const std::vector<std::vector<std::string>>& bim_rows,
              const std::vector<std::vector<std::string>>& fam_rows, std::mt19937_64& rng) {
  param p;
  in_files f;
  filter fl;
  mstream sout;
  std::vector<snp> snps;
  std::map<int, std::vector<int>> chr_map;
  f.bed_prefix = dir + "/f";
  f.chr_counts.assign(p.n_chrom, 0);
  p.test_mode = rng() & 1;
  p.ref_first = rng() & 1;
  p.write_samples = (rng() % 4) == 0;
  if (rng() % 4 == 0) {
    p.keep_samples = true;
    writeBytes(dir + "/keep.txt", idList(fam_rows, true, rng));
    f.file_sample_include = {dir + "/keep.txt"};
  } else if (rng() % 4 == 0) {
    p.rm_samples = true;
    std::string b = idList(fam_rows, true, rng);
    if (rng() & 1) damageText(b, rng);
    writeBytes(dir + "/remove.txt", b);
    f.file_sample_exclude = {dir + "/remove.txt"};
  }
  if (rng() % 4 == 0) p.sex_specific = 1 + int(rng() % 2);
  if (rng() % 4 == 0) {
    p.keep_snps = true;
    std::string b = idList(bim_rows, false, rng);
    if (rng() & 1) damageText(b, rng);
    writeBytes(dir + "/extract.txt", b);
    f.file_snps_include = {dir + "/extract.txt"};
  }
  if (rng() % 4 == 0) {
    p.rm_snps = true;
    writeBytes(dir + "/exclude.txt", idList(bim_rows, false, rng));
    f.file_snps_exclude = {dir + "/exclude.txt"};
  }
  p.snp_index_needed = p.keep_snps || p.rm_snps || (rng() % 4 == 0);
  if (rng() % 5 == 0) {
    p.select_chrs = true;
    fl.chrKeep_test[1 + int(rng() % 3)] = true;
  }
  if (rng() % 5 == 0) {
    p.set_range = true;
    p.range_chr = 1 + int(rng() % 2);
    p.range_min = double(rng() % 20000);
    p.range_max = p.range_min + double(rng() % 50000);
  }
  if (rng() % 5 == 0 && !bim_rows.empty() && bim_rows[0].size() > 1) {
    p.interaction_snp = true;
    p.interaction_file = rng() & 1;
    const auto& row = bim_rows[rng() % bim_rows.size()];
    fl.interaction_cov = row.size() > 1 ? row[1] : "x";
  }

  try {
    read_bed_bim_fam(&f, &p, &fl, snps, chr_map, sout);
  } catch (const std::string& msg) {
    refusals[msg.substr(0, msg.find_first_of("0123456789:'="))]++;
    return true;
  }

  // Records as the later stages rely on them.
  uint64_t kept = 0;
  for (int32_t c : f.chr_counts) kept += uint64_t(c);
  if (kept != snps.size()) bad("per-chromosome counts differ from the variant list");
  for (const snp& s : snps)
    if (s.chrom < 1 || s.chrom > p.n_chrom) bad("chromosome code out of range");
  if (p.sex_codes.size() != p.n_geno_samples || p.sample_index.size() != p.n_geno_samples)
    bad("sex codes or sample index differ from the kept samples");
  if (p.write_samples && p.sample_fid_iid.size() != p.n_geno_samples) bad("sample IDs differ from the kept samples");
  for (int32_t sx : p.sex_codes)
    if (sx < 0 || sx > 2) bad("sex code out of range");
  if (f.bed_row_bytes != (uint64_t(fl.sample_excluded.size()) + 3) / 4) bad("row length differs from sample count");
  if (p.n_geno_samples != uint32_t((!fl.sample_excluded).count())) bad("kept-sample count");
  for (const auto& kv : p.sample_index)
    if (kv.second >= p.n_geno_samples) bad("sample index out of range");
  return false;
}

// Null output buffer: the log stream also writes to standard output.
struct null_buf : std::streambuf {
  int overflow(int c) override { return c; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ITERATIONS PREFIX [PREFIX ...]\n", argv[0]);
    return 2;
  }
  const long iterations = std::atol(argv[1]);
  char tmpl[] = "/tmp/plink1_fuzz_XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const std::string dir = tmpl;
  const char* seed = std::getenv("PLINK1_FUZZ_SEED");
  std::mt19937_64 rng(seed ? std::strtoull(seed, nullptr, 10) : 12345);
  null_buf nb;
  std::streambuf* saved = std::cout.rdbuf(&nb);

  long refused = 0, total = 0;
  int status = 0;
  for (int a = 2; a < argc && status == 0; ++a) {
    const std::string src = argv[a];
    const std::string bim = readBytes(src + ".bim"), fam = readBytes(src + ".fam");
    if (bim.empty() || fam.empty()) {
      std::fprintf(stderr, "cannot read %s.bim / %s.fam\n", src.c_str(), src.c_str());
      status = 2;
      break;
    }
    for (long it = -1; it < iterations; ++it) {
      std::string b = bim, fm = fam;
      if (it >= 0) {
        const int which = int(rng() % 3);
        if (which != 1) damageText(b, rng);
        if (which != 0) damageText(fm, rng);
      }
      const auto bim_rows = fields(b), fam_rows = fields(fm);
      for (const char* ext : {".bim", ".fam", ".bim.gz", ".fam.gz"}) std::remove((dir + "/f" + ext).c_str());
      // Either file may be read through gzip (damaged after compression now and then).
      for (int k = 0; k < 2; k++) {
        const std::string& text = k == 0 ? b : fm;
        const std::string name = dir + "/f" + (k == 0 ? ".bim" : ".fam");
        if (it >= 0 && rng() % 4 == 0) {
          std::string z = gzipBytes(text);
          if (rng() % 3 == 0) damageBytes(z, rng);
          writeBytes(name + ".gz", z);
        } else {
          writeBytes(name, text);
        }
      }
      // A .bed of the size the damaged files ask for (or a little short).
      const uint64_t rows = bim_rows.size(), cols = (fam_rows.size() + 3) / 4;
      std::string bed = "\x6c\x1b\x01";
      if (rows * cols < (1u << 20)) bed.append(rows * cols, '\x6c');
      if (it >= 0 && rng() % 8 == 0) damageBytes(bed, rng);
      writeBytes(dir + "/f.bed", bed);

      bool r;
      try {
        r = exercise(dir, bim_rows, fam_rows, rng);
      } catch (const std::exception& e) {
        std::cout.rdbuf(saved);
        std::fprintf(stderr, "plink1_fuzz: %s: exception other than a message: %s\n", src.c_str(), e.what());
        std::abort();
      }
      if (it < 0) continue;  // the undamaged fixture may be refused by a random selection
      refused += r;
      ++total;
    }
  }
  std::cout.rdbuf(saved);
  for (const char* ext : {".bim", ".fam", ".bim.gz", ".fam.gz", ".bed"}) std::remove((dir + "/f" + ext).c_str());
  for (const char* n : {"keep.txt", "remove.txt", "extract.txt", "exclude.txt"}) std::remove((dir + "/" + n).c_str());
  rmdir(dir.c_str());
  if (status) return status;
  if (std::getenv("PLINK1_FUZZ_VERBOSE"))
    for (const auto& kv : refusals) std::printf("%8ld  %s\n", kv.second, kv.first.c_str());
  std::printf("plink1_fuzz: %ld damaged filesets, %ld refused, no crash\n", total, refused);
  return 0;
}
