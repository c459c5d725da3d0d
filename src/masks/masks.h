// Burden masks of the set-based step-2 mode: the set record `vset`, the
// readers of the set-list, annotation, label, mask-definition and
// allele-frequency files, and the mask builder `GenoMask`, which collapses
// the variants of a set into one pseudo-variant per mask and frequency bin and
// writes the masks as PLINK files, variant lists and set lists on request.
//
// Mask columns are numbered mask-major: column = mask index x bins + bin, bin 0
// holding the singletons and bin b >= 1 the variants whose allele frequency is
// at most the b-th smallest cutoff.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>
#ifdef _OPENMP
#include <omp.h>
#endif
#include <Eigen/SparseCore>

#include "frame/files.h"
#include "frame/log.h"
#include "frame/param.h"
#include "frame/variant_block.h"
#include "geno/geno.h"

// One annotation category: its label and its bit (1 << k, k in 0..63).
struct anno_name {
  std::string name;  // label shown in outputs
  uint64_t id = 0;   // category bit
};

// One mask definition.
struct maskinfo {
  std::string name;         // mask name
  std::string region_name;  // name prefix: "", "<domain>." or "LODO_<domain>."
  uint64_t id = 0;          // OR of the bits of its categories
  uint64_t gene = 0;        // region (domain) bits; 0 when read from the file
};

// One set of the set-list file.
struct vset {
  int32_t chrom = 0;                   // chromosome code
  uint32_t pos = 0;                    // position
  std::string ID;                      // set name
  std::vector<uint64_t> snp_indices;   // positions in the variant list (masks' records once built)
  // Working storage of the gene-based tests, present only while the set is
  // processed with gene-based tests.
  MatrixXb Jmat;                            // (variants + masks) x masks membership
  ArrayXb ultra_rare_ind;                   // per set variant: ultra-rare
  Eigen::SparseMatrix<double> Gmat_sp_ur;   // samples x masks: collapsed ultra-rare columns
  MatrixXb ur_non_miss;                     // samples x masks: observed in an ultra-rare variant
};

// Per-chromosome set lists: entry (chromosome code - 1) holds that
// chromosome's sets in file order (in name order after a set selection).
using set_lists_t = std::vector<std::vector<vset>>;

// Loops of the mask builder run on all threads only when they hold enough
// work (samples x items): a team started for a few thousand values costs
// more than it saves, and its idle threads would spin between the sets.
// Inside a team (sets built side by side, one per thread) they run on the
// calling thread whatever the OpenMP settings allow: a team nested in each
// member would put the run's thread count squared on the node.
inline bool mask_loop_parallel(double n_samples, double n_items) {
#ifdef _OPENMP
  if (omp_in_parallel()) return false;
#endif
  return n_samples * n_items >= 4e6;
}

// Whole-millisecond shares of total_ms in proportion to the weights (equal
// shares when no weight is above 0); they add up to total_ms. The log of a
// group of sets tested together gives each set its share of the group's time.
std::vector<long long> group_time_shares(long long total_ms, const std::vector<double>& weights);

// Labels are left-aligned in 20 characters on the log: " * set file" -> " * set file         ".
std::string burden_file_label(const std::string& label);

// ------------------------------------------------------------- file readers
// Reads the label (with --anno-labels), annotation, allele-frequency (with
// --aaf-file) and mask-definition files, in this order.
void get_masks_info(const in_files* files, param* params, filter* filters, std::map<std::string, anno_name>& anno_map,
                    std::map<std::string, std::map<std::string, uint64_t>>& regions, std::vector<maskinfo>& minfo,
                    std::vector<std::vector<std::string>>& mask_out, uint64_t& all_masks, std::vector<snp>& snpinfo,
                    mstream& sout);
void read_anno_cat(const in_files* files, param* params, std::map<std::string, anno_name>& anno_map, mstream& sout);
void read_anno(param* params, const in_files* files, filter* filters, std::map<std::string, anno_name>& anno_map,
               std::map<std::string, std::map<std::string, uint64_t>>& regions, std::vector<snp>& snpinfo,
               mstream& sout);
void read_masks(const in_files* files, param* params, std::map<std::string, anno_name>& anno_map,
                std::vector<maskinfo>& minfo, std::vector<std::vector<std::string>>& mask_out, uint64_t& all_masks,
                mstream& sout);
void read_aafs(double tol, const in_files* files, filter* filters, std::vector<snp>& snpinfo, bool set_singletons,
               mstream& sout);
bool check_singleton_column(const std::string& field);

// Reads the set list and keeps, per set, the variants the run can test; then
// applies --extract-sets/--exclude-sets/--extract-setlist/--exclude-setlist.
void read_setlist(const in_files* files, param* params, filter* filters, set_lists_t& setinfo,
                  std::vector<snp>& snpinfo, uint64_t all_masks, double max_aaf, mstream& sout);
// Sets the keep flag (entry 2) of every listed name found in the map.
void check_in_map_from_files_sets(bool keep, std::map<std::string, std::vector<int>>& set_map,
                                  const std::vector<std::string>& sources, bool are_lists, mstream& sout);

// The set's genotype matrix of the gene-based tests (samples x (variants +
// mask columns)) and its column weights: SKAT family (w) and ACAT-V (w_a).
struct vc_set_matrices {
  Eigen::SparseMatrix<double> Gsparse;
  Eigen::ArrayXd w;
  Eigen::ArrayXd w_a;
};

class Data;
// Runs the gene-based tests of a set's masks (or of a batch of leave-one-out
// masks) on the set's storage; a failure is logged as a warning (no line
// end) and the masks are still tested.
void run_vc_tests(Data& d, vset& set, vc_set_matrices& vc, std::vector<variant_block>& recs);

// Log text of the gene-based settings of a set-based run (and of the saved
// LD matrices); makes the rho grid ready for the tests: {0} when none was
// given, 0 put in front when "skat" is requested, and, when the grid holds
// more than one value, values above 0.999 lowered to 0.999 (the text shows
// the values as given).
std::string set_test_settings(param& params);

// Names of the tests whose bit is set in flags, upper-cased, joined by ","
// (keys in ascending order; the sub-tests of SBAT, ACAT-V and GENE_P left out).
template <class T>
std::string get_test_list(T flags, const std::map<std::string, uint32_t>& keys) {
  std::vector<std::string> out;
  for (const auto& kv : keys) {
    if (kv.first == "sbat_pos" || kv.first == "sbat_neg" || kv.first == "acatv_acat" || kv.first == "gene_p")
      continue;
    if ((static_cast<uint64_t>(flags) >> (kv.second % 64)) & 1ULL) {
      std::string n = kv.first;
      for (char& ch : n) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      out.push_back(n);
    }
  }
  return print_csv(out);
}

// Totals of the masks built in a run, added to by every builder of the run
// (builders of sets built side by side share one record).
struct mask_build_counts {
  std::atomic<int64_t> sets{0};                 // sets whose masks were built
  std::atomic<int64_t> variants{0};             // their variants
  std::atomic<int64_t> masks_with_variants{0};  // mask columns that some variant entered
  std::atomic<int64_t> masks_kept{0};           // of those, the ones that passed the MAC filter
};

// ---------------------------------------------------------------- the builder
class GenoMask {
 public:
  // Run-level definitions.
  std::map<std::string, anno_name> annotations;                  // category key -> label and bit
  std::map<std::string, std::map<std::string, uint64_t>> regions;  // set -> domain -> bit
  std::vector<maskinfo> masks;                                   // definitions, file order
  std::vector<maskinfo> base_masks;                              // copy of the definitions when domains exist
  std::vector<std::vector<std::string>> mask_out;                // per definition: name, labels joined by ","
  uint64_t all_masks = 0;                                        // OR of the categories of all definitions
  std::vector<double> aafs;                                      // cutoffs, ascending, distinct
  int n_aaf_bins = 1;                                            // bins = cutoffs + 1
  const int max_aaf_bins = 12;                                   // most cutoffs
  const double min_aaf = 1e-7;                                   // smallest cutoff
  const double default_aaf = 0.01;                               // cutoff without --aaf-bins
  double max_aaf = -1;                                           // largest cutoff (-1: none)
  int n_mask = 0;                                                // working masks
  int nmasks_total = 0;                                          // mask columns of the set
  int n_used_masks = 0;                                          // columns that passed the filters
  bool take_max = true, take_comphet = false;                    // rule; "sum" is neither
  bool w_loo = false, w_lodo = false, w_regions = false;         // schemes; domains present
  bool write_masks = false, write_snplist = false, write_setlist = false, write_ld = false;
  bool set_singletons = false, w_weights = false, vc_tests = false, verbose = false;
  double vc_aaf = 1.0, vc_collapse_MAC = 10;
  int n_threads = 1;                                             // threads of the builder's loops ("--threads")
  std::string gfile_prefix;                                      // "<out>_masks" with --write-mask

  // Per-set working state.
  std::vector<maskinfo> mask_list;          // working masks of the set
  Eigen::MatrixXd Gtmp;                     // samples x columns; -3 = missing
  ArrayXb colset;                           // per column: holds data / passed the filters
  ArrayXb written_cols;                     // per column: holds data (written to the mask files)
  Eigen::ArrayXi nsites;                    // "sum": variants per column
  MatrixXb non_par;                         // "sum"/"comphet": samples x columns observed
  MatrixXb in_mask;                         // chunk variants x working masks
  MatrixXb in_bin;                          // chunk variants x bins
  ArrayXb col_started;                      // per column: some variant entered it
  std::vector<std::vector<int>> col_missing;  // per column: samples missing at every variant that entered it
  std::vector<std::vector<int>> still_missing;  // per thread of the update loop: scratch of a column's merge
  std::vector<std::vector<int>> nz_index;     // per chunk variant: samples with a value above 0
  std::vector<std::vector<int>> nz_missing;   // per chunk variant: samples with a missing value
  std::vector<std::vector<double>> nz_value;  // per chunk variant: values at nz_index (same order)
  std::vector<char> nz_taken;                 // per chunk variant: its nz_* storage is that of its entries
  std::vector<std::vector<std::string>> list_snps;  // per column: IDs that entered it (--write-mask-snplist)
  std::vector<std::string> list_masks_ld;   // IDs of the set's variants in the saved LD matrix
  // Gene-based tests: the collapsed ultra-rare variants of each column as
  // sparse entries (per sample the largest minor-allele dosage, samples
  // ascending, values above 0) and the samples observed at one of them (all
  // but those missing at every ultra-rare variant that entered the column).
  struct ur_column {
    std::vector<int> index;      // samples with a value above 0, ascending
    std::vector<double> value;   // their values
    bool entered = false;        // some ultra-rare variant entered the column
    std::vector<int> missing;    // entered: samples missing at every one of them, ascending
    void clear() {
      index.clear();
      value.clear();
      missing.clear();
      entered = false;
    }
  };
  std::vector<ur_column> ur_cols;           // per column
  bool ur_started = false;                  // ur_cols hold the current set's values
  Eigen::Index ur_samples = 0;              // samples of the current set's ur_cols

  // Leave-one-out batches.
  Eigen::ArrayXi nsites_loo;                // "sum": variants per batch mask

  // Output state.
  std::ofstream outfile_bim, outfile_bed;
  int64_t gblock_bytes = 0;                 // bytes of a .bed row
  unsigned char last_byte_mask = 0xFF;      // bits of the last byte that carry samples
  std::vector<std::vector<unsigned char>> gvec;  // per column: packed .bed row
  std::unique_ptr<Files> snplist_out;
  std::vector<std::shared_ptr<Files>> setfiles;  // --write-setlist outputs
  std::vector<std::string> setfile_names;        // their output names
  std::vector<std::vector<std::string>> list_masks;  // per output: mask IDs of the current set
  std::vector<std::vector<int>> setfiles_index;      // per column: outputs that take it

  // Per-chromosome set lists of the run (filled by read_setlist).
  set_lists_t setinfo;
  // Genotyped variants in the variant list; mask records are stored after them.
  uint64_t n_geno_snps = 0;
  // What the run built, for the warning when no mask came out.
  std::shared_ptr<mask_build_counts> build_counts = std::make_shared<mask_build_counts>();
  // Builders of the sets built side by side (one per set of a group), and
  // the records of the group's variants.
  std::vector<std::unique_ptr<GenoMask>> workers;
  std::vector<variant_block> group_recs;
  // Raw records of the next group of sets, read while the current group is
  // built (PLINK 1 input): the chromosome and range of sets they hold
  // (ahead_chrom -1: none).
  int ahead_chrom = -1, ahead_first = 0, ahead_last = 0;
  std::vector<std::vector<unsigned char>> ahead_raw;

  GenoMask() = default;
  ~GenoMask();
  GenoMask(const GenoMask&) = delete;
  GenoMask& operator=(const GenoMask&) = delete;

  // Set-up.
  void prep_run(param& params, const in_files& files);
  void setBins(param* params, mstream& sout);
  void prepMasks(int n_samples, const std::string& setID);
  // The AAF above which a decoded variant that is not a singleton enters no
  // bin (-1 when the bins are not decided by the decoded counts alone).
  double entries_aaf_limit(const param& params) const;

  // Per chunk of a set's variants: variant j of the chunk is read from
  // entries[j] when the decoder filled it (its storage is taken), else from
  // column j of G. The chunk's variants that enter some mask leave their
  // entries in nz_index, nz_value and nz_missing while the masks are updated
  // (storage taken from the decoder's entries is handed back at the end).
  void updateMasks(int start, int n, param* params, filter* filters, const Eigen::Ref<const MatrixXb>& masks,
                   const Eigen::Ref<const Eigen::MatrixXd>& G, const Eigen::Ref<const Eigen::ArrayXd>& weights,
                   const variant_block* all_snps_info, vset& setinfo, std::vector<snp>& snpinfo,
                   mstream& sout, mask_variant_entries* entries = nullptr);
  // Fills the entries of the chunk variants that enter some mask (see updateMasks).
  void collect_entries(int n, const Eigen::Ref<const Eigen::MatrixXd>& G, mask_variant_entries* entries);
  void set_snp_masks(int start, int n, const variant_block* all_snps_info, const vset& setinfo,
                     std::vector<snp>& snpinfo, mstream& sout);
  void set_snp_aafs(int start, int n, bool aaf_given, const variant_block* all_snps_info,
                    vset& setinfo, const std::vector<snp>& snpinfo, mstream& sout);
  void apply_rule(Eigen::Ref<Eigen::ArrayXd> mask, const Eigen::SparseVector<double>& values,
                  const Eigen::Ref<const ArrayXb>& flags, bool force_max) const;

  // Gene-based tests. Bin whose cutoff is "--vc-maxAAF" (-1: none).
  int vc_bin() const;
  // Sizes the set's gene-based storage for its m variants and the current
  // mask columns, and the set's genotype matrix and weights (the variant
  // weights, then 0 for the ultra-rare column of each mask column).
  void prep_set_vc_storage(vset& set, const Eigen::Ref<const Eigen::ArrayXd>& weights, int n_samples,
                           vc_set_matrices& vc) const;
  // Part of updateMasks: the chunk's ultra-rare flags and membership rows of
  // the set, its ultra-rare variants in the collapsed columns and, when LD
  // matrices are saved, the IDs of its variants in the "--vc-maxAAF" bin.
  // It reads the chunk's values from nz_index, nz_value and nz_missing
  // (n_samples genotype samples).
  void update_vc_chunk(int start, int n, Eigen::Index n_samples, const Eigen::Ref<const Eigen::ArrayXd>& weights,
                       const variant_block* all_snps_info, vset& setinfo, const std::vector<snp>& snpinfo);
  // Part of tally_masks: the collapsed ultra-rare columns made cumulative up
  // to the "--vc-maxAAF" bin, whose column alone keeps them.
  void tally_vc();
  // Hands the collapsed ultra-rare columns of the set to its storage.
  void store_vc_columns(vset& setinfo) const;
  // The gene-based fields of the set's mask records (indexed by mask
  // column, before placement): column, skip flag and mask name.
  void mark_vc_records(std::vector<variant_block>& recs) const;
  // Empties the set's gene-based storage.
  static void release_vc_storage(vset& setinfo);

  // Per set.
  void computeMasks(param* params, filter* filters, const Eigen::Ref<const MatrixXb>& masks,
                    const Eigen::Ref<const Eigen::MatrixXd>& ymat, geno_block* gblock,
                    std::vector<variant_block>& all_snps_info, vset& setinfo, std::vector<snp>& snpinfo,
                    mstream& sout);
  // The two halves of computeMasks. finish_masks works on this builder's
  // state only (so builders of different sets can run side by side);
  // place_masks, on the builder that owns the output files, writes the masks
  // of builder w, stores their variant records from first_pos on in snpinfo
  // and their columns from first_col on in G, and keeps their records.
  void finish_masks(param* params, filter* filters, const Eigen::Ref<const MatrixXb>& masks,
                    const Eigen::Ref<const Eigen::MatrixXd>& ymat, std::vector<variant_block>& all_snps_info,
                    const vset& setinfo);
  void place_masks(GenoMask& w, std::vector<variant_block>& all_snps_info, vset& setinfo, std::vector<snp>& snpinfo,
                   uint64_t first_pos, Eigen::MatrixXd& G, int first_col);
  // Takes the run-level definitions and settings of o (a builder for one thread).
  void copy_definitions(const GenoMask& o);
  // The run's end: a warning line saying why no mask was built and how many
  // variants or masks there were, or "" when some mask was built (or none
  // was attempted).
  std::string no_mask_warning(const param& params) const;
  void tally_masks(const param* params, const filter* filters, const Eigen::Ref<const MatrixXb>& masks);
  // Column c (before the bins are made cumulative) has a sample with a value of 0 or more.
  bool holds_data(int c) const;
  void buildMask(int isnp, int chrom, uint32_t physpos, const param* params, const filter* filters,
                 const Eigen::Ref<const MatrixXb>& masks, const Eigen::Ref<const Eigen::MatrixXd>& ymat,
                 variant_block* snp_data, bool loo = false);
  // Bin text of bin b: "singleton", "all" or the cutoff.
  std::string bin_text(int b) const;

  // Leave-one-variant-out.
  bool check_in_lovo_mask(const Eigen::Ref<const Eigen::ArrayXd>& Gvec, const filter& filters,
                          const std::string& setID, snp& infosnp, bool& is_ur, bool& to_flip, double& maf,
                          int chrom, const param* params);
  void collapse_mask_chunk(const Eigen::Ref<const Eigen::ArrayXi>& outside, const Eigen::SparseMatrix<double>& G,
                           const Eigen::Ref<const Eigen::ArrayXd>& weights, Eigen::ArrayXd& partial,
                           const ArrayXb& analysed) const;
  void updateMasks_loo(const Eigen::Ref<const Eigen::ArrayXi>& batch, bool last, int n_total,
                       const Eigen::SparseMatrix<double>& G, const Eigen::Ref<const Eigen::ArrayXd>& weights,
                       const Eigen::ArrayXd& partial, const ArrayXb& analysed);
  // Gene-based tests of a batch. The ultra-rare partial mask: per analysed
  // sample the largest weighted minor-allele dosage over the ultra-rare
  // qualifying variants outside the batch, -3 where none of them is observed.
  void collapse_ur_chunk(const Eigen::Ref<const Eigen::ArrayXi>& outside, const Eigen::SparseMatrix<double>& G,
                         const ArrayXb& ultra_rare, const ArrayXb& flip,
                         const Eigen::Ref<const Eigen::ArrayXd>& weights, Eigen::ArrayXd& ur_partial,
                         const ArrayXb& analysed) const;
  // The collapsed ultra-rare column of every mask of the batch (from the
  // partial mask and the batch's other ultra-rare variants) and the samples
  // observed at one of its ultra-rare variants, into the set's storage.
  void update_ur_loo(const Eigen::Ref<const Eigen::ArrayXi>& batch, bool last, const Eigen::SparseMatrix<double>& G,
                     const ArrayXb& ultra_rare, const ArrayXb& flip, const Eigen::Ref<const Eigen::ArrayXd>& weights,
                     const Eigen::ArrayXd& ur_partial, const ArrayXb& analysed, vset& setinfo) const;
  // Membership of the batch's masks in the gene-based tests ((variants +
  // masks) x masks): the qualifying variants that are not ultra-rare, each
  // leave-one-out mask without its own variant; the ultra-rare rows empty.
  static void lovo_vc_membership(const Eigen::Ref<const Eigen::ArrayXi>& batch, bool last, const ArrayXb& ultra_rare,
                                 MatrixXb& J);

  // Output files.
  void write_info(param* params, const filter* filters, mstream& sout);
  void write_famfile(param* params, const filter* filters, mstream& sout);
  void reset_gvec();
  void make_genovec(int isnp, const Eigen::Ref<const Eigen::ArrayXd>& mask, const filter* filters);
  void set_gvalue(int isnp, int byte, int shift, int value);
  void setAllBitsOne(int isnp);
  void setAllBitsZero(int isnp);
  void write_genovec(const std::vector<unsigned char>& row);
  void write_genobim(const snp& tsnp);
  void prep_snplist(const std::string& prefix, mstream& sout);
  void append_snplist(int isnp, const Eigen::Ref<const ArrayXb>& flags, int start, const vset& setinfo,
                      const std::vector<snp>& snpinfo);
  void make_snplist(const std::vector<std::string>& ids, const std::string& mask_id, int chrom, uint32_t pos);
  void prep_setlists(const std::string& fin, const std::string& prefix, mstream& sout);
  void build_map(std::map<std::string, std::vector<int>>& mask_map) const;
  void append_setlist(int isnp, const std::string& mask_id);
  void make_setlist(const std::string& setID, int chrom, uint32_t pos);
  std::string build_header() const;
  void closeFiles();

  // Number of working masks and total columns for the current set.
  int n_columns() const { return nmasks_total; }
};

// Text of the "##MASKS=<...>" line (with its line end) for the result files
// of a run that builds masks, or "" when none is due (no masks, QLB layout).
std::string mask_header_line(const GenoMask& bm, const param& params);
