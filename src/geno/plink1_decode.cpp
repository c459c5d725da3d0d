// Step-2 decoding of one PLINK 1 record (parseSnpfromBed), inside the
// caller's parallel loop over the variants of a chunk.
//
// Every sample of a .bed record is one of four 2-bit codes, so everything a
// variant needs (sums, counts, flip, coding, imputed values) is a function of
// the code and of whether the sample is analysed. The fast path therefore
// counts codes a byte (4 samples) at a time with a table, works out the
// statistics from the counts, and then writes the finished column once, two
// samples per table look-up. The sums are sums of small integers, so they
// are exactly those of a sample-by-sample pass. Samples removed from the file
// are first squeezed out by repacking the kept samples' codes. The chrX
// region in step 2 (sex-specific coding, warnings), "--af-cc" and the
// genotype-count table keep the sample-by-sample pass.
#include <omp.h>

#include <array>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <type_traits>

#include "geno/geno.h"

namespace {

// count[b]: byte c of the value = number of the 4 samples of byte b with code c.
// keep[n]: the 2-bit fields of the samples set in nibble n, all ones.
struct bed_byte_tables {
  std::array<uint32_t, 256> count;
  std::array<uint8_t, 16> keep;
  std::array<uint8_t, 16> n_set;  // number of samples set in nibble n
};

bed_byte_tables make_byte_tables() {
  bed_byte_tables t{};
  for (int b = 0; b < 256; b++)
    for (int j = 0; j < 4; j++) t.count[b] += 1u << (8 * ((b >> (2 * j)) & 3));
  for (int n = 0; n < 16; n++)
    for (int j = 0; j < 4; j++)
      if (n >> j & 1) {
        t.keep[n] |= static_cast<uint8_t>(3 << (2 * j));
        t.n_set[n]++;
      }
  return t;
}

const bed_byte_tables& byte_tables() {
  static const bed_byte_tables t = make_byte_tables();
  return t;
}

// Analysis flags of kept samples 4t .. 4t+3 as a nibble (sample 4t in bit 0).
inline unsigned mask_nibble(const bool* m) {
  return static_cast<unsigned>(m[0]) | static_cast<unsigned>(m[1]) << 1 | static_cast<unsigned>(m[2]) << 2 |
         static_cast<unsigned>(m[3]) << 3;
}

inline unsigned code_of(const unsigned char* bed, uint64_t s) { return (bed[s >> 2] >> (2 * (s & 3))) & 3; }

// Counts of the codes in n_words 64-bit words (32 samples each) of a packed
// record, by bit counts: code c of a sample is its high bit times 2 plus its
// low bit. Compiled for the population-count instruction, used where the
// processor has it.
__attribute__((target("popcnt"))) void count_words_popcnt(const unsigned char* bed, uint32_t n_words,
                                                          std::array<uint64_t, 4>& cnt) {
  constexpr uint64_t low = 0x5555555555555555ULL;
  uint64_t c1 = 0, c2 = 0, c3 = 0;
  for (uint32_t w = 0; w < n_words; w++) {
    uint64_t x;
    std::memcpy(&x, bed + 8 * static_cast<size_t>(w), sizeof(x));
    const uint64_t lo = x & low, hi = (x >> 1) & low;
    c3 += static_cast<uint64_t>(__builtin_popcountll(lo & hi));
    c2 += static_cast<uint64_t>(__builtin_popcountll(hi & ~lo));
    c1 += static_cast<uint64_t>(__builtin_popcountll(lo & ~hi));
  }
  cnt[0] += 32 * static_cast<uint64_t>(n_words) - c1 - c2 - c3;
  cnt[1] += c1;
  cnt[2] += c2;
  cnt[3] += c3;
}

bool has_popcnt() {
  static const bool yes = __builtin_cpu_supports("popcnt");
  return yes;
}

// Counts of the four codes among the analysed samples 0..N-1 of a packed
// record (mask == nullptr: every sample is analysed).
std::array<uint64_t, 4> count_codes(const unsigned char* bed, uint32_t N, const bool* mask) {
  const bed_byte_tables& tab = byte_tables();
  std::array<uint64_t, 4> cnt = {0, 0, 0, 0};
  const uint32_t full = N / 4;
  uint64_t n_off = 0;  // non-analysed samples of the full bytes, counted under code 01
  uint32_t acc = 0;    // 4 byte-wide counters, flushed before they can reach 256
  int pending = 0;
  auto flush = [&] {
    for (int c = 0; c < 4; c++) cnt[c] += (acc >> (8 * c)) & 0xFF;
    acc = 0;
    pending = 0;
  };
  uint32_t t = 0;
  if (!mask && has_popcnt()) {  // whole words first, the other bytes by the table
    count_words_popcnt(bed, full / 8, cnt);
    t = full / 8 * 8;
  }
  for (; t < full; t++) {
    unsigned b = bed[t];
    if (mask) {
      const unsigned nib = mask_nibble(mask + 4 * t);
      const unsigned keep = tab.keep[nib];
      b = (b & keep) | (0x55u & ~keep);
      n_off += 4 - tab.n_set[nib];
    }
    acc += tab.count[b];
    if (++pending == 63) flush();
  }
  flush();
  cnt[1] -= n_off;
  for (uint32_t s = 4 * full; s < N; s++)
    if (!mask || mask[s]) cnt[code_of(bed, s)]++;
  return cnt;
}

// Writes value[code] (analysed samples) or off_value[code] (others) for every
// sample 0..N-1 of a packed record into g.
void write_column(const unsigned char* bed, uint32_t N, const bool* mask, const double* value,
                  const double* off_value, double* g) {
  const uint32_t full = N / 4;
  if (!mask) {
    double pair[16][2];
    for (int n = 0; n < 16; n++) {
      pair[n][0] = value[n & 3];
      pair[n][1] = value[n >> 2];
    }
    for (uint32_t t = 0; t < full; t++) {
      const unsigned b = bed[t];
      std::memcpy(g + 4 * t, pair[b & 15], sizeof(pair[0]));
      std::memcpy(g + 4 * t + 2, pair[b >> 4], sizeof(pair[0]));
    }
    for (uint32_t s = 4 * full; s < N; s++) g[s] = value[code_of(bed, s)];
    return;
  }
  double v8[8];  // index: code + 4 x analysed
  for (int c = 0; c < 4; c++) {
    v8[c] = off_value[c];
    v8[c + 4] = value[c];
  }
  for (uint32_t s = 0; s < N; s++) g[s] = v8[code_of(bed, s) | static_cast<unsigned>(mask[s]) << 2];
}

// The sparse form of the column write_column would write with these values
// and no samples off: entries of the analysed samples whose value is not 0,
// in sample order (the entries check_sparse_G keeps).
void write_sparse(const unsigned char* bed, uint32_t N, const bool* mask, const double* value,
                  Eigen::SparseVector<double>& sv) {
  using index_t = std::remove_pointer_t<decltype(sv.innerIndexPtr())>;
  sv.resize(N);
  sv.resizeNonZeros(N);
  double* val = sv.valuePtr();
  index_t* idx = sv.innerIndexPtr();
  unsigned nz[4];
  for (int c = 0; c < 4; c++) nz[c] = std::fabs(value[c]) > 0 ? 1u : 0u;
  uint8_t nib[16];  // samples of a nibble (2 codes) with a non-zero value
  for (int n = 0; n < 16; n++) nib[n] = static_cast<uint8_t>(nz[n & 3] | nz[n >> 2] << 1);
  Eigen::Index m = 0;
  const uint32_t full = N / 4;
  for (uint32_t t = 0; t < full; t++) {
    const unsigned b = bed[t];
    unsigned bits = nib[b & 15] | static_cast<unsigned>(nib[b >> 4]) << 2;
    if (mask) bits &= mask_nibble(mask + 4 * t);
    if (bits == 0) continue;
    // Every sample is written and only the kept ones counted (no branch).
    for (unsigned j = 0; j < 4; j++) {
      val[m] = value[(b >> (2 * j)) & 3];
      idx[m] = static_cast<index_t>(4 * t + j);
      m += (bits >> j) & 1;
    }
  }
  for (uint32_t s = 4 * full; s < N; s++) {
    const unsigned c = code_of(bed, s);
    if ((mask && !mask[s]) || !nz[c]) continue;
    val[m] = value[c];
    idx[m++] = static_cast<index_t>(s);
  }
  sv.resizeNonZeros(m);
}

// The mask builder's form of the column write_column would write with these
// values for every sample: samples whose value is above 0 with their values,
// and samples whose value is missing (negative), in sample order. Words of 32
// samples that all carry one zero-valued code are passed over whole.
// The entry of a variant no mask takes: filled, without any sample.
void leave_out_mask_entries(mask_variant_entries& me) {
  me.index.clear();
  me.value.clear();
  me.missing.clear();
  me.filled = true;
  me.left_out = true;
}

void write_mask_entries(const unsigned char* bed, uint32_t N, const double* value, mask_variant_entries& me) {
  me.index.clear();
  me.value.clear();
  me.missing.clear();
  me.filled = true;
  constexpr uint64_t low = 0x5555555555555555ULL;  // low bit of every sample's code
  bool nz[4], ms[4];
  int zero_code = -1;
  for (int c = 0; c < 4; c++) {
    ms[c] = value[c] < 0;
    nz[c] = value[c] != 0 && !ms[c];
    if (value[c] == 0 && zero_code < 0) zero_code = c;
  }
  const uint64_t plain = zero_code >= 0 ? static_cast<uint64_t>(zero_code) * low : ~uint64_t{0};
  const size_t n_bytes = (static_cast<size_t>(N) + 3) / 4;
  for (size_t w = 0; 8 * w < n_bytes; w++) {
    const size_t nb = std::min<size_t>(8, n_bytes - 8 * w);
    uint64_t x = 0;
    std::memcpy(&x, bed + 8 * w, nb);
    const uint64_t n_in = std::min<uint64_t>(32, N - 32 * static_cast<uint64_t>(w));
    if (x == plain && n_in == 32) continue;
    const uint64_t in = n_in == 32 ? low : low & ((uint64_t{1} << (2 * n_in)) - 1);
    const uint64_t lo = x & low, hi = (x >> 1) & low;
    uint64_t bz = 0, bm = 0;  // samples (at their low bit) with a value above 0 / missing
    for (int c = 0; c < 4; c++) {
      if (!nz[c] && !ms[c]) continue;
      const uint64_t is_c = ((c & 1) ? lo : ~lo & low) & ((c & 2) ? hi : ~hi & low);
      (nz[c] ? bz : bm) |= is_c;
    }
    bz &= in;
    bm &= in;
    const int first = static_cast<int>(32 * w);
    for (; bz; bz &= bz - 1) {
      const int p = __builtin_ctzll(bz);
      me.index.push_back(first + p / 2);
      me.value.push_back(value[(x >> p) & 3]);
    }
    for (; bm; bm &= bm - 1) me.missing.push_back(first + __builtin_ctzll(bm) / 2);
  }
}

// Codes of the kept samples (file samples not excluded, in file order) packed
// as a record of N samples. False when the record has other than N kept samples.
bool pack_kept_codes(const std::vector<unsigned char>& raw, const ArrayXb& excluded, uint32_t N,
                     std::vector<unsigned char>& out) {
  out.resize((static_cast<size_t>(N) + 3) / 4);
  const uint64_t n_fs = std::min<uint64_t>(static_cast<uint64_t>(excluded.size()), 4 * raw.size());
  unsigned acc = 0, n_bits = 0;
  size_t o = 0;
  uint32_t k = 0;
  const bool* ex = excluded.data();
  for (uint64_t fs = 0; fs < n_fs; fs++) {
    if (ex[fs]) continue;
    if (k == N) return false;
    acc |= code_of(raw.data(), fs) << n_bits;
    k++;
    if ((n_bits += 2) == 8) {
      out[o++] = static_cast<unsigned char>(acc);
      acc = n_bits = 0;
    }
  }
  if (n_bits) out[o] = static_cast<unsigned char>(acc);
  return k == N;
}

// Dominant or recessive coding of a PLINK 1 column (every row), the
// "--minHOMs" and coded-mean filters; returns the mean of the coded values
// over the analysed non-missing samples. Sets `ignored` when a filter fails.
double code_bed_column(Eigen::Ref<Eigen::VectorXd> Geno, const ArrayXb& mask, variant_block* snp_data,
                       const param* params) {
  double T = 0;
  for (Eigen::Index k = 0; k < Geno.size(); k++) {
    double& x = Geno(k);
    if (params->test_type == 1) {
      if (x == 2) x = 1;
    } else if (x >= 1) {
      x -= 1;
    }
    if (mask(k) && x != -3) T += x;
  }
  if (params->test_type == 2 && T < params->min_hom) {
    snp_data->ignored = true;
    return 0;
  }
  const double mu = T / snp_data->ns;
  if (mu < params->numerical_tolerance || std::isnan(mu)) snp_data->ignored = true;
  return mu;
}

// The value of one code after the dominant or recessive coding.
double code_value(double x, int test_type) {
  if (test_type == 1) return x == 2 ? 1 : x;
  return x >= 1 ? x - 1 : x;
}

// Sample-by-sample decoding: the chrX region of step 2, "--af-cc", the
// genotype-count table, and records that do not hold exactly the kept samples.
void parse_bed_by_sample(int i, bool in_x, const std::vector<unsigned char>& raw_buffer,
                         const param* params, const filter* filters, const Eigen::Ref<const MatrixXb>& masks,
                         const Eigen::Ref<const Eigen::MatrixXd>& phenotypes, const snp* infosnp,
                         geno_block* gblock, variant_block* snp_data) {
  auto Geno = gblock->genotypes.col(i);
  Geno.setZero();
  const auto& table = params->bed_lookup_table;
  const ArrayXb& excluded = filters->sample_excluded;
  const ArrayXb& mask = filters->analysis_mask;
  const uint64_t n_file_samples = static_cast<uint64_t>(excluded.size());
  const bool ref_first = params->ref_first;
  snp_sums sums;

  uint32_t k = 0;
  for (size_t t = 0; t < raw_buffer.size(); t++) {
    const std::array<double, 4>& vals = table[raw_buffer[t]];
    for (uint64_t j = 0; j < 4; j++) {
      const uint64_t fs = 4 * t + j;
      if (fs >= n_file_samples) break;
      if (excluded(fs)) continue;
      if (k >= Geno.size()) break;  // more kept samples than rows: the rest is not ours
      double x = vals[j];
      if (ref_first && x != -3) x = 2 - x;
      if (mask(k) && x != -3) {
        if (params->test_mode && in_x && x == 1 && params->sex_codes[k] == 1)
          std::cerr << "WARNING: genotype is 1 for a male on chrX at " << infosnp->id
                    << " (males should coded as diploid).";
        accumulate_sample(k, x, 0, in_x, x >= 1, sums, snp_data, params, filters, masks, phenotypes);
      }
      Geno(k) = x;
      k++;
    }
  }

  if (params->test_mode) {
    compute_mac(!in_x, sums.d_sum, sums.x_sum, sums.males, sums.carriers, infosnp->apply_mac_filter,
                infosnp->force_mac_filter, snp_data, params);
    if (snp_data->ignored) return;
  }
  if (in_x && params->skip_dosage_comp) snp_data->ns_male = sums.males;
  compute_aaf_info(sums.x_sum, sums.v_sum, in_x, snp_data, params);
  double mean = sums.x_sum;

  if (params->qlb_out)
    compute_genocounts(params->trait_mode == 1 || params->trait_mode == 3, in_x, sums.d_sum, Geno,
                       snp_data->genocounts, params->sex_codes, filters->case_control_indices);

  flip_geno(mean, Geno, snp_data, params);

  if (params->build_masks) return;
  if (params->test_type > 0) {
    mean = code_bed_column(Geno, mask, snp_data, params);
    if (snp_data->ignored) return;
  }
  mean_impute_g(Geno, mean, mask);
}

}  // namespace

void parseSnpfromBed(int i, int chrom, const std::vector<unsigned char>& raw_buffer,
                     const param* params, const filter* filters,
                     const Eigen::Ref<const MatrixXb>& masks,
                     const Eigen::Ref<const Eigen::MatrixXd>& phenotypes, const snp* infosnp,
                     geno_block* gblock, variant_block* snp_data) {
  // The zero count handed to check_sparse_G: none until this column is done.
  const int thread = omp_get_thread_num();
  data_thread* dt = thread < static_cast<int>(gblock->thread_scratch.size()) ? &gblock->thread_scratch[thread]
                                                                              : nullptr;
  if (dt) dt->counted_column = dt->sparse_column = nullptr;

  // The mask builder's entries of this variant, when it reads entries.
  mask_variant_entries* entries = nullptr;
  if (params->build_masks && gblock->decode_to_mask_entries && i >= 0 &&
      static_cast<size_t>(i) < gblock->mask_entries.size()) {
    entries = &gblock->mask_entries[i];
    entries->filled = false;
    entries->left_out = false;
  }

  prep_snp_stats(snp_data, params);
  const bool in_x = in_non_par(chrom, infosnp->physpos, params);
  auto Geno = gblock->genotypes.col(i);
  const uint32_t N = static_cast<uint32_t>(Geno.size());
  const ArrayXb& excluded = filters->sample_excluded;
  const ArrayXb& mask = filters->analysis_mask;

  // Records with exactly the kept samples, in kept order (the raw record
  // itself when no file sample is excluded).
  const unsigned char* bed = raw_buffer.data();
  bool by_sample = (params->test_mode && in_x) || params->af_cc || params->qlb_out ||
                   static_cast<uint32_t>(mask.size()) != N || masks.rows() != static_cast<Eigen::Index>(N);
  if (!by_sample) {
    const uint64_t n_fs = static_cast<uint64_t>(excluded.size());
    if (n_fs > 0 && std::memchr(excluded.data(), 1, n_fs) != nullptr) {
      static thread_local std::vector<unsigned char> kept_codes;
      by_sample = !pack_kept_codes(raw_buffer, excluded, N, kept_codes);
      bed = kept_codes.data();
    } else {
      by_sample = n_fs != N || 4 * static_cast<uint64_t>(raw_buffer.size()) < N;
    }
  }
  if (by_sample) {
    parse_bed_by_sample(i, in_x, raw_buffer, params, filters, masks, phenotypes, infosnp, gblock, snp_data);
    return;
  }

  const bool all_analysed = N == 0 || std::memchr(mask.data(), 0, N) == nullptr;
  const bool* amask = all_analysed ? nullptr : mask.data();
  const std::array<uint64_t, 4> cnt = count_codes(bed, N, amask);

  // Values of the four codes (missing: -3), as the table decodes them.
  const auto& table = params->bed_lookup_table;
  double xv[4];
  for (int c = 0; c < 4; c++) {
    xv[c] = table[c][0];
    if (params->ref_first && xv[c] != -3) xv[c] = 2 - xv[c];
  }

  // Sums of the analysed non-missing samples (no male coding off chrX): sums
  // of integers, equal to those of a pass in sample order.
  snp_sums sums;
  double ns = 0;
  for (int c = 0; c < 4; c++) {
    if (xv[c] == -3) continue;
    const double n = static_cast<double>(cnt[c]);
    ns += n;
    sums.x_sum += n * xv[c];
    if (xv[c] >= 1) sums.carriers += n;
    if (!params->split_by_pheno) {
      if (xv[c] >= 1.5)
        snp_data->n_hom_alt += static_cast<int32_t>(cnt[c]);
      else if (xv[c] < 0.5)
        snp_data->n_hom_ref += static_cast<int32_t>(cnt[c]);
    }
  }
  sums.d_sum = sums.x_sum;
  snp_data->ns = ns;

  // Per-trait corrections for the analysed samples some trait leaves out.
  const ArrayXb& some = filters->masked_in_some_trait;
  const uint32_t n_some = std::min<uint32_t>(N, static_cast<uint32_t>(some.size()));
  if (n_some > 0) {
    const bool* s0 = some.data();
    for (const void* p = std::memchr(s0, 1, n_some); p != nullptr;) {
      const uint32_t k = static_cast<uint32_t>(static_cast<const bool*>(p) - s0);
      const double x = xv[code_of(bed, k)];
      if (mask(k) && x != -3) update_trait_counts(k, x, x, 0, 0, snp_data, masks);
      p = k + 1 < n_some ? std::memchr(s0 + k + 1, 1, n_some - k - 1) : nullptr;
    }
  }

  // Finished values of the four codes, step by step as for a column.
  double* g = Geno.data();
  if (params->test_mode) {
    compute_mac(!in_x, sums.d_sum, sums.x_sum, sums.males, sums.carriers, infosnp->apply_mac_filter,
                infosnp->force_mac_filter, snp_data, params);
    if (snp_data->ignored) {
      if (entries)
        leave_out_mask_entries(*entries);
      else
        write_column(bed, N, nullptr, xv, xv, g);
      return;
    }
  }
  if (in_x && params->skip_dosage_comp) snp_data->ns_male = sums.males;
  compute_aaf_info(sums.x_sum, sums.v_sum, in_x, snp_data, params);
  double mean = sums.x_sum;

  double fv[4] = {xv[0], xv[1], xv[2], xv[3]};
  if (params->flip_to_minor) {
    if (mean > 1) {
      snp_data->flipped = true;
      for (double& x : fv)
        if (x != -3) x = 2 - x;
      mean = 2 - mean;
    } else {
      snp_data->flipped = false;
    }
  }
  if (params->build_masks) {
    const double limit = gblock->mask_entries_aaf_limit;
    if (entries && limit >= 0 && !snp_data->singleton && snp_data->af > limit)
      leave_out_mask_entries(*entries);
    else if (entries)
      write_mask_entries(bed, N, fv, *entries);
    else
      write_column(bed, N, nullptr, fv, fv, g);
    return;
  }
  if (params->test_type > 0) {
    double T = 0;
    for (int c = 0; c < 4; c++) {
      fv[c] = code_value(fv[c], params->test_type);
      if (fv[c] != -3) T += static_cast<double>(cnt[c]) * fv[c];
    }
    bool skip = params->test_type == 2 && T < params->min_hom;
    if (!skip) {
      mean = T / snp_data->ns;
      skip = mean < params->numerical_tolerance || std::isnan(mean);
    }
    if (skip) {
      snp_data->ignored = true;
      write_column(bed, N, nullptr, fv, fv, g);
      return;
    }
  }

  // Mean imputation: analysed missing samples take the mean, others are 0.
  double value[4];
  const double off_value[4] = {0, 0, 0, 0};
  uint64_t n_nonzero = 0;  // analysed samples whose value is not 0
  for (int c = 0; c < 4; c++) {
    value[c] = fv[c] == -3 ? mean : fv[c];
    if (value[c] != 0) n_nonzero += cnt[c];
  }
  // A column check_sparse_G will find sparse, in a loop that reads only
  // its sparse form: that form is built here and the column left unwritten.
  const double thr = gblock->sparse_direct_threshold;
  if (dt && thr >= 0 && snp_data->n_zero == -1 && params->n_analyzed == N &&
      sparse_by_count(static_cast<double>(n_nonzero), static_cast<double>(params->n_analyzed), thr)) {
    write_sparse(bed, N, amask, value, dt->sparse_genotypes);
    dt->sparse_column = g;
    return;
  }
  write_column(bed, N, amask, value, off_value, g);
  if (dt) {
    dt->counted_column = g;
    dt->n_nonzero = n_nonzero;
  }
}
