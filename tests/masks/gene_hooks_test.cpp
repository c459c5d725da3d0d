// The mask builder's share of the gene-based tests, on a small hand-made set
// whose values are worked out by hand in the comments: membership rows,
// ultra-rare flags, collapsed ultra-rare columns with their observed
// samples, the saved-LD ID list, the gene-based fields of the mask records,
// and the same for a batch of leave-one-out masks. Also the settings text of
// the gene-based tests, the user weights, and the runs that ask for the
// tests this version does not carry out.
#include <gtest/gtest.h>

#include <dirent.h>

#include <random>
#include <set>

#include "genetests/vc_tests.h"
#include "masks/masks.h"
#include "support/error_text.h"
#include "support/run_binary.h"

namespace {

constexpr uint64_t kLof = 2, kMis = 4;  // category bits
constexpr double M = -3;                // missing genotype

// Seven variants of one set, six samples (all analysed). Masks M1 = lof and
// M2 = lof|missense; --aaf-bins 0.2 with --vc-maxAAF 0.3 gives the cutoffs
// 0.2 and 0.3 (bins: singleton, 0.2, 0.3; columns m x 3 + b), --vc-MACthr 2.
// The bins come from the AAF file (its value below), the flip from the
// variant's own frequency.
//
//  var cat  genotypes            MAC aaf(file) af   single weight  ultra-rare
//  v0  lof  1  .  0  0  0  0      1   0.1      0.1  yes    1       yes (enters bin 0)
//  v1  mis  0  2  0  .  0  0      2   0.2      0.2  no     1       yes (bin 1)
//  v2  lof  0  0  1  1  1  0      3   0.25     0.25 no     1       no  (bin 2)
//  v3  lof  ignored by the decoder: in no mask
//  v4  mis  .  0  0  0  1  0      1   0.1      0.1  yes    2       yes (bin 0)
//  v5  lof  2  .  2  2  2  0      2   0.05     0.8  no     0.5     yes (bin 1), flipped
//  v6  lof  0  .  1  0  0  0      1   0.1      0.1  yes    1       yes (bin 0)
struct HandSet {
  param p;
  in_files f;
  filter flt;
  mstream sout;
  GenoMask bm;
  vset set;
  std::vector<snp> snps;
  std::vector<variant_block> recs;
  Eigen::MatrixXd G;
  Eigen::ArrayXd weights;
  MatrixXb trait_masks;
  Eigen::MatrixXd Y;
  geno_block gblock;
  vc_set_matrices vc;
  std::vector<variant_block> mask_recs;

  HandSet() {
    sout.holding = true;
    p.n_pheno = 1;
    p.min_mac = 0.5;
    p.set_aaf = true;
    p.aaf_bins_str = {"0.2"};
    p.vc_test = 1u << p.vc_test_index.at("skat");
    p.vc_maxAAF = 0.3;
    p.skat_collapse_mac = 2;
    p.vantor_save_ld = true;
    bm.prep_run(p, f);
    maskinfo m1, m2;
    m1.name = "M1";
    m1.id = kLof;
    m2.name = "M2";
    m2.id = kLof | kMis;
    bm.masks = {m1, m2};
    bm.setBins(&p, sout);

    const int N = 6;
    G.resize(N, 7);
    G.col(0) << 1, M, 0, 0, 0, 0;
    G.col(1) << 0, 2, 0, M, 0, 0;
    G.col(2) << 0, 0, 1, 1, 1, 0;
    G.col(3) << 1, 1, 0, 0, 0, 0;
    G.col(4) << M, 0, 0, 0, 1, 0;
    G.col(5) << 2, M, 2, 2, 2, 0;
    G.col(6) << 0, M, 1, 0, 0, 0;
    weights.resize(7);
    weights << 1, 1, 1, 1, 2, 0.5, 1;
    const uint64_t cat[7] = {kLof, kMis, kLof, kLof, kMis, kLof, kLof};
    const double aaf[7] = {0.1, 0.2, 0.25, 0.2, 0.1, 0.05, 0.1};
    const double af[7] = {0.1, 0.2, 0.25, 0.2, 0.1, 0.8, 0.1};
    const double c[7] = {1, 2, 3, 2, 1, 8, 1};  // counted-allele counts
    const double ns[7] = {5, 5, 6, 6, 5, 5, 5};
    const bool single[7] = {true, false, false, false, true, false, true};
    for (int j = 0; j < 7; j++) {
      snp s;
      s.chrom = 1;
      s.physpos = 100 + j;
      s.id = "v" + std::to_string(j);
      s.anno["G1"].category_bits = cat[j];
      s.aaf = static_cast<float>(aaf[j]);
      snps.push_back(s);
      variant_block vb;
      vb.af = af[j];
      vb.mac = c[j];
      vb.ns = ns[j];
      vb.singleton = single[j];
      vb.ignored = j == 3;
      recs.push_back(vb);
      set.snp_indices.push_back(j);
    }
    set.ID = "G1";
    set.chrom = 1;
    set.pos = 100;
    bm.n_geno_snps = 7;
    flt.analysis_mask = ArrayXb::Constant(N, true);
    trait_masks = MatrixXb::Constant(N, 1, true);
    Y = Eigen::MatrixXd::Zero(N, 1);
  }

  // The set read in chunks of bsize variants, then its masks finished.
  void build(int bsize) {
    bm.prepMasks(static_cast<int>(G.rows()), set.ID);
    bm.prep_set_vc_storage(set, weights, static_cast<int>(G.rows()), vc);
    for (int o = 0; o < 7; o += bsize) {
      const int n = std::min(bsize, 7 - o);
      bm.updateMasks(o, n, &p, &flt, trait_masks, G.middleCols(o, n), weights, recs.data() + o, set, snps, sout);
    }
    bm.computeMasks(&p, &flt, trait_masks, Y, &gblock, mask_recs, set, snps, sout);
  }
};

MatrixXb bool_rows(std::initializer_list<std::initializer_list<int>> rows) {
  MatrixXb m(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows.begin()->size()));
  Eigen::Index i = 0;
  for (const auto& r : rows) {
    Eigen::Index j = 0;
    for (int v : r) m(i, j++) = v != 0;
    i++;
  }
  return m;
}

}  // namespace

TEST(GeneBasedHooks, MaskBuilderPreparesTheGeneBasedInputsOfTheSet) {
  HandSet h;
  ASSERT_EQ(h.bm.aafs, (std::vector<double>{0.2, 0.3}));
  h.build(4);  // chunks v0-v3 and v4-v6

  // Ultra-rare: minor allele count at most 2 (v5's minor count is 10 - 8);
  // the ignored v3 keeps the cleared flag.
  EXPECT_EQ(h.set.ultra_rare_ind.cast<int>().matrix().transpose(), (Eigen::RowVectorXi(7) << 1, 1, 0, 0, 1, 1, 1).finished());

  // Members of the columns of the 0.3 bin (2 = M1.0.3, 5 = M2.0.3); the
  // rows after the variants belong to the ultra-rare columns (left empty).
  MatrixXb J = MatrixXb::Constant(13, 6, false);
  for (int j : {0, 2, 5, 6}) J(j, 2) = true;
  for (int j : {0, 1, 2, 4, 5, 6}) J(j, 5) = true;
  EXPECT_TRUE((h.set.Jmat == J).all()) << h.set.Jmat.cast<int>();

  // Collapsed ultra-rare columns, minor-allele dosages (missing 0; the
  // user weights are not applied): v0 (1,0,0,0,0,0), v1 (0,2,0,0,0,0),
  // v4 (0,0,0,0,1,0), v5 flipped 2-x (0,0,0,0,0,2), v6 (0,0,1,0,0,0).
  // M1: singleton v0,v6, bin 0.2 adds v5 -> (1,0,1,0,0,2) in the 0.3 column;
  // M2: singleton v0,v4,v6, bin 0.2 adds v1,v5 -> (1,2,1,0,1,2).
  Eigen::MatrixXd D = Eigen::MatrixXd::Zero(6, 6);
  D.col(2) << 1, 0, 1, 0, 0, 2;
  D.col(5) << 1, 2, 1, 0, 1, 2;
  EXPECT_EQ(Eigen::MatrixXd(h.set.Gmat_sp_ur), D);
  EXPECT_EQ(h.set.Gmat_sp_ur.nonZeros(), 8);  // zeros not stored
  // Observed at some ultra-rare variant of the column: in M1 the second
  // sample is missing at v0, v5 and v6; in M2 v1 and v4 cover it (across
  // the chunks).
  MatrixXb O = MatrixXb::Constant(6, 6, false);
  O.col(2) << true, false, true, true, true, true;
  O.col(5).setConstant(true);
  EXPECT_TRUE((h.set.ur_non_miss == O).all()) << h.set.ur_non_miss.cast<int>();

  // The variants of the 0.3 bin in some mask, in the order they came.
  EXPECT_EQ(h.bm.list_masks_ld, (std::vector<std::string>{"v0", "v1", "v2", "v4", "v5", "v6"}));

  // Every column passes; only the 0.3 columns go to the gene-based tests.
  ASSERT_EQ(h.mask_recs.size(), 6u);
  for (int c = 0; c < 6; c++) {
    EXPECT_EQ(h.mask_recs[c].col_vc, c);
    EXPECT_EQ(h.mask_recs[c].skip_vc, c != 2 && c != 5) << c;
  }
  EXPECT_EQ(h.snps[7].id, "G1.M1.singleton");
  EXPECT_EQ(h.snps[9].id, "G1.M1.0.3");

  // The set's storage emptied once its tests are done.
  GenoMask::release_vc_storage(h.set);
  EXPECT_EQ(h.set.Jmat.size() + h.set.ultra_rare_ind.size() + h.set.ur_non_miss.size(), 0);
  EXPECT_EQ(h.set.Gmat_sp_ur.rows() * h.set.Gmat_sp_ur.cols(), 0);
  // Its entries are given back too: the set list lives as long as the run.
  EXPECT_EQ(h.set.Gmat_sp_ur.data().allocatedSize(), 0);
}

TEST(GeneBasedHooks, ChunkSizeDoesNotChangeTheGeneBasedInputs) {
  HandSet a, b, c;
  a.build(4);
  b.build(7);
  c.build(1);
  for (HandSet* x : {&b, &c}) {
    EXPECT_TRUE((x->set.Jmat == a.set.Jmat).all());
    EXPECT_TRUE((x->set.ultra_rare_ind == a.set.ultra_rare_ind).all());
    EXPECT_EQ(Eigen::MatrixXd(x->set.Gmat_sp_ur), Eigen::MatrixXd(a.set.Gmat_sp_ur));
    EXPECT_TRUE((x->set.ur_non_miss == a.set.ur_non_miss).all());
    EXPECT_EQ(x->bm.list_masks_ld, a.bm.list_masks_ld);
    EXPECT_EQ(x->gblock.genotypes, a.gblock.genotypes);
  }
}

// A larger random set against the definition taken whole: per mask, the
// members of its "--vc-maxAAF" column are its variants up to that cutoff,
// and its collapsed column is, per sample, the largest minor-allele
// dosage over its ultra-rare variants that are singletons or up to that
// cutoff, observed where one of them is. Every rule and chunk size.
TEST(GeneBasedHooks, RandomSetsMatchTheDefinitionForEveryRuleAndChunkSize) {
  const int N = 40, V = 30;
  std::mt19937 rng(20);
  std::uniform_real_distribution<double> U(0, 1);
  Eigen::MatrixXd G(N, V);
  std::vector<snp> snps(V);
  std::vector<variant_block> recs(V);
  Eigen::ArrayXd weights(V);
  for (int j = 0; j < V; j++) {
    const bool common = j % 7 == 3;  // mostly 2: the minor allele is the other one
    const double p_carrier = common || U(rng) < 0.5 ? 0.03 : 0.15;
    double c = 0, ns = 0;
    for (int s = 0; s < N; s++) {
      const double r = U(rng);
      double g = r < p_carrier ? (U(rng) < 0.8 ? 1 : 2) : 0;
      if (common) g = 2 - g;
      if (U(rng) < 0.05) g = M;
      G(s, j) = g;
      if (g >= 0) {
        c += g;
        ns++;
      }
    }
    snps[j].id = "r" + std::to_string(j);
    snps[j].anno["S"].category_bits = uint64_t{1} << (1 + j % 3);
    snps[j].aaf = static_cast<float>(common ? 0.02 : 0.3 * U(rng));  // the file counts the other allele
    recs[j].mac = c;
    recs[j].ns = ns;
    recs[j].af = c / (2 * ns);
    recs[j].singleton = static_cast<int>(c + 0.5) == 1;
    recs[j].ignored = c == 0 || c == 2 * ns;
    weights(j) = 0.5 + 1.5 * U(rng);
  }
  const uint64_t cats[3] = {2, 2 | 4, 4 | 8};
  const double vc_aaf = 0.05, mac_thr = 3;

  // The definition.
  const int B = 4, a = 2;  // cutoffs 0.01, 0.05, 0.2
  MatrixXb J = MatrixXb::Constant(V + 3 * B, 3 * B, false);
  Eigen::MatrixXd D = Eigen::MatrixXd::Zero(N, 3 * B);
  MatrixXb O = MatrixXb::Constant(N, 3 * B, false);
  std::vector<std::string> ld;
  ArrayXb ur = ArrayXb::Constant(V, false);
  int flipped_members = 0;
  for (int j = 0; j < V; j++) {
    if (recs[j].ignored) continue;
    ur(j) = std::min(recs[j].mac, 2 * recs[j].ns - recs[j].mac) <= mac_thr;
    const bool upto = snps[j].aaf <= vc_aaf;
    bool in_some = false;
    for (int m = 0; m < 3; m++) {
      if (!(snps[j].anno["S"].category_bits & cats[m])) continue;
      in_some = true;
      const int c = m * B + a;
      J(j, c) = upto;
      if (!ur(j) || !(upto || recs[j].singleton)) continue;
      flipped_members += recs[j].af > 0.5 ? 1 : 0;
      for (int s = 0; s < N; s++) {
        if (G(s, j) < 0) continue;
        const double x = recs[j].af > 0.5 ? 2 - G(s, j) : G(s, j);
        D(s, c) = std::max(D(s, c), x);
        O(s, c) = true;
      }
    }
    if (in_some && upto) ld.push_back(snps[j].id);
  }

  for (const std::string rule : {"max", "sum", "comphet"}) {
    for (int bsize : {1, 7, V}) {
      param p;
      in_files f;
      filter flt;
      mstream sout;
      sout.holding = true;
      GenoMask bm;
      p.n_pheno = 1;
      p.min_mac = 0.5;
      p.set_aaf = true;
      p.aaf_bins_str = {"0.01", "0.2"};
      p.vc_test = 1u << p.vc_test_index.at("acatv");
      p.vc_maxAAF = vc_aaf;
      p.skat_collapse_mac = static_cast<int>(mac_thr);
      p.vantor_save_ld = true;
      p.mask_rule_max = rule == "max";
      p.mask_rule_comphet = rule == "comphet";
      bm.prep_run(p, f);
      for (int m = 0; m < 3; m++) {
        maskinfo mi;
        mi.name = "M" + std::to_string(m);
        mi.id = cats[m];
        bm.masks.push_back(mi);
      }
      bm.setBins(&p, sout);
      ASSERT_EQ(bm.n_aaf_bins, B);
      vset set;
      set.ID = "S";
      set.chrom = 1;
      for (int j = 0; j < V; j++) set.snp_indices.push_back(j);
      bm.n_geno_snps = V;
      flt.analysis_mask = ArrayXb::Constant(N, true);
      const MatrixXb tm = MatrixXb::Constant(N, 1, true);
      const Eigen::MatrixXd Y = Eigen::MatrixXd::Zero(N, 1);
      std::vector<snp> vars = snps;
      vc_set_matrices vc;
      geno_block gb;
      std::vector<variant_block> out;
      bm.prepMasks(N, set.ID);
      bm.prep_set_vc_storage(set, weights, N, vc);
      for (int o = 0; o < V; o += bsize) {
        const int n = std::min(bsize, V - o);
        bm.updateMasks(o, n, &p, &flt, tm, G.middleCols(o, n), weights, recs.data() + o, set, vars, sout);
      }
      bm.computeMasks(&p, &flt, tm, Y, &gb, out, set, vars, sout);
      const std::string what = rule + ", chunks of " + std::to_string(bsize);
      EXPECT_TRUE((set.ultra_rare_ind == ur).all()) << what;
      EXPECT_TRUE((set.Jmat == J).all()) << what;
      EXPECT_LT((Eigen::MatrixXd(set.Gmat_sp_ur) - D).cwiseAbs().maxCoeff(), 1e-12) << what;
      EXPECT_TRUE((set.ur_non_miss == O).all()) << what;
      EXPECT_EQ(bm.list_masks_ld, ld) << what;
      // A finished mask column tells the tests its zeros (or -1: count them).
      int told = 0;
      for (size_t k = 0; k < out.size(); k++) {
        if (out[k].n_zero < 0) continue;
        told++;
        EXPECT_EQ(out[k].n_zero, (gb.genotypes.col(static_cast<Eigen::Index>(k)).array() == 0).count())
            << what << ", mask " << k;
      }
      EXPECT_GT(told, 0) << what;
    }
  }
  // The draw gives every kind of variant the definition distinguishes.
  EXPECT_GT(D.count(), 0);
  EXPECT_GT(ur.count(), 3);
  EXPECT_GT(flipped_members, 0);
}

// Leave-one-out batch, five samples (the last not analysed), four
// qualifying variants:
//   q0  1  0  0  .  1   ultra-rare, weight 1      -> (1, 0, 0, ., .)
//   q1  2  1  .  2  2   ultra-rare, flipped, 0.5  -> (0, 1, ., 0, .)
//   q2  0  0  1  0  0   not ultra-rare
//   q3  2  .  0  .  0   ultra-rare, weight 2      -> (2, ., 0, ., .)
// ('.' = missing or not analysed in the minor-allele dosages; the weights
// are not applied to the collapsed columns.)
TEST(GeneBasedHooks, LeaveOneOutBatchesGetTheirUltraRareColumnsAndMembers) {
  const int N = 5;
  Eigen::MatrixXd Gd(N, 4);
  Gd.col(0) << 1, 0, 0, M, 1;
  Gd.col(1) << 2, 1, M, 2, 2;
  Gd.col(2) << 0, 0, 1, 0, 0;
  Gd.col(3) << 2, M, 0, M, 0;
  const Eigen::SparseMatrix<double> G = Gd.sparseView();
  ArrayXb ur(4), flip(4), analysed(N);
  ur << true, true, false, true;
  flip << false, true, false, false;
  analysed << true, true, true, true, false;
  Eigen::ArrayXd w(4);
  w << 1, 0.5, 1, 2;
  GenoMask bm;
  vset set;
  Eigen::ArrayXd P;

  // One batch of all four variants and the full mask: nothing outside.
  Eigen::ArrayXi all(4);
  all << 0, 1, 2, 3;
  bm.collapse_ur_chunk(Eigen::ArrayXi(0), G, ur, flip, w, P, analysed);
  EXPECT_TRUE((P == -3).all());
  bm.update_ur_loo(all, true, G, ur, flip, w, P, analysed, set);
  Eigen::MatrixXd D(N, 5);
  D.col(0) << 2, 1, 0, 0, 0;  // without q0
  D.col(1) << 2, 0, 0, 0, 0;  // without q1
  D.col(2) << 2, 1, 0, 0, 0;  // without q2 (not ultra-rare)
  D.col(3) << 1, 1, 0, 0, 0;  // without q3
  D.col(4) << 2, 1, 0, 0, 0;  // full mask
  EXPECT_EQ(Eigen::MatrixXd(set.Gmat_sp_ur), D);
  MatrixXb O = bool_rows({{1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, {1, 0, 1, 1, 1}, {0, 0, 0, 0, 0}});
  EXPECT_TRUE((set.ur_non_miss == O).all()) << set.ur_non_miss.cast<int>();
  MatrixXb J;
  GenoMask::lovo_vc_membership(all, true, ur, J);
  MatrixXb Jx = MatrixXb::Constant(9, 5, false);
  for (int c : {0, 1, 3, 4}) Jx(2, c) = true;  // q2 only, and not in the mask that leaves it out
  EXPECT_TRUE((J == Jx).all()) << J.cast<int>();

  // A batch of q1 and q3: q0 and q2 outside, folded into the partial mask.
  Eigen::ArrayXi batch(2), outside(2);
  batch << 1, 3;
  outside << 0, 2;
  bm.collapse_ur_chunk(outside, G, ur, flip, w, P, analysed);
  EXPECT_EQ(P.matrix(), (Eigen::VectorXd(N) << 1, 0, 0, -3, -3).finished());
  bm.update_ur_loo(batch, false, G, ur, flip, w, P, analysed, set);
  Eigen::MatrixXd Db(N, 2);
  Db.col(0) << 2, 0, 0, 0, 0;  // q0 and q3
  Db.col(1) << 1, 1, 0, 0, 0;  // q0 and q1
  EXPECT_EQ(Eigen::MatrixXd(set.Gmat_sp_ur), Db);
  EXPECT_TRUE((set.ur_non_miss == bool_rows({{1, 1}, {1, 1}, {1, 1}, {0, 1}, {0, 0}})).all())
      << set.ur_non_miss.cast<int>();
  GenoMask::lovo_vc_membership(batch, false, ur, J);
  Jx = MatrixXb::Constant(6, 2, false);
  Jx.row(2).setConstant(true);
  EXPECT_TRUE((J == Jx).all()) << J.cast<int>();
}

TEST(GeneBasedHooks, SettingsTextAndRhoGrid) {
  const uint32_t acatv = 1, skat = 2, skato = 4;
  struct Case {
    uint32_t tests;
    std::vector<double> rho;
    std::string first_line;
    std::vector<double> grid;  // grid handed to the tests
    std::string list;
  };
  const std::string head = " * computing gene-based tests for each set of variants included in a mask";
  const std::vector<Case> cases = {
      {skat, {}, head + "\n", {0}, "SKAT"},
      {skat, {0.5}, head + " (rho=[0,0.5])\n", {0, 0.5}, "SKAT"},
      {skato, {1}, head + " (rho=[1])\n", {1}, "SKATO"},                  // one value stays 1
      {skato, {0, 1}, head + " (rho=[0,1])\n", {0, 0.999}, "SKATO"},      // shown as given, then capped
      {skat | skato, {0.01, 1}, head + " (rho=[0,0.01,1])\n", {0, 0.01, 0.999}, "SKAT,SKATO"},
      {acatv | skat | skato, {0, 0.25}, head + " (rho=[0,0.25])\n", {0, 0.25}, "ACATV,SKAT,SKATO"},
  };
  for (const Case& c : cases) {
    param p;
    p.vc_test = c.tests;
    p.skat_rho = Eigen::Map<const Eigen::ArrayXd>(c.rho.data(), static_cast<Eigen::Index>(c.rho.size()));
    const std::string text = set_test_settings(p);
    EXPECT_EQ(text, c.first_line + "  -variants with MAC <= 10 are collapsed into a mask\n" +
                        "  -weights are obtained from Beta(MAF,1,25)\n" + "  -list of gene-based tests run: " +
                        c.list + "\n");
    EXPECT_EQ(std::vector<double>(p.skat_rho.data(), p.skat_rho.data() + p.skat_rho.size()), c.grid) << text;
  }

  // Weight lines, the GENE_P and LD-saving lines.
  param p;
  p.vc_test = skat;
  p.skat_collapse_mac = 0;
  p.vc_with_weights = true;
  p.gene_p_mode = true;
  p.vantor_save_ld = true;
  EXPECT_EQ(set_test_settings(p), head + "\n  -variants with MAC <= 0 are collapsed into a mask\n" +
                                      "  -user-provided weights will be used for gene-based tests\n" +
                                      "  -list of gene-based tests run: SKAT\n" +
                                      " * applying ACAT to output overall gene p-value\n" +
                                      " * saving SKAT LD matrices for VANTOR\n");
  param q;
  q.vc_test = skat;
  q.vc_with_weights = q.vc_multiply_weights = true;
  q.skat_a1 = 0.5;
  q.skat_a2 = 2;
  EXPECT_NE(set_test_settings(q).find("  -user-provided weights will be multiplied by default weights "
                                      "[from Beta(MAF,0.5,2)] for SKAT/ACAT tests\n"),
            std::string::npos);
  param none;
  EXPECT_EQ(set_test_settings(none), "");
  none.vantor_save_ld = true;
  EXPECT_EQ(set_test_settings(none), " * saving SKAT LD matrices for VANTOR\n");
}

TEST(GeneBasedHooks, CustomWeights) {
  std::vector<snp> snps(4);
  const double wt[4] = {2, 2, 4, 0};
  for (int j = 0; j < 4; j++) {
    snps[j].id = "a" + std::to_string(j);
    snps[j].set_weights["S"] = wt[j];
    snps[j].set_weights["Z"] = 0;
  }
  Eigen::ArrayXd w = Eigen::ArrayXd::Ones(3);
  EXPECT_TRUE(get_custom_weights("S", w, snps, {0, 1, 2}));
  EXPECT_EQ(w.matrix(), Eigen::Vector3d(0.25, 0.25, 0.5));
  // Leave-one-out form: the variants at positions 0 and 2 of the set's list.
  EXPECT_TRUE(get_custom_weights("S", w, snps, std::vector<int>{0, 2}, {1, 3, 2, 0}));
  EXPECT_EQ(w.matrix(), Eigen::Vector2d(1.0 / 3, 2.0 / 3));
  // All 0, or nothing to weigh: false, the weights left as they were.
  w = Eigen::ArrayXd::Ones(3);
  EXPECT_FALSE(get_custom_weights("Z", w, snps, {0, 1, 2}));
  EXPECT_FALSE(get_custom_weights("S", w, snps, std::vector<uint64_t>{}));
  EXPECT_TRUE((w == 1).all());
  // A variant without a weight for the set.
  snps[2] = snp();
  snps[2].id = "a2";
  EXPECT_EQ(qtest::error_text([&] { get_custom_weights("S", w, snps, {0, 1, 2}); }),
            "no custom weight found for variant a2");
  EXPECT_EQ(qtest::error_text([&] { get_custom_weights("S", w, snps, std::vector<int>{1}, {0, 2}); }),
            "no custom weight found for variant a2");
}
