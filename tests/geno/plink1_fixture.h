// Shared set-up of the PLINK 1 tests: opens the fixture of tests/data/plink1
// with chosen settings, and reads the reference outputs of plink1.9/plink2.
#pragma once

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "geno/geno.h"

namespace plink1_test {

inline std::string data_dir() { return std::string(QUORVEL_TEST_DATA) + "/plink1/"; }

// One opened fileset with its records.
struct Plink1Run {
  param p;
  in_files f;
  filter fl;
  std::vector<snp> snps;
  std::map<int, std::vector<int>> chr_map;
  mstream sout;
  geno_block gb;

  // Sets the defaults a run would have, lets `tweak` change settings, then opens `prefix`.
  void open(const std::string& prefix, const std::function<void(Plink1Run&)>& tweak = nullptr) {
    p.file_type = "bed";
    f.bed_prefix = prefix;
    if (tweak) tweak(*this);
    f.chr_counts.assign(p.n_chrom, 0);
    read_bed_bim_fam(&f, &p, &fl, snps, chr_map, sout);
  }
  // Step-2 settings for parseSNP: hg38 PAR bounds, one quantitative trait, all samples in it.
  void prepare_step2() {
    p.test_mode = true;
    p.n_pheno = 1;
    p.par_start = 2781479;
    p.par_end = 155701383;
    fl.masked_in_some_trait = ArrayXb::Constant(p.n_geno_samples, false);
    fl.case_control_indices.assign(1, {});
    for (uint32_t k = 0; k < p.n_geno_samples; k++) fl.case_control_indices[0][0].push_back(k);
  }
};

// Genotype table of a plink --recode A / --export A file: samples x variants,
// NaN for NA, with the IDs and counted alleles of the header.
struct Truth {
  std::vector<std::string> fid, iid;  // per sample
  std::vector<std::string> id, allele; // per variant: ID and counted allele
  Eigen::MatrixXd G;                   // samples x variants
  int col(const std::string& vid) const {
    for (size_t j = 0; j < id.size(); j++)
      if (id[j] == vid) return static_cast<int>(j);
    return -1;
  }
  int row(const std::string& f, const std::string& i) const {
    for (size_t k = 0; k < fid.size(); k++)
      if (fid[k] == f && iid[k] == i) return static_cast<int>(k);
    return -1;
  }
};

inline Truth read_raw(const std::string& name) {
  Truth t;
  std::ifstream in(name);
  std::string line, w;
  std::getline(in, line);
  std::istringstream hs(line);
  std::vector<std::string> header;
  while (hs >> w) header.push_back(w);
  for (size_t j = 6; j < header.size(); j++) {
    size_t u = header[j].rfind('_');
    t.id.push_back(header[j].substr(0, u));
    t.allele.push_back(header[j].substr(u + 1));
  }
  std::vector<std::vector<double>> rows;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<std::string> f;
    while (ls >> w) f.push_back(w);
    if (f.size() < 6) continue;
    t.fid.push_back(f[0]);
    t.iid.push_back(f[1]);
    std::vector<double> r;
    for (size_t j = 6; j < f.size(); j++)
      r.push_back(f[j] == "NA" ? std::numeric_limits<double>::quiet_NaN() : std::stod(f[j]));
    rows.push_back(r);
  }
  t.G.resize(rows.size(), t.id.size());
  for (size_t k = 0; k < rows.size(); k++)
    for (size_t j = 0; j < t.id.size(); j++) t.G(k, j) = rows[k][j];
  return t;
}

// Whitespace-separated table with a header line: column name -> values per row (text).
struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  int col(const std::string& name) const {
    for (size_t j = 0; j < header.size(); j++)
      if (header[j] == name) return static_cast<int>(j);
    return -1;
  }
  // Row whose column `key` equals `value`.
  const std::vector<std::string>& by(const std::string& key, const std::string& value) const {
    int c = col(key);
    for (const auto& r : rows)
      if (r[c] == value) return r;
    throw std::string("no row " + value);
  }
  double num(const std::vector<std::string>& r, const std::string& name) const {
    return std::stod(r[col(name)]);
  }
};

inline Table read_table(const std::string& name) {
  Table t;
  std::ifstream in(name);
  std::string line, w;
  bool first = true;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<std::string> f;
    while (ls >> w) f.push_back(w);
    if (f.empty()) continue;
    if (first) {
      t.header = f;
      first = false;
    } else {
      t.rows.push_back(f);
    }
  }
  return t;
}

// Lines of a sample list (FID IID) or variant list (ID).
inline std::vector<std::vector<std::string>> read_list(const std::string& name) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(name);
  std::string line, w;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<std::string> f;
    while (ls >> w) f.push_back(w);
    if (!f.empty()) out.push_back(f);
  }
  return out;
}

}  // namespace plink1_test
