// BGEN format routines (layouts 1 and 2, that is versions 1.1 and 1.2; no
// compression, zlib or zstd): the leading offset, the header block, the sample
// identifiers, the identifying data of a variant record and its genotype data
// block, which is skipped, read, decompressed and parsed into one list of
// probabilities per sample. Also the receiver of parsed probabilities
// (`ProbSetter`) and the dosage rule.
//
// Every length read from the file is checked against the header and the file
// size before it is used: a file that is cut short or whose lengths do not fit
// raises `genfile::bgen::BGenError` with a description, never an out-of-bounds
// read or a huge allocation.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <istream>
#include <string>
#include <vector>

namespace genfile {

// Marker handed to a probability receiver for each entry of a missing sample.
struct MissingValue {};

namespace bgen {

// Header flag bits.
enum : uint32_t {
  e_CompressedSNPBlocks = 0x3,    // bits 0-1: compression
  e_NoCompression = 0,            // compression: none
  e_ZlibCompression = 1,          // compression: zlib
  e_ZstdCompression = 2,          // compression: zstd
  e_Layout = 0x3C,                // bits 2-5: layout
  e_Layout0 = 0x0,                // layout 0 (version 1.0)
  e_Layout1 = 0x4,                // layout 1 (version 1.1)
  e_Layout2 = 0x8,                // layout 2 (version 1.2)
  e_SampleIdentifiers = 0x80000000u  // bit 31: a sample identifier block follows the header
};

// The header values of one file.
struct Context {
  uint32_t number_of_samples = 0;   // N, the sample count of the header
  uint32_t number_of_variants = 0;  // M, the variant count of the header
  std::string magic = "bgen";       // the 4 magic bytes ("bgen" or four zero bytes)
  std::string free_data;            // the header's free data area
  uint32_t flags = 0;               // compression, layout and sample-identifier bits
  uint64_t file_size = 0;           // size of the file in bytes (bounds every length read)

  uint32_t compression() const { return flags & e_CompressedSNPBlocks; }
  uint32_t layout() const { return (flags & e_Layout) >> 2; }
};

// Error of the BGEN routines. what() is "BGenError", followed on a line of its
// own by a description of the fault when there is one.
class BGenError : public virtual std::exception {
 public:
  BGenError() = default;
  explicit BGenError(std::string detail);
  ~BGenError() override;
  const char* what() const noexcept override;

  std::string detail;  // what was wrong (may be empty)

 private:
  std::string text_;  // the text returned by what()
};

// What a parsed genotype block holds, for the callers' checks.
struct block_summary {
  uint32_t n_alleles = 0;    // K
  uint32_t min_ploidy = 0;   // smallest ploidy of any sample
  uint32_t max_ploidy = 0;   // largest ploidy of any sample
  bool phased = false;       // probabilities are per haplotype
  uint32_t bits = 0;         // bits per stored probability (layout 2; 16 for layout 1)
  uint32_t n_missing = 0;    // samples flagged missing
};

}  // namespace bgen
}  // namespace genfile

// Receiver of parsed probabilities: one list of doubles per sample; a missing
// probability is stored as -1.
struct ProbSetter {
  std::vector<std::vector<double>>& probs;  // the caller's per-sample lists
  uint32_t sample_i = 0;                    // current sample
  uint32_t entry_i = 0;                     // current entry of that sample's list

  explicit ProbSetter(std::vector<std::vector<double>>& target) : probs(target) {}

  // Start of a block: one (emptied) list per sample; capacity is kept.
  void initialise(uint32_t n_samples, uint32_t n_alleles);
  // Room for the largest number of entries any sample of the block needs.
  void reserve_entries(size_t n);
  // Selects sample i; always accepted.
  bool set_sample(uint32_t i);
  // Makes the current sample's list exactly n entries long.
  void set_number_of_entries(uint32_t n);
  void set_value(double value);
  void set_value(genfile::MissingValue);
};

namespace genfile {
namespace bgen {

// Reads the uint32 at the start of the file (first record at offset + 4).
void read_offset(std::istream& stream, uint32_t* offset);
// Reads the header block into context (file size included); returns the header length.
uint32_t read_header_block(std::istream& stream, Context* context);
// Reads the sample identifier block, handing every identifier to receiver in
// file order; returns the number of bytes read.
uint32_t read_sample_identifier_block(std::istream& stream, const Context& context,
                                      const std::function<void(const std::string&)>& receiver);
// A uint16 (or uint32) length followed by that many bytes.
void read_length_followed_by_data(std::istream& stream, const Context& context, uint16_t* length,
                                  std::string* data);
void read_length_followed_by_data(std::istream& stream, const Context& context, uint32_t* length,
                                  std::string* data);
// Identifying data of the record at the current position; false when the data
// have ended (no byte left where a record would start).
bool read_snp_identifying_data(std::istream& stream, const Context& context, std::string* variant_id,
                               std::string* rsid, std::string* chromosome, uint32_t* position,
                               const std::function<void(std::size_t)>& set_number_of_alleles,
                               const std::function<void(std::size_t, const std::string&)>& set_allele);
// Skips the genotype block of the current record.
void ignore_genotype_data_block(std::istream& stream, const Context& context);
// Reads the stored bytes of the genotype block of the current record.
void read_genotype_data_block(std::istream& stream, const Context& context,
                              std::vector<uint8_t>* buffer);
// Decompresses the stored bytes into the probability data.
void uncompress_probability_data(const Context& context, const std::vector<uint8_t>& compressed,
                                 std::vector<uint8_t>* buffer);
// Parses decompressed probability data into setter (layout by context).
block_summary parse_probability_data(const uint8_t* begin, const uint8_t* end,
                                     const Context& context, ProbSetter& setter);
// read_genotype_data_block, uncompress_probability_data and parse_probability_data.
block_summary read_and_parse_genotype_data_block(std::istream& stream, const Context& context,
                                                 ProbSetter& setter, std::vector<uint8_t>* raw,
                                                 std::vector<uint8_t>* data);

// Largest decompressed length that `compressed_length` stored bytes can
// produce with the file's compression (longer claims are refused before any
// allocation).
uint64_t max_uncompressed_length(uint32_t compression, uint64_t compressed_length);

namespace v11 {
namespace impl {
// Scale of the stored uint16 values: 32768 for layout 1, 10000 for layout 0.
double get_probability_conversion_factor(uint32_t flags);
}  // namespace impl
}  // namespace v11

}  // namespace bgen
}  // namespace genfile

// n choose k (exact, small arguments).
uint64_t n_choose_k(uint64_t n, uint64_t k);

// The probabilities of an unphased diploid bi-allelic sample stored as a and b
// (values already divided by 2^B - 1): (a, b, c) with c = 1 - a - b, or 0 when
// a + b exceeds 1. The fast 8-bit path uses the same rule, so both paths agree.
inline void bgen_diploid_probs(double a, double b, double* p0, double* p1, double* p2) {
  *p0 = a;
  *p1 = b;
  *p2 = (a + b > 1.0) ? 0.0 : 1.0 - a - b;
}

// Dosage of a sample: sum over k of k * p_k, the expected number of copies of
// the record's second allele; -3 (the missing genotype) when the sample is
// missing; 0 for a list with fewer than 2 entries.
inline double bgen_dosage(const std::vector<double>& p) {
  if (p.size() < 2) return 0.0;
  if (p[0] < 0) return -3.0;
  double s = 0.0;
  for (size_t k = 1; k < p.size(); ++k) s += static_cast<double>(k) * p[k];
  return s;
}

// Why a parsed block is not unphased, diploid and bi-allelic for every sample
// ("phased", "not bi-allelic", "not diploid"), or "" when it is.
std::string bgen_block_not_unphased_diploid(const genfile::bgen::block_summary& summary);
