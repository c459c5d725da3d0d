// The joint tests on hand-made sets: the catalogue and its words, the
// per-trait choice of masks (a trait whose masks all failed is skipped, the
// next one tested), MINP and its floor, the ACAT weight, GATES' helpers, the
// rank step with identical columns, and the F-test without residual degrees
// of freedom.
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "joint/joint_tests.h"
#include "pheno/pheno.h"

namespace {

// One set of n masks on N samples, two quantitative traits, split results.
struct HandRun {
  param p;
  in_files files;
  phenodt ph;
  geno_block gb;
  set_lists_t sets;
  std::vector<variant_block> recs;
  JTests jt;
  std::mt19937_64 engine{1};
  mstream sout;

  HandRun(int N, int n, const std::string& words) {
    p.n_pheno = 2;
    p.trait_mode = 0;
    p.burden = words;
    p.joint_test = true;
    p.n_analyzed = static_cast<uint32_t>(N);
    p.ncov_analyzed = 1;
    p.pheno_pass = ArrayXb::Constant(2, true);
    p.pheno_counts = Eigen::MatrixXi::Zero(2, 2);
    p.pheno_counts.col(0).setConstant(N);
    p.rng_engine = &engine;
    files.pheno_names = {"t1", "t2"};
    ph.covariates = Eigen::MatrixXd::Constant(N, 1, 1.0 / std::sqrt(static_cast<double>(N)));
    ph.masks = MatrixXb::Constant(N, 2, true);
    std::mt19937_64 g(9);
    std::normal_distribution<double> z;
    gb.genotypes.resize(N, n);
    for (int i = 0; i < N; ++i)
      for (int k = 0; k < n; ++k) gb.genotypes(i, k) = (z(g) > 1.0 + 0.2 * k) ? 1.0 : 0.0;
    sets.resize(1);
    vset s;
    s.chrom = 1;
    s.pos = 100;
    s.ID = "S1";
    for (int k = 0; k < n; ++k) s.snp_indices.push_back(k);
    sets[0].push_back(s);
    recs.resize(n);
    for (variant_block& vb : recs) {
      vb.ignored_trait = ArrayXb::Constant(2, false);
      vb.test_fail = ArrayXb::Constant(2, false);
      vb.logp_trait = Eigen::ArrayXd::Constant(2, 1.0);
      vb.af_trait = Eigen::ArrayXd::Constant(2, 0.1);
    }
    jt.set_lists = &sets;
    jt.out_prefix = "unused";
  }
  std::vector<std::string> run() {
    jt.get_test_info(&p, "ADD", sout);
    jt.nvars = static_cast<int>(recs.size());
    Eigen::MatrixXd res(gb.genotypes.rows(), 2);
    std::mt19937_64 g(3);
    std::normal_distribution<double> z;
    for (Eigen::Index i = 0; i < res.size(); ++i) res.data()[i] = z(g);
    return jt.apply_joint_test(1, 0, &ph, res, &gb, 0, recs, files, &p);
  }
};

}  // namespace

TEST(JointCatalogue, KeysNamesAndGroupKeys) {
  JTests jt;
  EXPECT_EQ(jt.test_keys.at("minp"), 0u);
  EXPECT_EQ(jt.test_keys.at("gene_p"), 9u);
  EXPECT_EQ(jt.test_names.at(1), "F");
  // Default groups: M1, pLoF and LoF where they exist; the all-masks group stays unnamed.
  jt.test_list = 1u << jt.test_keys.at("sbat");
  jt.check_class_genep("", {{"M1", true}, {"pLoF", true}, {"LoF", true}, {"M4", true}});
  EXPECT_TRUE(jt.all_masks_group);
  EXPECT_EQ(jt.gene_p_groups.size(), 3u);
  EXPECT_EQ(jt.test_keys.at("acatLoF"), 10u);
  EXPECT_EQ(jt.test_keys.at("acatM1"), 11u);
  EXPECT_EQ(jt.test_keys.at("acatpLoF"), 12u);
  EXPECT_EQ(jt.test_keys.at("sbatLoF"), 13u);
  EXPECT_EQ(jt.test_keys.at("sbat_negLoF"), 15u);
  EXPECT_EQ(jt.test_keys.at("gene_ppLoF"), 30u);
  // A single mask M1: the default group covers every mask and names the all-masks group.
  JTests one;
  one.check_class_genep("", {{"M1", true}});
  EXPECT_TRUE(one.gene_p_groups.empty());
  EXPECT_EQ(one.all_masks_group_name, "M1");
  // Repeated and unknown names count once / not at all.
  JTests rep;
  rep.add_class("G", {"M1", "M1", "nosuch"}, {{"M1", true}, {"M2", true}});
  EXPECT_EQ(rep.gene_p_groups.at("G").size(), 1u);
}

TEST(JointSet, TraitWithoutUsableMasksIsSkippedAndTheNextTested) {
  HandRun h(200, 3, "minp,gates,ftest");
  for (variant_block& vb : h.recs) vb.test_fail(0) = true;  // every mask failed for t1
  h.recs[1].logp_trait(1) = 5;
  h.recs[2].logp_trait(1) = 3;
  h.recs[0].logp_trait(1) = 2;
  auto out = h.run();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "");
  EXPECT_NE(out[1].find("1 100 S1 NA NA NA 200 ADD-BURDEN-MINP NA NA "), std::string::npos) << out[1];
  EXPECT_NE(out[1].find(" 5 DF=3\n"), std::string::npos) << out[1];
  EXPECT_NE(out[1].find("ADD-BURDEN-F "), std::string::npos);
  // Not split: one line per test, NA columns for t1, DF=NA at the end.
  HandRun n(200, 3, "minp");
  n.p.split_by_pheno = false;
  for (variant_block& vb : n.recs) vb.test_fail(0) = true;
  auto out2 = n.run();
  EXPECT_EQ(out2[0], "1 100 S1 NA NA NA NA NA NA NA ADD-BURDEN-MINP NA NA NA NA NA NA 2.70554 1 DF=NA\n")
      << out2[0];
}

TEST(JointSet, MinpFloorAcatWeightAndGatesHelpers) {
  HandRun h(200, 2, "minp");
  h.recs[0].logp_trait(1) = 400;
  auto out = h.run();
  EXPECT_NE(out[1].find(" 306.653 DF=2\n"), std::string::npos) << out[1];
  // ACAT weight of a mask of frequency 0.01 with Beta(1, 25).
  JTests jt;
  jt.usable_masks = ArrayXb::Constant(2, true);
  jt.mask_log10p = Eigen::ArrayXd::Constant(2, 2.0);
  jt.acat_aaf_weights = true;
  std::vector<variant_block> recs(2);
  recs[0].af_trait = Eigen::ArrayXd::Constant(1, 0.01);
  recs[1].af_trait = Eigen::ArrayXd::Constant(1, 0.99);
  jt.compute_acat(2, 0, recs);
  EXPECT_NEAR(jt.plog, 2.0, 1e-9);  // equal p-values combine to the same p-value
  EXPECT_EQ(jt.df, 2);
  // get_me of two perfectly correlated unit columns after the transform; sort order.
  Eigen::MatrixXd M = Eigen::MatrixXd::Constant(2, 2, 0.9989);
  EXPECT_NEAR(JTests::get_me(M), 1.0022, 1e-12);
  EXPECT_EQ(sort_indexes({0.3, 0.1, 0.3, 0.2}), (std::vector<int>{1, 3, 0, 2}));
  EXPECT_TRUE(valid_pval(0) && valid_pval(1) && !valid_pval(-1) && !valid_pval(std::nan("")));
}

TEST(JointSet, IdenticalColumnsRankAndNoResidualDegreesOfFreedom) {
  HandRun h(50, 3, "ftest,gates,sbat");
  h.gb.genotypes.col(2) = h.gb.genotypes.col(0);
  // Through a whole set: DF 2 for F and GATES.
  auto out = h.run();
  EXPECT_NE(out[0].find("ADD-BURDEN-F NA NA"), std::string::npos);
  EXPECT_NE(out[0].find("DF=2\n"), std::string::npos) << out[0];
  // Only three samples of the trait: no residual degrees of freedom, NA.
  HandRun s(50, 2, "ftest,sbat");
  for (int i = 3; i < 50; ++i) s.ph.masks(i, 0) = false;
  auto o2 = s.run();
  EXPECT_NE(o2[0].find("ADD-BURDEN-F NA NA NA NA DF=NA\n"), std::string::npos) << o2[0];
  EXPECT_NE(o2[0].find("ADD-BURDEN-SBAT NA NA NA NA DF=NA\n"), std::string::npos) << o2[0];
  EXPECT_EQ(o2[1].find("NA NA NA NA DF=NA"), std::string::npos) << o2[1];
}

TEST(JointSet, UnknownWordsAreRefused) {
  for (const char* w : {"MINP", "minp,,acat", "sbat_pos", "gene_p", "f"}) {
    HandRun h(20, 1, w);
    std::string msg;
    try {
      h.jt.get_test_info(&h.p, "ADD", h.sout);
    } catch (const std::string& e) {
      msg = e;
    }
    EXPECT_EQ(msg.rfind("unrecognized joint test (='", 0), 0u) << w << ": " << msg;
  }
}

TEST(JointSet, AllTraitsLinesStayWholeWhenOnlyOneTraitIsTested) {
  // GENE_P with a named group: trait t1 has no usable mask, t2 is tested, so
  // the group's rows are filled by t2 alone and t1 gets NA columns there.
  HandRun h(200, 3, "acat,sbat");
  h.p.split_by_pheno = false;
  h.p.gene_p_mode = true;
  h.p.mask_map = {{"M1", true}, {"M2", true}};
  h.recs[0].mask_name = "M1";
  h.recs[1].mask_name = "M2";
  h.recs[2].mask_name = "M1";
  for (variant_block& vb : h.recs) vb.test_fail(0) = true;
  auto out = h.run();
  ASSERT_EQ(out.size(), 2u);
  std::istringstream is(out[0]);
  std::string line;
  int n = 0;
  while (std::getline(is, line)) {
    std::istringstream ls(line);
    std::vector<std::string> f;
    std::string w;
    while (ls >> w) f.push_back(w);
    EXPECT_EQ(f.size(), 11u + 8 + 1) << line;
    EXPECT_EQ(f.back(), "DF=NA") << line;
    EXPECT_EQ(f[11] + f[12] + f[13] + f[14], "NANANANA") << line;
    ++n;
  }
  // Group M1: ACAT, SBAT, SBAT_POS, SBAT_NEG, ACATV-ACAT, SKATO-ACAT, GENE_P_M1; all masks: GENE_P.
  EXPECT_GE(n, 5) << out[0];
  EXPECT_NE(out[0].find("GENE_P_M1"), std::string::npos) << out[0];
}
