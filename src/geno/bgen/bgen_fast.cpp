/*
 * Reads variant records of a compressed bgen file at given offsets and turns their 8-bit genotype
 * probabilities into dosages. check_bgen probes the first record to decide whether this path fits
 * the file. After that, read_fast_record copies a record's compressed bytes and its sizes,
 * unpack_fast_block inflates and validates them, and decode_fast_dosages writes the values. The
 * view passed between the last two owns nothing: it points into the inflater's output, so it must
 * be decoded before that inflater is used again. Bad records are reported by throwing a
 * std::string.
 */
#include "geno/bgen/bgen_fast.h"

#include <libdeflate.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <utility>

#include "geno/bgen/bgen_parser.h"

namespace {

// Assembles the value byte by byte, so p needs no alignment and the host's byte order does not
// matter: bytes 02 01 give 0x0102 = 258. Widening to T before the shift keeps high bytes from
// being shifted out of an int.
template <class T>
T le(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

std::string cut_short(const std::string& id) {
  return "BGenError\nbgen file ends inside the record of variant: " + id;
}

}  // namespace

namespace {
// A stored byte stands for byte / 255, so 51 gives 0.2 and 255 exactly 1.
constexpr std::array<double, 256> prob8_table() {
  std::array<double, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = i / 255.0;
  return t;
}
}  // namespace

const std::array<double, 256> kBgenProb8 = prob8_table();

bgen_inflater::bgen_inflater() {
  deflate_ = libdeflate_alloc_decompressor();
  zstd_ = ZSTD_createDCtx();
  if (deflate_ == nullptr || zstd_ == nullptr) {
    // The destructor does not run when a constructor throws, so whichever of the two handles was
    // obtained is freed here.
    release();
    throw std::bad_alloc();
  }
}

bgen_inflater::~bgen_inflater() { release(); }

// Nulling the handles lets this run again without a double free.
void bgen_inflater::release() {
  if (deflate_ != nullptr) libdeflate_free_decompressor(deflate_);
  if (zstd_ != nullptr) ZSTD_freeDCtx(zstd_);
  deflate_ = nullptr;
  zstd_ = nullptr;
}

// The source is left with null handles: its destructor then frees nothing, but it can no longer
// inflate.
bgen_inflater::bgen_inflater(bgen_inflater&& other) noexcept
    : deflate_(std::exchange(other.deflate_, nullptr)),
      zstd_(std::exchange(other.zstd_, nullptr)),
      out_(std::move(other.out_)),
      work_(std::move(other.work_)) {}

bgen_inflater& bgen_inflater::operator=(bgen_inflater&& other) noexcept {
  if (this != &other) {
    release();
    deflate_ = std::exchange(other.deflate_, nullptr);
    zstd_ = std::exchange(other.zstd_, nullptr);
    out_ = std::move(other.out_);
    work_ = std::move(other.work_);
  }
  return *this;
}

bool bgen_inflater::inflate(const uint8_t* src, size_t n, uint32_t D, bool zlib) {
  // The buffer only grows, so after a smaller block it still holds old bytes past D; readers must
  // stay within D. Growing it invalidates pointers from an earlier call.
  if (out_.size() < D) out_.resize(D);
  if (zlib) {
    // The whole zlib stream (header, DEFLATE data, Adler-32 check) must
    // make exactly D bytes; bytes after its end are not read, as zlib's
    // uncompress() leaves them.
    size_t len = 0;
    const libdeflate_result rc = libdeflate_zlib_decompress(deflate_, src, n, out_.data(), D, &len);
    return rc == LIBDEFLATE_SUCCESS && len == D;
  }
  // The frame must declare its size, and that size must equal D, before anything is decompressed;
  // a frame without one counts as a failure.
  const unsigned long long frame = ZSTD_getFrameContentSize(src, n);
  if (frame == ZSTD_CONTENTSIZE_UNKNOWN || frame == ZSTD_CONTENTSIZE_ERROR || frame != D) return false;
  const size_t rc = ZSTD_decompressDCtx(zstd_, out_.data(), D, src, n);
  return !ZSTD_isError(rc) && rc == D;
}

// Hands out the inflater returned last, with the buffers it has already grown. A new one is made
// after the lock is released, so its allocation does not hold up other threads.
std::unique_ptr<bgen_inflater> bgen_inflater_pool::take() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!free_.empty()) {
      std::unique_ptr<bgen_inflater> item = std::move(free_.back());
      free_.pop_back();
      return item;
    }
  }
  return std::make_unique<bgen_inflater>();
}

void bgen_inflater_pool::give(std::unique_ptr<bgen_inflater> item) {
  if (!item) return;
  std::lock_guard<std::mutex> hold(mutex_);
  free_.push_back(std::move(item));
}

const char* const kBgenDecompressFailure = "failed to decompress genotype data block for variant: ";

void check_bgen(const std::string& bgen_file, const std::string& kind, bool& zlib, bool& fast_path,
                int& bits, int x_code) {
  // For other kinds the outputs keep the caller's values. Likewise, bits is set only when the
  // probe reaches the end.
  if (kind != "bgen") return;
  BgenParser parser;
  parser.open(bgen_file);
  const auto& ctx = parser.context;
  zlib = (ctx.compression() == genfile::bgen::e_ZlibCompression);
  if (ctx.layout() != 2 || ctx.compression() == genfile::bgen::e_NoCompression) {
    fast_path = false;
    return;
  }
  // Probe the first record as the fast path reads it.
  bgen_fast_file file = bgen_fast_file_of(*parser.stream, ctx.number_of_samples, zlib);
  std::vector<uint8_t> data;
  bgen_inflater inflater;
  uint32_t C = 0, D = 0;
  try {
    read_fast_record(*parser.stream, parser.first_record(), file, "(first variant)", &data, &C, &D);
  } catch (const std::string&) {
    // A first record this path cannot read is not an error here; it only turns the fast path off.
    fast_path = false;
    return;
  }
  const uint32_t N = ctx.number_of_samples;
  // The order matters: the output may be read only after inflate succeeds, and D >= 10 + N
  // guarantees that the byte at 9 + N exists. With N = 100 that is byte 109.
  if (!inflater.inflate(data.data(), data.size(), D, zlib) || D < 10ull + N || le<uint32_t>(inflater.out()) != N) {
    fast_path = false;
    return;
  }
  bits = inflater.out()[9 + N];
  fast_path = (bits == 8);
}

bgen_fast_file bgen_fast_file_of(std::istream& stream, uint32_t n_samples, bool zlib) {
  bgen_fast_file f;
  // tellg gives -1 on a stream in a failed state, hence the clear before it. The position is
  // restored afterwards, or set to 0 if it was unknown. An unknown size becomes 0, which makes
  // read_fast_record refuse every offset.
  stream.clear();
  std::streamoff here = stream.tellg();
  stream.seekg(0, std::ios::end);
  std::streamoff size = stream.tellg();
  stream.clear();
  stream.seekg(here < 0 ? 0 : here);
  f.file_size = size < 0 ? 0 : static_cast<uint64_t>(size);
  f.n_samples = n_samples;
  f.zlib = zlib;
  return f;
}

// Returns n bytes at offset, from the buffer if it holds them all, otherwise after a refill
// starting at offset. The pointer lasts until the next refill. Null means the range passes the
// file's end or the read came up short.
const uint8_t* bgen_window::get(uint64_t offset, uint64_t n) {
  // Subtracting instead of adding avoids overflow: in a 1000-byte file, offset 990 with n = 20
  // fails because 20 > 10.
  if (offset > file_size_ || n > file_size_ - offset) return nullptr;
  if (filled_ && offset >= start_ && offset - start_ <= length_ && n <= length_ - (offset - start_))
    return buf_.data() + (offset - start_);
  const uint64_t want = std::min<uint64_t>(std::max<uint64_t>(n, span_), file_size_ - offset);
  if (buf_.size() < want) buf_.resize(want);
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(offset));
  in_.read(reinterpret_cast<char*>(buf_.data()), static_cast<std::streamsize>(want));
  const std::streamsize got = in_.gcount();
  // A short read sets the stream's fail bits, which would block later reads.
  in_.clear();
  filled_ = got > 0;
  start_ = offset;
  length_ = got > 0 ? static_cast<uint64_t>(got) : 0;
  if (length_ < n) return nullptr;
  return buf_.data();
}

void read_fast_record(bgen_window& in, uint64_t offset, const bgen_fast_file& file,
                      const std::string& id, std::vector<uint8_t>* data, uint32_t* C, uint32_t* D) {
  if (offset >= file.file_size) throw cut_short(id);
  uint64_t pos = offset;
  // Identifying data: variant id, rsid, chromosome (uint16 lengths), position,
  // allele count, two alleles (uint32 lengths); only the lengths matter here.
  for (int f = 0; f < 3; ++f) {
    const uint8_t* b = in.get(pos, 2);
    if (b == nullptr) throw cut_short(id);
    pos += 2 + static_cast<uint64_t>(le<uint16_t>(b));
    if (pos > file.file_size) throw cut_short(id);
  }
  const uint8_t* b = in.get(pos, 6);
  if (b == nullptr) throw cut_short(id);
  const uint16_t K = le<uint16_t>(b + 4);
  pos += 6;
  if (K != 2) throw "only unphased bgen are supported.\nvariant '" + id + "' is not bi-allelic.";
  for (int a = 0; a < 2; ++a) {
    b = in.get(pos, 4);
    if (b == nullptr) throw cut_short(id);
    // The length is widened first: in 32 bits, 4 + 0xFFFFFFFF would wrap to 3 and pass the
    // end-of-file test.
    pos += 4 + static_cast<uint64_t>(le<uint32_t>(b));
    if (pos > file.file_size) throw cut_short(id);
  }
  b = in.get(pos, 8);
  if (b == nullptr) throw cut_short(id);
  *C = le<uint32_t>(b);
  *D = le<uint32_t>(b + 4);
  pos += 4;  // C itself; D is the first of the C bytes
  // C counts D's four bytes too, so C = 1004 leaves 1000 compressed bytes. Refusing C < 4 keeps
  // the subtraction below from wrapping.
  if (*C < 4 || pos + *C > file.file_size) throw cut_short(id);
  const uint64_t n = *C - 4;
  // D later sizes the inflater's output buffer, so a value beyond the limit for n compressed bytes
  // is refused before such an allocation.
  if (*D > genfile::bgen::max_uncompressed_length(
               file.zlib ? genfile::bgen::e_ZlibCompression : genfile::bgen::e_ZstdCompression, n))
    throw kBgenDecompressFailure + id;
  b = in.get(pos + 4, n);
  if (b == nullptr) throw cut_short(id);
  // A quarter more room than the record needs: a buffer kept from block to
  // block for records of about this size is then seldom made again.
  if (data->capacity() < n) data->reserve(n + n / 4);
  data->resize(n);
  if (n > 0) std::memcpy(data->data(), b, n);
}

void read_fast_record(std::istream& stream, uint64_t offset, const bgen_fast_file& file,
                      const std::string& id, std::vector<uint8_t>* data, uint32_t* C, uint32_t* D) {
  std::vector<uint8_t> buffer;
  bgen_window in(stream, file.file_size, buffer, 0);
  read_fast_record(in, offset, file, id, data, C, D);
}

bgen_fast_view unpack_fast_block(const uint8_t* data, size_t length, uint32_t D,
                                 const bgen_fast_file& file, const std::string& id,
                                 bgen_inflater& inflater) {
  const uint32_t N = file.n_samples;
  if (!inflater.inflate(data, length, D, file.zlib)) throw kBgenDecompressFailure + id;
  const uint8_t* b = inflater.out();
  // D < 10 is tested first because the sample count cannot be read from a shorter block. The
  // 64-bit constant keeps 10 + N from wrapping.
  if (D < 10 || le<uint32_t>(b) != N || D < 10ull + N)
    throw "genotype data block of variant '" + id + "' does not hold the " + std::to_string(N) +
        " samples of the bgen file.";
  const uint32_t K = le<uint16_t>(b + 4);
  const uint8_t* ploidy = b + 8;
  const bool phased = (ploidy[N] & 1) != 0;
  const uint32_t bits = ploidy[N + 1];
  std::string why;
  if (phased) why = "phased";
  else if (K != 2) why = "not bi-allelic";
  else if (b[6] != 2 || b[7] != 2) why = "not diploid";
  if (!why.empty()) throw "only unphased bgen are supported.\nvariant '" + id + "' is " + why + ".";
  if (bits != 8)
    throw "variant '" + id + "' has " + std::to_string(bits) +
        "-bit probabilities; every variant of the bgen file must have the 8 bits of the first one.";
  // Ten fixed bytes, one ploidy byte per sample and two probabilities of one byte each: 310 bytes
  // for 100 samples. The exact match keeps the decoder within the block.
  if (D != 10ull + 3ull * N)
    throw "genotype data block of variant '" + id + "' has " + std::to_string(D) +
        " bytes, not the " + std::to_string(10ull + 3ull * N) + " of its samples.";
  // Every sample diploid (the missing flag aside): one test of the whole block.
  // Eight samples a word, then the rest one by one.
  uint64_t off = 0;
  uint32_t j = 0;
  for (; j + 8 <= N; j += 8) {
    uint64_t w;
    std::memcpy(&w, ploidy + j, sizeof w);
    // The mask drops the missing flag, and the XOR leaves 0 only for ploidy 2: 0x82 (missing,
    // diploid) gives 0, 0x01 gives 3. Differences gather in off, so one test after the loops is
    // enough.
    off |= (w & 0x3F3F3F3F3F3F3F3FULL) ^ 0x0202020202020202ULL;
  }
  for (; j < N; ++j) off |= static_cast<uint64_t>((ploidy[j] & 0x3F) ^ 2);
  if (off != 0) throw "only unphased bgen are supported.\nvariant '" + id + "' is not diploid.";
  bgen_fast_view v;
  v.n_samples = N;
  v.ploidy = ploidy;
  v.probs = ploidy + N + 2;
  return v;
}

bgen_fast_view unpack_fast_block(const uint8_t* data, size_t length, uint32_t D,
                                 const bgen_fast_file& file, const std::string& id,
                                 std::vector<uint8_t>& scratch) {
  // The view points into scratch, which lends the inflater its buffer.
  bgen_inflater inflater;
  inflater.buffer().swap(scratch);
  try {
    const bgen_fast_view v = unpack_fast_block(data, length, D, file, id, inflater);
    // Swapping vectors keeps their storage in place, so the view now points into scratch. The
    // buffer holds at least D bytes, so the resize only shrinks it and moves nothing.
    scratch.swap(inflater.buffer());
    scratch.resize(D);
    return v;
  } catch (...) {
    // The caller gets its buffer back on failure too.
    scratch.swap(inflater.buffer());
    throw;
  }
}

void decode_fast_dosages(const bgen_fast_view& view, const int32_t* rows, bool ref_first, double* out,
                         std::ptrdiff_t stride) {
  for_each_fast_sample(view, rows, [&](int32_t row, bool missing, double, double p1, double p2) {
    double& x = out[static_cast<std::ptrdiff_t>(row) * stride];
    if (missing) {
      x = -3.0;
      return;
    }
    // Expected count of one allele: p1 = 0.2 and p2 = 0.7 give 1.6, or 0.4 for the other allele
    // when ref_first is false. The -3 above marks a missing sample and must not go through this
    // flip.
    const double s = p1 + 2.0 * p2;
    x = ref_first ? s : 2.0 - s;
  });
}
