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

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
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

// Bytes of the file read through a buffer that holds a window of it: a run of
// records that follow each other in the file is read with a few large reads
// instead of a seek and several small reads per record. The buffer is the
// caller's (kept from call to call); `span` is the least number of bytes a
// refill reads (0: exactly what is asked).
class bgen_window {
 public:
  bgen_window(std::istream& stream, uint64_t file_size, std::vector<uint8_t>& buffer, size_t span)
      : in_(stream), file_size_(file_size), buf_(buffer), span_(span) {}
  // The n bytes at `offset`, or nullptr when the file does not hold them
  // (the file size given, or the bytes the stream delivers). The pointer is
  // valid until the next call.
  const uint8_t* get(uint64_t offset, uint64_t n);

 private:
  std::istream& in_;
  uint64_t file_size_;
  std::vector<uint8_t>& buf_;
  size_t span_;
  uint64_t start_ = 0, length_ = 0;
  bool filled_ = false;
};

// Reads of 1 MB at a time through a window.
constexpr size_t kBgenWindowSpan = size_t{1} << 20;

// Raw read of the record at byte offset `offset`: skips its identifying data
// (layout 2, which must have two alleles), reads the block length C, the
// decompressed length D and the C - 4 compressed bytes into data. C, D and the
// allele lengths are checked against the file size, D against what C - 4 bytes
// can decompress to. Throws a message naming variant `id` on failure.
void read_fast_record(std::istream& stream, uint64_t offset, const bgen_fast_file& file,
                      const std::string& id, std::vector<uint8_t>* data, uint32_t* C, uint32_t* D);
// The same through a window of the file (file.file_size its size).
void read_fast_record(bgen_window& window, uint64_t offset, const bgen_fast_file& file,
                      const std::string& id, std::vector<uint8_t>* data, uint32_t* C, uint32_t* D);

// A decompressed and checked fast-path block.
struct bgen_fast_view {
  uint32_t n_samples = 0;          // S (equal to the file's N)
  const uint8_t* ploidy = nullptr;  // S ploidy bytes; bit 7: missing
  const uint8_t* probs = nullptr;   // 2 S probability bytes: P(first allele twice), P(one copy each)
};

// The decompression state of one thread: a zlib (DEFLATE) and a zstd
// decompressor, made once and kept from block to block, and the buffer of the
// decompressed block (grown to the largest block seen, never shrunk).
class bgen_inflater {
 public:
  bgen_inflater();
  ~bgen_inflater();
  bgen_inflater(bgen_inflater&& other) noexcept;
  bgen_inflater& operator=(bgen_inflater&& other) noexcept;
  bgen_inflater(const bgen_inflater&) = delete;
  bgen_inflater& operator=(const bgen_inflater&) = delete;

  // Decompresses the n bytes at src into out(); false unless they make
  // exactly D bytes.
  bool inflate(const uint8_t* src, size_t n, uint32_t D, bool zlib);
  const uint8_t* out() const { return out_.data(); }
  // The buffer itself (for callers that keep the decompressed bytes).
  std::vector<uint8_t>& buffer() { return out_; }
  // Room for n doubles of the decoders' own use (grown, never shrunk).
  double* work(size_t n) {
    if (work_.size() < n) work_.resize(n);
    return work_.data();
  }

 private:
  void release();
  struct libdeflate_decompressor* deflate_ = nullptr;
  struct ZSTD_DCtx_s* zstd_ = nullptr;
  std::vector<uint8_t> out_;
  std::vector<double> work_;
};

// Inflaters lent to whichever threads decode at once (loops of any team size,
// nested or not): one is made for each thread that decodes while all the
// others are in use, and kept for the run.
class bgen_inflater_pool {
 public:
  class lease {
   public:
    lease(bgen_inflater_pool& pool) : pool_(pool), item_(pool.take()) {}
    ~lease() { pool_.give(std::move(item_)); }
    lease(const lease&) = delete;
    lease& operator=(const lease&) = delete;
    bgen_inflater& operator*() { return *item_; }

   private:
    bgen_inflater_pool& pool_;
    std::unique_ptr<bgen_inflater> item_;
  };

 private:
  std::unique_ptr<bgen_inflater> take();
  void give(std::unique_ptr<bgen_inflater> item);
  std::mutex mutex_;
  std::vector<std::unique_ptr<bgen_inflater>> free_;
};

// Decompresses `length` compressed bytes (data of read_fast_record) with the
// thread's inflater and checks the block (the view points into the inflater's
// buffer). Throws as the form below.
bgen_fast_view unpack_fast_block(const uint8_t* data, size_t length, uint32_t D,
                                 const bgen_fast_file& file, const std::string& id,
                                 bgen_inflater& inflater);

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
// What the step-2 decoders of a run share: the inflaters, and the file
// sample of each kept sample in order with the kept row of each file sample
// (made once, at the first decoded variant, from the exclusion flags, which
// do not change once decoding starts).
struct bgen_decode_state {
  bgen_inflater_pool inflaters;
  // The buffer of the raw reads of the calling thread (a bgen_window's).
  std::vector<uint8_t> window;
  template <class Flags>
  const std::vector<uint32_t>& kept_samples(const Flags& excluded) {
    std::call_once(kept_once_, [&] {
      rows_ = bgen_rows_from_exclusion(excluded);
      for (size_t j = 0; j < rows_.size(); ++j)
        if (rows_[j] >= 0) kept_.push_back(static_cast<uint32_t>(j));
    });
    return kept_;
  }
  // Row of each file sample (-1: excluded); valid after kept_samples.
  const std::vector<int32_t>& kept_rows() const { return rows_; }
  // Facts of the sample masks, which do not change once decoding starts,
  // taken once instead of per variant: flags() gives (every kept sample is
  // analysed, some sample is masked for some trait).
  template <class F>
  void set_run_flags(F&& flags) {
    std::call_once(flags_once_, [&] {
      const std::pair<bool, bool> f = flags();
      all_analysed_ = f.first;
      trait_masks_ = f.second;
    });
  }
  bool all_analysed() const { return all_analysed_; }
  bool trait_masks() const { return trait_masks_; }

 private:
  std::once_flag kept_once_;
  std::vector<uint32_t> kept_;
  std::vector<int32_t> rows_;
  std::once_flag flags_once_;
  bool all_analysed_ = false, trait_masks_ = false;
};

// The probability of each 8-bit value: i / (2^8 - 1), as the parser divides.
extern const std::array<double, 256> kBgenProb8;

template <class F>
inline void for_each_fast_sample(const bgen_fast_view& view, const int32_t* rows, F&& f) {
  for (uint32_t j = 0; j < view.n_samples; ++j) {
    const int32_t row = rows[j];
    if (row < 0) continue;
    if (view.ploidy[j] & 0x80) {
      f(row, true, -1.0, -1.0, -1.0);
      continue;
    }
    double p0, p1, p2;
    bgen_diploid_probs(kBgenProb8[view.probs[2 * j]], kBgenProb8[view.probs[2 * j + 1]], &p0, &p1, &p2);
    f(row, false, p0, p1, p2);
  }
}

// Expected count of the counted allele for every used sample, written to
// out[row * stride]: the record's first allele, 2 - (p1 + 2 p2), or with
// ref_first its second allele, p1 + 2 p2; -3 for a missing sample. Equal, bit
// for bit, to 2 - bgen_dosage (or bgen_dosage) of the parser's lists.
void decode_fast_dosages(const bgen_fast_view& view, const int32_t* rows, bool ref_first, double* out,
                         std::ptrdiff_t stride = 1);
