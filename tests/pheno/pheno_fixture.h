// Shared set-up of the phenotype-input tests: a run's records for a list of
// genotype samples, input files written into a scratch folder, and the log.
#pragma once

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "pheno/pheno.h"
#include "support/run_binary.h"

namespace phenotest {

inline std::string data_dir() { return std::string(QUORVEL_TEST_DATA) + "/pheno/"; }

// Records of one run whose genotype samples are given by their IDs (FID = IID).
struct PhenoRun {
  param p;
  in_files f;
  filter fl;
  phenodt pd;
  ests e;
  geno_block gb;
  mstream sout;
  std::string dir;       // scratch folder of the input files
  std::string log_name;  // the log of this run

  explicit PhenoRun(const std::vector<std::string>& ids, const std::string& name = "run") {
    dir = qtest::scratch_dir(name);
    log_name = dir + "/run.log";
    sout.log_file.open(log_name);
    set_samples(ids);
  }
  // Samples "s0" .. "s<n-1>".
  static std::vector<std::string> ids(int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; i++) v.push_back("s" + std::to_string(i));
    return v;
  }
  void set_samples(const std::vector<std::string>& ids) {
    p.n_geno_samples = static_cast<uint32_t>(ids.size());
    p.sample_index.clear();
    for (size_t i = 0; i < ids.size(); i++) p.sample_index[ids[i] + "_" + ids[i]] = static_cast<uint32_t>(i);
    fl.analysis_mask = ArrayXb::Constant(ids.size(), true);
  }
  // Writes a file into the scratch folder and returns its path.
  std::string write(const std::string& name, const std::string& text) const {
    const std::string path = dir + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out << text;
    return path;
  }
  std::string log() {
    sout.log_file.flush();
    return qtest::read_file(log_name);
  }
  // The whole reader; returns the error text ("" on success).
  std::string read() {
    try {
      read_pheno_and_cov(&f, &p, &fl, &pd, &e, &gb, sout);
    } catch (const std::string& msg) {
      return msg;
    }
    return "";
  }
};

// The same fixture under its short name (for use as phenotest::Run; inside a
// TEST body the unqualified name Run is gtest's own).
using Run = PhenoRun;

// Numeric CSV with a header line; quoted fields lose their quotes, "NA" is NaN.
struct Csv {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  explicit Csv(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
      std::vector<std::string> fields;
      std::stringstream ss(line);
      std::string f;
      while (std::getline(ss, f, ',')) {
        if (f.size() >= 2 && f.front() == '"' && f.back() == '"') f = f.substr(1, f.size() - 2);
        fields.push_back(f);
      }
      if (first) header = fields;
      else rows.push_back(fields);
      first = false;
    }
  }
  static double num(const std::string& s) { return s == "NA" ? std::nan("") : std::stod(s); }
};

}  // namespace phenotest
