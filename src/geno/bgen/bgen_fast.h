// The fast 8-bit BGEN path: the decision taken once per run (check_bgen), the
// raw read of one variant's compressed genotype block, and the decoders that
// turn such a block into values of the kept samples without building
// probability lists. They serve the step-1 blocks, the step-2 chunk decoding
// and the reads of conditioning and interaction variants.
//
// Every block is checked before it is used: its sample count must be the
// file's, and it must be unphased, diploid, bi-allelic with 8 bits per
// probability like the first variant; anything else is an error naming the
// variant, never an out-of-bounds read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "geno/bgen/bgen_records.h"

// Decides whether the BGEN file can use the fast 8-bit path. Does nothing when
// kind is not "bgen". zlib: the file's compression is zlib. fast_path: switched
// off unless the file has layout 2 (v1.2), its first block is zlib or zstd
// compressed and decompresses, and holds 8-bit probabilities. bits: the first
// block's bit depth when the probe succeeded. x_code is not used.
void check_bgen(const std::string& bgen_file, const std::string& kind, bool& zlib, bool& fast_path,
                int& bits, int x_code);

// What the fast readers need to know of the file.
struct bgen_fast_file {
  uint64_t file_size = 0;    // bytes in the file
  uint32_t n_samples = 0;    // N of the header (file samples)
  bool zlib = true;          // zlib compression (false: zstd)
};
// The same for an open stream (the size is taken by seeking; the position is kept).
bgen_fast_file bgen_fast_file_of(std::istream& stream, uint32_t n_samples, bool zlib);

// First part of the message of a block that does not decompress to its
// announced length; the variant's ID follows it.
extern const char* const kBgenDecompressFailure;

// Raw read of the record at byte offset `offset`: skips its identifying data
// (layout 2, which must have two alleles), reads the block length C, the
// decompressed length D and the C - 4 compressed bytes into data. C, D and the
// allele lengths are checked against the file size, D against what C - 4 bytes
// can decompress to. Throws a message naming variant `id` on failure.
void read_fast_record(std::istream& stream, uint64_t offset, const bgen_fast_file& file,
                      const std::string& id, std::vector<uint8_t>* data, uint32_t* C, uint32_t* D);

// A decompressed and checked fast-path block.
struct bgen_fast_view {
  uint32_t n_samples = 0;          // S (equal to the file's N)
  const uint8_t* ploidy = nullptr;  // S ploidy bytes; bit 7: missing
  const uint8_t* probs = nullptr;   // 2 S probability bytes: P(first allele twice), P(one copy each)
};

// Decompresses `length` compressed bytes (data of read_fast_record) into
// scratch, which is resized to D, and checks the block. Throws
// "failed to decompress genotype data block for variant: <id>" when the data do
// not decompress to exactly D bytes, and a message naming the variant when the
// block is not what the fast path reads.
bgen_fast_view unpack_fast_block(const uint8_t* data, size_t length, uint32_t D,
                                 const bgen_fast_file& file, const std::string& id,
                                 std::vector<uint8_t>& scratch);

// Row of each file sample in the caller's output, or -1 when it is not used:
// from per-file-sample exclusion flags (any container with size() and [],
// e.g. filter::sample_excluded); kept samples are numbered 0, 1, ... in file order.
template <class Flags>
std::vector<int32_t> bgen_rows_from_exclusion(const Flags& excluded) {
  std::vector<int32_t> rows(static_cast<size_t>(excluded.size()), -1);
  int32_t k = 0;
  for (size_t j = 0; j < rows.size(); ++j)
    if (!excluded[j]) rows[j] = k++;
  return rows;
}

// Calls f(row, missing, p0, p1, p2) for every file sample with rows[j] >= 0,
// in file order: p0, p1, p2 the probabilities of 0, 1 and 2 copies of the
// record's second allele (p2 = 0 when p0 + p1 exceeds 1), as the parser path gives them.
template <class F>
inline void for_each_fast_sample(const bgen_fast_view& view, const int32_t* rows, F&& f) {
  const double denom = 255.0;  // 2^8 - 1, as the parser divides
  for (uint32_t j = 0; j < view.n_samples; ++j) {
    const int32_t row = rows[j];
    if (row < 0) continue;
    if (view.ploidy[j] & 0x80) {
      f(row, true, -1.0, -1.0, -1.0);
      continue;
    }
    double p0, p1, p2;
    bgen_diploid_probs(view.probs[2 * j] / denom, view.probs[2 * j + 1] / denom, &p0, &p1, &p2);
    f(row, false, p0, p1, p2);
  }
}

// Expected count of the counted allele for every used sample, written to
// out[row * stride]: the record's first allele, 2 - (p1 + 2 p2), or with
// ref_first its second allele, p1 + 2 p2; -3 for a missing sample. Equal, bit
// for bit, to 2 - bgen_dosage (or bgen_dosage) of the parser's lists.
void decode_fast_dosages(const bgen_fast_view& view, const int32_t* rows, bool ref_first, double* out,
                         std::ptrdiff_t stride = 1);
