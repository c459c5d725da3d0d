/*
 * Turns the bytes of a BGEN stream into header values, identifiers and one list of probabilities
 * per sample. read_offset comes first, then read_header_block, whose file_size in Context bounds
 * every variable length read later through bytes_left. For a record, read_snp_identifying_data
 * must run before its genotype block is skipped or read, because both continue from the stream
 * position it leaves. A block then passes through stored_block_length, decompression if needed,
 * and parse_v11 or parse_v12, which push values into the caller's ProbSetter. Malformed input is
 * reported by throwing BGenError.
 */
#include "geno/bgen/bgen_records.h"

#include <limits>
#include <stdexcept>

#include <zlib.h>
#include <zstd.h>

namespace genfile {
namespace bgen {

BGenError::BGenError(std::string d) : detail(std::move(d)) {}
BGenError::~BGenError() = default;

// Builds the message on the first call and caches it in text_, so the returned pointer stays valid
// as long as the object. A change to detail after that first call no longer shows.
const char* BGenError::what() const noexcept {
  try {
    if (text_.empty()) {
      // The override has to be const, so filling the cache needs the cast.
      auto* self = const_cast<BGenError*>(this);
      self->text_ = detail.empty() ? std::string("BGenError") : "BGenError\n" + detail;
    }
    return text_.c_str();
  } catch (...) {
    // Building the string can allocate and throw, which would end the program inside a noexcept
    // function; a literal needs no allocation.
    return "BGenError";
  }
}

namespace {

// Bytes left in the file after the current position (0 when it is unknown).
uint64_t bytes_left(std::istream& stream, const Context& context) {
  std::streamoff here = stream.tellg();
  // A failed tellg gives -1. Returning 0 then makes the callers refuse any non-zero length instead
  // of trusting a position that is not known.
  if (here < 0 || static_cast<uint64_t>(here) > context.file_size) return 0;
  return context.file_size - static_cast<uint64_t>(here);
}

// Reads exactly n bytes; false when fewer were there.
bool read_bytes(std::istream& stream, void* out, std::streamsize n) {
  // A zero-length read must not touch the stream: read would set failbit on a stream already at
  // its end. It also lets callers pass the data pointer of an empty vector.
  if (n == 0) return true;
  stream.read(static_cast<char*>(out), n);
  return stream.gcount() == n;
}

template <class T>
bool read_le(std::istream& stream, T* value) {
  unsigned char b[sizeof(T)];
  // On a short read *value keeps its old content, so callers have to test the result before using
  // it.
  if (!read_bytes(stream, b, sizeof(T))) return false;
  T v = 0;
  // Assembles the value from little-endian bytes whatever the host's byte order: 0x10 0x27 gives
  // 0x2710 = 10000. The cast before the shift keeps a high byte of a 32-bit value from being
  // shifted into the sign bit of an int.
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(b[i]) << (8 * i));
  *value = v;
  return true;
}

template <class T>
void read_le_or_throw(std::istream& stream, T* value, const char* what) {
  if (!read_le(stream, value)) throw BGenError(std::string("file ends inside ") + what);
}

// The same assembly from memory, with no bounds check: the caller must have made sure that
// sizeof(T) bytes are there. Working byte by byte, it needs no alignment.
template <class T>
T get_le(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

void read_text(std::istream& stream, const Context& context, uint64_t length, std::string* data,
               const char* what) {
  // The check comes before the resize, so a corrupt 32-bit length cannot ask for gigabytes. It
  // relies on context.file_size being set already.
  if (length > bytes_left(stream, context))
    throw BGenError(std::string("file ends inside ") + what);
  data->resize(length);
  if (!read_bytes(stream, &(*data)[0], static_cast<std::streamsize>(length)))
    throw BGenError(std::string("file ends inside ") + what);
}

// Length of the stored genotype block of the current record (reads C when the
// file stores it) and check that it fits in the file.
uint64_t stored_block_length(std::istream& stream, const Context& context) {
  uint64_t length;
  // Only uncompressed data outside layout 2 have no stored length. Their size follows from the
  // header at three uint16 values per sample, so 500 samples take 3000 bytes.
  if (context.compression() != e_NoCompression || context.layout() == 2) {
    uint32_t C;
    read_le_or_throw(stream, &C, "the length of a genotype data block");
    length = C;
  } else {
    length = 6ull * context.number_of_samples;
  }
  // Reading C has moved the stream, so the bytes left are counted from the start of the block
  // itself.
  if (length > bytes_left(stream, context))
    throw BGenError("genotype data block of " + std::to_string(length) +
                    " bytes runs past the end of the file");
  return length;
}

// Reads B-bit values packed least significant bit first.
class BitReader {
 public:
  // The caller has checked that [begin, end) holds every value it will ask for.
  BitReader(const uint8_t* begin, uint32_t bits)
      : p_(begin), bits_(bits), mask_((1ull << bits) - 1) {}
  // Loads single bytes only until bits_ bits are there, so it never touches a byte beyond the last
  // value asked for. Fewer than 8 bits stay over between calls, so acc_ holds at most 7 + 32 = 39
  // bits. With 4-bit values, the byte 0xA3 yields 3 and then 10.
  uint64_t next() {
    while (n_ < bits_) {
      acc_ |= static_cast<uint64_t>(*p_++) << n_;
      n_ += 8;
    }
    uint64_t v = acc_ & mask_;
    acc_ >>= bits_;
    n_ -= bits_;
    return v;
  }

 private:
  const uint8_t* p_;
  uint32_t bits_;
  uint64_t mask_;
  uint64_t acc_ = 0;
  uint32_t n_ = 0;
};

// Entries of an unphased sample of ploidy Z with K alleles: C(Z + K - 1, K - 1),
// or a value above `cap` (returned as cap + 1) when it is larger than cap.
uint64_t unphased_entries(uint32_t Z, uint32_t K, uint64_t cap) {
  // C(Z + K - 1, Z), built up multiplicatively; exact at every step.
  uint64_t r = 1;
  // C(n, k) equals C(n, n - k), so the smaller of the two gives the shorter loop. Z = 2 and K = 3
  // give n = 4, k = 2, and r goes 1, 3, 6: the six genotypes of three alleles. Z = 0 or K = 1
  // skips the loop and gives 1.
  uint64_t k = std::min<uint64_t>(Z, K - 1);
  uint64_t n = static_cast<uint64_t>(Z) + K - 1;
  for (uint64_t i = 1; i <= k; ++i) {
    // r * (n - k + i) / i, guarding against overflow and the cap.
    uint64_t f = n - k + i;
    // Before step i, r is C(n - k + i - 1, i - 1), so the division leaves no remainder. It must
    // follow the multiplication, as r / i alone need not be whole.
    unsigned __int128 t = static_cast<unsigned __int128>(r) * f / i;
    // Each factor f / i is at least 1, so r never shrinks and a value above the cap can be given
    // up at once. This also keeps the loop short for absurd ploidy and allele counts.
    if (t > cap) return cap + 1;
    r = static_cast<uint64_t>(t);
  }
  return r;
}

block_summary parse_v11(const uint8_t* begin, const uint8_t* end, const Context& context,
                        ProbSetter& setter) {
  const uint32_t N = context.number_of_samples;
  // The loop below steps 6 bytes per sample without further checks, so the size has to match
  // exactly.
  if (static_cast<uint64_t>(end - begin) != 6ull * N)
    throw BGenError("layout-1 genotype data of " + std::to_string(end - begin) +
                    " bytes, expected 6 x " + std::to_string(N));
  const double scale = v11::impl::get_probability_conversion_factor(context.flags);
  block_summary summary;
  summary.n_alleles = 2;
  summary.min_ploidy = summary.max_ploidy = 2;
  summary.bits = 16;
  // initialise has to come before set_sample, which makes no range check of its own: the lists
  // must already exist when they are indexed.
  setter.initialise(N, 2);
  setter.reserve_entries(3);
  const uint8_t* p = begin;
  for (uint32_t i = 0; i < N; ++i, p += 6) {
    setter.set_sample(i);
    setter.set_number_of_entries(3);
    uint16_t v0 = get_le<uint16_t>(p), v1 = get_le<uint16_t>(p + 2), v2 = get_le<uint16_t>(p + 4);
    if (v0 == 0 && v1 == 0 && v2 == 0) {
      // Three zero probabilities are how these layouts store a missing sample.
      ++summary.n_missing;
      for (int k = 0; k < 3; ++k) setter.set_value(MissingValue());
    } else {
      // All three probabilities are stored here, so none is derived and their sum is not forced to
      // 1. With scale 32768, a stored 16384 becomes 0.5.
      setter.set_value(v0 / scale);
      setter.set_value(v1 / scale);
      setter.set_value(v2 / scale);
    }
  }
  return summary;
}

// Works in two passes: the first checks the ploidy bytes and counts the stored values, the second
// decodes them. The setter is not touched until the first pass has succeeded, so a block refused
// there leaves the caller's lists as they were.
block_summary parse_v12(const uint8_t* begin, const uint8_t* end, const Context& context,
                        ProbSetter& setter) {
  const uint64_t size = static_cast<uint64_t>(end - begin);
  const uint32_t N = context.number_of_samples;
  if (size < 8) throw BGenError("layout-2 genotype data shorter than 8 bytes");
  if (get_le<uint32_t>(begin) != N)
    throw BGenError("genotype data block holds " + std::to_string(get_le<uint32_t>(begin)) +
                    " samples, the header " + std::to_string(N));
  // The fixed part is 8 leading bytes, N ploidy bytes, the phased byte and the bits byte, together
  // N + 10. The sum is taken in 64 bits so that a huge N cannot wrap.
  if (size < static_cast<uint64_t>(N) + 10)
    throw BGenError("layout-2 genotype data shorter than N + 10 bytes");
  block_summary summary;
  summary.n_alleles = get_le<uint16_t>(begin + 4);
  summary.min_ploidy = begin[6];
  summary.max_ploidy = begin[7];
  // One byte per sample: the low six bits are the ploidy and the top bit marks it missing, so 0x82
  // is a missing diploid sample.
  const uint8_t* ploidy = begin + 8;
  summary.phased = (ploidy[N] & 1) != 0;
  summary.bits = ploidy[N + 1];
  const uint8_t* data = ploidy + N + 2;
  const uint32_t K = summary.n_alleles;
  const uint32_t B = summary.bits;
  // Needed before B is used as a divisor for cap, as a shift count, and as the width of a
  // BitReader.
  if (B < 1 || B > 32) throw BGenError("bits per probability " + std::to_string(B) + " not in 1-32");
  // Keeps K - 1 from wrapping around in the counts below.
  if (K < 1) throw BGenError("variant with no allele");
  if (summary.min_ploidy > summary.max_ploidy || summary.max_ploidy > 63)
    throw BGenError("invalid ploidy range");

  // Count the stored values first, so that every list is sized only once the
  // data are known to hold them.
  const uint64_t bits_available = (size - (N + 10)) * 8;
  // With N = 100 and size = 310, 200 bytes or 1600 bits are left. At B = 8 the cap is 200, just
  // enough for two values from each of 100 diploid bi-allelic samples.
  const uint64_t cap = bits_available / B;  // most values the data can hold
  uint64_t n_values = 0;
  uint64_t max_entries = 0;
  for (uint32_t i = 0; i < N; ++i) {
    uint32_t Z = ploidy[i] & 0x3F;
    // Together with the range check above, this makes min_ploidy == max_ploidy == 2 proof that
    // every sample is diploid, which the shortcut below relies on.
    if (Z < summary.min_ploidy || Z > summary.max_ploidy)
      throw BGenError("sample ploidy outside the block's ploidy range");
    if (ploidy[i] & 0x80) ++summary.n_missing;
    // The limit passed is cap + 1 because entries is one more than the stored count. A larger
    // count comes back as cap + 2, so stored becomes cap + 1 and is refused below.
    uint64_t entries = summary.phased ? static_cast<uint64_t>(Z) * K : unphased_entries(Z, K, cap + 1);
    // The last probability of each group is left out of the file: one per haplotype when phased,
    // one per sample otherwise. A diploid bi-allelic sample stores 2 values either way, for 4
    // phased or 3 unphased entries. Missing samples are counted too, since their values still take
    // up space.
    uint64_t stored = summary.phased ? static_cast<uint64_t>(Z) * (K - 1) : entries - 1;
    if (stored > cap || n_values + stored > cap)
      throw BGenError("genotype probability data end too early");
    n_values += stored;
    max_entries = std::max(max_entries, entries);
  }

  setter.initialise(N, K);
  setter.reserve_entries(static_cast<size_t>(max_entries));
  // The largest B-bit value stands for probability 1, for example 255 at B = 8. The 64-bit
  // constant keeps the shift valid at B = 32.
  const double denom = static_cast<double>((1ull << B) - 1);
  const bool diploid_biallelic = (K == 2 && summary.min_ploidy == 2 && summary.max_ploidy == 2);

  // These widths fall on byte boundaries, so the values can be read without the BitReader. The
  // results must stay the same as those of the general loop below.
  if (diploid_biallelic && (B == 8 || B == 16)) {
    // Two stored values per sample, read directly as bytes or 16-bit words.
    const uint32_t step = B / 8;
    const uint8_t* p = data;
    // p moves on for missing samples as well, because their two values are present in the data.
    for (uint32_t i = 0; i < N; ++i, p += 2 * step) {
      setter.set_sample(i);
      double a = (B == 8 ? p[0] : get_le<uint16_t>(p)) / denom;
      double b = (B == 8 ? p[1] : get_le<uint16_t>(p + 2)) / denom;
      if (ploidy[i] & 0x80) {
        setter.set_number_of_entries(summary.phased ? 4 : 3);
        for (int k = 0; k < (summary.phased ? 4 : 3); ++k) setter.set_value(MissingValue());
      } else if (summary.phased) {
        setter.set_number_of_entries(4);
        // a and b are the first-allele probabilities of the two haplotypes. The entries are
        // grouped by haplotype: a, 1 - a, b, 1 - b.
        setter.set_value(a);
        setter.set_value(1.0 - a);
        setter.set_value(b);
        setter.set_value(1.0 - b);
      } else {
        double p0, p1, p2;
        // Stored bytes 51 and 102 become a = 0.2 and b = 0.4, which leaves about 0.4 for the third
        // genotype.
        bgen_diploid_probs(a, b, &p0, &p1, &p2);
        setter.set_number_of_entries(3);
        setter.set_value(p0);
        setter.set_value(p1);
        setter.set_value(p2);
      }
    }
    return summary;
  }

  // One reader serves the whole block, since samples are packed without padding between them. Each
  // sample must take exactly the values counted for it in the first pass, or all later samples are
  // decoded from shifted bits.
  BitReader reader(data, B);
  for (uint32_t i = 0; i < N; ++i) {
    setter.set_sample(i);
    const uint32_t Z = ploidy[i] & 0x3F;
    const bool missing = (ploidy[i] & 0x80) != 0;
    if (diploid_biallelic) {
      // Both values are taken before missing is looked at, to keep the reader in step.
      double a = reader.next() / denom;
      double b = reader.next() / denom;
      const uint32_t n = summary.phased ? 4 : 3;
      setter.set_number_of_entries(n);
      if (missing) {
        for (uint32_t k = 0; k < n; ++k) setter.set_value(MissingValue());
      } else if (summary.phased) {
        setter.set_value(a);
        setter.set_value(1.0 - a);
        setter.set_value(b);
        setter.set_value(1.0 - b);
      } else {
        double p0, p1, p2;
        bgen_diploid_probs(a, b, &p0, &p1, &p2);
        setter.set_value(p0);
        setter.set_value(p1);
        setter.set_value(p2);
      }
      continue;
    }
    if (summary.phased) {
      setter.set_number_of_entries(Z * K);
      // For each haplotype K - 1 values are read and the last is what remains to 1. With K = 3,
      // stored 0.5 and 0.25 give a third entry of 0.25. The sum starts anew for each haplotype.
      for (uint32_t h = 0; h < Z; ++h) {
        double sum = 0.0;
        for (uint32_t k = 0; k + 1 < K; ++k) {
          double v = reader.next() / denom;
          sum += v;
          if (missing) setter.set_value(MissingValue());
          else setter.set_value(v);
        }
        if (missing) setter.set_value(MissingValue());
        else setter.set_value(1.0 - sum);
      }
    } else {
      // The first pass has shown that this count is within the limit, so the result is the exact
      // number and not the over-limit marker.
      const uint64_t entries = unphased_entries(Z, K, cap + 1);
      setter.set_number_of_entries(static_cast<uint32_t>(entries));
      double sum = 0.0;
      // With ploidy 0 there is a single entry and nothing is read: the list becomes 1.0, or -1
      // when the sample is missing.
      for (uint64_t k = 0; k + 1 < entries; ++k) {
        double v = reader.next() / denom;
        sum += v;
        if (missing) setter.set_value(MissingValue());
        else setter.set_value(v);
      }
      if (missing) setter.set_value(MissingValue());
      else setter.set_value(1.0 - sum);
    }
  }
  return summary;
}

}  // namespace

// The added constant leaves room for very small inputs. For zlib, 1000 stored bytes may claim up
// to 1000 * 1032 + 1024 = 1033024 bytes. The result is an upper bound for refusing claims, not an
// estimate of the real size.
uint64_t max_uncompressed_length(uint32_t compression, uint64_t compressed_length) {
  // deflate expands at most about 1032-fold; a zstd block of 128 KiB can be
  // written as a 4-byte run, so allow 65536-fold there.
  if (compression == e_ZlibCompression) return compressed_length * 1032 + 1024;
  if (compression == e_ZstdCompression) return compressed_length * 65536 + (1u << 20);
  return compressed_length;
}

// Expects the stream at the very start of the file and leaves it at the header block.
void read_offset(std::istream& stream, uint32_t* offset) {
  if (!read_le(stream, offset)) throw BGenError("file too short for the offset of the first variant");
}

uint32_t read_header_block(std::istream& stream, Context* context) {
  // Finds the file size by seeking to the end and back. This has to happen before the first
  // read_text, whose length check uses file_size.
  std::streamoff here = stream.tellg();
  stream.seekg(0, std::ios::end);
  std::streamoff size = stream.tellg();
  stream.seekg(here);
  if (here < 0 || size < 0 || !stream) throw BGenError("cannot determine the file size");
  context->file_size = static_cast<uint64_t>(size);

  uint32_t L, M, N, flags;
  read_le_or_throw(stream, &L, "the header block");
  read_le_or_throw(stream, &M, "the header block");
  read_le_or_throw(stream, &N, "the header block");
  char magic[4];
  if (!read_bytes(stream, magic, 4)) throw BGenError("file ends inside the header block");
  std::string m(magic, 4);
  // The four zero bytes need the count constructor; a plain literal of zero characters would
  // compare as an empty string.
  if (m != "bgen" && m != std::string(4, '\0')) throw BGenError("wrong magic number (not a bgen file)");
  // L, M, N, the magic and the flags take 4 bytes each, 20 in all. A smaller L would make L - 20
  // wrap to a huge length.
  if (L < 20) throw BGenError("header length " + std::to_string(L) + " is below 20");
  std::string free_data;
  read_text(stream, *context, L - 20, &free_data, "the header block");
  // The flags follow the free data, so they can be read only after all L - 20 bytes have been
  // consumed; with L = 24 that is 4 bytes.
  read_le_or_throw(stream, &flags, "the header block");
  // These fields are set only once the whole header has been read, so a failure leaves all of them
  // but file_size unchanged.
  context->number_of_variants = M;
  context->number_of_samples = N;
  context->magic = m;
  context->free_data = std::move(free_data);
  context->flags = flags;
  return L;
}

uint32_t read_sample_identifier_block(std::istream& stream, const Context& context,
                                      const std::function<void(const std::string&)>& receiver) {
  uint32_t block_length, count;
  read_le_or_throw(stream, &block_length, "the sample identifier block");
  read_le_or_throw(stream, &count, "the sample identifier block");
  if (count != context.number_of_samples)
    throw BGenError("sample identifier block holds " + std::to_string(count) +
                    " identifiers, the header " + std::to_string(context.number_of_samples) +
                    " samples");
  // Starts with the two uint32 fields and adds 2 bytes plus the text for each identifier:
  // identifiers of 2 and 3 characters give 8 + 4 + 5 = 17.
  uint64_t bytes = 8;
  std::string id;
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t len;
    read_le_or_throw(stream, &len, "the sample identifier block");
    read_text(stream, context, len, &id, "the sample identifier block");
    // id is overwritten by the next round, so a receiver that keeps an identifier has to copy it.
    // A later identifier may still fail, after earlier ones were handed over.
    receiver(id);
    bytes += 2 + len;
  }
  return static_cast<uint32_t>(bytes);
}

void read_length_followed_by_data(std::istream& stream, const Context& context, uint16_t* length,
                                  std::string* data) {
  read_le_or_throw(stream, length, "a variant record");
  read_text(stream, context, *length, data, "a variant record");
}

// The type of the length pointer selects the width read from the file: alleles use this 32-bit
// form, the identifiers and the chromosome the 16-bit one.
void read_length_followed_by_data(std::istream& stream, const Context& context, uint32_t* length,
                                  std::string* data) {
  read_le_or_throw(stream, length, "a variant record");
  read_text(stream, context, *length, data, "a variant record");
}

bool read_snp_identifying_data(std::istream& stream, const Context& context, std::string* variant_id,
                               std::string* rsid, std::string* chromosome, uint32_t* position,
                               const std::function<void(std::size_t)>& set_number_of_alleles,
                               const std::function<void(std::size_t, const std::string&)>& set_allele) {
  // The data end where no byte is left for the next record; a record that
  // starts but is cut short is an error.
  if (stream.peek() == std::char_traits<char>::eof()) return false;
  const uint32_t layout = context.layout();
  uint16_t len16;
  // Outside layout 2 each record starts with its own sample count. It must equal the header's,
  // because the genotype data are sized and parsed with the header's count.
  if (layout != 2) {
    uint32_t n;
    read_le_or_throw(stream, &n, "a variant record");
    if (n != context.number_of_samples)
      throw BGenError("variant record for " + std::to_string(n) + " samples, the header has " +
                      std::to_string(context.number_of_samples));
  }
  read_length_followed_by_data(stream, context, &len16, variant_id);
  read_length_followed_by_data(stream, context, &len16, rsid);
  read_length_followed_by_data(stream, context, &len16, chromosome);
  read_le_or_throw(stream, position, "a variant record");
  // Only layout 2 stores an allele count; elsewhere a record has two alleles.
  uint16_t K = 2;
  if (layout == 2) read_le_or_throw(stream, &K, "a variant record");
  // Called before the first set_allele so that the receiver can make room for K alleles.
  set_number_of_alleles(K);
  std::string allele;
  uint32_t len32;
  for (uint16_t k = 0; k < K; ++k) {
    read_length_followed_by_data(stream, context, &len32, &allele);
    set_allele(k, allele);
  }
  // The stream is now at the genotype block, which has to be read or skipped before the next
  // record can be read.
  return true;
}

void ignore_genotype_data_block(std::istream& stream, const Context& context) {
  // The length check matters here because seeking past the end of a file often succeeds, so a
  // truncated block would go unnoticed.
  uint64_t length = stored_block_length(stream, context);
  stream.seekg(static_cast<std::streamoff>(length), std::ios::cur);
  if (!stream) throw BGenError("cannot skip a genotype data block");
}

void read_genotype_data_block(std::istream& stream, const Context& context,
                              std::vector<uint8_t>* buffer) {
  uint64_t length = stored_block_length(stream, context);
  buffer->resize(length);
  if (!read_bytes(stream, buffer->data(), static_cast<std::streamsize>(length)))
    throw BGenError("file ends inside a genotype data block");
}

void uncompress_probability_data(const Context& context, const std::vector<uint8_t>& compressed,
                                 std::vector<uint8_t>* buffer) {
  const uint32_t compression = context.compression();
  if (compression == e_NoCompression) {
    buffer->assign(compressed.begin(), compressed.end());
    return;
  }
  if (compression != e_ZlibCompression && compression != e_ZstdCompression)
    throw BGenError("unknown compression " + std::to_string(compression));
  const uint8_t* src = compressed.data();
  uint64_t src_len = compressed.size();
  uint64_t D;
  if (context.layout() == 1) {
    D = 6ull * context.number_of_samples;
  } else {
    if (src_len < 4) throw BGenError("compressed genotype data block shorter than 4 bytes");
    // In layout 2 the first 4 stored bytes give the decompressed size and count towards C, so the
    // compressed stream starts after them.
    D = get_le<uint32_t>(src);
    src += 4;
    src_len -= 4;
  }
  // Refuses an impossible size before the buffer is enlarged to it.
  if (D > max_uncompressed_length(compression, src_len))
    throw BGenError("genotype data block claims " + std::to_string(D) +
                    " bytes, more than its compressed data can hold");
  buffer->resize(D);
  if (compression == e_ZlibCompression) {
    // uncompress takes the buffer's capacity in out_len and returns the bytes written there.
    // Comparing with D afterwards catches a stream that ends early with Z_OK.
    uLongf out_len = static_cast<uLongf>(D);
    int rc = uncompress(buffer->data(), &out_len, src, static_cast<uLong>(src_len));
    if (rc != Z_OK || out_len != D) throw BGenError("failed to decompress genotype data block (zlib)");
  } else {
    // The frame has to state its own size and agree with D; a frame written without a content size
    // is refused.
    unsigned long long frame = ZSTD_getFrameContentSize(src, src_len);
    if (frame == ZSTD_CONTENTSIZE_UNKNOWN || frame == ZSTD_CONTENTSIZE_ERROR || frame != D)
      throw BGenError("failed to decompress genotype data block (zstd frame size)");
    size_t rc = ZSTD_decompress(buffer->data(), D, src, src_len);
    // ZSTD_decompress returns either a size or an error code in the same number, so it has to pass
    // ZSTD_isError before it means a length.
    if (ZSTD_isError(rc) || rc != D) throw BGenError("failed to decompress genotype data block (zstd)");
  }
}

block_summary parse_probability_data(const uint8_t* begin, const uint8_t* end,
                                     const Context& context, ProbSetter& setter) {
  if (context.layout() == 2) return parse_v12(begin, end, context, setter);
  return parse_v11(begin, end, context, setter);
}

block_summary read_and_parse_genotype_data_block(std::istream& stream, const Context& context,
                                                 ProbSetter& setter, std::vector<uint8_t>* raw,
                                                 std::vector<uint8_t>* data) {
  read_genotype_data_block(stream, context, raw);
  // Uncompressed data are parsed straight from raw to save a copy. data is then left alone and may
  // still hold an earlier block.
  if (context.compression() == e_NoCompression)
    return parse_probability_data(raw->data(), raw->data() + raw->size(), context, setter);
  uncompress_probability_data(context, *raw, data);
  return parse_probability_data(data->data(), data->data() + data->size(), context, setter);
}

namespace v11 {
namespace impl {
double get_probability_conversion_factor(uint32_t flags) {
  return ((flags & e_Layout) >> 2) == 0 ? 10000.0 : 32768.0;
}
}  // namespace impl
}  // namespace v11

}  // namespace bgen
}  // namespace genfile

void ProbSetter::initialise(uint32_t n_samples, uint32_t n_alleles) {
  probs.resize(n_samples);
  // clear keeps the capacity, so reading many variants into the same lists seldom allocates.
  for (auto& p : probs) p.clear();
  sample_i = 0;
  entry_i = 0;
}

void ProbSetter::reserve_entries(size_t n) {
  for (auto& p : probs) p.reserve(n);
}

bool ProbSetter::set_sample(uint32_t i) {
  sample_i = i;
  entry_i = 0;
  return true;
}

void ProbSetter::set_number_of_entries(uint32_t n) {
  // Indexes without a check, so initialise must have made more than sample_i lists.
  probs[sample_i].resize(n);
  entry_i = 0;
}

void ProbSetter::set_value(double value) {
  auto& p = probs[sample_i];
  // Catches more values than set_number_of_entries announced. This is std::out_of_range, not
  // BGenError, as it means the calls disagree and not that the file is bad.
  if (entry_i >= p.size()) throw std::out_of_range("ProbSetter::set_value: entry past the list");
  p[entry_i++] = value;
}

// No probability is negative, so a reader can recognise a missing sample by its first entry, as
// bgen_dosage does.
void ProbSetter::set_value(genfile::MissingValue) { set_value(-1.0); }

uint64_t n_choose_k(uint64_t n, uint64_t k) {
  // Also keeps n - k from wrapping below zero.
  if (k > n) return 0;
  k = std::min(k, n - k);
  uint64_t r = 1;
  // Multiplying before dividing keeps each step whole: for C(5, 2), r goes 1, 4, 10. Unlike
  // unphased_entries there is no cap, so the product must fit in 64 bits.
  for (uint64_t i = 1; i <= k; ++i) r = r * (n - k + i) / i;
  return r;
}

// Gives only the first reason that applies, in this order. Blocks parsed by parse_v11 always pass,
// since it sets two alleles and ploidy 2 and leaves phased false.
std::string bgen_block_not_unphased_diploid(const genfile::bgen::block_summary& s) {
  if (s.phased) return "phased";
  if (s.n_alleles != 2) return "not bi-allelic";
  if (s.min_ploidy != 2 || s.max_ploidy != 2) return "not diploid";
  return "";
}
