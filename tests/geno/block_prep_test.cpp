// The level-0 block preparation (decode, residualise, scale, per-fold
// products with the traits in one sweep per tile of variants):
// - against an independent fit: residuals of a column-pivoting QR
//   least-squares fit of the raw covariates on the analysed samples, the
//   scale |r| / sqrt(dof), the MAF prior's weight, and G_k Y_k by plain sums;
// - from PLINK 1 records it decodes what decode_bed_rows decodes and gives
//   bit for bit what the preparation of the decoded block gives;
// - bit-identical on teams of 1, 3 and 8 threads and on the four-wide and
//   one-lane paths, written through the cache or past it, and with the codes
//   of a file whose samples are all kept taken sample by sample or a word
//   at a time;
// - the low-variance error names the first variant of the smallest scale.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "frame/threads.h"
#include "geno/block_prep.h"

namespace {

std::vector<std::array<double, 4>> bed_table() {
  const double value[4] = {2, -3, 1, 0};
  std::vector<std::array<double, 4>> t(256);
  for (int b = 0; b < 256; b++)
    for (int j = 0; j < 4; j++) t[b][j] = value[(b >> (2 * j)) & 3];
  return t;
}

struct fixture {
  int bs = 0;
  Eigen::Index n_file = 0, N = 0;
  ArrayXb excluded, mask;
  std::vector<std::vector<unsigned char>> rows;
  Eigen::MatrixXd X0, X, Y;  // raw covariates (kept samples), their basis, traits
  std::vector<int32_t> folds;
  std::vector<snp> snps;
};

// bs variants over n_file samples (every 7th excluded from the file, every
// 5th kept sample not analysed), 3% missing codes, c covariates (an
// intercept first), P traits, folds of the kept samples.
// With every_sample, no sample is excluded from the file.
fixture make(int bs, Eigen::Index n_file, int c, int P, std::vector<int32_t> folds, uint32_t seed,
             bool every_sample = false) {
  fixture f;
  f.bs = bs;
  f.n_file = n_file;
  std::mt19937_64 rng(seed);
  f.excluded = ArrayXb::Constant(n_file, false);
  for (Eigen::Index i = 3; i < n_file && !every_sample; i += 7) f.excluded(i) = true;
  f.N = n_file - f.excluded.count();
  f.mask = ArrayXb::Constant(f.N, true);
  for (Eigen::Index i = 2; i < f.N; i += 5) f.mask(i) = false;
  std::discrete_distribution<int> code({30, 3, 33, 34});
  f.rows.assign(bs, std::vector<unsigned char>((n_file + 3) / 4, 0));
  for (int v = 0; v < bs; v++)
    for (Eigen::Index i = 0; i < n_file; i++)
      f.rows[v][i >> 2] |= static_cast<unsigned char>(code(rng) << (2 * (i & 3)));
  std::normal_distribution<double> z;
  f.X0 = Eigen::MatrixXd::Zero(f.N, c);
  f.Y = Eigen::MatrixXd::Zero(f.N, P);
  for (Eigen::Index i = 0; i < f.N; i++) {
    if (!f.mask(i)) continue;
    for (int j = 0; j < c; j++) f.X0(i, j) = j == 0 ? 1 : z(rng);
    for (int p = 0; p < P; p++) f.Y(i, p) = z(rng);
  }
  // Orthonormal basis on the analysed samples, zero rows elsewhere.
  f.X = Eigen::MatrixXd::Zero(f.N, c);
  if (c > 0) {
    const Eigen::MatrixXd Q = Eigen::HouseholderQR<Eigen::MatrixXd>(f.X0).householderQ() *
                              Eigen::MatrixXd::Identity(f.N, c);
    for (Eigen::Index i = 0; i < f.N; i++)
      if (f.mask(i)) f.X.row(i) = Q.row(i);
  }
  f.folds = std::move(folds);
  if (f.folds.empty()) {  // five folds, the remainder in the last
    f.folds.assign(5, static_cast<int32_t>(f.N / 5));
    f.folds[4] += static_cast<int32_t>(f.N % 5);
  }
  f.snps.resize(bs);
  for (int v = 0; v < bs; v++) f.snps[v].id = "v" + std::to_string(v + 1);
  return f;
}

block_prep_args args_of(const fixture& f, bool traits, double alpha) {
  block_prep_args a;
  a.mask = &f.mask;
  a.X = &f.X;
  a.dof = static_cast<double>(f.mask.count() - f.X.cols());
  a.tol = 1e-6;
  a.alpha = alpha;
  if (traits) {
    a.Y = &f.Y;
    a.fold_sizes = &f.folds;
  }
  a.snps = &f.snps;
  return a;
}

struct result {
  Eigen::MatrixXd G, freqs;
  block_prep_out out;
};

result from_bed(const fixture& f, bool traits, double alpha) {
  result r;
  r.freqs.setZero(f.bs, 1);
  prepare_bed_block(f.rows, f.bs, bed_table(), f.excluded, false, args_of(f, traits, alpha), r.G, &r.freqs, r.out);
  return r;
}

void expect_same(const result& a, const result& b, const std::string& what) {
  EXPECT_TRUE(a.G == b.G) << what;
  EXPECT_TRUE(a.out.sd == b.out.sd) << what;
  ASSERT_EQ(a.out.gty_folds.size(), b.out.gty_folds.size()) << what;
  for (size_t k = 0; k < a.out.gty_folds.size(); k++) EXPECT_TRUE(a.out.gty_folds[k] == b.out.gty_folds[k]) << what;
  EXPECT_TRUE(a.out.gty == b.out.gty) << what;
  EXPECT_TRUE(a.freqs == b.freqs) << what;
}

struct shape {
  const char* name;
  int bs, n_file, c, P;
  std::vector<int32_t> folds;  // of the kept samples (empty: five folds)
  double alpha;
  bool every_sample = false;  // no sample excluded from the file
};

std::vector<shape> shapes() {
  // 140 file samples keep 120; 61 keep 52.
  return {
      {"one tile, intercept, one trait", 8, 140, 1, 1, {24, 24, 24, 24, 24}, -1},
      {"partial tiles, three covariates, three traits", 19, 140, 3, 3, {30, 30, 30, 30}, -1},
      {"no covariates, MAF prior", 11, 61, 0, 2, {52}, 0.5},
      {"a single variant, six covariates, no trait", 1, 140, 6, 0, {120}, -1},
      {"empty fold, five covariates", 13, 61, 5, 1, {20, 0, 32}, -1},
      // Enough entries for a team of several threads; 48 variants: tiles
      // that fill whole cache lines after a first partial one.
      {"several threads' tiles", 48, 30000, 3, 2, {}, -1},
      // Every sample of the file kept: codes taken 32 samples at a time,
      // then the samples past the last whole 32.
      {"every sample, whole words and a tail", 19, 100, 2, 1, {}, 0.5, true},
      {"every sample, whole words only", 8, 64, 1, 2, {32, 32}, -1, true},
      {"every sample, less than a word", 5, 30, 1, 1, {30}, -1, true},
      {"every sample, several threads' tiles", 48, 30000, 3, 2, {}, -1, true},
  };
}

TEST(BlockPrep, MatchesAnIndependentFitOfTheRawCovariates) {
  for (const shape& s : shapes()) {
    const fixture f = make(s.bs, s.n_file, s.c, s.P, s.folds, 7, s.every_sample);
    const result r = from_bed(f, true, s.alpha);
    // The decoded values: decode_bed_rows' (its own tests hold it to the
    // one-sample rule).
    Eigen::MatrixXd raw(f.bs, f.N), freqs = Eigen::MatrixXd::Zero(f.bs, 1);
    decode_bed_rows(f.rows, f.bs, bed_table(), f.excluded, f.mask, false, raw, &freqs);
    EXPECT_TRUE(freqs == r.freqs) << s.name;
    std::vector<Eigen::Index> in;
    for (Eigen::Index i = 0; i < f.N; i++)
      if (f.mask(i)) in.push_back(i);
    const Eigen::Index n = static_cast<Eigen::Index>(in.size());
    Eigen::MatrixXd A(n, s.c);
    for (Eigen::Index i = 0; i < n; i++) A.row(i) = f.X0.row(in[i]);
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr;
    if (s.c > 0) qr.compute(A);
    for (int v = 0; v < f.bs; v++) {
      Eigen::VectorXd g(n);
      for (Eigen::Index i = 0; i < n; i++) g(i) = raw(v, in[i]);
      Eigen::VectorXd res = g;
      if (s.c > 0) res -= A * qr.solve(g);
      const double sd = res.norm() / std::sqrt(static_cast<double>(n - s.c));
      EXPECT_NEAR(r.out.sd(v), sd, 1e-12 * sd) << s.name << " variant " << v;
      double w = 1 / sd;
      if (s.alpha != -1) {
        const double fr = freqs(v);
        w *= std::pow(fr * (1 - fr), (s.alpha + 1) / 2);
      }
      Eigen::VectorXd want = Eigen::VectorXd::Zero(f.N);
      for (Eigen::Index i = 0; i < n; i++) want(in[i]) = res(i) * w;
      for (Eigen::Index i = 0; i < f.N; i++)
        ASSERT_NEAR(r.G(v, i), want(i), 1e-11) << s.name << " variant " << v << " sample " << i;
      Eigen::Index start = 0;
      for (size_t k = 0; k < f.folds.size(); k++) {
        for (int p = 0; p < s.P; p++) {
          double sum = 0;
          for (Eigen::Index i = start; i < start + f.folds[k]; i++) sum += want(i) * f.Y(i, p);
          EXPECT_NEAR(r.out.gty_folds[k](v, p), sum, 1e-10) << s.name << " fold " << k;
        }
        start += f.folds[k];
      }
    }
    Eigen::MatrixXd total = Eigen::MatrixXd::Zero(f.bs, s.P);
    for (const Eigen::MatrixXd& m : r.out.gty_folds) total += m;
    EXPECT_TRUE(total == r.out.gty) << s.name;
  }
}

TEST(BlockPrep, SameBitsFromRecordsOrDecodedOnEveryTeamAndPath) {
  for (const shape& s : shapes()) {
    const fixture f = make(s.bs, s.n_file, s.c, s.P, s.folds, 11, s.every_sample);
    for (bool traits : {true, false}) {
      set_run_threads(1);
      block_prep_allow_avx2(false);
      const result base = from_bed(f, traits, s.alpha);
      block_prep_allow_words(false);
      expect_same(from_bed(f, traits, s.alpha), base, std::string(s.name) + ", codes sample by sample");
      block_prep_allow_words(true);
      EXPECT_EQ(base.out.gty_folds.size(), traits ? f.folds.size() : 0u);
      for (int path : {0, 1, 2}) {  // one lane, four-wide, four-wide written past the cache
        block_prep_allow_avx2(path > 0);
        block_prep_stream_from(path == 2 ? 0 : 64e6);
        for (int threads : {1, 3, 8}) {
          set_run_threads(threads);
          const char* path_name[] = {", one lane", ", four-wide", ", four-wide past the cache"};
          const std::string what = std::string(s.name) + path_name[path] + ", " +
                                   std::to_string(threads) + " threads" + (traits ? "" : ", no traits");
          expect_same(from_bed(f, traits, s.alpha), base, what);
          // The same block decoded first (non-analysed samples holding
          // values the preparation must ignore).
          result d;
          d.G.resize(f.bs, f.N);
          d.freqs.setZero(f.bs, 1);
          decode_bed_rows(f.rows, f.bs, bed_table(), f.excluded, f.mask, false, d.G, &d.freqs);
          for (Eigen::Index i = 0; i < f.N; i++)
            if (!f.mask(i)) d.G.col(i).setConstant(7.5);
          prepare_decoded_block(d.G, d.freqs, args_of(f, traits, s.alpha), d.out);
          expect_same(d, base, what + ", decoded");
        }
      }
    }
  }
  block_prep_allow_avx2(true);
  block_prep_stream_from(64e6);
  set_run_threads(1);
}

TEST(BlockPrep, LowVarianceNamesTheFirstSmallestScale) {
  fixture f = make(20, 140, 2, 1, {60, 60}, 5);
  // Variants 6 and 15 constant (all 00 codes, some missing): scale 0.
  for (int v : {5, 14}) {
    std::fill(f.rows[v].begin(), f.rows[v].end(), 0);
    f.rows[v][3] = 0x04;  // one missing code
  }
  for (int threads : {1, 8}) {
    set_run_threads(threads);
    std::string msg;
    try {
      from_bed(f, true, -1);
    } catch (const std::string& e) {
      msg = e;
    }
    EXPECT_EQ(msg, "!! Uh-oh, SNP v6 has low variance (=0.000000).") << threads;
  }
  set_run_threads(1);
}

}  // namespace
