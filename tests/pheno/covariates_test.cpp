// Covariate file: categorical coding against R's model.matrix
// (tests/data/pheno/make_golden.R), levels met only on incomplete lines,
// and a categorical interacting covariate.
#include <gtest/gtest.h>

#include "pheno_fixture.h"

using phenotest::Csv;
using phenotest::PhenoRun;

namespace {

// Genotype samples s0..s28 (s29 of the covariate file is not genotyped).
struct CatRun : PhenoRun {
  // Covariates start as a lone column of ones, the intercept, so columns taken from the file are
  // expected from index 1 on. The mask starts all false, which means a true entry after the read
  // must have been set by the reader.
  CatRun() : PhenoRun(PhenoRun::ids(29), "cat") {
    f.cov_file = phenotest::data_dir() + "covar_cat.txt";
    // The value false goes with categorical coding here: grp and sex come out as indicator
    // columns, while age, which is not listed, is read as numbers.
    fl.cov_colKeep_names["grp"] = false;
    fl.cov_colKeep_names["sex"] = false;
    pd.covariates = Eigen::MatrixXd::Ones(29, 1);
    mask = ArrayXb::Constant(29, false);
  }
  ArrayXb mask;
  // Turns a thrown std::string into the return value, so a test can compare the message directly;
  // "" means success. Exceptions of other types pass through and fail the test.
  std::string read_cov() {
    try {
      covariate_read(&p, &f, &fl, &pd, mask, sout);
    } catch (const std::string& msg) {
      return msg;
    }
    return "";
  }
};

}  // namespace

TEST(CovariateFile, CategoricalCodingMatchesModelMatrix) {
  CatRun run;
  run.p.write_cov_betas = true;
  run.p.covar_names = {"Intercept"};
  ASSERT_EQ(run.read_cov(), "");

  Csv mm(phenotest::data_dir() + "model_matrix.csv");
  const Eigen::MatrixXd& X = run.pd.covariates;
  // The golden table has the sample ID in front of the model columns, so column j of X corresponds
  // to field j + 1 of its header and rows.
  ASSERT_EQ(X.cols() + 1, static_cast<Eigen::Index>(mm.header.size()));
  EXPECT_EQ(run.p.n_cov, X.cols() - 1);
  // R names its indicator columns <covariate><level>; ours are <covariate>=<level>.
  ASSERT_EQ(run.p.covar_names.size(), static_cast<size_t>(X.cols()));
  EXPECT_EQ(run.p.covar_names[0], "Intercept");
  for (Eigen::Index j = 1; j < X.cols(); j++) {
    std::string name = run.p.covar_names[j];
    const auto eq = name.find('=');
    // Dropping the equals sign turns "grp=a" into R's "grpa"; a numeric covariate such as age has
    // none and is compared as it is.
    if (eq != std::string::npos) name.erase(eq, 1);
    EXPECT_EQ(name, mm.header[j + 1]);
  }

  ArrayXb complete = ArrayXb::Constant(29, false);
  for (const auto& row : mm.rows) {
    // Sample IDs are "s" plus the genotype row, so "s12" gives row 12. Samples with no row in the
    // golden table keep false and are expected to be masked out.
    const int i = std::stoi(row[0].substr(1));
    complete(i) = true;
    for (Eigen::Index j = 0; j < X.cols(); j++) EXPECT_NEAR(X(i, j), std::stod(row[j + 1]), 1e-12) << row[0];
  }
  EXPECT_TRUE((run.mask == complete).all());
  for (int i = 0; i < 29; i++) {
    if (!complete(i)) EXPECT_EQ(X.row(i).cwiseAbs().sum(), 0.0) << "row " << i;
  }
  // Level d was met only on an incomplete line: its column exists and is all zero.
  EXPECT_EQ(run.p.covar_names[4], "grp=d");
  EXPECT_EQ(X.col(4).cwiseAbs().sum(), 0.0);

  const std::string log = run.log();
  // The log counts the covariates of the file (age, grp, sex), whereas p.n_cov above counts the
  // columns after indicator expansion.
  EXPECT_NE(log.find(" * covariates: [" + run.f.cov_file + "] n_cov = 3\n"), std::string::npos) << log;
  EXPECT_NE(log.find("   -number of individuals with covariate data = " + std::to_string(complete.count()) + "\n"),
            std::string::npos);
}

TEST(CovariateFile, CategoricalInteractionWithBaselineLevel) {
  CatRun run;
  run.p.interaction_test = true;
  run.fl.interaction_cov = "grp";
  run.fl.interaction_cov_level = "c";
  ASSERT_EQ(run.read_cov(), "");
  // Levels: c (baseline, 0), b (1), a (2); d (3) only on an incomplete line.
  EXPECT_TRUE(run.p.interaction_categorical);
  // The baseline c is left out and the rest follow their codes, not the alphabet. Unlike the plain
  // covariate coding, d gets no column here, because no complete sample has it.
  EXPECT_EQ(run.p.interaction_categories, (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(run.pd.interaction_cov.cols(), 2);
  EXPECT_EQ(run.pd.covariates.cols(), 3);  // intercept, age, sex=F
  Csv mm(phenotest::data_dir() + "model_matrix.csv");
  for (const auto& row : mm.rows) {
    const int i = std::stoi(row[0].substr(1));
    // model.matrix columns: grpa (4th), grpc (5th).
    const bool a = row[3] == "1", c = row[4] == "1";
    // Level b is R's reference and has no column in the table, so it shows as neither a nor c. A
    // sample of the baseline c must be 0 in both columns.
    EXPECT_EQ(run.pd.interaction_cov(i, 0), (!a && !c) ? 1.0 : 0.0) << row[0];
    EXPECT_EQ(run.pd.interaction_cov(i, 1), a ? 1.0 : 0.0) << row[0];
  }
  EXPECT_NE(run.log().find("   -testing for interaction with 'grp'\n    +using HLM model when testing variants "
                           "with MAC below 1000\n    +WARNING: HLM should be used with RINTed traits"),
            std::string::npos);
}

// The baseline level is looked for among samples with complete covariates
// only: incomplete rows hold 0 and must not count as the baseline.
TEST(CovariateFile, BaselineOnlyAmongCompleteSamples) {
  CatRun run;
  run.p.interaction_test = true;
  run.fl.interaction_cov = "grp";
  run.fl.interaction_cov_level = "z";
  EXPECT_EQ(run.read_cov(), "no individual has baseline level specified for the interacting covariate (=z)");
}

TEST(CovariateFile, SingleCategoryWarnsAndAddsNoColumn) {
  PhenoRun run(PhenoRun::ids(4), "single");
  run.f.cov_file = run.write("c.txt", "FID IID x k\ns0 s0 1 u\ns1 s1 2 u\ns2 s2 4 u\ns3 s3 3 u\n");
  run.fl.cov_colKeep_names["k"] = false;
  run.pd.covariates = Eigen::MatrixXd::Ones(4, 1);
  ArrayXb mask = ArrayXb::Constant(4, false);
  covariate_read(&run.p, &run.f, &run.fl, &run.pd, mask, run.sout);
  // Just the intercept and the numeric x remain, since every sample has level u for k.
  EXPECT_EQ(run.pd.covariates.cols(), 2);
  EXPECT_NE(run.log().find("WARNING: covariate ' k' only has a single category so it will be ignored\n"),
            std::string::npos);
}

TEST(CovariateFile, HeaderOnlySelectsNothing) {
  PhenoRun run(PhenoRun::ids(3), "empty");
  run.f.cov_file = run.write("c.txt", "FID IID\ns0 s0\n");
  run.pd.covariates = Eigen::MatrixXd::Ones(3, 1);
  ArrayXb mask = ArrayXb::Constant(3, false);
  covariate_read(&run.p, &run.f, &run.fl, &run.pd, mask, run.sout);
  // With no covariate selected nobody can be incomplete, so even s1 and s2, which have no line in
  // the file, stay in the mask.
  EXPECT_TRUE(mask.all());
  EXPECT_EQ(run.pd.covariates.cols(), 1);
  EXPECT_NE(run.log().find("n_cov = 0 (+ intercept)\n"), std::string::npos);
}

TEST(CovariateFile, DummiesAndNames) {
  Eigen::ArrayXd x(5);
  x << 0, 2, 1, 0, 2;
  // Code 0 is the baseline and gives a row of zeros; code k sets column k - 1. The second entry,
  // 2, therefore becomes the row 0, 1.
  const Eigen::MatrixXd D = get_dummies(x);
  Eigen::MatrixXd expected(5, 2);
  expected << 0, 0, 0, 1, 1, 0, 0, 0, 0, 1;
  EXPECT_EQ(D, expected);
  std::vector<std::string> names;
  // Level b has code 0 and gets no name, so a (1) and c (2) line up with indicator columns 0 and
  // 1.
  extract_names(names, {{"b", 0}, {"a", 1}, {"c", 2}});
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));
}
