// Random damage to the trait inputs never crashes their readers: each
// iteration takes the phenotype fixture of one trait type, the covariate file,
// and (for step-2 runs) a step-1 prediction list with its prediction files,
// or the transposed form of the phenotype file, damages one or two of them
// (bytes, separators, special values, whole lines; sometimes gzip-compressed
// and the compressed bytes damaged too), then runs read_pheno_and_cov with
// random settings and, with predictions, blup_read and blup_read_chr for
// every chromosome. A refusal thrown as a message (std::string) is fine; a
// crash, a sanitizer report, another exception type or records that break
// their invariants are not.
//
// usage: pheno_fuzz ITERATIONS DIR
// DIR holds geno.fam (the samples), pheno_qt.txt, pheno_bt.txt, pheno_ct.txt,
// pheno_t2e.txt (time1 event1 time2 event2) and covar.txt (age sex group).
// (PHENO_FUZZ_SEED picks another sequence of damage; PHENO_FUZZ_VERBOSE lists
// the refusal messages met)
//
// The genotype reads of conditioning and interacting variants are not part of
// this driver: they are stubbed out (fuzz/trait_stubs.h) and never reached (no
// "--condition-list", no "--interaction-snp").
#include <unistd.h>
#include <zlib.h>

#include <cmath>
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

#include "frame/param.h"
#include "geno/named_variants.h"
#include "pheno/pheno.h"
#include "pheno/prep.h"

#include "fuzz/trait_stubs.h"
#include "fuzz/fuzz_util.h"

namespace {

using fuzzutil::readBytes;
using fuzzutil::writeBytes;
using fuzzutil::gzipBytes;
using fuzzutil::splitLines;
using fuzzutil::joinLines;
using fuzzutil::damageBytes;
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

// Characters that mean something to the readers.
const char kAlphabet[] = "\t \n\r0123456789-+.eENAnif_/\x01\xff";

std::string randomToken(std::mt19937_64& rng) {
  static const char* tokens[] = {"NA", "nan", "inf", "-inf", "NaN", "0", "1", "2", "-1", "-999", "1e308", "1e-320",
                                 "3.5", "abc", "", "\t", "  ", "FID", "IID", "FID_IID", "..", "a/b", "1e999",
                                 "0x1p3", "per1", "per1_per1", "per2"};
  return tokens[rng() % (sizeof(tokens) / sizeof(tokens[0]))];
}

void damageText(std::string& b, std::mt19937_64& rng) {
  const int edits = 1 + int(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    std::vector<std::string> lines = splitLines(b);
    switch (rng() % 10) {
      case 0:
        if (!b.empty()) b.resize(rng() % b.size());
        continue;
      case 1:
        if (!lines.empty()) lines.insert(lines.begin() + long(rng() % lines.size()), lines[rng() % lines.size()]);
        break;
      case 2:
        if (lines.size() > 1) std::swap(lines[rng() % lines.size()], lines[rng() % lines.size()]);
        break;
      case 3:
        if (!lines.empty()) lines.erase(lines.begin() + long(rng() % lines.size()));
        break;
      case 4:
      case 5:
      case 6: {  // one field replaced by a special token (the header often)
        if (lines.empty()) break;
        std::string& l = lines[(rng() & 3) == 0 ? 0 : rng() % lines.size()];
        std::vector<size_t> starts = {0};
        for (size_t i = 0; i < l.size(); i++)
          if (l[i] == '\t' || l[i] == ' ') starts.push_back(i + 1);
        const size_t s = starts[rng() % starts.size()];
        size_t end = l.find_first_of("\t ", s);
        if (end == std::string::npos) end = l.size();
        l.replace(s, end - s, randomToken(rng));
        break;
      }
      default:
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
// Transposed phenotype file: "name" then FID_IID keys, one line per trait.
std::string transpose(const std::string& pheno) {
  const auto rows = fields(pheno);
  if (rows.empty()) return "";
  std::string b = "name";
  for (size_t i = 1; i < rows.size(); i++) b += " " + rows[i][0] + "_" + rows[i][1];
  b += "\n";
  for (size_t c = 2; c < rows[0].size(); c++) {
    b += rows[0][c];
    for (size_t i = 1; i < rows.size(); i++) b += " " + (c < rows[i].size() ? rows[i][c] : std::string("NA"));
    b += "\n";
  }
  return b;
}

// Step-1 prediction file over the samples of `keys`: 23 chromosome rows, or
// the whole-genome row "0" first with use_prs.
std::string predictions(const std::vector<std::string>& keys, bool use_prs, std::mt19937_64& rng) {
  std::string b = "FID_IID";
  for (const auto& k : keys) b += " " + k;
  b += "\n";
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  for (int c = use_prs ? 0 : 1; c <= (use_prs ? 0 : 23); c++) {
    b += std::to_string(c);
    for (size_t i = 0; i < keys.size(); i++) b += " " + std::to_string(u(rng));
    b += "\n";
  }
  return b;
}

// Refusal messages (up to the first number, name or ID) and their counts.
std::map<std::string, long> refusals;

// Folder of the inputs of the current iteration (left in place on a failure).
std::string work_dir;

[[noreturn]] void bad(const std::string& what) {
  std::fprintf(stderr, "pheno_fuzz: %s (inputs left in %s)\n", what.c_str(), work_dir.c_str());
  std::abort();
}

struct fixture {
  std::vector<std::string> keys;    // FID_IID of the genotype samples
  std::string pheno[4];             // qt, bt, ct, t2e
  std::string covar;                // covariate file
};

// One damaged run; returns true when refused.
bool exercise(const fixture& fx, const std::string& dir, std::mt19937_64& rng) {
  param p;
  in_files f;
  filter fl;
  phenodt pd;
  ests e;
  mstream sout;

  const int type = int(rng() % 4);
  p.trait_mode = type;
  p.test_mode = rng() & 1;
  p.strict_mode = (rng() % 4) == 0;
  p.n_geno_samples = uint32_t(fx.keys.size());
  for (size_t i = 0; i < fx.keys.size(); i++) p.sample_index[fx.keys[i]] = uint32_t(i);
  f.out_file = dir + "/out";

  // Inputs in their undamaged form.
  std::map<std::string, std::string> texts;  // file name -> contents
  const bool transposed = type != 3 && (rng() % 4) == 0;
  std::string pheno = fx.pheno[type];
  if (transposed) {
    pheno = transpose(pheno);
    p.transposed_pheno = true;
    fl.tpheno_indexCol = 1;
  }
  f.pheno_file = dir + "/pheno.txt";
  texts[f.pheno_file] = pheno;
  const auto header = fields(fx.pheno[type])[0];
  if (type == 3) {
    f.t2e_event_map["time1"] = "event1";
    f.t2e_event_map["time2"] = "event2";
    for (const char* n : {"time1", "event1", "time2", "event2"}) fl.pheno_colKeep_names[n] = true;
    p.select_phenos = true;
  }
  if (rng() % 4 != 0) {
    f.cov_file = dir + "/covar.txt";
    texts[f.cov_file] = fx.covar;
    if (rng() & 1) fl.cov_colKeep_names["sex"] = fl.cov_colKeep_names["group"] = false;
    if (rng() % 4 == 0) {
      p.select_covs = true;
      fl.cov_colKeep_names["age"] = true;
    }
    p.write_cov_betas = (rng() % 4) == 0;
  }
  if (type == 0) p.rint = (rng() % 4) == 0;

  // Step 2: no predictions, or a list of prediction files (one per trait),
  // or the whole-genome score of a single trait as interaction variable.
  bool with_pred = false;
  if (p.test_mode) {
    const int mode = type == 3 ? int(rng() % 2) : int(rng() % 3);
    p.skip_blups = mode == 0;
    if (mode == 2) {
      p.interaction_test = p.interaction_prs = true;
      fl.interaction_cov = "PRS";
      p.gwas_condtl = false;
      p.select_phenos = true;
      fl.pheno_colKeep_names[header.size() > 2 ? header[2] : "y"] = true;
    }
    if (mode != 0) {
      with_pred = mode == 1;
      p.use_prs = (rng() % 3) == 0;
      f.blup_list_file = dir + "/pred.list";
      std::string list;
      for (size_t c = 2; c < header.size(); c++) {
        const std::string file = dir + "/pred_" + std::to_string(c) + ".loco";
        list += header[c] + " " + file + "\n";
        std::vector<std::string> keys;
        for (const auto& k : fx.keys)
          if (rng() % 16) keys.push_back(k);
        texts[file] = predictions(keys, p.use_prs, rng);
      }
      texts[f.blup_list_file] = list;
    }
  }

  // Damage one or two inputs; gzip some of them (their names get ".gz").
  std::vector<std::string> names;
  for (const auto& kv : texts) names.push_back(kv.first);
  const int n_damaged = 1 + int(rng() % 2);
  for (int k = 0; k < n_damaged; k++) damageText(texts[names[rng() % names.size()]], rng);
  for (auto& kv : texts) {
    std::string name = kv.first;
    const bool gz = (rng() % 6) == 0 && name != f.blup_list_file;
    if (gz) {
      std::string z = gzipBytes(kv.second);
      if (rng() % 3 == 0) damageBytes(z, rng);
      writeBytes(name + ".gz", z);
      if (name == f.pheno_file) f.pheno_file += ".gz";
      if (name == f.cov_file) f.cov_file += ".gz";
      // Prediction files are named in the list: point it at the compressed copy.
      std::string& list = texts[f.blup_list_file];
      const size_t at = list.find(name + "\n");
      if (at != std::string::npos) list.insert(at + name.size(), ".gz");
    } else {
      writeBytes(name, kv.second);
    }
  }
  if (!f.blup_list_file.empty()) writeBytes(f.blup_list_file, texts[f.blup_list_file]);

  try {
    // No genotype block: only the (stubbed) variant reads would use it.
    read_pheno_and_cov(&f, &p, &fl, &pd, &e, nullptr, sout);
    if (with_pred) {
      // As the run preparation does: the prediction list narrows the trait
      // masks, then the masks are set again.
      blup_read(&f, &p, &pd, &e, &fl, sout);
      setMasks(&p, &fl, &pd, sout);
      if (!p.use_prs)
        for (int chrom = 1; chrom <= p.n_chrom; chrom++) blup_read_chr(true, chrom, e, f, fl, pd, p, sout);
    }
  } catch (const std::string& msg) {
    refusals[msg.substr(0, msg.find_first_of("0123456789:'=(["))]++;
    return true;
  }

  // Records as the later stages rely on them.
  const Eigen::Index n = Eigen::Index(fx.keys.size());
  if (pd.phenotypes.rows() != n || pd.masks.rows() != n || pd.covariates.rows() != n) bad("rows of the records");
  if (pd.phenotypes.cols() != p.n_pheno || pd.masks.cols() != p.n_pheno) bad("trait count of the records");
  if (int(f.pheno_names.size()) != p.n_pheno) bad("trait names differ from the trait count");
  if (fl.analysis_mask.size() != n) bad("analysis mask length");
  if (!pd.covariates.allFinite()) bad("non-finite covariate value");
  for (Eigen::Index j = 0; j < pd.masks.cols(); j++) {
    if ((pd.masks.col(j) && !fl.analysis_mask).any()) bad("trait mask outside the analysis mask");
    if (pd.n_analyzed(j) != double(pd.masks.col(j).count())) bad("per-trait sample count");
  }
  if (p.n_analyzed != uint32_t(fl.analysis_mask.count())) bad("analysed-sample count");
  for (Eigen::Index i = 0; i < n; i++)
    for (Eigen::Index j = 0; j < pd.masks.cols(); j++)
      if (pd.masks(i, j) && p.trait_mode == 0 && !std::isfinite(pd.phenotypes(i, j))) bad("non-finite trait value");
  if (p.interaction_test && !pd.interaction_cov.allFinite()) bad("non-finite interaction value");
  if (with_pred && !e.blups.allFinite()) bad("non-finite prediction");
  return false;
}

// Null output buffer: the log stream also writes to standard output.
struct null_buf : std::streambuf {
  int overflow(int c) override { return c; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ITERATIONS DIR\n", argv[0]);
    return 2;
  }
  const long iterations = std::atol(argv[1]);
  const std::string src = argv[2];
  fixture fx;
  for (const auto& r : fields(readBytes(src + "/geno.fam")))
    if (r.size() >= 2) fx.keys.push_back(r[0] + "_" + r[1]);
  const char* types[4] = {"qt", "bt", "ct", "t2e"};
  for (int t = 0; t < 4; t++) fx.pheno[t] = readBytes(src + "/pheno_" + types[t] + ".txt");
  fx.covar = readBytes(src + "/covar.txt");
  for (const auto& t : fx.pheno)
    if (t.empty() || fx.covar.empty() || fx.keys.empty()) {
      std::fprintf(stderr, "cannot read the fixture in %s\n", src.c_str());
      return 2;
    }

  char tmpl[] = "/tmp/pheno_fuzz_XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const std::string dir = tmpl;
  work_dir = dir;
  const char* seed = std::getenv("PHENO_FUZZ_SEED");
  std::mt19937_64 rng(seed ? std::strtoull(seed, nullptr, 10) : 12345);
  null_buf nb;
  std::streambuf* saved = std::cout.rdbuf(&nb);

  long refused = 0;
  for (long it = 0; it < iterations; ++it) {
    bool r;
    try {
      r = exercise(fx, dir, rng);
    } catch (const std::exception& e) {
      std::cout.rdbuf(saved);
      std::fprintf(stderr, "pheno_fuzz: iteration %ld: exception other than a message: %s\n", it, e.what());
      std::abort();
    }
    refused += r;
    // Leave no input behind for the next iteration.
    for (const char* base : {"pheno.txt", "covar.txt", "pred.list", "out_pheno_all_miss.txt"}) {
      std::remove((dir + "/" + base).c_str());
      std::remove((dir + "/" + base + ".gz").c_str());
    }
    for (int c = 2; c < 8; c++) {
      const std::string file = dir + "/pred_" + std::to_string(c) + ".loco";
      std::remove(file.c_str());
      std::remove((file + ".gz").c_str());
    }
  }
  std::cout.rdbuf(saved);
  rmdir(dir.c_str());
  if (std::getenv("PHENO_FUZZ_VERBOSE"))
    for (const auto& kv : refusals) std::printf("%8ld  %s\n", kv.second, kv.first.c_str());
  std::printf("pheno_fuzz: %ld damaged runs, %ld refused, no crash\n", iterations, refused);
  return 0;
}
