// Shared helpers of the BGEN tests: fixture paths, the plink2 truth table, and
// a whole-file decode through BgenParser.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "geno/bgen/bgen_parser.h"

namespace bgen_test {

inline std::string data(const std::string& name) {
  return std::string(QUORVEL_TEST_DATA) + "/bgen/" + name;
}
inline std::string edge(const std::string& name) { return data("edge/" + name); }

// plink2 --export A of the fixture dataset: per variant ID, the expected count
// of its REF allele (the first allele of every record) per sample; -3 for NA.
struct truth_table {
  std::vector<std::string> ids;                   // variant IDs in file order
  std::vector<std::string> counted;               // counted allele of each column
  std::vector<std::vector<double>> values;        // [variant][sample]
  std::vector<std::string> keys;                  // FID_IID per sample
};

inline truth_table read_truth() {
  truth_table t;
  std::ifstream in(data("truth.raw"));
  std::string line, f;
  std::getline(in, line);
  std::istringstream h(line);
  for (int i = 0; h >> f; ++i) {
    if (i < 6) continue;
    size_t u = f.rfind('_');
    t.ids.push_back(f.substr(0, u));
    t.counted.push_back(f.substr(u + 1));
  }
  t.values.assign(t.ids.size(), {});
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string fid, iid;
    l >> fid >> iid;
    t.keys.push_back(fid + "_" + iid);
    for (int i = 0; i < 4; ++i) l >> f;
    for (size_t v = 0; v < t.ids.size(); ++v) {
      l >> f;
      t.values[v].push_back(f == "NA" ? -3.0 : std::stod(f));
    }
  }
  return t;
}

// One decoded record.
struct record {
  std::string chromosome, rsid;
  uint32_t position = 0;
  std::vector<std::string> alleles;
  uint64_t offset = 0;
  std::vector<std::vector<double>> probs;
};

// Every record of a file through BgenParser (probabilities of all of them).
inline std::vector<record> decode_all(const std::string& file, bool check = true) {
  BgenParser p;
  p.open(file);
  std::vector<record> out;
  for (;;) {
    record r;
    r.offset = p.tell();
    if (!p.read_variant(&r.chromosome, &r.position, &r.rsid, &r.alleles)) break;
    if (check) p.read_probs(&r.probs);
    else p.read_any_probs(&r.probs);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace bgen_test
