// The parts of the LD-matrix mode that stand on their own: the stored R^2
// values, the scaling to correlations, the cross-products of sparse columns
// (any panel width, flat columns), and the reading of the entry list.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "frame/log.h"
#include "ld/ld.h"
#include "support/run_binary.h"

namespace {

// Orthonormal basis of an intercept and one covariate over N samples, rows
// of samples outside the analysis (mask false) 0.
Eigen::MatrixXd basis(int N, const ArrayXb& mask, std::mt19937_64& rng) {
  std::normal_distribution<double> nd;
  Eigen::MatrixXd C = Eigen::MatrixXd::Zero(N, 2);
  for (int i = 0; i < N; i++)
    if (mask(i)) C.row(i) << 1, nd(rng);
  Eigen::HouseholderQR<Eigen::MatrixXd> qr(C);
  return qr.householderQ() * Eigen::MatrixXd::Identity(N, 2);
}

}  // namespace

TEST(LdParts, StoredR2ValuesOfTheBinaryLayout) {
  struct row {
    double r;
    uint16_t code;
  };
  const row table[] = {
      {1.0, 65535},           {-1.0, 65535},          {std::sqrt(0.5), 32768}, {-std::sqrt(0.5), 32768},
      {0.0, 0},               {0.001, 0},             {0.01, 7},               {0.5, 16384},
      // Rounding may leave |r| a little above 1: still the largest value,
      // never a value wrapped past 16 bits.
      {1.0 + 1e-9, 65535},    {1.01, 65535},          {std::nan(""), 0},
  };
  for (const row& t : table) EXPECT_EQ(ld_r2_code(t.r), t.code) << "r = " << t.r;
}

TEST(LdParts, NormalisationFloorsVariancesAndScales) {
  // Upper triangle and diagonal are read; the lower triangle is not.
  Eigen::MatrixXd C(3, 3);
  C << 4, 2, 0.5,  //
      99, 9, 0,    //
      99, 99, 0;   // a column without variance
  Eigen::MatrixXd S = C;
  ld_normalise(S, false);
  EXPECT_DOUBLE_EQ(S(0, 1), 2 / (2.0 * 3.0));
  EXPECT_DOUBLE_EQ(S(0, 2), 0.5 / (2.0 * std::sqrt(ld_diagonal_floor)));
  EXPECT_DOUBLE_EQ(S(1, 2), 0);
  for (int i = 0; i < 3; i++) EXPECT_DOUBLE_EQ(S(i, i), 1.0);

  Eigen::MatrixXd K = C;
  K(1, 1) = -2;
  ld_normalise(K, true);  // covariances: only the diagonal is floored
  EXPECT_DOUBLE_EQ(K(0, 0), 4);
  EXPECT_DOUBLE_EQ(K(1, 1), ld_diagonal_floor);
  EXPECT_DOUBLE_EQ(K(2, 2), ld_diagonal_floor);
  EXPECT_DOUBLE_EQ(K(0, 1), 2);
}

TEST(LdParts, SparseCrossProductsMatchTheDenseFormulaForAnyPanelWidth) {
  const int N = 57, M = 11;
  std::mt19937_64 rng(11);
  ArrayXb mask = ArrayXb::Constant(N, true);
  mask(3) = mask(40) = false;
  const Eigen::MatrixXd X = basis(N, mask, rng);
  std::uniform_int_distribution<int> g3(0, 2);
  Eigen::MatrixXd D = Eigen::MatrixXd::Zero(N, M);
  for (int j = 0; j < M; j++)
    for (int i = 0; i < N; i++)
      if (mask(i)) D(i, j) = (j % 3 == 0) ? (g3(rng) == 2) : g3(rng);
  // Column 4 is fixed at 2 (it has no variance); column 7 is empty.
  for (int i = 0; i < N; i++) D(i, 4) = mask(i) ? 2 : 0;
  D.col(7).setZero();
  const Eigen::SparseMatrix<double> G = D.sparseView();

  Eigen::MatrixXd E = D - X * (X.transpose() * D);
  Eigen::MatrixXd want = E.transpose() * E;
  want.row(4).setZero();
  want.col(4).setZero();
  for (Eigen::Index w : {1, 3, 4, 11, 50}) {
    const Eigen::MatrixXd C = ld_sparse_crossprod(G, X, w);
    EXPECT_LT((C - want).cwiseAbs().maxCoeff(), 1e-12) << "panel width " << w;
    EXPECT_EQ(C.row(4).cwiseAbs().maxCoeff(), 0) << "a column without variance has no cross-products";
  }
}

TEST(LdParts, ImputationUsesTheMeanOfAnalysedSamples) {
  Eigen::VectorXd g(6);
  g << 1, -3, 2, 7, -3, 0;
  ArrayXb mask(6);
  mask << true, true, true, false, false, true;
  ld_impute_column(g, mask);
  Eigen::VectorXd want(6);
  want << 1, 1, 2, 0, 0, 0;
  EXPECT_EQ(g, want);
}

TEST(LdParts, TextNumbersAreThoseOfADefaultStream) {
  for (double v : {1.0, -0.498301234, 0.0, -0.0, 1e-7, 123456789.0, 0.1, 6.40483e-5, 65535.0}) {
    std::string s;
    ld_append_number(s, v);
    std::ostringstream os;
    os << v;
    EXPECT_EQ(s, os.str());
  }
}

// ------------------------------------------------------------ the entry list

namespace {

struct list_case {
  const char* text;           // the list file
  const char* error;          // expected message ("" = accepted)
  std::vector<std::pair<std::string, uint32_t>> order;  // entries -> rows
  std::vector<uint32_t> offsets;                        // listed variants present
  bool masks;                                           // mask building left on
  const char* sets;                                     // set selection text ("" = none)
};

}  // namespace

TEST(LdParts, EntryListFile) {
  // Variants of the data: a, b, c, d at positions 0 .. 3.
  const variant_id_index index = {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}};
  const list_case table[] = {
      {"sv c\nsv a\nsv zz\nsv b\n", "", {{"c", 0}, {"a", 1}, {"zz", 2}, {"b", 3}}, {2, 0, 1}, false, ""},
      // A name listed twice keeps its first row, also under another kind.
      {"sv c\nsv c\nmask c g1\nsv a\r\n", "", {{"c", 0}, {"a", 1}}, {2, 0}, false, ""},
      {"sv d\tx\nmask m1 geneA\nmask m2 geneB\nmask m3 geneA\n", "",
       {{"d", 0}, {"m1", 1}, {"m2", 2}, {"m3", 3}}, {3}, true, "geneA,geneB,geneA"},
      {"sv a\nmask m1\n", "incorrectly formatted file (fewer than 3 entries)", {}, {}, true, ""},
      {"sv a\nsv\n", "incorrectly formatted file (fewer than 2 entries)", {}, {}, true, ""},
      {"SV a\n", "unrecognized entry in first column (=SV). Should be sv/mask", {}, {}, true, ""},
      {"mask m1 gene,other\n", "set name 'gene,other' in the --ld-extract file contains a comma", {}, {}, true,
       ""},
  };
  const std::string dir = qtest::scratch_dir("ld_list");
  for (const list_case& t : table) {
    SCOPED_TRACE(t.text);
    const std::string name = dir + "/list.txt";
    std::ofstream(name) << t.text;
    param p;
    in_files f;
    p.build_masks = true;
    p.ld_list_file = name;
    mstream sout;
    std::string err;
    try {
      check_ld_list(index, &f, &p, sout);
    } catch (const std::string& e) {
      err = e;
    }
    EXPECT_EQ(err, t.error);
    if (!err.empty()) continue;
    EXPECT_EQ(p.ld_order, (std::map<std::string, uint32_t>(t.order.begin(), t.order.end())));
    EXPECT_EQ(p.ld_sv_offsets, t.offsets);
    EXPECT_EQ(p.build_masks, t.masks);
    if (*t.sets) {
      EXPECT_EQ(f.file_sets_include, std::vector<std::string>{t.sets});
      EXPECT_TRUE(p.set_select_list && p.keep_sets);
    } else {
      EXPECT_TRUE(f.file_sets_include.empty());
    }
  }
}

TEST(LdParts, EntriesWithoutAListFile) {
  const variant_id_index index = {{"b", 0}, {"a", 1}, {"c", 2}};
  mstream sout;
  in_files f;
  {
    // Every variant, at its place in the variant list; the variants are read
    // in name order.
    param p;
    check_ld_list(index, &f, &p, sout);
    EXPECT_EQ(p.ld_order, (std::map<std::string, uint32_t>{{"b", 0}, {"a", 1}, {"c", 2}}));
    EXPECT_EQ(p.ld_sv_offsets, (std::vector<uint32_t>{1, 0, 2}));
  }
  {
    // The order recorded from "--extract" with "--forcein-vars".
    param p;
    p.ld_order = {{"c", 0}, {"gone", 1}, {"b", 2}};
    check_ld_list(index, &f, &p, sout);
    EXPECT_EQ(p.ld_order.size(), 3u);
    EXPECT_EQ(p.ld_sv_offsets, (std::vector<uint32_t>{0, 2}));
  }
}
