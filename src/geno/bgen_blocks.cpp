// BGEN genotype blocks of step 1 and chunks of step 2, on the fast 8-bit path
// (raw reads on the calling thread, decoding in parallel) and through
// BgenParser (sequential). Both paths turn a sample's probabilities
// (p0, p1, p2: 0, 1 and 2 copies of the record's second allele) into the same
// numbers with the same arithmetic, so they agree bit for bit on 8-bit data.
#include "geno/bgen_blocks.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#ifdef _OPENMP
#include <omp.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

#include "geno/bgen/bgen_fast.h"
#include "frame/threads.h"

using genfile::bgen::BGenError;

namespace {

// Reads the rsid of the layout-2 record at `offset` (the variant id comes
// first); false when the file ends before it.
bool read_record_rsid(bgen_window& in, uint64_t offset, uint64_t file_size, std::string* rsid) {
  uint64_t pos = offset;
  for (int field = 0; field < 2; ++field) {
    const uint8_t* b = in.get(pos, 2);
    if (b == nullptr) return false;
    const uint16_t len = static_cast<uint16_t>(b[0] | (b[1] << 8));
    pos += 2;
    if (pos + len > file_size) return false;
    if (field == 1) {
      b = in.get(pos, len);
      if (b == nullptr) return false;
      rsid->assign(reinterpret_cast<const char*>(b), len);
    }
    pos += len;
  }
  return true;
}

std::string stale_record(const std::string& id, const std::string& file) {
  return "index bgi file does not match the bgen file (variant " + id + " is not at its offset in " +
         file + ").";
}

// Positions `reader` at the record of `s` and reads its identifying data;
// the record must be that variant.
// `alleles` is the caller's work list.
void open_record(BgenParser& reader, const snp& s, std::vector<std::string>& alleles) {
  std::string chromosome, rsid;
  uint32_t position = 0;
  reader.jump_to(s.offset);
  bool found;
  try {
    found = reader.read_variant(&chromosome, &position, &rsid, &alleles);
  } catch (const BGenError& e) {
    throw BGenError((e.detail.empty() ? std::string("malformed variant record") : e.detail) +
                    " (variant '" + s.id + "' of file " + reader.filename + ")");
  }
  if (!found)
    throw BGenError("file ends before the record of variant '" + s.id + "' (file " + reader.filename + ")");
  if (rsid != s.id) throw stale_record(s.id, reader.filename);
}

// Mean over the analysed non-missing samples of row v (step 1), the allele
// frequency with "--prior-alpha", then mean imputation of the row.
void complete_step1_row(int v, uint32_t N, const ArrayXb& mask, bool with_af, geno_block* gblock) {
  Eigen::MatrixXd& G = gblock->genotypes;
  double sum = 0;
  uint64_t n_obs = 0;
  for (uint32_t k = 0; k < N; k++)
    if (mask(k) && G(v, k) != -3) {
      sum += G(v, k);
      n_obs++;
    }
  const double mu = n_obs > 0 ? sum / n_obs : std::numeric_limits<double>::quiet_NaN();
  if (with_af) gblock->allele_freqs(v) = mu / 2;
  for (uint32_t k = 0; k < N; k++) mean_impute_g(G(v, k), mu, mask(k));
}

// Value of the counted allele from the probabilities: the record's first
// allele, 2 - (p1 + 2 p2), or with ref_first its second, p1 + 2 p2 (the
// dosage rule of BgenParser, 2 - bgen_dosage or bgen_dosage).
inline double counted_dosage(double p1, double p2, bool ref_first) {
  const double s = p1 + 2.0 * p2;
  return ref_first ? s : 2.0 - s;
}

// x when keep is set, y otherwise, without a branch.
inline double select_bits(bool keep, double x, double y) {
  uint64_t bx, by;
  std::memcpy(&bx, &x, sizeof bx);
  std::memcpy(&by, &y, sizeof by);
  const uint64_t m = 0 - static_cast<uint64_t>(keep);
  bx = (bx & m) | (by & ~m);
  std::memcpy(&x, &bx, sizeof x);
  return x;
}

// What follows the sample loop of a step-2 variant: MAC, INFO and the
// filters, genotype counts, the flip to the minor allele, the dominant or
// recessive coding (from per-file-sample probabilities, as in the loop) and
// the mean imputation. all_analysed: every kept sample is analysed, so that
// the imputation only puts the mean in place of the missing values (none when
// missing_values is false); that value is then put in *fill when given.
template <class Probs>
void finish_step2_variant(bool in_x, snp_sums& sums, bool all_analysed, bool missing_values, uint32_t n_file,
                          const int32_t* rows,
                          const Probs& probs, const param* params, const filter* filters, const snp* infosnp,
                          Eigen::Ref<Eigen::VectorXd> Geno, variant_block* snp_data, double* fill = nullptr) {
  const ArrayXb& mask = filters->analysis_mask;
  const bool ref_first = params->ref_first;
  if (params->test_mode) {
    compute_mac(!in_x, sums.d_sum, sums.x_sum, sums.males, sums.carriers, infosnp->apply_mac_filter,
                infosnp->force_mac_filter, snp_data, params);
    if (snp_data->ignored) return;
  }
  if (in_x && params->skip_dosage_comp) snp_data->ns_male = sums.males;
  compute_aaf_info(sums.x_sum, sums.v_sum, in_x, snp_data, params);
  double mean = sums.x_sum;
  if (params->test_mode && params->set_min_info && snp_data->info < params->min_info) {
    snp_data->ignored = true;
    return;
  }

  if (params->qlb_out)
    compute_genocounts(params->trait_mode == 1 || params->trait_mode == 3, in_x, sums.d_sum, Geno,
                       snp_data->genocounts, params->sex_codes, filters->case_control_indices);

  flip_geno(mean, Geno, snp_data, params);
  if (params->build_masks) return;

  if (params->test_type > 0) {
    // Dominant: P(at least one copy of the counted allele); recessive: P(two copies).
    double T = 0;
    for (uint32_t j = 0; j < n_file; j++) {
      const int32_t k = rows[j];
      if (k < 0 || !mask(k)) continue;
      double p0, p1, p2;
      if (!probs(j, &p0, &p1, &p2)) continue;
      const double hom = ref_first ? p2 : p0;
      const double x = params->test_type == 1 ? hom + p1 : hom;
      Geno(k) = x;
      T += x;
    }
    if (params->test_type == 2 && T < params->min_hom) {
      snp_data->ignored = true;
      return;
    }
    mean = T / snp_data->ns;
    if (mean < params->numerical_tolerance || std::isnan(mean)) {
      snp_data->ignored = true;
      return;
    }
  }
  if (!all_analysed) {
    mean_impute_g(Geno, mean, mask);
  } else if (missing_values) {
    if (fill != nullptr) *fill = mean;
    double* g = Geno.data();
    Eigen::Index k = 0;
#if defined(__SSE2__)
    const __m128d minus3 = _mm_set1_pd(-3.0), m = _mm_set1_pd(mean);
    for (; k + 2 <= Geno.size(); k += 2) {
      const __m128d x = _mm_loadu_pd(g + k);
      const __m128d miss = _mm_cmpeq_pd(x, minus3);
      _mm_storeu_pd(g + k, _mm_or_pd(_mm_and_pd(miss, m), _mm_andnot_pd(miss, x)));
    }
#endif
    for (; k < Geno.size(); k++) g[k] = select_bits(g[k] == -3.0, mean, g[k]);
  }
}

// Step-2 decoding of one variant into column i, statistics and filters, from
// per-file-sample probabilities: probs(j, &p0, &p1, &p2) is false when file
// sample j is missing. rows: kept row of each file sample, -1 when excluded.
template <class Probs>
void decode_step2_variant(int i, int chrom, uint32_t n_file, const int32_t* rows, const Probs& probs,
                          const param* params, const filter* filters,
                          const Eigen::Ref<const MatrixXb>& masks,
                          const Eigen::Ref<const Eigen::MatrixXd>& phenotypes, const snp* infosnp,
                          geno_block* gblock, variant_block* snp_data) {
  auto Geno = gblock->genotypes.col(i);
  Geno.setZero();
  prep_snp_stats(snp_data, params);
  const bool in_x = in_non_par(chrom, infosnp->physpos, params);
  const ArrayXb& mask = filters->analysis_mask;
  const bool ref_first = params->ref_first;
  snp_sums sums;

  for (uint32_t j = 0; j < n_file; j++) {
    const int32_t k = rows[j];
    if (k < 0) continue;
    double p0, p1, p2;
    if (!probs(j, &p0, &p1, &p2)) {
      Geno(k) = -3;
      continue;
    }
    double x = counted_dosage(p1, p2, ref_first);
    if (mask(k)) {
      // Variance of the genotype: 4 P(two copies of the counted allele) + P(one copy) - x^2.
      const double v = 4.0 * (ref_first ? p2 : p0) + p1 - x * x;
      accumulate_sample(static_cast<uint32_t>(k), x, v, in_x, x >= 0.5, sums, snp_data, params, filters,
                        masks, phenotypes);
    }
    Geno(k) = x;
  }
  finish_step2_variant(in_x, sums, false, true, n_file, rows, probs, params, filters, infosnp, Geno, snp_data);
}

// Probabilities of a fast-path block (the same values and rule as the parser).
struct fast_probs {
  const bgen_fast_view& view;
  bool operator()(uint32_t j, double* p0, double* p1, double* p2) const {
    if (view.ploidy[j] & 0x80) return false;
    bgen_diploid_probs(kBgenProb8[view.probs[2 * j]], kBgenProb8[view.probs[2 * j + 1]], p0, p1, p2);
    return true;
  }
};

// Dosage p1 + 2 p2 of a non-missing sample of BgenParser's lists. Layouts 0
// and 1 store all three probabilities unchecked, so damaged data can give more
// than 2 copies; rounding of a valid file stays far below the tolerance.
double checked_dosage(const std::vector<double>& p, const snp& s, const std::string& file) {
  const double x = bgen_dosage(p);
  if (x != -3.0 && x > 2.0 + 1e-3)
    throw "genotype probabilities of variant '" + s.id + "' give a dosage above 2 (file " + file + ")";
  return x;
}

// Probabilities of BgenParser's lists (unphased, diploid, bi-allelic: 3 entries).
struct parser_probs {
  const std::vector<std::vector<double>>& probs;
  bool operator()(uint32_t j, double* p0, double* p1, double* p2) const {
    const std::vector<double>& p = probs[j];
    if (bgen_dosage(p) == -3.0) return false;
    *p0 = p[0];
    *p1 = p[1];
    *p2 = p[2];
    return true;
  }
};

// Every non-missing sample of the lists has a dosage of at most 2.
void check_dosages(const std::vector<std::vector<double>>& probs, const snp& s, const std::string& file) {
  for (const std::vector<double>& p : probs) checked_dosage(p, s, file);
}

std::string with_file(const std::string& message, const std::string& file) {
  return message + " (file " + file + ")";
}

// Counts of the sample loop of a fast-path variant.
struct fast_counts {
  double x_sum = 0, v_sum = 0;
  int64_t used = 0, carriers = 0, hom_alt = 0, hom_ref = 0, zeros = 0, analysed = 0, missing_analysed = 0;
  int64_t twos = 0;  // used samples of value 2 (the zeros once flipped to the other allele)
};

// The sample loop of a fast-path variant where no sample needs more than the
// sums (off the non-PAR part of chrX, no trait masks, no case-control
// frequencies), without a branch on the sample. First every kept sample's
// value (or -3 when missing) goes to G and its variance term to V; then the
// sums run over the analysed non-missing samples in file order, taking the
// same values in the same order as the general loop (a sample left out adds
// -0.0), with the counts beside them. kept: the file sample of each kept
// sample, or nullptr when every file sample is kept.
template <bool kRefFirst>
void fast_sample_loop(const bgen_fast_view& view, const uint32_t* kept, uint32_t n_kept, const bool* analysed,
                      double* G, double* V, fast_counts& c) {
  const uint8_t* pr = view.probs;
  const uint8_t* pl = view.ploidy;
  const double* T = kBgenProb8.data();
  for (uint32_t k = 0; k < n_kept; k++) {
    const uint32_t j = kept == nullptr ? k : kept[k];
    const double p0 = T[pr[2 * j]], p1 = T[pr[2 * j + 1]];
    const double p2 = select_bits(p0 + p1 > 1.0, 0.0, 1.0 - p0 - p1);
    const double s = p1 + 2.0 * p2;
    const double x = kRefFirst ? s : 2.0 - s;
    V[k] = 4.0 * (kRefFirst ? p2 : p0) + p1 - x * x;
    G[k] = select_bits((pl[j] & 0x80) != 0, -3.0, x);
  }
  double xs = 0, vs = 0;
  int64_t used = 0, carriers = 0, alt = 0, ref = 0, zeros = 0, twos = 0, an = 0;
  for (uint32_t k = 0; k < n_kept; k++) {
    const double x = G[k];
    const bool a = analysed[k];
    const bool use = a & (x != -3.0);
    xs += kept_or_negative_zero(use, x);
    vs += kept_or_negative_zero(use, V[k]);
    used += use;
    an += a;
    carriers += use & (x >= 0.5);
    alt += use & (x >= 1.5);
    ref += use & (x < 0.5);
    zeros += use & (x == 0.0);
    twos += use & (x == 2.0);
  }
  c.x_sum = xs;
  c.v_sum = vs;
  c.used = used;
  c.carriers = carriers;
  c.hom_alt = alt;
  c.hom_ref = ref;
  c.zeros = zeros;
  c.twos = twos;
  c.analysed = an;
  c.missing_analysed = an - used;
}


#if defined(__SSE2__)
// The loop above for a block whose every file sample is kept and analysed,
// two samples at a time in one pass: the same operations on each sample, and
// the sums taken sample after sample in file order as each pair is decoded.
template <bool kRefFirst>
void fast_sample_loop_all(const bgen_fast_view& view, uint32_t n, double* G, double* V, fast_counts& c) {
  const uint8_t* pr = view.probs;
  const uint8_t* pl = view.ploidy;
  const double* T = kBgenProb8.data();
  const __m128d one = _mm_set1_pd(1.0), two = _mm_set1_pd(2.0), four = _mm_set1_pd(4.0);
  const __m128d minus3 = _mm_set1_pd(-3.0);
  const __m128d negz = _mm_set1_pd(-0.0), half = _mm_set1_pd(0.5), one_half = _mm_set1_pd(1.5);
  const __m128d zero = _mm_setzero_pd();
  __m128i used = _mm_setzero_si128(), carriers = used, alt = used, ref = used, zeros = used, twos = used;
  double xs = 0, vs = 0;
  uint32_t k = 0;
  for (; k + 2 <= n; k += 2) {
    const uint8_t* b = pr + 2 * k;
    const __m128d p0 = _mm_loadh_pd(_mm_load_sd(T + b[0]), T + b[2]);
    const __m128d p1 = _mm_loadh_pd(_mm_load_sd(T + b[1]), T + b[3]);
    const __m128d over = _mm_cmpgt_pd(_mm_add_pd(p0, p1), one);
    const __m128d p2 = _mm_andnot_pd(over, _mm_sub_pd(_mm_sub_pd(one, p0), p1));
    const __m128d s = _mm_add_pd(p1, _mm_mul_pd(two, p2));
    const __m128d x = kRefFirst ? s : _mm_sub_pd(two, s);
    const __m128d v = _mm_sub_pd(_mm_add_pd(_mm_mul_pd(four, kRefFirst ? p2 : p0), p1), _mm_mul_pd(x, x));
    const __m128d miss = _mm_castsi128_pd(_mm_set_epi64x(-static_cast<int64_t>(pl[k + 1] >> 7),
                                                         -static_cast<int64_t>(pl[k] >> 7)));
    const __m128d g = _mm_or_pd(_mm_and_pd(miss, minus3), _mm_andnot_pd(miss, x));
    _mm_storeu_pd(G + k, g);
    const __m128d use = _mm_cmpneq_pd(g, minus3);
    const __m128d xu = _mm_or_pd(_mm_and_pd(use, g), _mm_andnot_pd(use, negz));
    const __m128d vu = _mm_or_pd(_mm_and_pd(use, v), _mm_andnot_pd(use, negz));
    xs += _mm_cvtsd_f64(xu);
    vs += _mm_cvtsd_f64(vu);
    xs += _mm_cvtsd_f64(_mm_unpackhi_pd(xu, xu));
    vs += _mm_cvtsd_f64(_mm_unpackhi_pd(vu, vu));
    used = _mm_sub_epi64(used, _mm_castpd_si128(use));
    carriers = _mm_sub_epi64(carriers, _mm_castpd_si128(_mm_and_pd(use, _mm_cmpge_pd(g, half))));
    alt = _mm_sub_epi64(alt, _mm_castpd_si128(_mm_and_pd(use, _mm_cmpge_pd(g, one_half))));
    ref = _mm_sub_epi64(ref, _mm_castpd_si128(_mm_and_pd(use, _mm_cmplt_pd(g, half))));
    zeros = _mm_sub_epi64(zeros, _mm_castpd_si128(_mm_and_pd(use, _mm_cmpeq_pd(g, zero))));
    twos = _mm_sub_epi64(twos, _mm_castpd_si128(_mm_and_pd(use, _mm_cmpeq_pd(g, two))));
  }
  const bool all[1] = {true};
  fast_counts tail;
  if (k < n) {
    // The last sample: the loop above on one sample.
    bgen_fast_view rest = view;
    rest.ploidy += k;
    rest.probs += 2 * k;
    fast_sample_loop<kRefFirst>(rest, nullptr, 1, all, G + k, V + k, tail);
    xs += tail.x_sum;
    vs += tail.v_sum;
  }
  auto lanes = [](__m128i a) {
    int64_t t[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t), a);
    return t[0] + t[1];
  };
  c.x_sum = xs;
  c.v_sum = vs;
  c.used = lanes(used) + tail.used;
  c.carriers = lanes(carriers) + tail.carriers;
  c.hom_alt = lanes(alt) + tail.hom_alt;
  c.hom_ref = lanes(ref) + tail.hom_ref;
  c.zeros = lanes(zeros) + tail.zeros;
  c.twos = lanes(twos) + tail.twos;
  c.analysed = n;
  c.missing_analysed = c.analysed - c.used;
}
#endif

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QUORVEL_BGEN_AVX2 1
// Sum of the four 64-bit lanes.
__attribute__((target("avx2"))) inline int64_t lanes_avx2(__m256i a) {
  int64_t t[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(t), a);
  return t[0] + t[1] + t[2] + t[3];
}

// The loop above four samples at a time, for processors with AVX2 (chosen
// at run time): the same operations on each sample (no fused multiply-add),
// and the two sums still taken sample after sample in file order, so the
// values and counts are those of the loop above bit for bit.
template <bool kRefFirst>
__attribute__((target("avx2"))) void fast_sample_loop_all_avx2(const bgen_fast_view& view, uint32_t n,
                                                                double* G, double* V, fast_counts& c) {
  const uint8_t* pr = view.probs;
  const uint8_t* pl = view.ploidy;
  const double* T = kBgenProb8.data();
  const __m256d one = _mm256_set1_pd(1.0), two = _mm256_set1_pd(2.0), four = _mm256_set1_pd(4.0);
  const __m256d minus3 = _mm256_set1_pd(-3.0);
  const __m256d negz = _mm256_set1_pd(-0.0), half = _mm256_set1_pd(0.5), one_half = _mm256_set1_pd(1.5);
  const __m256d zero = _mm256_setzero_pd();
  __m256i used = _mm256_setzero_si256(), carriers = used, alt = used, ref = used, zeros = used, twos = used;
  double xs = 0, vs = 0;
  uint32_t k = 0;
  for (; k + 4 <= n; k += 4) {
    // Table entries by plain loads (gathers are slow on many processors).
    const uint8_t* b = pr + 2 * k;
    const __m256d p0 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadh_pd(_mm_load_sd(T + b[0]), T + b[2])),
                                            _mm_loadh_pd(_mm_load_sd(T + b[4]), T + b[6]), 1);
    const __m256d p1 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadh_pd(_mm_load_sd(T + b[1]), T + b[3])),
                                            _mm_loadh_pd(_mm_load_sd(T + b[5]), T + b[7]), 1);
    const __m256d over = _mm256_cmp_pd(_mm256_add_pd(p0, p1), one, _CMP_GT_OS);
    const __m256d p2 = _mm256_andnot_pd(over, _mm256_sub_pd(_mm256_sub_pd(one, p0), p1));
    const __m256d s = _mm256_add_pd(p1, _mm256_mul_pd(two, p2));
    const __m256d x = kRefFirst ? s : _mm256_sub_pd(two, s);
    const __m256d v =
        _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(four, kRefFirst ? p2 : p0), p1), _mm256_mul_pd(x, x));
    int32_t pw;
    std::memcpy(&pw, pl + k, sizeof pw);
    // Sign-extended ploidy bytes: negative when the missing bit is set.
    const __m256d miss =
        _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_setzero_si256(), _mm256_cvtepi8_epi64(_mm_cvtsi32_si128(pw))));
    const __m256d g = _mm256_blendv_pd(x, minus3, miss);
    _mm256_storeu_pd(G + k, g);
    const __m256d use = _mm256_cmp_pd(g, minus3, _CMP_NEQ_UQ);
    const __m256d xu = _mm256_blendv_pd(negz, g, use);
    const __m256d vu = _mm256_blendv_pd(negz, v, use);
    const __m128d xl = _mm256_castpd256_pd128(xu), xh = _mm256_extractf128_pd(xu, 1);
    const __m128d vl = _mm256_castpd256_pd128(vu), vh = _mm256_extractf128_pd(vu, 1);
    xs += _mm_cvtsd_f64(xl);
    vs += _mm_cvtsd_f64(vl);
    xs += _mm_cvtsd_f64(_mm_unpackhi_pd(xl, xl));
    vs += _mm_cvtsd_f64(_mm_unpackhi_pd(vl, vl));
    xs += _mm_cvtsd_f64(xh);
    vs += _mm_cvtsd_f64(vh);
    xs += _mm_cvtsd_f64(_mm_unpackhi_pd(xh, xh));
    vs += _mm_cvtsd_f64(_mm_unpackhi_pd(vh, vh));
    used = _mm256_sub_epi64(used, _mm256_castpd_si256(use));
    carriers = _mm256_sub_epi64(carriers, _mm256_castpd_si256(_mm256_and_pd(use, _mm256_cmp_pd(g, half, _CMP_GE_OS))));
    alt = _mm256_sub_epi64(alt, _mm256_castpd_si256(_mm256_and_pd(use, _mm256_cmp_pd(g, one_half, _CMP_GE_OS))));
    ref = _mm256_sub_epi64(ref, _mm256_castpd_si256(_mm256_and_pd(use, _mm256_cmp_pd(g, half, _CMP_LT_OS))));
    zeros = _mm256_sub_epi64(zeros, _mm256_castpd_si256(_mm256_and_pd(use, _mm256_cmp_pd(g, zero, _CMP_EQ_OQ))));
    twos = _mm256_sub_epi64(twos, _mm256_castpd_si256(_mm256_and_pd(use, _mm256_cmp_pd(g, two, _CMP_EQ_OQ))));
  }
  c.used = lanes_avx2(used);
  c.carriers = lanes_avx2(carriers);
  c.hom_alt = lanes_avx2(alt);
  c.hom_ref = lanes_avx2(ref);
  c.zeros = lanes_avx2(zeros);
  c.twos = lanes_avx2(twos);
  // The last samples one at a time: the sum of one sample is its value
  // itself, so adding it continues the chain exactly.
  const bool all[1] = {true};
  for (; k < n; k++) {
    bgen_fast_view rest = view;
    rest.ploidy += k;
    rest.probs += 2 * k;
    fast_counts one_sample;
    fast_sample_loop<kRefFirst>(rest, nullptr, 1, all, G + k, V + k, one_sample);
    xs += one_sample.x_sum;
    vs += one_sample.v_sum;
    c.used += one_sample.used;
    c.carriers += one_sample.carriers;
    c.hom_alt += one_sample.hom_alt;
    c.hom_ref += one_sample.hom_ref;
    c.zeros += one_sample.zeros;
    c.twos += one_sample.twos;
  }
  c.x_sum = xs;
  c.v_sum = vs;
  c.analysed = n;
  c.missing_analysed = c.analysed - c.used;
}

std::atomic<bool> avx2_allowed{true};

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes && avx2_allowed.load(std::memory_order_relaxed);
}
#endif

}  // namespace

void bgen_allow_avx2(bool allow) {
#if defined(QUORVEL_BGEN_AVX2)
  avx2_allowed.store(allow, std::memory_order_relaxed);
#else
  (void)allow;
#endif
}

void set_bgen_file_counts(in_files* files, const param* params, const filter* filters,
                          geno_block* gblock) {
  if (!params->bgen_fast_path) {
    gblock->n_file_samples = gblock->bgen_reader.context.number_of_samples;
    gblock->n_file_variants = gblock->bgen_reader.context.number_of_variants;
    return;
  }
  gblock->n_file_samples = static_cast<uint32_t>(filters->sample_excluded.size());
  // Variant count of the header: the uint32 at byte 8 (offset, header length, M).
  std::istream& in = files->geno_ifstream;
  unsigned char b[4] = {0, 0, 0, 0};
  in.clear();
  in.seekg(8);
  in.read(reinterpret_cast<char*>(b), 4);
  if (in.gcount() != 4) throw "cannot read file : " + files->bgen_file + " (file is truncated)";
  gblock->n_file_variants = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                            (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  // The fast path reads through files->geno_ifstream; the reader only lends
  // its file name to the messages of the parallel decoders.
  gblock->bgen_reader.filename = files->bgen_file;
}

void readChunkFromBGEN(std::istream& stream, const std::string& file_name, uint32_t n_file_samples,
                       bool zlib, const std::vector<uint64_t>& indices, const std::vector<snp>& snps,
                       std::vector<std::vector<unsigned char>>& raw_buffers,
                       std::vector<uint32_t>& lengths_C, std::vector<uint32_t>& lengths_D,
                       std::vector<unsigned char>* window_buffer) {
  std::vector<unsigned char> own;
  const size_t n = indices.size();
  raw_buffers.resize(n);
  lengths_C.resize(n);
  lengths_D.resize(n);
  // The size is taken afresh for every chunk, so a file cut short during the
  // run is seen at the first record that no longer fits.
  const bgen_fast_file file = bgen_fast_file_of(stream, n_file_samples, zlib);
  bgen_window window(stream, file.file_size, window_buffer != nullptr ? *window_buffer : own, kBgenWindowSpan);
  std::string rsid;
  for (size_t i = 0; i < n; i++) {
    const snp& s = snps[indices[i]];
    try {
      if (!read_record_rsid(window, s.offset, file.file_size, &rsid))
        throw "bgen file ends inside the record of variant: " + s.id;
      if (rsid != s.id) throw stale_record(s.id, file_name);
      read_fast_record(window, s.offset, file, s.id, &raw_buffers[i], &lengths_C[i], &lengths_D[i]);
    } catch (const std::string& e) {
      if (e.find(file_name) != std::string::npos) throw;
      throw with_file(e, file_name);
    }
  }
}

void readChunkFromBGENFileToG_fast(int bs, uint32_t first, const std::vector<snp>& snps,
                                   const param* params, in_files* files, geno_block* gblock,
                                   const filter* filters) {
  // Raw reads, in block order, on the calling thread.
  std::vector<uint64_t> indices(bs);
  for (int v = 0; v < bs; v++) indices[v] = static_cast<uint64_t>(first) + v;
  std::vector<std::vector<unsigned char>> raw;
  std::vector<uint32_t> C, D;
  const uint32_t n_file = static_cast<uint32_t>(filters->sample_excluded.size());
  readChunkFromBGEN(files->geno_ifstream, files->bgen_file, n_file, params->bgen_zlib, indices, snps,
                    raw, C, D, &gblock->bgen_state->window);

  const bgen_fast_file file{0, n_file, params->bgen_zlib};
  const std::vector<int32_t> rows = bgen_rows_from_exclusion(filters->sample_excluded);
  const ArrayXb& mask = filters->analysis_mask;
  const uint32_t N = static_cast<uint32_t>(mask.size());
  const bool ref_first = params->ref_first;
  const bool with_af = params->alpha_prior != -1;
  Eigen::MatrixXd& G = gblock->genotypes;
  error_carry errors("decoding a BGEN variant");

  // Eight variants a task: a variant is a row of G, so eight consecutive ones
  // share the cache lines of every sample column, which one thread then owns.
#pragma omp parallel for schedule(dynamic, 8) num_threads(team_size(static_cast<double>(bs) * N, kEntriesPerThread, bs))
  for (int v = 0; v < bs; v++) {
    errors.run(v, [&] {
      const std::string& id = snps[first + v].id;
      bgen_inflater_pool::lease inflater(gblock->bgen_state->inflaters);
      bgen_fast_view view = unpack_fast_block(raw[v].data(), raw[v].size(), D[v], file, id, *inflater);
      decode_fast_dosages(view, rows.data(), ref_first, G.data() + v, G.outerStride());
      complete_step1_row(v, N, mask, with_af, gblock);
    });
  }
  if (errors.failed()) throw with_file(errors.message(), files->bgen_file);
}

void readChunkFromBGENFileToG(int bs, uint32_t first, const std::vector<snp>& snps,
                              const param* params, geno_block* gblock, const filter* filters) {
  BgenParser& reader = gblock->bgen_reader;
  const std::vector<int32_t> rows = bgen_rows_from_exclusion(filters->sample_excluded);
  const ArrayXb& mask = filters->analysis_mask;
  const uint32_t N = static_cast<uint32_t>(mask.size());
  const bool ref_first = params->ref_first;
  const bool with_af = params->alpha_prior != -1;
  Eigen::MatrixXd& G = gblock->genotypes;
  std::vector<std::vector<double>> probs;
  std::vector<std::string> alleles;

  for (int v = 0; v < bs; v++) {
    const snp& s = snps[first + v];
    open_record(reader, s, alleles);
    reader.read_probs(&probs);
    if (probs.size() != rows.size())
      throw BGenError("genotype data block of variant '" + s.id + "' does not hold the samples of file " +
                      reader.filename);
    for (size_t j = 0; j < rows.size(); j++) {
      const int32_t k = rows[j];
      if (k < 0) continue;
      const double x = checked_dosage(probs[j], s, reader.filename);
      G(v, k) = (x == -3.0) ? -3.0 : (ref_first ? x : 2.0 - x);
    }
    complete_step1_row(v, N, mask, with_af, gblock);
  }
}

void parseSnpfromBGEN(int i, int chrom, const std::vector<unsigned char>& raw_buffer, uint32_t C,
                      uint32_t D, const param* params, const filter* filters,
                      const Eigen::Ref<const MatrixXb>& masks,
                      const Eigen::Ref<const Eigen::MatrixXd>& phenotypes, const snp* infosnp,
                      geno_block* gblock, variant_block* snp_data) {
  const std::string& file_name = gblock->bgen_reader.filename;
  // The non-zero count handed to check_sparse_G: none until this column is done.
  const int thread = omp_get_thread_num();
  data_thread* dt = thread < static_cast<int>(gblock->thread_scratch.size()) ? &gblock->thread_scratch[thread]
                                                                              : nullptr;
  if (dt) dt->counted_column = dt->sparse_column = nullptr;
  if (static_cast<uint64_t>(C) != static_cast<uint64_t>(raw_buffer.size()) + 4)
    throw with_file("genotype data block of variant '" + infosnp->id + "' was not read", file_name);
  const uint32_t n_file = static_cast<uint32_t>(filters->sample_excluded.size());
  bgen_decode_state& state = *gblock->bgen_state;
  const std::vector<uint32_t>& kept = state.kept_samples(filters->sample_excluded);
  const uint32_t n_kept = static_cast<uint32_t>(kept.size());

  const bgen_fast_file file{0, n_file, params->bgen_zlib};
  bgen_inflater_pool::lease inflater(state.inflaters);
  bgen_fast_view view;
  try {
    view = unpack_fast_block(raw_buffer.data(), raw_buffer.size(), D, file, infosnp->id, *inflater);
  } catch (const std::string& e) {
    throw with_file(e, file_name);
  }

  const ArrayXb& mask = filters->analysis_mask;
  const bool in_x = in_non_par(chrom, infosnp->physpos, params);
  state.set_run_flags([&] {
    const Eigen::Index n = std::min<Eigen::Index>(n_kept, mask.size());
    return std::make_pair(mask.head(n).all() && n == static_cast<Eigen::Index>(n_kept),
                          filters->masked_in_some_trait.size() > 0 && filters->masked_in_some_trait.any());
  });
  const bool trait_masks = state.trait_masks();
  auto Geno = gblock->genotypes.col(i);
  if (in_x || params->af_cc || trait_masks || static_cast<Eigen::Index>(n_kept) > Geno.size() ||
      static_cast<Eigen::Index>(n_kept) > mask.size()) {
    // The general loop, sample by sample.
    snp_data->n_zero = -1;
    decode_step2_variant(i, chrom, n_file, state.kept_rows().data(), fast_probs{view}, params, filters, masks, phenotypes,
                         infosnp, gblock, snp_data);
    return;
  }

  prep_snp_stats(snp_data, params);
  fast_counts c;
  const uint32_t* kept_list = n_kept == n_file ? nullptr : kept.data();
  double* V = (*inflater).work(n_kept);
#if defined(QUORVEL_BGEN_AVX2)
  if (kept_list == nullptr && state.all_analysed() && have_avx2()) {
    if (params->ref_first)
      fast_sample_loop_all_avx2<true>(view, n_kept, Geno.data(), V, c);
    else
      fast_sample_loop_all_avx2<false>(view, n_kept, Geno.data(), V, c);
  } else
#endif
#if defined(__SSE2__)
  if (kept_list == nullptr && state.all_analysed()) {
    if (params->ref_first)
      fast_sample_loop_all<true>(view, n_kept, Geno.data(), V, c);
    else
      fast_sample_loop_all<false>(view, n_kept, Geno.data(), V, c);
  } else
#endif
  if (params->ref_first)
    fast_sample_loop<true>(view, kept_list, n_kept, mask.data(), Geno.data(), V, c);
  else
    fast_sample_loop<false>(view, kept_list, n_kept, mask.data(), Geno.data(), V, c);
  if (Geno.size() > static_cast<Eigen::Index>(n_kept)) Geno.tail(Geno.size() - n_kept).setZero();

  snp_sums sums;
  sums.x_sum = c.x_sum;
  sums.d_sum = c.x_sum;  // no male on chrX: every allele count is the value itself
  sums.v_sum = c.v_sum;
  sums.carriers = static_cast<double>(c.carriers);
  snp_data->ns += static_cast<double>(c.used);
  if (!params->split_by_pheno) {
    snp_data->n_hom_alt += static_cast<int32_t>(c.hom_alt);
    snp_data->n_hom_ref += static_cast<int32_t>(c.hom_ref);
  }
  // The zero count of the analysed samples as read, which the sparsity
  // check takes instead of counting again (as the PLINK 2 reader gives it).
  // With a missing analysed sample the imputed value is counted by the check itself.
  snp_data->n_zero =
      params->test_mode && !params->build_masks && c.missing_analysed == 0 ? static_cast<int32_t>(c.zeros) : -1;
  const bool all_analysed = c.analysed == static_cast<int64_t>(Geno.size());
  double fill = 0;
  finish_step2_variant(false, sums, all_analysed, c.missing_analysed > 0, n_file, state.kept_rows().data(), fast_probs{view}, params, filters, infosnp,
                       Geno, snp_data, &fill);
  // With every sample analysed and no dominant or recessive recoding, the
  // column is x (or 2 - x once flipped to the other allele) where read and
  // the mean where missing: its non-zero count follows from the loop's
  // counts, so check_sparse_G need not count again.
  if (dt && !snp_data->ignored && all_analysed && params->test_type == 0 && !params->build_masks &&
      Geno.size() == static_cast<Eigen::Index>(n_kept)) {
    const int64_t read_zeros = snp_data->flipped ? c.twos : c.zeros;
    const int64_t filled = c.missing_analysed > 0 && fill != 0 ? c.missing_analysed : 0;
    dt->counted_column = Geno.data();
    dt->n_nonzero = static_cast<uint64_t>(c.used - read_zeros + filled);
  }
}

void readChunkFromBGENFileToG(const std::vector<uint64_t>& indices, int chrom,
                              const std::vector<snp>& snps, const param* params, geno_block* gblock,
                              const filter* filters, const Eigen::Ref<const MatrixXb>& masks,
                              const Eigen::Ref<const Eigen::MatrixXd>& phenotypes,
                              std::vector<variant_block>& variant_blocks) {
  BgenParser& reader = gblock->bgen_reader;
  if (variant_blocks.size() < indices.size()) variant_blocks.resize(indices.size());
  const std::vector<int32_t> rows = bgen_rows_from_exclusion(filters->sample_excluded);
  const uint32_t n_file = static_cast<uint32_t>(rows.size());
  std::vector<std::vector<double>> probs;
  std::vector<std::string> alleles;
  for (size_t i = 0; i < indices.size(); i++) {
    const snp& s = snps[indices[i]];
    open_record(reader, s, alleles);
    reader.read_probs(&probs);
    if (probs.size() != n_file)
      throw BGenError("genotype data block of variant '" + s.id + "' does not hold the samples of file " +
                      reader.filename);
    check_dosages(probs, s, reader.filename);
    decode_step2_variant(static_cast<int>(i), chrom, n_file, rows.data(), parser_probs{probs}, params,
                         filters, masks, phenotypes, &s, gblock, &variant_blocks[i]);
  }
}
