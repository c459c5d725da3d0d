// Genotype input: the variant record `snp`, the genotype source `geno_block`,
// the per-thread step-2 scratch `data_thread`, and the readers, selections,
// block decoders and per-variant statistics shared by every genotype kind.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/SparseCore>

#include "frame/log.h"
#include "frame/param.h"
#include "frame/variant_block.h"
#include "geno/bgen/bgen_fast.h"
#include "geno/bgen/bgen_parser.h"
#include "geno/pgen/pgen_reader.h"

// Annotation of one variant in one set (filled by the burden-mask readers).
struct annoinfo {
  uint64_t region_bits = 0;    // domains of the set the variant lies in
  uint64_t category_bits = 0;  // bit of its annotation category
};

// A set name shared by the records of every variant the set lists.
using set_name_ref = std::shared_ptr<const std::string>;

// Values of one variant by set name (its annotation, its user weight): a
// small array, as a variant is in one or a few sets, whose keys share the
// set's one copy of its name.
template <class V>
class by_set {
 public:
  using entry = std::pair<set_name_ref, V>;  // (set name, value)
  using iterator = entry*;
  using const_iterator = const entry*;

  iterator begin() { return entries_.data(); }
  iterator end() { return entries_.data() + entries_.size(); }
  const_iterator begin() const { return entries_.data(); }
  const_iterator end() const { return entries_.data() + entries_.size(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { std::vector<entry>().swap(entries_); }

  iterator find(std::string_view set) {
    for (entry& e : entries_)
      if (*e.first == set) return &e;
    return end();
  }
  const_iterator find(std::string_view set) const {
    for (const entry& e : entries_)
      if (*e.first == set) return &e;
    return end();
  }
  size_t count(std::string_view set) const { return find(set) == end() ? 0 : 1; }
  const V& at(std::string_view set) const {
    const_iterator it = find(set);
    if (it == end()) throw std::out_of_range("no value for set " + std::string(set));
    return it->second;
  }
  // Adds (set, v) unless the set has a value; (its entry, added).
  std::pair<iterator, bool> emplace(const set_name_ref& set, const V& v) {
    iterator it = find(*set);
    if (it != end()) return {it, false};
    entries_.emplace_back(set, v);
    return {&entries_.back(), true};
  }
  std::pair<iterator, bool> emplace(const std::string& set, const V& v) {
    iterator it = find(set);
    if (it != end()) return {it, false};
    return emplace(std::make_shared<const std::string>(set), v);
  }
  // The value of the set, added as V() when it has none.
  V& operator[](const std::string& set) { return emplace(set, V()).first->second; }

 private:
  std::vector<entry> entries_;
};

// One variant of the genotype data (or a burden mask appended as a pseudo-variant).
struct snp {
  int32_t chrom = 0;          // chromosome code (1 .. X code; X code = n_chrom)
  std::string id;             // variant identifier
  uint32_t physpos = 0;       // physical position (bp)
  std::string allele1;        // allele not counted (ALLELE0)
  std::string allele2;        // counted allele (ALLELE1): genotype values are its dosage
  uint64_t offset = 0;        // PLINK: 0-based record index in the variant file; BGEN: byte offset
  by_set<annoinfo> anno;      // set name -> annotation in that set
  by_set<double> set_weights; // set name -> user weight in that set
  float aaf = -1;             // allele frequency of the "--aaf-file"; -1 = none
  bool singleton = false;     // marked singleton by the "--aaf-file"
  bool apply_mac_filter = true;   // the MAC filter applies ("--extract-or"/"--exclude-or")
  bool force_mac_filter = false;  // judged against the "--force-mac-filter" threshold
};

// Per-thread scratch of step 2 (one per OpenMP thread, in geno_block::thread_scratch).
struct data_thread {
  Eigen::SparseVector<double> sparse_genotypes;  // current variant in sparse form (when is_sparse)
  Eigen::VectorXd work_vector;       // working storage of the tests
  Eigen::MatrixXd work_matrix;       // working storage of the tests (read by the SPA correction)
  Eigen::ArrayXd work_array;         // working storage of the tests
  Eigen::ArrayXd score_variance;     // per trait: variance of the score (sized for non-QT only)
  Eigen::ArrayXd score;              // per trait: score statistic (QLB layout); -999 after a reset
  Eigen::ArrayXd correction_factor;  // per trait: uncorrected / corrected chi-square; -1 after a reset
  Eigen::ArrayXd test_stat;          // per trait: signed statistic (sized for non-QT only)
  Eigen::ArrayXd chisq;              // per trait: chi-square statistic
  Eigen::ArrayXd log10p;             // per trait: -log10 p
  Eigen::ArrayXd beta;               // per trait: effect size
  Eigen::ArrayXd beta_se;            // per trait: standard error of the effect
  Eigen::ArrayXd score_variance_out; // per trait: score variance of the QLB layout; -999 after a reset
  bool work_flag = false;            // working flag of the tests
  std::array<double, 5> work_scalars = {0, 0, 0, 0, 0};  // working values; [4] = chi-square left by Firth
  Eigen::ArrayXd work_array2;        // working storage of the corrections
  uint64_t work_value = 0;           // working value of the corrections
  bool fast_spa = false;             // the fast SPA form may be used for the current variant
  bool is_sparse = false;            // the current variant is held in sparse_genotypes

  // Zero count of the PLINK 1 decoder, so that check_sparse_G need not count
  // again. Anyone who rewrites a decoded column before check_sparse_G runs
  // on it must set counted_column to nullptr.
  const double* counted_column = nullptr;  // column (data) described by n_nonzero; nullptr = none
  uint64_t n_nonzero = 0;                  // analysed samples whose value in that column is not 0
  // Column whose sparse form the PLINK 1 decoder already put in
  // sparse_genotypes without writing its values (see
  // geno_block::sparse_direct_threshold); nullptr = none.
  const double* sparse_column = nullptr;
};

// A decoded variant as the mask builder reads it: the samples whose value is
// above 0 with their values, and the samples whose value is missing, in
// sample order (every kept sample, analysed or not).
struct mask_variant_entries {
  std::vector<int> index;    // samples with a value above 0
  std::vector<double> value; // their values (same order as index)
  std::vector<int> missing;  // samples with a missing value
  bool filled = false;       // false: the variant is in its dense column instead
  bool left_out = false;     // filled without entries: no mask can take the variant (see mask_entries_aaf_limit)
};

// The genotype source of the run.
struct geno_block {
  uint32_t n_file_samples = 0;   // samples in the genotype file, before any selection
  uint32_t n_file_variants = 0;  // variants in the genotype file
  BgenParser bgen_reader;        // sequential BGEN reader (when the fast path is off)
  PgenReader pgen_reader;        // PLINK 2 reader, one state per thread
  Eigen::MatrixXd genotypes;     // current block: step 1 variants x kept samples; step 2 kept samples x variants
  Eigen::MatrixXd allele_freqs;  // step 1 ("--prior-alpha"): counted-allele frequency per block variant
  std::vector<data_thread> thread_scratch;  // step 2: one scratch record per thread

  // Set by a step-2 loop whose tests read a sparse variant only through its
  // sparse form: the PLINK 1 decoder then builds that form directly (with
  // this zero-proportion threshold, as check_sparse_G would judge it) and
  // leaves the dense column unwritten. -1 = off: every column is written.
  double sparse_direct_threshold = -1;

  // Set by the mask builder's loops: a PLINK 1 decoder in mask mode then
  // fills entry i of mask_entries (when there is one) instead of writing
  // column i, and marks it filled; decoders that cannot leave it unfilled.
  bool decode_to_mask_entries = false;
  std::vector<mask_variant_entries> mask_entries;
  // With decode_to_mask_entries: variants that no mask can take (ignored
  // ones, and when this is 0 or more, those not singletons whose AAF is
  // above it) get their entry marked left_out instead of filled in.
  double mask_entries_aaf_limit = -1;

  // Fast BGEN path: the decompressors lent to the decoding threads, and the
  // file sample of each kept sample (made at the first decoded variant).
  std::shared_ptr<bgen_decode_state> bgen_state = std::make_shared<bgen_decode_state>();
};

using MatrixXb = Eigen::Array<bool, Eigen::Dynamic, Eigen::Dynamic>;

// ----------------------------------------------------------------- PLINK 1 files
// Opens a PLINK 1 fileset ("--bed" prefix): .bim, variant selections, .fam,
// sample selections, .bed, lookup table.
void read_bed_bim_fam(in_files* files, param* params, filter* filters, std::vector<snp>& snpinfo,
                      std::map<int, std::vector<int>>& chr_map, mstream& sout);
void read_fam(in_files* files, param* params, mstream& sout);
// Returns the number of records of the .bim (admitted or not).
uint64_t read_bim(in_files* files, param* params, filter* filters, std::vector<snp>& snpinfo,
                  mstream& sout);
// Opens the .bed of n_file_samples samples; refuses a file shorter than its
// n_file_variants records.
void prep_bed(uint32_t n_file_samples, uint64_t n_file_variants, in_files* files, mstream& sout);
// Name of a metadata text file: prefix + ext, or that name + ".gz" when the plain one is missing.
std::string metadata_file_name(const std::string& prefix, const std::string& ext);
// The message of a chromosome code the run cannot use (chrom_code gives -1):
// "unknown chromosome code in <kind> file at line <n>", then a line with the
// code, the file and the line, and a line with a plink2 command that filters
// it out (`plink_input` is "--bfile <prefix>" or "--pfile <prefix>",
// `plink_output` "--make-bed" or "--make-pgen").
std::string unusable_chromosome_text(const std::string& kind, const std::string& file, uint64_t line,
                                     std::string_view code, int32_t n_chrom, const std::string& plink_input,
                                     const std::string& plink_output);
// Fills the 256-entry byte table (4 samples per byte, lowest bit pair first).
void buildLookupTable(std::vector<std::array<double, 4>>& table);
// Positions the .bed stream at the start of record `index`.
void jumpto_bed(uint64_t index, uint64_t bytes_per_variant, std::ifstream& bed);
// Reads `n` bytes of the .bed stream into buf; a short read names the file.
void read_bed_record(std::ifstream& bed, unsigned char* buf, uint64_t n, const in_files& files);

// ------------------------------------------------------------------ PLINK 2 files
// Opens a PLINK 2 fileset ("--pgen" prefix): .pvar, variant selections, .psam,
// sample selections, .pgen. Sets n_file_variants and n_file_samples of gblock.
void read_pgen_pvar_psam(in_files* files, param* params, filter* filters, geno_block* gblock,
                         std::vector<snp>& snpinfo, std::map<int, std::vector<int>>& chr_map,
                         mstream& sout);
// Reads prefix.pvar (or .pvar.zst, or .pvar.gz); returns its number of variant lines.
uint64_t read_pvar(in_files* files, param* params, filter* filters, std::vector<snp>& snpinfo,
                   mstream& sout);
// Reads prefix.psam (or .psam.gz): sample index, sex codes, sample count.
void read_psam(in_files* files, param* params, mstream& sout);
// Opens prefix.pgen for the kept samples, one reader state per thread; sets
// params->dosage_mode to the file's dosage flag.
void prep_pgen(in_files* files, filter* filters, geno_block* gblock, param* params, mstream& sout);
// Step 1: rows 0..bs-1 of gblock->genotypes from variants first..first+bs-1
// (mean-imputed; allele frequencies with "--prior-alpha").
void readChunkFromPGENFileToG(int bs, uint32_t first, const std::vector<snp>& snps, const param* params,
                              geno_block* gblock, const filter* filters);
// Step 2: the chunk `indices` (positions in snpinfo) of chromosome chrom,
// decoded into columns 0.. of gblock->genotypes with their statistics.
void readChunkFromPGENFileToG(const std::vector<uint64_t>& indices, int chrom, const param* params,
                              const filter* filters, geno_block* gblock,
                              const Eigen::Ref<const MatrixXb>& masks,
                              const Eigen::Ref<const Eigen::MatrixXd>& phenotypes,
                              const std::vector<snp>& snpinfo, std::vector<variant_block>& variant_blocks);

// ------------------------------------------------------------- sample selection
void check_samples_include_exclude(in_files* files, param* params, filter* filters, mstream& sout);
ArrayXb check_in_map_from_files_IDs(const std::vector<std::string>& file_list, param* params,
                                    mstream& sout);
// (found, position) of the sample FID_IID among the kept samples.
std::pair<bool, uint32_t> getIndivIndex(const std::string& FID, const std::string& IID,
                                        const param* params, mstream& sout);

// ---------------------------------------------------- variant selection, predicates
bool in_chrList(int chrom, const filter* filters);
bool in_range(int chrom, uint32_t pos, const param* params);

// Running state of the admission of the records of a variant file (.bim,
// .pvar, the BGEN file or its index).
struct variant_admission {
  const char* kind;             // "bim", "pvar" or "bgen", for the chromosome messages
  const char* warn_kind;        // file kind named by the out-of-order warning ("bim" for both PLINK kinds)
  int max_chrom = 0;            // largest chromosome code seen before the current run
  uint64_t n_records = 0;       // records read so far
  uint64_t n_out_of_order = 0;  // admitted records whose position is below the previous one
  bool inter_found = false;     // the interacting variant was met
  bool by_chr_list = true;      // "--chr"/"--chrList" applies (off where "--range" alone selects)
};
// Lists a record's chromosome; one that comes back after another stops the run.
void list_chromosome(int chrom, variant_admission& st, in_files* files);
// Counts the position order, notes the interacting variant, applies the
// chromosome, range and ID selections and appends a kept record to snpinfo.
void admit_selected(const snp& rec, variant_admission& st, std::vector<snp>& snpinfo, in_files* files,
                    param* params, filter* filters);
// One record of a PLINK variant file (offset already set): the chromosome code
// and order, the record count, then admit_selected.
void admit_variant(const snp& rec, uint64_t lineno, variant_admission& st, std::vector<snp>& snpinfo,
                   in_files* files, param* params, filter* filters);
// The same, moving a kept record into snpinfo (its strings are then left
// empty and its maps cleared, ready to be filled again).
void admit_variant(snp&& rec, uint64_t lineno, variant_admission& st, std::vector<snp>& snpinfo,
                   in_files* files, param* params, filter* filters);
// Room in snpinfo (and in the variant-ID index when one is built) for every
// line of the variant file `name` (.bim, .pvar); in the set-based mode also
// for the mask records that follow the variants.
void reserve_variant_list(std::vector<snp>& snpinfo, const std::string& name, const param* params,
                          filter* filters);
// The same for n records (the count of a BGEN file or its index).
void reserve_variant_list(std::vector<snp>& snpinfo, uint64_t n, const param* params, filter* filters);
// One sample line of a .fam or .psam (file index `index`): its "FID_IID" key
// in the sample index (a repeated key is an error) and, when kept, its IDs.
void add_file_sample(std::string_view fid, std::string_view iid, uint32_t index, bool keep_ids, param* params);
// The checks once all records are read: the interacting variant was found;
// in step 1 the out-of-order warning.
void finish_admission(const variant_admission& st, const param* params, mstream& sout);
bool in_non_par(int chrom, uint32_t pos, const param* params);
void check_snps_include_exclude(in_files* files, param* params, filter* filters,
                                std::vector<snp>& snpinfo, std::map<int, std::vector<int>>& chr_map,
                                mstream& sout);
ArrayXb check_in_map_from_files(const variant_id_index& index, size_t n_variants,
                                const std::vector<std::string>& file_list, mstream& sout);
// LD-matrix form: also records the order of the listed IDs in params->ld_order.
ArrayXb check_in_map_from_files(const variant_id_index& index, size_t n_variants,
                                const std::vector<std::string>& file_list, param* params,
                                mstream& sout);
void check_snps_include_exclude_or(in_files* files, param* params, filter* filters,
                                   std::vector<snp>& snpinfo, mstream& sout);
void check_forced_MAC_file(variant_id_index& index, std::vector<snp>& snpinfo,
                           param* params, mstream& sout);
void get_conditional_vars(std::map<std::string, uint64_t>& condition_map, in_files* files,
                          param* params, mstream& sout);
void writeSnplist(const std::string& prefix, uint32_t first, uint32_t count,
                  const std::vector<snp>& snpinfo, mstream& sout);
// Conditioning IDs -> offsets of their variants in the main file; an ID that
// is not in the data ends the run.
void get_snps_offset(std::map<std::string, uint64_t>& condition_map,
                     const variant_id_index& index, const std::vector<snp>& snpinfo,
                     mstream& sout);

// ------------------------------------------------------------------ step-1 blocks
void get_G(int block, int bs, int chrom, uint32_t first, const std::vector<snp>& snps,
           param* params, in_files* files, geno_block* gblock, filter* filters,
           const Eigen::Ref<const MatrixXb>& masks, const Eigen::Ref<const Eigen::MatrixXd>& phenotypes,
           mstream& sout);
// get_G's read without its log line: the bs variants from `first` into
// gblock->genotypes (and allele_freqs), by the kind of genotype file.
void read_G_block(int bs, uint32_t first, const std::vector<snp>& snps, param* params, in_files* files,
                  geno_block* gblock, filter* filters);
void readChunkFromBedFileToG(int bs, uint32_t first, const std::vector<snp>& snps,
                             const param* params, in_files* files, geno_block* gblock,
                             const filter* filters);
// The raw .bed records of the bs variants from `first` into rows[0 .. bs-1]
// (rows grows to bs rows of files->bed_row_bytes bytes).
void read_bed_rows(int bs, uint32_t first, const std::vector<snp>& snps, in_files* files,
                   std::vector<std::vector<unsigned char>>& rows);
// Decodes raw .bed records (rows[v] for v < bs) into rows 0..bs-1 of G, every
// entry written: excluded file samples skipped, codes through the lookup
// table (the second allele counted with ref_first), missing values replaced by
// the mean over analysed non-missing samples (written as half of it to
// allele_freqs when given), non-analysed samples 0.
void decode_bed_rows(const std::vector<std::vector<unsigned char>>& rows, int bs,
                     const std::vector<std::array<double, 4>>& table, const ArrayXb& excluded,
                     const ArrayXb& mask, bool ref_first, Eigen::MatrixXd& G,
                     Eigen::MatrixXd* allele_freqs);
// 0 for a non-analysed sample, the mean for a missing (-3) analysed one.
void mean_impute_g(double& value, double mean, bool analysed);
void mean_impute_g(Eigen::Ref<Eigen::VectorXd> values, double mean, const Eigen::Ref<const ArrayXb>& analysed);

// ------------------------------------------------------------- step-2 decoding
// Decodes chunk variant i (PLINK 1, fast BGEN); nothing for kinds decoded while read.
void parseSNP(int i, int chrom, std::vector<unsigned char>* raw_buffer, uint32_t C, uint32_t D,
              const param* params, const filter* filters, const Eigen::Ref<const MatrixXb>& masks,
              const Eigen::Ref<const Eigen::MatrixXd>& phenotypes, const snp* infosnp,
              geno_block* gblock, variant_block* snp_data, mstream& sout);
void parseSnpfromBed(int i, int chrom, const std::vector<unsigned char>& raw_buffer,
                     const param* params, const filter* filters,
                     const Eigen::Ref<const MatrixXb>& masks,
                     const Eigen::Ref<const Eigen::MatrixXd>& phenotypes, const snp* infosnp,
                     geno_block* gblock, variant_block* snp_data);

// ------------------------------------------------------ per-variant statistics
// Working sums of one variant while its samples are decoded.
struct snp_sums {
  double d_sum = 0;    // allele count for the MAC (males halved on chrX non-PAR)
  double x_sum = 0;    // sum of the values; becomes the mean dosage
  double v_sum = 0;    // sum of the variance terms (INFO)
  double males = 0;    // analysed non-missing males in the chrX non-PAR region
  double carriers = 0; // samples with at least one copy (singleton rule)
};
void prep_snp_stats(variant_block* snp_data, const param* params);
// Accumulates one analysed, non-missing kept sample k with value x (in/out:
// halved for males under "--skip-dosage-comp"), variance term v.
void accumulate_sample(uint32_t k, double& x, double v, bool in_x_region, bool carrier,
                       snp_sums& sums, variant_block* snp_data, const param* params,
                       const filter* filters, const Eigen::Ref<const MatrixXb>& masks,
                       const Eigen::Ref<const Eigen::MatrixXd>& phenotypes);
void update_trait_counts(uint32_t k, double x, double d, double m, double v, variant_block* snp_data,
                         const Eigen::Ref<const MatrixXb>& masks);
void update_af_cc(uint32_t k, double x, variant_block* snp_data, const Eigen::Ref<const MatrixXb>& masks,
                  const Eigen::Ref<const Eigen::MatrixXd>& phenotypes);
double compute_mac(bool off_x_region, double& d_sum, double x_sum, double males, double carriers,
                   bool apply_mac_filter, bool force_mac_filter, variant_block* snp_data,
                   const param* params);
void compute_aaf_info(double& x_sum, double v_sum, bool in_x_region, variant_block* snp_data,
                      const param* params);
void compute_genocounts(bool binary_or_event, bool in_x_region, double mac,
                        const Eigen::Ref<const Eigen::VectorXd>& Geno, Eigen::MatrixXi& genocounts,
                        const std::vector<int32_t>& sex,
                        const std::vector<std::array<std::vector<uint32_t>, 2>>& sample_lists);
void flip_geno(double& mean, Eigen::Ref<Eigen::VectorXd> Geno, variant_block* snp_data,
               const param* params);

// ------------------------------------------------------------ per-thread scratch
void initialize_thread_data(std::vector<data_thread>& thread_scratch, const param& params);
void reset_thread(data_thread* dt, const param& params);
void reset_stats(variant_block* snp_data, const param& params);

// ------------------------------------------------ residualisation and sparsity
// Block form: projects the basis Q out of g and scales to unit variance (n - K).
void residualize_geno(const Eigen::Ref<const Eigen::MatrixXd>& Q, Eigen::Ref<Eigen::VectorXd> g,
                      variant_block* snp_data, const param& params);
// Per-variant form on column j of gblock->genotypes.
void residualize_geno(int j, int thread, variant_block* snp_data, bool force,
                      const Eigen::Ref<const Eigen::MatrixXd>& Q, geno_block* gblock,
                      const param& params);
// The sparsity rule on a count: at most a (1 - threshold) share of the N
// analysed samples has a non-zero genotype.
inline bool sparse_by_count(double n_nonzero, double N, double threshold) {
  return n_nonzero <= (1 - threshold) * N;
}
void check_sparse_G(int j, int thread, geno_block* gblock, uint32_t N,
                    const Eigen::Ref<const ArrayXb>& mask, int32_t n_zero, double threshold);

// x when keep is set, -0.0 otherwise (which leaves any sum it is added to
// as it is), without a branch.
inline double kept_or_negative_zero(bool keep, double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  const uint64_t m = 0 - static_cast<uint64_t>(keep);
  b = (b & m) | (~m & (uint64_t{1} << 63));
  std::memcpy(&x, &b, sizeof x);
  return x;
}
