// The set's genotype matrix of the gene-based tests and its variant weights:
// user weights ("--weights-col"), Beta weights of the minor allele
// frequency, minor-allele dosages and the collapsed ultra-rare columns.
#include <emmintrin.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/math/distributions/beta.hpp>

#include "frame/threads.h"
#include "genetests/vc_parallel.h"
#include "genetests/vc_tests.h"

namespace {

// Weight of the variant at snpinfo[index] for the set; a variant without one is an error.
double user_weight(const std::string& set_name, const snp& s) {
  auto it = s.set_weights.find(set_name);
  if (it == s.set_weights.end()) throw "no custom weight found for variant " + s.id;
  return it->second;
}

// Normalises v to sum 1 into w; false (w unchanged) when v is empty or sums to 0 or NaN.
bool take_normalised(Eigen::ArrayXd& v, Eigen::ArrayXd& w) {
  if (v.size() == 0) return false;
  const double sum = v.sum();
  if (sum == 0 || std::isnan(sum)) return false;
  w = v / sum;
  return true;
}

}  // namespace

bool get_custom_weights(const std::string& set_name, Eigen::ArrayXd& w, const std::vector<snp>& snpinfo,
                        const std::vector<uint64_t>& indices) {
  Eigen::ArrayXd v(static_cast<Eigen::Index>(indices.size()));
  for (size_t j = 0; j < indices.size(); j++) v(static_cast<Eigen::Index>(j)) = user_weight(set_name, snpinfo[indices[j]]);
  return take_normalised(v, w);
}

bool get_custom_weights(const std::string& set_name, Eigen::ArrayXd& w, const std::vector<snp>& snpinfo,
                        const std::vector<int>& positions, const std::vector<uint64_t>& indices) {
  Eigen::ArrayXd v(static_cast<Eigen::Index>(positions.size()));
  for (size_t j = 0; j < positions.size(); j++)
    v(static_cast<Eigen::Index>(j)) = user_weight(set_name, snpinfo[indices[positions[j]]]);
  return take_normalised(v, w);
}

// ------------------------------------------------------ set genotype matrix

namespace {

// Beta(a1, a2) density at f.
double beta_weight(double f, const boost::math::beta_distribution<>& dist) { return boost::math::pdf(dist, f); }

// The Beta distribution of the weights; a parameter not above 0 is the
// distribution's domain error, before any column is touched.
boost::math::beta_distribution<> weight_distribution(const param& params) {
  if (!(params.skat_a1 > 0) || !(params.skat_a2 > 0))
    throw std::domain_error("the parameters of the Beta weights (--skat-params) must be positive");
  return boost::math::beta_distribution<>(params.skat_a1, params.skat_a2);
}

// Weights of a variant of minor allele frequency f (Beta weights unless user
// weights are used alone, which keep their values).
void variant_weights(double f, const boost::math::beta_distribution<>& dist, const param& params, double& w,
                     double& w_a) {
  if (params.vc_with_weights && !params.vc_multiply_weights) return;
  w = params.vc_with_weights ? w * beta_weight(f, dist) : beta_weight(f, dist);
  w_a = f * (1 - f) * w * w;
}

// Minor-allele dosages of a column of counted-allele dosages x (-3 =
// missing): flipped when p > 0.5, missing values imputed at 2f, samples
// outside the analysis set to 0.
inline double minor_dosage(double x, bool flip, double f) { return x == -3 ? 2 * f : flip ? 2 - x : x; }

void to_minor_dosage(Eigen::Ref<Eigen::VectorXd> x, bool flip, double f, const ArrayXb& analysed) {
  for (Eigen::Index i = 0; i < x.size(); i++) x(i) = analysed(i) ? minor_dosage(x(i), flip, f) : 0;
}

// The same as entries: the non-zero minor-allele dosages of the column, in
// row order (the entries a sparse view of the transformed column keeps).
void minor_dosage_entries(const Eigen::Ref<const Eigen::VectorXd>& x, bool flip, double f, const ArrayXb& analysed,
                          std::vector<std::pair<int, double>>& out) {
  out.clear();
  const Eigen::Index n = x.size();
  const double* px = x.data();
  Eigen::Index i = 0;
  // Unflipped columns keep their zeros (mostly all of a rare variant's):
  // runs of four zero dosages are passed over at once.
  if (!flip)
    for (; i + 4 <= n; i += 4) {
      const __m128d z = _mm_setzero_pd();
      const __m128d lo = _mm_cmpneq_pd(_mm_loadu_pd(px + i), z), hi = _mm_cmpneq_pd(_mm_loadu_pd(px + i + 2), z);
      if (_mm_movemask_pd(_mm_or_pd(lo, hi)) == 0) continue;
      for (Eigen::Index k = i; k < i + 4; k++) {
        if (!analysed(k)) continue;
        const double v = minor_dosage(px[k], false, f);
        if (!(std::abs(v) <= 0)) out.emplace_back(static_cast<int>(k), v);
      }
    }
  for (; i < n; i++) {
    if (!analysed(i)) continue;
    const double v = minor_dosage(px[i], flip, f);
    if (!(std::abs(v) <= 0)) out.emplace_back(static_cast<int>(i), v);
  }
}

// The same from a variant's entries: the values of its dense column are the
// entries' values, -3 at its missing samples and 0 elsewhere.
void minor_dosage_entries(const vc_variant_entries& e, Eigen::Index n, bool flip, double f, const ArrayXb& analysed,
                          std::vector<std::pair<int, double>>& out) {
  out.clear();
  static const std::vector<int> no_samples;
  static const std::vector<double> no_values;
  const std::vector<int>& idx = e.index ? *e.index : no_samples;
  const std::vector<double>& val = e.value ? *e.value : no_values;
  const std::vector<int>& miss = e.missing ? *e.missing : no_samples;
  auto take = [&](Eigen::Index s, double x) {
    if (!analysed(s)) return;
    const double v = minor_dosage(x, flip, f);
    if (!(std::abs(v) <= 0)) out.emplace_back(static_cast<int>(s), v);
  };
  size_t a = 0, b = 0;
  if (!flip) {
    // Only the listed samples can give a value other than 0.
    out.reserve(idx.size() + miss.size());
    while (a < idx.size() || b < miss.size()) {
      if (b == miss.size() || (a < idx.size() && idx[a] < miss[b])) {
        take(idx[a], val[a]);
        a++;
      } else {
        take(miss[b++], -3);
      }
    }
    return;
  }
  for (Eigen::Index s = 0; s < n; s++) {
    double x = 0;
    if (a < idx.size() && idx[a] == s)
      x = val[a++];
    else if (b < miss.size() && miss[b] == s) {
      x = -3;
      b++;
    }
    take(s, x);
  }
}

// Columns start..start+n-1 of Gsparse from their entries (rows ascending), in one append.
void append_vc_chunk(Eigen::SparseMatrix<double>& Gsparse, int start, int n, Eigen::Index N,
                     const std::vector<std::vector<std::pair<int, double>>>& cols) {
  size_t nnz = 0;
  for (const auto& c : cols) nnz += c.size();
  Eigen::SparseMatrix<double> chunk(N, n);
  chunk.reserve(static_cast<Eigen::Index>(nnz));
  for (int i = 0; i < n; i++) {
    chunk.startVec(i);
    for (const auto& e : cols[static_cast<size_t>(i)]) chunk.insertBack(e.first, i) = e.second;
  }
  chunk.finalize();
  Gsparse.middleCols(start, n) = chunk;
}

// Runs body(i) for the n columns of a pass over `work` matrix entries.
template <class F>
void parallel_items(int n, double work, F&& body) {
  vc_parallel_items(n, team_size(work, kEntriesPerThread, n), body);
}

// Chunk variants start..start+n-1 into Gsparse and their weights: take(i,
// flip, f, out) gives variant i's non-zero minor-allele dosages, rows
// ascending (a skipped variant has none); the chunk's columns then in one
// append.
template <class Take>
void chunk_columns(Eigen::SparseMatrix<double>& Gsparse, Eigen::ArrayXd& w, Eigen::ArrayXd& w_a,
                   const ArrayXb& ultra_rare, int start, int n, const param& params, Eigen::Index N,
                   const variant_block* records, MatrixXb& Jmat, Take&& take) {
  const auto dist = weight_distribution(params);
  std::vector<std::vector<std::pair<int, double>>> cols(static_cast<size_t>(n));
  parallel_items(n, static_cast<double>(N) * n, [&](int i) {
    const int v = start + i;
    if (!Jmat.row(v).any()) return;
    if (ultra_rare(v)) {
      Jmat.row(v).setConstant(false);
      return;
    }
    const double p = records[i].af;
    const double f = std::min(p, 1 - p);
    take(i, p > 0.5, f, cols[static_cast<size_t>(i)]);
    variant_weights(f, dist, params, w(v), w_a(v));
  });
  append_vc_chunk(Gsparse, start, n, N, cols);
}

// Appends the samples (ascending) that are analysed but not observed; eight
// flags of each at a time, passing over runs where every analysed sample is
// observed.
void unobserved_analysed(const ArrayXb& analysed, const Eigen::Ref<const ArrayXb>& observed, std::vector<int>& out) {
  const Eigen::Index n = analysed.size();
  const bool* a = analysed.data();
  const bool* o = observed.data();
  Eigen::Index i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t wa = 0, wo = 0;
    std::memcpy(&wa, a + i, 8);
    std::memcpy(&wo, o + i, 8);
    if ((wa & ~wo) == 0) continue;
    for (Eigen::Index s = i; s < i + 8; s++)
      if (a[s] && !o[s]) out.push_back(static_cast<int>(s));
  }
  for (; i < n; i++)
    if (a[i] && !o[i]) out.push_back(static_cast<int>(i));
}

}  // namespace

void update_vc_gmat(Eigen::SparseMatrix<double>& Gsparse, Eigen::ArrayXd& w, Eigen::ArrayXd& w_a,
                    const ArrayXb& ultra_rare, int start, int n, const param& params, const ArrayXb& analysis_mask,
                    const Eigen::Ref<const Eigen::MatrixXd>& G, const variant_block* records, MatrixXb& Jmat) {
  chunk_columns(Gsparse, w, w_a, ultra_rare, start, n, params, G.rows(), records, Jmat,
                [&](int i, bool flip, double f, std::vector<std::pair<int, double>>& out) {
                  minor_dosage_entries(G.col(i), flip, f, analysis_mask, out);
                });
}

void update_vc_gmat(Eigen::SparseMatrix<double>& Gsparse, Eigen::ArrayXd& w, Eigen::ArrayXd& w_a,
                    const ArrayXb& ultra_rare, int start, int n, const param& params, const ArrayXb& analysis_mask,
                    Eigen::Index n_samples, const vc_variant_entries* entries, const variant_block* records,
                    MatrixXb& Jmat) {
  chunk_columns(Gsparse, w, w_a, ultra_rare, start, n, params, n_samples, records, Jmat,
                [&](int i, bool flip, double f, std::vector<std::pair<int, double>>& out) {
                  minor_dosage_entries(entries[i], n_samples, flip, f, analysis_mask, out);
                });
}

void update_vc_gmat(Eigen::SparseMatrix<double>& Gsparse, Eigen::ArrayXd& w, Eigen::ArrayXd& w_a,
                    const Eigen::SparseMatrix<double>& G, const ArrayXb& ultra_rare, const ArrayXb& flip,
                    const Eigen::ArrayXd& maf, const ArrayXb& analysis_mask, const param& params) {
  const auto dist = weight_distribution(params);
  const Eigen::Index N = G.rows();
  const int K = static_cast<int>(G.cols());
  const int b = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(K, 125000000 / std::max<Eigen::Index>(N, 1))));
  std::vector<Eigen::Triplet<double>> entries;
  Eigen::MatrixXd D;
  for (int first = 0; first < K; first += b) {
    const int c = std::min(b, K - first);
    D.setZero(N, c);
    parallel_items(c, static_cast<double>(N) * c, [&](int i) {
      const int j = first + i;
      if (ultra_rare(j)) return;
      auto x = D.col(i);
      for (Eigen::SparseMatrix<double>::InnerIterator it(G, j); it; ++it) x(it.index()) = it.value();
      if (!(x.array() > 0).any()) return;
      to_minor_dosage(x, flip(j), maf(j), analysis_mask);
      variant_weights(maf(j), dist, params, w(j), w_a(j));
    });
    for (int i = 0; i < c; i++)
      for (Eigen::Index s = 0; s < N; s++)
        if (D(s, i) != 0) entries.emplace_back(static_cast<int>(s), first + i, D(s, i));
  }
  Gsparse.resize(N, K);
  Gsparse.setFromTriplets(entries.begin(), entries.end());
}

void prep_ultra_rare_mask(Eigen::SparseMatrix<double>& Gsparse, Eigen::ArrayXd& w, Eigen::ArrayXd& w_a,
                          const Eigen::SparseMatrix<double>& Gmat_sp_ur, MatrixXb& ur_non_miss, MatrixXb& Jmat,
                          const ArrayXb& analysis_mask, const param& params) {
  if (Gmat_sp_ur.nonZeros() == 0) {
    if (params.debug)
      std::cerr << "No ultra-rare variants (MAC <= " << params.skat_collapse_mac << ") present in any of the sets.\n";
    return;
  }
  const auto dist = weight_distribution(params);
  const Eigen::Index M = Gmat_sp_ur.cols();
  const Eigen::Index V = Gsparse.cols() - M;
  const Eigen::Index N = Gmat_sp_ur.rows();
  // q: the column's analysed values (dense, for their sum), cleared entry
  // by entry after each column; the column's entries are built from its
  // entries and the samples imputed, in sample order.
  Eigen::VectorXd q = Eigen::VectorXd::Zero(N);
  std::vector<int> set_at;
  std::vector<int> imputed;
  Eigen::SparseVector<double> col(N);
  for (Eigen::Index k = 0; k < M; k++) {
    const Eigen::Index j = V + k;
    for (int i : set_at) q(i) = 0;
    set_at.clear();
    int positive = 0;
    for (Eigen::SparseMatrix<double>::InnerIterator it(Gmat_sp_ur, k); it; ++it)
      if (analysis_mask(it.index())) {
        q(it.index()) = it.value();
        set_at.push_back(static_cast<int>(it.index()));
        if (it.value() > 0) positive++;
      }
    if (positive == 0) {
      Jmat(j, k) = false;
      continue;
    }
    auto observed = ur_non_miss.col(k);
    observed = observed && analysis_mask;
    const double t = q.sum();
    const double u = static_cast<double>(observed.count());
    // Carriers always count as observed; a column that says otherwise has
    // no mean to impute with and stays out.
    if (u == 0) {
      Jmat(j, k) = false;
      continue;
    }
    const double mu = t / u;
    if (!params.vc_with_weights || params.vc_multiply_weights) {
      const double f = std::min(mu / 2, 1 - mu / 2);
      w(j) = beta_weight(f, dist);
      w_a(j) = f * (1 - f) * w(j) * w(j);
    } else {
      w(j) = 1;
      w_a(j) = 1;
    }
    if (params.debug)
      std::cerr << "set #" << (k + 1) << "; rare_mask [mu,nZ,w,w_a] = [" << mu << "," << positive << "," << w(j)
                << "," << w_a(j) << "]";
    // A column whose frequency gives no finite weight (a Beta density
    // unbounded at 0) does not enter its mask.
    if (!std::isfinite(w(j)) || !std::isfinite(w_a(j))) {
      w(j) = 0;
      w_a(j) = 0;
      Jmat(j, k) = false;
      if (params.debug) std::cerr << "\n";
      continue;
    }
    Jmat(j, k) = true;
    // Analysed samples not observed take the mean; every other sample keeps
    // its value (the values other than 0 enter the column, in sample order).
    imputed.clear();
    unobserved_analysed(analysis_mask, observed, imputed);
    col.setZero();
    col.reserve(static_cast<Eigen::Index>(set_at.size() + imputed.size()));
    size_t a = 0, b = 0;
    while (a < set_at.size() || b < imputed.size()) {
      int i;
      double v;
      if (b == imputed.size() || (a < set_at.size() && set_at[a] < imputed[b])) {
        i = set_at[a++];
        v = q(i);
      } else {
        if (a < set_at.size() && set_at[a] == imputed[b]) a++;
        i = imputed[b++];
        v = mu;
      }
      if (!(std::abs(v) <= 0)) col.insertBack(i) = v;
    }
    Gsparse.col(j) = col;
    if (params.debug) std::cerr << "\n";
  }
}
