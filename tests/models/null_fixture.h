// Shared set-up of the null-model and run-preparation tests: the samples of
// tests/data/null/fixture.tsv (120 samples, 10 of them excluded) put into the
// run records as the trait and covariate readers leave them, and the R
// reference values of tests/data/null/golden.txt.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "frame/log.h"
#include "frame/param.h"
#include "pheno/pheno.h"
#include "support/numeric_table.h"
#include "support/run_binary.h"

namespace nulltest {

inline std::string data_dir() { return std::string(QUORVEL_TEST_DATA) + "/null/"; }

// Columns of fixture.tsv by name.
struct Fixture {
  std::map<std::string, Eigen::VectorXd> col;
  Eigen::Index n = 0;
  ArrayXb mask;  // analysed samples
  Fixture() {
    std::ifstream in(data_dir() + "fixture.tsv");
    if (!in) throw std::runtime_error("cannot open fixture.tsv");
    std::string line;
    std::getline(in, line);
    std::vector<std::string> names;
    {
      std::stringstream ss(line);
      std::string f;
      while (ss >> f) names.push_back(f);
    }
    std::vector<std::vector<double>> rows;
    while (std::getline(in, line)) {
      std::stringstream ss(line);
      std::vector<double> r(names.size());
      for (auto& v : r) ss >> v;
      rows.push_back(r);
    }
    n = static_cast<Eigen::Index>(rows.size());
    for (size_t c = 0; c < names.size(); c++) {
      Eigen::VectorXd v(n);
      for (Eigen::Index i = 0; i < n; i++) v(i) = rows[i][c];
      col[names[c]] = v;
    }
    mask = col["mask"].array() == 1.0;
  }
  // [1, x1, x2, x3] with zero rows outside the analysis.
  Eigen::MatrixXd design() const {
    Eigen::MatrixXd X(n, 4);
    X << Eigen::VectorXd::Ones(n), col.at("x1"), col.at("x2"), col.at("x3");
    return X.array().colwise() * mask.cast<double>();
  }
  // Values of the analysed samples, in order.
  Eigen::VectorXd analysed(const Eigen::VectorXd& v) const {
    Eigen::VectorXd out(mask.count());
    for (Eigen::Index i = 0, j = 0; i < n; i++)
      if (mask(i)) out(j++) = v(i);
    return out;
  }
};

// Blocks "name nrow ncol values..." of golden.txt.
struct Golden {
  std::map<std::string, Eigen::MatrixXd> m;
  Golden() : m(qtest::read_golden_blocks("null/golden.txt")) {}
  const Eigen::MatrixXd& operator[](const std::string& name) const { return m.at(name); }
};

// Run records holding the fixture's traits as the readers leave them.
// Traits by type: "qt" (yq), "bt" (yb), "ct" (yc), "t2e" (time T, event E).
struct Run {
  param p;
  in_files f;
  filter fl;
  phenodt pd;
  ests e;
  mstream sout;
  std::string dir;
  std::string log_name;
  Fixture fx;

  explicit Run(const std::string& type, const std::string& name = "null") {
    dir = qtest::scratch_dir(name);
    log_name = dir + "/run.log";
    sout.log_file.open(log_name);
    const Eigen::Index n = fx.n;
    p.n_geno_samples = static_cast<uint32_t>(n);
    p.n_analyzed = static_cast<uint32_t>(fx.mask.count());
    for (Eigen::Index i = 0; i < n; i++) {
      const std::string id = "s" + std::to_string(i);
      p.sample_index[id + "_" + id] = static_cast<uint32_t>(i);
      p.sample_fid_iid.emplace_back(id, id);
    }
    fl.analysis_mask = fx.mask;
    f.out_file = dir + "/out";
    pd.covariates = fx.design();
    p.covar_names = {"Intercept", "x1", "x2", "x3"};
    const Eigen::ArrayXd m01 = fx.mask.cast<double>();
    if (type == "t2e") {
      p.trait_mode = 3;
      set_traits({"T", "E"}, {fx.col["time"], fx.col["status"]});
      f.t2e_event_map["T"] = "E";
      p.pheno_pass(1) = false;
    } else {
      const std::string c = type == "qt" ? "yq" : type == "bt" ? "yb" : "yc";
      p.trait_mode = type == "qt" ? 0 : type == "bt" ? 1 : 2;
      set_traits({"Y"}, {fx.col[c]});
    }
  }
  // Traits given as full columns; values outside the analysis are 0.
  void set_traits(const std::vector<std::string>& names, const std::vector<Eigen::VectorXd>& cols) {
    const Eigen::Index n = fx.n;
    const int np = static_cast<int>(names.size());
    f.pheno_names = names;
    p.n_pheno = np;
    pd.phenotypes.resize(n, np);
    pd.masks = MatrixXb::Constant(n, np, false);
    for (int j = 0; j < np; j++) {
      pd.phenotypes.col(j) = (cols[j].array() * fx.mask.cast<double>()).matrix();
      pd.masks.col(j) = fx.mask;
    }
    if (p.trait_mode != 0) pd.phenotypes_raw = pd.phenotypes;
    pd.n_analyzed = Eigen::ArrayXd::Constant(np, static_cast<double>(fx.mask.count()));
    p.pheno_pass = ArrayXb::Constant(np, true);
    p.pheno_fail_nullreg = ArrayXb::Constant(np, false);
    p.pheno_counts = Eigen::MatrixXi::Zero(np, 2);
    fl.case_control_indices.assign(np, {});
  }
  // A step-2 run without predictions ("--ignore-pred").
  void step2_ignore_pred() {
    p.test_mode = true;
    p.run_mode = 2;
    p.skip_blups = true;
  }
  std::string log() {
    sout.log_file.flush();
    return qtest::read_file(log_name);
  }
};

// Largest absolute difference.
inline double maxdiff(const Eigen::Ref<const Eigen::MatrixXd>& a, const Eigen::Ref<const Eigen::MatrixXd>& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return 1e300;
  return (a - b).cwiseAbs().maxCoeff();
}

}  // namespace nulltest
