// Runs of the LD-matrix mode against reference matrices made once by
// plink1.9 (--r square, --r2 square) and R (cor() of mean-imputed dosages,
// of lm() residuals on the covariates, and their cross-products); see
// tests/data/ld/make_fixtures.sh. Also: the layouts of the files, the
// agreement of the dosage and hard-call roads, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/run_binary.h"

namespace {

const std::string kData = std::string(QUORVEL_TEST_DATA) + "/ld/";

using Matrix = std::vector<std::vector<double>>;

Matrix read_matrix(const std::string& text, int skip_lines = 0) {
  Matrix m;
  std::istringstream in(text);
  std::string line;
  for (int i = 0; i < skip_lines && std::getline(in, line); i++) {
  }
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<double> row;
    std::string v;
    while (ls >> v) row.push_back(v == "nan" ? std::nan("") : std::stod(v));
    if (!row.empty()) m.push_back(row);
  }
  return m;
}

// Largest |a - b| / max(1, |b|) over two matrices of the same shape.
double max_rel_diff(const Matrix& a, const Matrix& b) {
  EXPECT_EQ(a.size(), b.size());
  double d = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    EXPECT_EQ(a[i].size(), b[i].size());
    for (size_t j = 0; j < a[i].size() && j < b[i].size(); j++)
      d = std::max(d, std::fabs(a[i][j] - b[i][j]) / std::max(1.0, std::fabs(b[i][j])));
  }
  return d;
}

std::string write_list(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  return path;
}

std::string polymorphic_list() {
  std::string s;
  for (int i = 1; i <= 12; i++) s += "sv r" + std::to_string(i) + "\n";
  return s;
}

struct run {
  qtest::RunResult r;
  std::string out;  // "--out" prefix
  std::string corr() const { return qtest::read_file(out + ".corr"); }
};

run ld_run(const std::string& dir, const std::string& tag, std::vector<std::string> args) {
  run x;
  x.out = dir + "/" + tag;
  args.insert(args.end(), {"--out", x.out});
  x.r = qtest::run_quorvel(args);
  return x;
}

std::vector<std::string> geno(const std::string& kind) {
  if (kind == "hc") return {"--bed", kData + "hc"};
  if (kind == "hcm") return {"--bed", kData + "hcm"};
  if (kind == "bgen") return {"--bgen", kData + "hc.bgen", "--sample", kData + "hc.sample"};
  if (kind == "hcp") return {"--pgen", kData + "hcp"};
  return {"--pgen", kData + "dos"};
}

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// Correlations of every kind of input against their references; block sizes
// that do not divide the twelve variants.
TEST(LdRun, MatricesMatchTheReferences) {
  const std::string dir = qtest::scratch_dir("ld_ref");
  const std::string list = write_list(dir, "poly.txt", polymorphic_list());
  struct ref_case {
    const char* kind;
    std::vector<std::string> extra;
    const char* reference;
    int skip;  // lines before the matrix in the output
  };
  const ref_case table[] = {
      {"hc", {"--output-corr-text", "--bsize", "5"}, "plink_r.ld", 0},
      {"hcm", {"--output-corr-text", "--bsize", "7"}, "R_miss_r.txt", 0},
      {"dos", {"--output-corr-text", "--bsize", "5"}, "R_dos_r.txt", 0},
      {"hcm", {"--output-corr-text", "--bsize", "5", "--covarFile", kData + "covar.txt"}, "R_cov_r.txt", 0},
      {"hcm", {"--skip-scaleG", "--bsize", "12", "--covarFile", kData + "covar.txt"}, "R_cov_gtg.txt", 1},
      // The sample without a covariate is left out: its dosages enter neither
      // the means nor the cross-products.
      {"dos", {"--output-corr-text", "--bsize", "5", "--covarFile", kData + "covar.txt"}, "R_dos_cov_r.txt", 0},
  };
  int k = 0;
  for (const ref_case& t : table) {
    SCOPED_TRACE(std::string(t.kind) + " vs " + t.reference);
    run x = ld_run(dir, "r" + std::to_string(k++),
                   cat(cat(geno(t.kind), {"--chr", "1", "--compute-corr", "--ld-extract", list}), t.extra));
    ASSERT_EQ(x.r.status, 0) << x.r.output;
    const Matrix got = read_matrix(x.corr(), t.skip);
    const Matrix want = read_matrix(qtest::read_file(kData + t.reference));
    // Six significant digits are written (relative rounding up to 5e-6).
    EXPECT_LT(max_rel_diff(got, want), 6e-6);
    if (t.skip) EXPECT_EQ(x.corr().substr(0, 6), "12 83\n");
  }

  // Binary R^2 values against plink1.9 --r2 (itself written to 6 digits).
  run x = ld_run(dir, "bin", cat(geno("hc"), {"--chr", "1", "--compute-corr", "--ld-extract", list, "--bsize", "5"}));
  ASSERT_EQ(x.r.status, 0) << x.r.output;
  const std::string bin = x.corr();
  ASSERT_EQ(bin.size(), 8u + 2u * 66u);
  int32_t head[2];
  std::memcpy(head, bin.data(), 8);
  EXPECT_EQ(head[0], 83);
  EXPECT_EQ(head[1], 12);
  const Matrix r2 = read_matrix(qtest::read_file(kData + "plink_r2.ld"));
  size_t pos = 8;
  for (int i = 0; i < 12; i++)
    for (int j = i + 1; j < 12; j++, pos += 2) {
      uint16_t v;
      std::memcpy(&v, bin.data() + pos, 2);
      EXPECT_NEAR(v, std::floor(65535 * r2[i][j] + 0.5), 1) << i << "," << j;
    }
}

// The dosage road (BGEN: dense blocks, read again for every later block)
// and the hard-call road (.bed or hard-call .pgen: one sparse matrix) give
// the same matrix; so do other thread counts.
TEST(LdRun, DosageAndHardCallRoadsAgree) {
  const std::string dir = qtest::scratch_dir("ld_roads");
  const std::string list = write_list(dir, "l.txt", "sv r9\nsv mono\nsv r2\nsv s_absent\n" + polymorphic_list());
  for (const auto& extra : {std::vector<std::string>{"--output-corr-text"},
                            std::vector<std::string>{"--covarFile", kData + "covar.txt", "--skip-scaleG"},
                            std::vector<std::string>{}}) {
    const std::vector<std::string> base =
        cat({"--chr", "1", "--compute-corr", "--ld-extract", list, "--bsize", "4"}, extra);
    run hc = ld_run(dir, "hc", cat(cat(geno("hc"), base), {"--threads", "1"}));
    run bg = ld_run(dir, "bg", cat(cat(geno("bgen"), base), {"--threads", "3"}));
    ASSERT_EQ(hc.r.status, 0) << hc.r.output;
    ASSERT_EQ(bg.r.status, 0) << bg.r.output;
    EXPECT_NE(hc.r.output.find("in hard-call mode"), std::string::npos);
    EXPECT_NE(bg.r.output.find("in dosage mode"), std::string::npos);
    if (extra.empty()) {
      EXPECT_EQ(hc.corr(), bg.corr());  // binary values
    } else {
      EXPECT_LT(max_rel_diff(read_matrix(hc.corr(), extra.size() > 1), read_matrix(bg.corr(), extra.size() > 1)),
                1e-9);
    }
    run hc3 = ld_run(dir, "hc3", cat(cat(geno("hc"), base), {"--threads", "3"}));
    EXPECT_EQ(hc.corr(), hc3.corr());
    // PLINK 2 hard calls take the hard-call road too.
    run pg = ld_run(dir, "pg", cat(cat(geno("hcp"), base), {"--threads", "2"}));
    ASSERT_EQ(pg.r.status, 0) << pg.r.output;
    EXPECT_NE(pg.r.output.find("in hard-call mode"), std::string::npos);
    EXPECT_EQ(hc.corr(), pg.corr());
  }
}

// Burden masks as rows of the matrix, on both roads; a listed mask that is
// not built keeps an empty row.
TEST(LdRun, MaskRowsMatchTheReference) {
  const std::string dir = qtest::scratch_dir("ld_masks");
  const std::string list = write_list(dir, "l.txt",
                                      "sv r2\nmask geneA.M1.0.99 geneA\nmask geneA.M2.0.99 geneA\nsv r6\n"
                                      "mask geneB.M2.0.99 geneB\nmask geneZ.M1.0.99 geneZ\nsv r11\n");
  const std::vector<std::string> burden = {"--set-list", kData + "sets.txt", "--anno-file", kData + "anno.txt",
                                           "--mask-def", kData + "masks.txt", "--aaf-bins", "0.99"};
  // The reference without geneZ's row and column (index 5).
  Matrix want = read_matrix(qtest::read_file(kData + "R_mask_r.txt"));
  for (auto& row : want) row.insert(row.begin() + 5, 0.0);
  want.insert(want.begin() + 5, std::vector<double>(7, 0.0));
  want[5][5] = 1;
  for (const char* kind : {"hc", "bgen"}) {
    SCOPED_TRACE(kind);
    run x = ld_run(dir, kind,
                   cat(cat(geno(kind), {"--chr", "1", "--compute-corr", "--output-corr-text", "--ld-extract", list,
                                        "--bsize", "2"}),
                       burden));
    ASSERT_EQ(x.r.status, 0) << x.r.output;
    EXPECT_LT(max_rel_diff(read_matrix(x.corr()), want), 6e-6);
    EXPECT_EQ(qtest::read_file(x.out + ".corr.forcedIn.snplist"), "geneZ.M1.0.99\n");
    EXPECT_NE(x.r.output.find(" WARNING: there were variants/masks not found in the data"), std::string::npos);
    EXPECT_NE(x.r.output.find(" set [2/2] : geneB - 3 variants..."), std::string::npos);
  }

  // With masks built, the variants are decoded for mask building (missing
  // calls kept, samples outside the analysis not cleared): their rows are
  // still mean-imputed over the analysed samples, with the others left out.
  const std::string list2 = write_list(dir, "l2.txt", polymorphic_list() + "mask geneA.M2.0.99 geneA\n");
  for (const char* kind : {"hcm", "dos"}) {
    SCOPED_TRACE(kind);
    run x = ld_run(dir, std::string(kind) + "_cov",
                   cat(cat(geno(kind), {"--chr", "1", "--compute-corr", "--output-corr-text", "--ld-extract", list2,
                                        "--bsize", "5", "--covarFile", kData + "covar.txt"}),
                       burden));
    ASSERT_EQ(x.r.status, 0) << x.r.output;
    Matrix got = read_matrix(x.corr());
    ASSERT_EQ(got.size(), 13u);
    got.pop_back();
    for (auto& row : got) row.pop_back();
    const char* ref = std::string(kind) == "hcm" ? "R_cov_r.txt" : "R_dos_cov_r.txt";
    EXPECT_LT(max_rel_diff(got, read_matrix(qtest::read_file(kData + ref))), 6e-6);
  }
}

// Layouts: entry lists, absent entries, a variant without variance, M = 1,
// the header of "--skip-scaleG", the last line without a line end, the
// thresholded list.
TEST(LdRun, FileLayouts) {
  const std::string dir = qtest::scratch_dir("ld_layout");
  const std::vector<std::string> base = {"--chr", "1", "--compute-corr", "--bsize", "2"};
  {
    // r3, an absent name, mono (all one genotype), r2: text and binary.
    const std::string list = write_list(dir, "l.txt", "sv r3\nsv ghost\nsv mono\nsv r3\nsv r2\n");
    run t = ld_run(dir, "t", cat(cat(geno("hc"), base), {"--ld-extract", list, "--output-corr-text"}));
    ASSERT_EQ(t.r.status, 0) << t.r.output;
    EXPECT_EQ(qtest::read_file(t.out + ".corr.snplist"), "r3\nghost\nmono\nr2\n");
    EXPECT_EQ(qtest::read_file(t.out + ".corr.forcedIn.snplist"), "ghost\n");
    EXPECT_NE(t.r.output.find(" WARNING: there were variants not found in the data; these were kept in the LD "
                              "matrix.\n  + list is written to [" + t.out + ".corr.forcedIn.snplist]"),
              std::string::npos);
    EXPECT_EQ(t.corr(), "1 0 0 0.638321\n0 1 0 0\n0 0 1 0\n0.638321 0 0 1");

    run b = ld_run(dir, "b", cat(cat(geno("hc"), base), {"--ld-extract", list}));
    ASSERT_EQ(b.r.status, 0) << b.r.output;
    const std::string bin = b.corr();
    ASSERT_EQ(bin.size(), 8u + 12u);
    uint16_t v[6];
    std::memcpy(v, bin.data() + 8, 12);
    const uint16_t r32 = static_cast<uint16_t>(std::floor(65535 * 0.638321 * 0.638321 + 0.5));
    EXPECT_NEAR(v[2], r32, 1);  // (r3, r2)
    EXPECT_EQ(v[0] + v[1] + v[3] + v[4] + v[5], 0);
  }
  {
    // Without a list: the "--extract" IDs in file order, absent ones kept,
    // with "--forcein-vars"; the kept variants in data order without it.
    const std::string ex = write_list(dir, "ex.txt", "r5\nghost\nr2\nr5\n");
    run f = ld_run(dir, "f", cat(cat(geno("hc"), base), {"--extract", ex, "--forcein-vars", "--output-corr-text"}));
    ASSERT_EQ(f.r.status, 0) << f.r.output;
    EXPECT_EQ(qtest::read_file(f.out + ".corr.snplist"), "r5\nghost\nr2\n");
    EXPECT_EQ(qtest::read_file(f.out + ".corr.forcedIn.snplist"), "ghost\n");
    EXPECT_EQ(f.corr(), "1 0 -0.0487458\n0 1 0\n-0.0487458 0 1");
    run e = ld_run(dir, "e", cat(cat(geno("hc"), base), {"--extract", ex, "--output-corr-text"}));
    ASSERT_EQ(e.r.status, 0) << e.r.output;
    EXPECT_EQ(qtest::read_file(e.out + ".corr.snplist"), "r2\nr5\n");
    EXPECT_FALSE(std::filesystem::exists(e.out + ".corr.forcedIn.snplist"));
  }
  {
    // M = 1: an 8-byte binary file, a one-value text matrix.
    const std::string list = write_list(dir, "one.txt", "sv r5\n");
    run b = ld_run(dir, "b1", cat(cat(geno("hc"), base), {"--ld-extract", list}));
    ASSERT_EQ(b.r.status, 0) << b.r.output;
    EXPECT_EQ(b.corr().size(), 8u);
    run t = ld_run(dir, "t1", cat(cat(geno("hc"), base), {"--ld-extract", list, "--output-corr-text"}));
    EXPECT_EQ(t.corr(), "1");
    run s = ld_run(dir, "s1", cat(cat(geno("hc"), base), {"--ld-extract", list, "--skip-scaleG"}));
    const Matrix m = read_matrix(s.corr(), 1);
    EXPECT_EQ(s.corr().substr(0, 5), "1 83\n");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_GT(m[0][0], 1);  // a sum of squares, not 1
  }
  {
    // Thresholded list: standard deviations, then pairs with |r| >= 0.3,
    // against the reference covariances.
    const std::string list = write_list(dir, "poly.txt", polymorphic_list());
    run s = ld_run(dir, "sp", cat(cat(geno("hcm"), base),
                                  {"--ld-extract", list, "--skip-scaleG", "--sparse-thr", "0.3", "--covarFile",
                                   kData + "covar.txt"}));
    ASSERT_EQ(s.r.status, 0) << s.r.output;
    const Matrix gtg = read_matrix(qtest::read_file(kData + "R_cov_gtg.txt"));
    std::istringstream in(s.corr());
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "12 83");
    std::getline(in, line);
    const Matrix sd = read_matrix(line);
    ASSERT_EQ(sd.size(), 1u);
    ASSERT_EQ(sd[0].size(), 12u);
    for (int i = 0; i < 12; i++) EXPECT_NEAR(sd[0][i], std::sqrt(gtg[i][i]), 1e-5 * sd[0][i]);
    Matrix want;
    for (int i = 0; i < 12; i++)
      for (int j = i + 1; j < 12; j++) {
        const double r = gtg[i][j] / std::sqrt(gtg[i][i] * gtg[j][j]);
        if (std::fabs(r) >= 0.3) want.push_back({i + 1.0, j + 1.0, r});
      }
    ASSERT_FALSE(want.empty());
    const Matrix got = read_matrix(s.corr(), 2);
    EXPECT_LT(max_rel_diff(got, want), 6e-6);
    EXPECT_EQ(s.corr().back(), '\n');
  }
}

// Bad input: each refusal with its message and status 1.
TEST(LdRun, Refusals) {
  const std::string dir = qtest::scratch_dir("ld_bad");
  const std::string list = write_list(dir, "l.txt", "sv r1\nsv r2\n");
  const std::string masks = write_list(dir, "m.txt", "sv r1\nmask m1 geneA\n");
  const std::string bad = write_list(dir, "bad.txt", "sv r1\nsnp r2\n");
  const std::vector<std::string> bed = geno("hc");
  std::filesystem::create_directories(dir + "/oc.corr");
  struct bad_case {
    std::vector<std::string> args;
    std::string message;
  };
  const bad_case table[] = {
      {{"--ld-extract", list, "--bsize", "2", "--step", "2", "--phenoFile", kData + "covar.txt", "--ignore-pred"},
       "must use --ld-extract with --compute-corr"},
      {{"--output-corr-text", "--ld-extract", list, "--bsize", "2", "--chr", "1"},
       "must use --ld-extract with --compute-corr"},
      {{"--compute-corr", "--ld-extract", list, "--bsize", "2", "--extract-setlist", "g1"},
       "cannot use --ld-extract with --extract-sets/--exclude-sets"},
      {{"--compute-corr", "--bsize", "2", "--exclude", list}, "cannot use --exclude with --compute-corr (use --extract instead)"},
      {{"--compute-corr", "--ld-extract", list, "--bsize", "2", "--sparse-thr", "0.2"},
       "cannot use --sparse-thr without --skip-scaleG"},
      {{"--compute-corr", "--ld-extract", list, "--bsize", "2", "--skip-scaleG", "--sparse-thr", "1"},
       "invalid value passed in --sparse-thr (must be in [0,1)"},
      {{"--compute-corr", "--ld-extract", list, "--bsize", "2", "--skip-scaleG", "--sparse-thr", "-0.1"},
       "invalid value passed in --sparse-thr (must be in [0,1)"},
      {{"--compute-corr", "--bsize", "2", "--anno-file", list, "--mask-def", list, "--set-list", list},
       "must use --ld-extract if building masks in LD matrix."},
      {{"--compute-corr", "--ld-extract", list}, "must specify the block size using '--bsize'."},
      {{"--compute-corr", "--ld-extract", list, "--bsize", "2"},
       "can only compute LD matrix for a single chromosome (use --chr/--chrList/--range)."},
      {{"--compute-corr", "--ld-extract", bad, "--bsize", "2", "--chr", "1"},
       "unrecognized entry in first column (=snp). Should be sv/mask"},
      // Masks too are computed for one chromosome only.
      {{"--compute-corr", "--ld-extract", masks, "--bsize", "2", "--anno-file", kData + "anno.txt", "--mask-def",
        kData + "masks.txt", "--set-list", kData + "sets.txt"},
       "can only compute LD matrix for a single chromosome (use --chr/--chrList/--range)."},
      // "<out>.corr" cannot be created (a folder holds its name).
      {{"--compute-corr", "--ld-extract", list, "--bsize", "2", "--chr", "1", "--out", dir + "/oc"},
       "cannot write file : " + dir + "/oc.corr"},
  };
  int k = 0;
  for (const bad_case& t : table) {
    SCOPED_TRACE(t.message);
    std::vector<std::string> args = cat(bed, t.args);
    if (std::find(args.begin(), args.end(), "--out") == args.end())
      args.insert(args.end(), {"--out", dir + "/o" + std::to_string(k++)});
    const qtest::RunResult r = qtest::run_quorvel(args);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("ERROR: " + t.message), std::string::npos) << r.output;
  }
}

// 2,000 samples x 512 variants in blocks of 256: the products between
// blocks, the rank-k updates and the writers take teams of several threads,
// and one thread or eight write the same bytes on both roads, with
// covariates, in binary and in text.
TEST(LdRun, ThreadCountLeavesTheFilesUnchanged) {
  const std::string dir = qtest::scratch_dir("ld_threads");
  const std::string data = std::string(QUORVEL_TEST_DATA) + "/ld_threads/";
  for (const char* road : {"--pgen", "--bed"}) {
    for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--output-corr-text"}}) {
      std::string first;
      for (const char* t : {"1", "8"}) {
        const std::vector<std::string> args =
            cat({road, data + "big", "--chr", "1", "--compute-corr", "--ld-extract", data + "list.txt", "--bsize",
                 "256", "--covarFile", data + "covar.txt", "--threads", t},
                extra);
        run x = ld_run(dir, std::string("t") + t, args);
        ASSERT_EQ(x.r.status, 0) << x.r.output;
        const std::string corr = x.corr();
        ASSERT_GT(corr.size(), 100000u) << road;
        if (first.empty())
          first = corr;
        else
          EXPECT_TRUE(corr == first) << road << (extra.empty() ? "" : " text") << ": 8 threads differ from 1";
      }
    }
  }
}
