// Sequential BGEN reader: every BGEN read that is not on the fast 8-bit path
// goes through one of these.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "geno/bgen/bgen_records.h"

class BgenParser {
 public:
  std::string filename;                 // the path given to open
  std::unique_ptr<std::istream> stream; // the open file (replaced by a later open)
  genfile::bgen::Context context;       // the header values
  uint32_t offset = 0;                  // first 4 bytes: first record at offset + 4
  int32_t state = 0;                    // 0 not open, 1 open, 2 ready for a variant, 3 ready for probabilities
  bool have_sample_ids = false;         // the file has a sample identifier block
  std::vector<std::string> sample_ids;  // its identifiers, in file order
  std::vector<uint8_t> raw_block_buffer;  // stored bytes of the last genotype block read
  std::vector<uint8_t> unzipped_buffer;   // their decompressed probability data
  std::string rsid;                       // rsid of the record last read (for messages)
  genfile::bgen::block_summary block;     // what the last parsed block held

  // Opens the file, reads the offset, the header and the sample identifiers,
  // and positions the stream at the first record. Throws std::invalid_argument
  // (text: the file name) when the file cannot be opened; BGenError when the
  // header is malformed or of a layout or compression this reader does not know.
  void open(const std::string& file_name);

  // Identifying data of the record at the current position (variant id
  // dropped); false at the end of the data.
  bool read_variant(std::string* chromosome, uint32_t* position, std::string* rsid_out,
                    std::vector<std::string>* alleles);
  // Probabilities of the record whose identifying data were just read, one list
  // per sample (missing: -1). Throws, naming the variant, when the block is
  // malformed or not unphased, diploid and bi-allelic for every sample.
  void read_probs(std::vector<std::vector<double>>* probs);
  // The same without the unphased-diploid check (any ploidy, phasing, alleles).
  genfile::bgen::block_summary read_any_probs(std::vector<std::vector<double>>* probs);
  // Skips the genotype block of that record.
  void ignore_probs();
  // Positions the stream at a record's byte offset (from the start of the file).
  void jump_to(uint64_t record_offset);
  // Byte offset of the current stream position.
  uint64_t tell() const;
  // Byte offset of the first variant record.
  uint64_t first_record() const { return static_cast<uint64_t>(offset) + 4; }
};
