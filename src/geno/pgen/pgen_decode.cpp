/*
 * Turns one .pgen record at a time into packed 2-bit codes plus a view of its stored dosages, then
 * expands these into doubles for all samples or a subset. decode() reads the record into a buffer,
 * and a bounds-checked cursor walks its tracks in file order: main codes, phase, dosages.
 * LD-compressed records are patches on the codes of an earlier variant, so those codes are cached
 * between calls. init() must come before decode(), and the conversions use what the last
 * successful decode() left behind.
 */
#include "geno/pgen/pgen_decode.h"

#include <cstring>
#include <string>

namespace pgen {

namespace {

// A record failure; decode() adds the file and the variant.
struct RecordError {
  std::string what;
};

// Bounds-checked reader over the bytes of one record.
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;

  // Compares n with the bytes left before moving p, so a huge n from a corrupt record fails here
  // and never forms a pointer past the end.
  const uint8_t* take(uint64_t n) {
    if (uint64_t(end - p) < n) throw RecordError{"record ends inside a track (record length disagrees with its contents)"};
    const uint8_t* q = p;
    p += n;
    return q;
  }
  uint8_t byte() { return *take(1); }
  // Takes 7 bits per byte, lowest first, until a byte has its top bit clear: 0xac 0x02 gives 44 +
  // (2 << 7) = 300. A sixth byte or a value above 31 bits is refused.
  uint32_t varint() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = byte();
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
      if (shift >= 28) throw RecordError{"malformed varint"};
    }
    if (v > 0x7fffffffULL) throw RecordError{"varint out of range"};
    return uint32_t(v);
  }
};

uint32_t leUint(const uint8_t* p, int w) {
  uint32_t v = 0;
  for (int i = w - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

[[noreturn]] void listError(const char* what) { throw RecordError{what}; }

// Walks a difflist (with_codes) or an ID list of sample indices below n,
// calling f(index, code) for every entry in order.
template <bool with_codes, class F>
void walkList(Cursor& c, uint32_t n, int w, F&& f) {
  const uint32_t len = c.varint();
  if (len == 0) return;
  if (len > n) listError("sample list longer than the sample count");
  // Entries come in groups of 64, and the first index of each group is stored in full: a list of
  // 100 has two groups, of 64 and 36 entries.
  const uint32_t groups = (len + 63) / 64;
  const uint8_t* starts = c.take(uint64_t(groups) * w);
  c.take(groups - 1);  // group byte sizes: only needed for random access
  const uint8_t* codes = with_codes ? c.take((uint64_t(len) + 3) / 4) : nullptr;
  const uint8_t* p = c.p;
  const uint8_t* const end = c.end;
  uint64_t prev = 0;
  uint32_t k = 0;
  for (uint32_t g = 0; g < groups; ++g) {
    uint64_t idx = leUint(starts + uint64_t(g) * w, w);
    // The first index of a group is absolute, so the order across a group boundary needs this
    // check besides the one on the deltas.
    if (k > 0 && idx <= prev) listError("sample list not strictly increasing");
    const uint32_t stop = k + (g + 1 < groups ? 64 : len - 64 * g);
    for (;;) {
      if (idx >= n) listError("sample index out of range in a sample list");
      f(uint32_t(idx), with_codes ? uint32_t((codes[k >> 2] >> (2 * (k & 3))) & 3) : 0u);
      if (++k == stop) break;
      // Delta to the next index: a varint, almost always one byte.
      if (p == end) listError("record ends inside a track (record length disagrees with its contents)");
      uint32_t delta = *p++;
      if (delta >= 0x80) {
        delta &= 0x7f;
        for (int shift = 7;; shift += 7) {
          if (p == end) listError("record ends inside a track (record length disagrees with its contents)");
          const uint32_t b = *p++;
          // The fifth byte may add only 3 bits to the 28 already read; a value above 7 would pass
          // 31 bits or ask for a sixth byte.
          if (shift == 28 && b > 7) listError("varint out of range");
          delta |= (b & 0x7f) << shift;
          if (b < 0x80) break;
        }
      }
      if (delta == 0) listError("sample list not strictly increasing");
      idx += delta;
    }
    prev = idx;
  }
  c.p = p;
}

inline void setCode(uint8_t* dst, uint32_t s, uint32_t code) {
  const int sh = 2 * (s & 3);
  dst[s >> 2] = uint8_t((dst[s >> 2] & ~(3 << sh)) | (code << sh));
}

// Number of samples with code 1 among the first n of a packed array.
uint32_t countHets(const uint8_t* codes, uint32_t n) {
  uint32_t ct = 0;
  const uint32_t full = n / 4;
  uint32_t i = 0;
  for (; i + 8 <= full; i += 8) {
    uint64_t x;
    std::memcpy(&x, codes + i, 8);
    // Code 1 is the only one with its low bit set and high bit clear, so each het leaves one bit.
    // The byte 0xe4 (codes 0, 1, 2, 3) reduces to 0x04, one het.
    ct += uint32_t(__builtin_popcountll(x & ~(x >> 1) & 0x5555555555555555ULL));
  }
  for (; i < full; ++i) {
    const uint32_t x = codes[i];
    ct += uint32_t(__builtin_popcount(x & ~(x >> 1) & 0x55));
  }
  for (uint32_t s = 4 * full; s < n; ++s) ct += ((codes[s >> 2] >> (2 * (s & 3))) & 3) == 1;
  return ct;
}

uint32_t countBits(const uint8_t* bits, uint32_t nbits) {
  uint32_t ct = 0;
  for (uint32_t i = 0; i < nbits / 8; ++i) ct += uint32_t(__builtin_popcount(bits[i]));
  if (nbits % 8) ct += uint32_t(__builtin_popcount(bits[nbits / 8] & ((1u << (nbits % 8)) - 1)));
  return ct;
}

// Per-byte lookups that convert four codes, or eight bits, at once. For 0xe4, whose codes from low
// to high are 0, 1, 2, 3, quad gives 0, 1, 2, -3, from_bed gives 0x1e and invert gives 0xc6;
// spread turns 0x05 into 0x11.
struct Tables {
  double quad[256][4];     // four hard-call values of a byte of PLINK 2 codes
  uint16_t spread[256];    // bit k of a byte moved to bit 2k
  uint8_t from_bed[256];   // byte of PLINK 1 codes -> byte of PLINK 2 codes
  uint8_t invert[256];     // 0 <-> 2 on every code of a byte
  Tables() {
    static const double value[4] = {0.0, 1.0, 2.0, -3.0};
    static const uint8_t bed[4] = {2, 3, 1, 0};
    for (int b = 0; b < 256; ++b) {
      uint16_t sp = 0;
      uint8_t fb = 0, inv = 0;
      for (int k = 0; k < 4; ++k) {
        const int code = (b >> (2 * k)) & 3;
        quad[b][k] = value[code];
        fb |= uint8_t(bed[code] << (2 * k));
        inv |= uint8_t(((code == 0) ? 2 : (code == 2) ? 0 : code) << (2 * k));
      }
      for (int k = 0; k < 8; ++k)
        if (b & (1 << k)) sp |= uint16_t(1u << (2 * k));
      spread[b] = sp;
      from_bed[b] = fb;
      invert[b] = inv;
    }
  }
};
const Tables kTables;

}  // namespace

SampleSubset makeSubset(const std::vector<int>& numbers, uint32_t raw_sample_ct) {
  SampleSubset sub;
  if (numbers.empty()) {
    sub.size = raw_sample_ct;
    return sub;
  }
  sub.raw.reserve(numbers.size());
  int64_t prev = 0;
  for (int n : numbers) {
    if (n < 1 || uint32_t(n) > raw_sample_ct)
      throw PgenError("sample number out of range (" + std::to_string(n) + "; must be 1.." +
                      std::to_string(raw_sample_ct) + ")");
    if (n <= prev) throw PgenError("sample_subset is not in strictly increasing order");
    prev = n;
    sub.raw.push_back(uint32_t(n - 1));
  }
  // The inverse of raw, used to place a stored dosage by its sample: numbers {2, 5} out of 6 give
  // raw {1, 4} and position {-1, 0, -1, -1, 1, -1}.
  sub.position.assign(raw_sample_ct, -1);
  for (size_t k = 0; k < sub.raw.size(); ++k) sub.position[sub.raw[k]] = int32_t(k);
  sub.size = uint32_t(sub.raw.size());
  return sub;
}

void PgenDecoder::init(const PgenIndex* index) {
  index_ = index;
  n_ = index->sampleCt();
  geno_bytes_ = uint32_t((uint64_t(n_) + 3) / 4);
  // The width follows the sample count, not the highest index: 255 samples use one byte, 256 use
  // two although index 255 would fit in one.
  id_width_ = n_ < 256 ? 1 : n_ < 65536 ? 2 : n_ < (1u << 24) ? 3 : 4;
  record_.assign(index->maxRecordLen() + 8, 0);
  base_codes_.assign(geno_bytes_ + 8, 0);
  ld_codes_.assign(geno_bytes_ + 8, 0);
  dosage_idx_.assign(index->dosagePresent() ? n_ : 0, 0);
  base_variant_ = -1;
  codes_ = base_codes_.data();
  dosage_val_ = nullptr;
  dosage_ct_ = 0;
  dosage_dense_ = false;
}

void PgenDecoder::release() {
  record_ = {};
  base_codes_ = {};
  ld_codes_ = {};
  dosage_idx_ = {};
  index_ = nullptr;
  codes_ = nullptr;
  dosage_val_ = nullptr;
  base_variant_ = -1;
}

void PgenDecoder::decode(uint32_t v) {
  try {
    decodeRecord(v);
  } catch (const RecordError& e) {
    // A failure can leave base_codes_ half overwritten, so the cache is dropped and the next LD
    // variant reloads its base.
    base_variant_ = -1;
    throw PgenError("pgen file '" + index_->path() + "': variant " + std::to_string(v + 1) + ": " + e.what);
  } catch (...) {
    base_variant_ = -1;
    throw;
  }
}

// Decodes the main track starting at p into N codes at dst (geno_bytes_
// bytes); types 2 and 3 expect dst to hold the base codes already.
void PgenDecoder::decodeMainTrack(uint8_t type, const uint8_t*& p, const uint8_t* end, uint8_t* dst) {
  Cursor c{p, end};
  const uint8_t main = type & kTypeMainMask;
  auto apply = [&](uint32_t s, uint32_t code) { setCode(dst, s, code); };
  switch (main) {
    case 0: {
      const uint8_t* src = c.take(geno_bytes_);
      if (index_->mode() == kModeBed) {
        for (uint32_t i = 0; i < geno_bytes_; ++i) dst[i] = kTables.from_bed[src[i]];
      } else {
        std::memcpy(dst, src, geno_bytes_);
      }
      break;
    }
    case 1: {
      const uint8_t pair = c.byte();
      if (pair != 1 && pair != 2 && pair != 3 && pair != 5 && pair != 6 && pair != 9)
        throw RecordError{"invalid code pair in a one-bit record"};
      const uint32_t lo = pair >> 2, hi = lo + (pair & 3);
      const uint16_t lo_rep = uint16_t(lo * 0x5555u), flip = uint16_t(lo ^ hi);
      const uint32_t bit_bytes = (n_ + 7) / 8;
      const uint8_t* bits = c.take(bit_bytes);
      for (uint32_t i = 0; i < bit_bytes; ++i) {
        // Each stored bit picks lo or hi for one sample. Pair 6 has lo 1, hi 3 and flip 2, so bits
        // 0x01 give 0x5555 ^ 0x0002 = 0x5557: sample 0 gets 3, the other seven get 1. flip is at
        // most 3 and spread leaves every second bit free, so the product has no carries.
        const uint16_t r = uint16_t(lo_rep ^ (kTables.spread[bits[i]] * flip));
        dst[2 * i] = uint8_t(r);
        if (2 * i + 1 < geno_bytes_) dst[2 * i + 1] = uint8_t(r >> 8);
      }
      walkList<true>(c, n_, id_width_, apply);
      break;
    }
    case 2:
    case 3:
      walkList<true>(c, n_, id_width_, apply);
      // Inversion comes after the patches, so the listed codes are flipped too: a listed 0 ends up
      // as 2.
      if (main == 3)
        for (uint32_t i = 0; i < geno_bytes_; ++i) dst[i] = kTables.invert[dst[i]];
      break;
    case 4:
    case 6:
    case 7:
      std::memset(dst, main == 4 ? 0x00 : main == 6 ? 0xaa : 0xff, geno_bytes_);
      walkList<true>(c, n_, id_width_, apply);
      break;
    case 5:
      std::memset(dst, 0, geno_bytes_);
      break;
  }
  p = c.p;
}

// Decodes only the main track of variant b into the cache. The cache is marked empty first and
// valid again only on success, so a failed load is not mistaken for a base. The rethrown text
// names the base, and decode() then adds the variant that was asked for.
void PgenDecoder::loadBase(uint32_t b) {
  base_variant_ = -1;
  index_->readRecord(b, record_.data());
  const uint8_t* p = record_.data();
  try {
    decodeMainTrack(index_->recordType(b), p, p + index_->recordLen(b), base_codes_.data());
  } catch (const RecordError& e) {
    throw RecordError{"its LD base, variant " + std::to_string(b + 1) + ": " + e.what};
  }
  base_variant_ = b;
}

void PgenDecoder::decodeRecord(uint32_t v) {
  const uint8_t type = index_->recordType(v);
  const uint8_t main = type & kTypeMainMask;
  dosage_ct_ = 0;
  dosage_dense_ = false;
  dosage_val_ = nullptr;
  uint8_t* dst;
  if (main == 2 || main == 3) {
    const uint32_t b = index_->ldBase(v);
    // Has to run before the record of v is read, because loadBase() reads into the same record_
    // buffer.
    if (base_variant_ != int64_t(b)) loadBase(b);
    // The patches go into a copy, so the cached base stays intact for later variants that share
    // it.
    std::memcpy(ld_codes_.data(), base_codes_.data(), geno_bytes_);
    dst = ld_codes_.data();
  } else {
    base_variant_ = -1;
    dst = base_codes_.data();
  }
  index_->readRecord(v, record_.data());
  const uint8_t* p = record_.data();
  const uint8_t* end = p + index_->recordLen(v);
  decodeMainTrack(type, p, end, dst);
  codes_ = dst;
  if (dst == base_codes_.data()) base_variant_ = v;
  Cursor c{p, end};

  if (type & kTypeMultiallelic) {
    // Walking the patch track needs the variant's allele count, which only
    // the variant file knows; dosages never come with it.
    if (type & kTypeDosageMask) throw RecordError{"dosages with a multiallelic patch track are not supported"};
    return;
  }
  if (type & kTypePhase) {
    const uint32_t hets = countHets(dst, n_);
    // One flag bit plus one bit per het, rounded up to bytes: 7 hets take 1 byte, 8 take 2. The
    // count comes from the finished codes, so the main track must be decoded first.
    const uint64_t head = (uint64_t(hets) + 8) / 8;
    const uint8_t* bits = c.take(head);
    // With the flag set, the other bits mark which hets are phased, and a second array holds one
    // bit for each of those. Only the lengths are needed here, to reach the dosages.
    if (bits[0] & 1) {
      uint32_t phased = 0;
      for (uint32_t k = 1; k <= hets; ++k) phased += (bits[k / 8] >> (k % 8)) & 1;
      c.take((uint64_t(phased) + 7) / 8);
    }
  }
  const uint8_t form = type & kTypeDosageMask;
  if (form == kTypeDosageList) {
    uint32_t ct = 0;
    walkList<false>(c, n_, id_width_, [&](uint32_t s, uint32_t) { dosage_idx_[ct++] = s; });
    dosage_ct_ = ct;
  } else if (form == kTypeDosageBits) {
    const uint8_t* bits = c.take((uint64_t(n_) + 7) / 8);
    uint32_t ct = 0;
    for (uint32_t i = 0; i < (n_ + 7) / 8; ++i) {
      uint32_t x = bits[i];
      while (x) {
        const uint32_t s = 8 * i + uint32_t(__builtin_ctz(x));
        x &= x - 1;
        // Ignores padding bits past the last sample, which also keeps the writes within the n_
        // slots of dosage_idx_.
        if (s < n_) dosage_idx_[ct++] = s;
      }
    }
    dosage_ct_ = ct;
  } else if (form == kTypeDosageDense) {
    dosage_ct_ = n_;
    dosage_dense_ = true;
  }
  if (form) {
    dosage_val_ = c.take(2 * uint64_t(dosage_ct_));
    for (uint32_t i = 0; i < dosage_ct_; ++i) {
      const uint16_t d = dosageValue(i);
      // 32768 is a dosage of 2.0, the upper limit. 65535 means missing and is accepted only in the
      // dense form, where every sample has a slot.
      if (d > 32768 && !(dosage_dense_ && d == 65535)) throw RecordError{"dosage value out of range"};
    }
    if (type & kTypeDphase) {
      if (dosage_dense_) {
        c.take(2 * uint64_t(n_));
      } else {
        const uint8_t* bits = c.take((uint64_t(dosage_ct_) + 7) / 8);
        c.take(2 * uint64_t(countBits(bits, dosage_ct_)));
      }
    }
  }
  // Leftover bytes mean that the index and the record disagree, so the tracks just read may have
  // been cut at the wrong places.
  if (c.p != c.end)
    throw RecordError{"record length " + std::to_string(end - record_.data()) + " in the index disagrees with its contents (" +
                      std::to_string(c.p - record_.data()) + " bytes)"};
}

void PgenDecoder::hardcallsToDoubles(const SampleSubset& subset, double* out) const {
  const uint8_t* codes = codes_;
  if (subset.raw.empty()) {
    const uint32_t full = n_ / 4;
    for (uint32_t i = 0; i < full; ++i) std::memcpy(out + 4 * i, kTables.quad[codes[i]], 4 * sizeof(double));
    for (uint32_t s = 4 * full; s < n_; ++s) out[s] = kTables.quad[codes[full]][s & 3];
    return;
  }
  const uint32_t* raw = subset.raw.data();
  for (uint32_t k = 0; k < subset.size; ++k) {
    const uint32_t s = raw[k];
    out[k] = kTables.quad[codes[s >> 2]][s & 3];
  }
}

void PgenDecoder::dosagesToDoubles(const SampleSubset& subset, double* out) const {
  // Hard calls fill every output slot first, then stored dosages overwrite theirs, so samples
  // without one keep the hard call. A stored 24576 becomes 1.5; samples outside the subset have
  // position -1 and are skipped.
  hardcallsToDoubles(subset, out);
  const bool all = subset.raw.empty();
  for (uint32_t i = 0; i < dosage_ct_; ++i) {
    const uint32_t s = dosageSample(i);
    const int32_t k = all ? int32_t(s) : subset.position[s];
    if (k < 0) continue;
    const uint16_t d = dosageValue(i);
    out[k] = d == 65535 ? -3.0 : d * (1.0 / 16384.0);
  }
}

}  // namespace pgen
