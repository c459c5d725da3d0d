// Named variants: the conditioning variants ("--condition-list") and the
// interacting variant of a gene-by-gene test ("--interaction-snp"), read as
// whole columns over the kept samples, from the main genotype file or from a
// separate PLINK 1, PLINK 2 or BGEN file ("--condition-file",
// "--interaction-file"); and the coding of the interacting variant.
//
// Values: count of the counted allele in [0, 2], -3 for a missing genotype
// (before imputation), or 0/1 indicators and probabilities after coding.
// One row per kept sample, in kept-sample order.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "frame/log.h"
#include "frame/param.h"
#include "geno/pgen/pgen_reader.h"

// Reader state of a separate genotype file while its variants are read (a
// local of extract_from_genofile).
struct ext_geno_info {
  bool dosages_present = false;   // the PLINK 2 file stores dosages (read with them, else hard calls)
  bool zlib_compressed = false;   // BGEN: zlib compression (false: zstd or none)
  bool fast_path = false;         // BGEN: the file qualifies for the fast 8-bit decoding
  PgenReader pgen_reader;         // PLINK 2 reader, one reader state
  std::vector<bool> sample_kept;  // per sample of the file: it is a kept sample of the run and analysed
  std::vector<int32_t> sample_pos;  // per sample of the file: its kept-sample index (where sample_kept)
};

// Variants of a separate file: ID -> {location, chromosome code}; the location
// is the 0-based record index (PLINK) or the byte offset of the record (BGEN).
using ext_variant_map = std::map<std::string, std::array<uint64_t, 2>>;

// ------------------------------------------------------- main genotype file
// Reads the variant at `location` of the main genotype file into g (length N,
// the kept-sample count); mask is the analysis mask, ignore the per-file-sample
// exclusion flags (filter::sample_excluded). With post on: mean imputation on
// gives every missing analysed sample the mean of the observed analysed ones;
// off removes every missing sample from mask (its value stays -3). A variant
// with no observed genotype among the analysed samples is an error naming
// `id` (or the location when id is empty).
void read_snp(bool mean_impute, uint64_t location, Eigen::Ref<Eigen::VectorXd> g, Eigen::Ref<ArrayXb> mask,
              const Eigen::Ref<const ArrayXb>& ignore, in_files* files, PgenReader& pgen_reader,
              param* params, bool post, const std::string& id = "");
// PLINK 1 record `location` (count of the first .bim allele; 2 - it with
// "--ref-first"); non-analysed samples are not written.
void read_snp_bed(uint64_t location, Eigen::Ref<Eigen::VectorXd> g, const Eigen::Ref<const ArrayXb>& mask,
                  const Eigen::Ref<const ArrayXb>& ignore, in_files* files, const param* params);
// PLINK 2 variant `location` (ALT dosage, or hard call without dosages) through
// reader state 0; non-analysed samples become 0.
void read_snp_pgen(uint64_t location, Eigen::Ref<Eigen::VectorXd> g, const Eigen::Ref<const ArrayXb>& mask,
                   PgenReader& pgen_reader, bool dosages);
// BGEN record at byte offset `offset` of the main file: coding 0 additive
// (count of the first allele, the second with ref_first), 1 dominant, 2
// recessive (probability of at least one / two copies of the counted allele);
// -3 for a missing sample; entries of non-analysed samples are not written.
void read_snp_bgen(uint64_t offset, Eigen::Ref<Eigen::VectorXd> values, const Eigen::Ref<const ArrayXb>& mask,
                   const Eigen::Ref<const ArrayXb>& excluded, const std::string& bgen_file, bool ref_first,
                   int coding);

// ----------------------------------------------------- separate genotype file
// Kind "conditional": the variants of filter::condition_snp_map from
// "--condition-file" into the columns of G (N x number of conditioning IDs, in
// ID order). Kind "interaction": the variant filter::interaction_cov from
// "--interaction-file" into G (N x 1). Mean imputation off removes samples with
// a missing value (or absent from the file) from mask and zeroes their rows.
void extract_from_genofile(const std::string& kind, Eigen::Ref<Eigen::MatrixXd> G, bool mean_impute,
                           Eigen::Ref<ArrayXb> mask, filter* filters, in_files* files, param* params,
                           mstream& sout);

// Codes the interacting variant (first column of Gi) as filter::interaction_cov_level
// asks: "add"/""/"add-homdev" unchanged, "dom", "rec", or "cat" (two indicator
// columns). `location` is the variant's location in the main file.
void code_snp(Eigen::MatrixXd& Gi, const Eigen::Ref<const ArrayXb>& mask, uint64_t location, filter* filters,
              in_files* files, param* params, mstream& sout);

// ------------------------------------------- separate PLINK 1 and PLINK 2 files
void setup_bed(ext_geno_info& ext, const geno_file_info& info, ext_variant_map& variants,
               const Eigen::Ref<const ArrayXb>& mask, param* params, mstream& sout);
void setup_pgen(ext_geno_info& ext, const geno_file_info& info, ext_variant_map& variants,
                const Eigen::Ref<const ArrayXb>& mask, param* params, mstream& sout);
// Sample lines of the .fam / .psam; fill sample_kept and sample_pos.
uint32_t read_fam(ext_geno_info& ext, const geno_file_info& info, const Eigen::Ref<const ArrayXb>& mask,
                  const param* params, mstream& sout);
uint32_t read_psam(ext_geno_info& ext, const geno_file_info& info, const Eigen::Ref<const ArrayXb>& mask,
                   const param* params, mstream& sout);
// Distinct variant IDs of the .bim / .pvar (the first line of an ID is kept).
uint32_t read_bim(ext_variant_map& variants, const geno_file_info& info, const param* params, mstream& sout);
uint32_t read_pvar(ext_variant_map& variants, const geno_file_info& info, const param* params, mstream& sout);
// Opens the .pgen for the kept samples of the file.
void prep_pgen(uint32_t n_samples, uint32_t n_variants, ext_geno_info& ext, const geno_file_info& info);
// Requested IDs -> their locations in the separate file; IDs not in it are dropped.
void get_snps_offset(std::map<std::string, uint64_t>& requested, const ext_variant_map& variants,
                     mstream& sout);
// Columns of G (set to -3 beforehand) for the requested IDs, in ID order.
void read_snps_bed(bool mean_impute, const std::map<std::string, uint64_t>& requested,
                   Eigen::Ref<Eigen::MatrixXd> G, const ext_geno_info& ext, const Eigen::Ref<const ArrayXb>& mask,
                   const std::string& file, const param* params, mstream& sout);
void read_snps_pgen(bool mean_impute, const std::map<std::string, uint64_t>& requested,
                    Eigen::Ref<Eigen::MatrixXd> G, ext_geno_info& ext, const Eigen::Ref<const ArrayXb>& mask);

// ------------------------------------------------------ separate BGEN file
// Fast-path decision, variant offsets (from "<file>.bgi", which also reduces
// `wanted` to the IDs found, or from a scan into `offsets`) and sample matching.
void setup_bgen(const std::string& kind, ext_geno_info& ext, const geno_file_info& info,
                std::map<std::string, uint64_t>& wanted, ext_variant_map& offsets,
                const Eigen::Ref<const ArrayXb>& mask, in_files* files, param* params, filter* filters,
                mstream& sout);
// Wanted variants into the columns of G (count of the record's first allele)
// through the BGEN parser.
void read_snps_bgen(bool mean_impute, const std::map<std::string, uint64_t>& wanted,
                    Eigen::Ref<Eigen::MatrixXd> G, const ext_geno_info& ext, const Eigen::Ref<const ArrayXb>& mask,
                    const std::string& bgen_file);
// The same on the fast 8-bit path (raw reads in file order, parallel decoding).
void read_snps_bgen(bool mean_impute, const std::map<std::string, uint64_t>& wanted,
                    Eigen::Ref<Eigen::MatrixXd> G, const ext_geno_info& ext, const Eigen::Ref<const ArrayXb>& mask,
                    const std::string& bgen_file, const param* params);

// Column c of G after reading: all -3 when no value was observed (count 0),
// else mean-imputed over the analysed rows when mean_impute is on.
void finish_named_column(Eigen::Ref<Eigen::VectorXd> g, double sum, uint64_t count, bool mean_impute,
                         const Eigen::Ref<const ArrayXb>& mask);
