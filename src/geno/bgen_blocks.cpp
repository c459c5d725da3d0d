// BGEN genotype blocks of step 1 and chunks of step 2, on the fast 8-bit path
// (raw reads on the calling thread, decoding in parallel) and through
// BgenParser (sequential). Both paths turn a sample's probabilities
// (p0, p1, p2: 0, 1 and 2 copies of the record's second allele) into the same
// numbers with the same arithmetic, so they agree bit for bit on 8-bit data.
#include "geno/bgen_blocks.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "geno/bgen/bgen_fast.h"
#include "frame/threads.h"

using genfile::bgen::BGenError;

namespace {

// Reads the rsid of the layout-2 record at `offset` (the variant id comes
// first); false when the file ends before it.
bool read_record_rsid(std::istream& in, uint64_t offset, uint64_t file_size, std::string* rsid) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  uint64_t pos = offset;
  for (int field = 0; field < 2; ++field) {
    unsigned char b[2];
    in.read(reinterpret_cast<char*>(b), 2);
    if (in.gcount() != 2) return false;
    const uint16_t len = static_cast<uint16_t>(b[0] | (b[1] << 8));
    pos += 2 + static_cast<uint64_t>(len);
    if (pos > file_size) return false;
    if (field == 0) {
      in.seekg(len, std::ios::cur);
    } else {
      rsid->resize(len);
      if (len > 0) in.read(&(*rsid)[0], len);
      if (in.gcount() != static_cast<std::streamsize>(len)) return false;
    }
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
  mean_impute_g(Geno, mean, mask);
}

// Probabilities of a fast-path block (the same division and rule as the parser).
struct fast_probs {
  const bgen_fast_view& view;
  bool operator()(uint32_t j, double* p0, double* p1, double* p2) const {
    if (view.ploidy[j] & 0x80) return false;
    const double denom = 255.0;
    bgen_diploid_probs(view.probs[2 * j] / denom, view.probs[2 * j + 1] / denom, p0, p1, p2);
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

}  // namespace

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
                       std::vector<uint32_t>& lengths_C, std::vector<uint32_t>& lengths_D) {
  const size_t n = indices.size();
  raw_buffers.resize(n);
  lengths_C.resize(n);
  lengths_D.resize(n);
  // The size is taken afresh for every chunk, so a file cut short during the
  // run is seen at the first record that no longer fits.
  const bgen_fast_file file = bgen_fast_file_of(stream, n_file_samples, zlib);
  std::string rsid;
  for (size_t i = 0; i < n; i++) {
    const snp& s = snps[indices[i]];
    try {
      if (!read_record_rsid(stream, s.offset, file.file_size, &rsid))
        throw "bgen file ends inside the record of variant: " + s.id;
      if (rsid != s.id) throw stale_record(s.id, file_name);
      read_fast_record(stream, s.offset, file, s.id, &raw_buffers[i], &lengths_C[i], &lengths_D[i]);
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
                    raw, C, D);

  const bgen_fast_file file{0, n_file, params->bgen_zlib};
  const std::vector<int32_t> rows = bgen_rows_from_exclusion(filters->sample_excluded);
  const ArrayXb& mask = filters->analysis_mask;
  const uint32_t N = static_cast<uint32_t>(mask.size());
  const bool ref_first = params->ref_first;
  const bool with_af = params->alpha_prior != -1;
  Eigen::MatrixXd& G = gblock->genotypes;
  error_carry errors("decoding a BGEN variant");
#ifdef _OPENMP
  std::vector<std::vector<uint8_t>> scratch(omp_get_max_threads());
#else
  std::vector<std::vector<uint8_t>> scratch(1);
#endif

  // Eight variants a task: a variant is a row of G, so eight consecutive ones
  // share the cache lines of every sample column, which one thread then owns.
#pragma omp parallel for schedule(dynamic, 8) num_threads(team_size(static_cast<double>(bs) * N, kEntriesPerThread, bs))
  for (int v = 0; v < bs; v++) {
#ifdef _OPENMP
    std::vector<uint8_t>& buf = scratch[omp_get_thread_num()];
#else
    std::vector<uint8_t>& buf = scratch[0];
#endif
    errors.run(v, [&] {
      const std::string& id = snps[first + v].id;
      bgen_fast_view view = unpack_fast_block(raw[v].data(), raw[v].size(), D[v], file, id, buf);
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
  // Per-thread work storage, kept from variant to variant.
  static thread_local std::vector<uint8_t> scratch;
  static thread_local std::vector<int32_t> rows;
  const std::string& file_name = gblock->bgen_reader.filename;
  if (static_cast<uint64_t>(C) != static_cast<uint64_t>(raw_buffer.size()) + 4)
    throw with_file("genotype data block of variant '" + infosnp->id + "' was not read", file_name);
  const uint32_t n_file = static_cast<uint32_t>(filters->sample_excluded.size());
  rows.resize(n_file);
  for (uint32_t j = 0, k = 0; j < n_file; j++) rows[j] = filters->sample_excluded(j) ? -1 : static_cast<int32_t>(k++);

  const bgen_fast_file file{0, n_file, params->bgen_zlib};
  bgen_fast_view view;
  try {
    view = unpack_fast_block(raw_buffer.data(), raw_buffer.size(), D, file, infosnp->id, scratch);
  } catch (const std::string& e) {
    throw with_file(e, file_name);
  }
  decode_step2_variant(i, chrom, n_file, rows.data(), fast_probs{view}, params, filters, masks, phenotypes,
                       infosnp, gblock, snp_data);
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
