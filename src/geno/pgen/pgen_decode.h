// Decoding of single .pgen records into hard-call codes and dosages, and their
// conversion to doubles. A PgenDecoder is the complete working state of one
// thread: it owns every buffer a read needs (sized once in init()) and caches
// the main-track codes of the last LD base it decoded.
#pragma once
#include <cstdint>
#include <vector>

#include "geno/pgen/pgen_index.h"

namespace pgen {

// The samples a read returns, in raw file order.
struct SampleSubset {
  std::vector<uint32_t> raw;       // 0-based raw index of each returned sample; empty = all samples
  std::vector<int32_t> position;   // output position of each raw sample, -1 = not returned; empty = all
  uint32_t size = 0;               // number of values a read returns
};

// Builds a subset from 1-based raw sample numbers; an empty list means all
// samples. Throws PgenError with the reader's texts on a bad list.
SampleSubset makeSubset(const std::vector<int>& numbers_1based, uint32_t raw_sample_ct);

class PgenDecoder {
 public:
  // Sizes every buffer for the file of `index` (which must stay open).
  void init(const PgenIndex* index);
  void release();

  // Decodes variant v (0-based): main-track codes, and the dosages when the
  // record has a dosage track. Every track is walked, so a record whose
  // contents do not fill exactly its indexed length is refused.
  // Throws PgenError naming the file and the variant.
  void decode(uint32_t v);

  // N packed 2-bit codes of the last decoded variant (0/1/2 = ALT count, 3 =
  // missing), sample s in bits 2(s%4) of byte s/4.
  const uint8_t* codes() const { return codes_; }
  // Stored dosages of the last decoded variant.
  uint32_t dosageCt() const { return dosage_ct_; }
  bool dosageDense() const { return dosage_dense_; }   // one value per sample (65535 = missing)
  uint32_t dosageSample(uint32_t i) const { return dosage_dense_ ? i : dosage_idx_[i]; }
  uint16_t dosageValue(uint32_t i) const {
    return uint16_t(dosage_val_[2 * i] | (dosage_val_[2 * i + 1] << 8));
  }

  // Hard calls of the last decoded variant over `subset`: 0, 1, 2 or -3.
  void hardcallsToDoubles(const SampleSubset& subset, double* out) const;
  // ALT dosages (value / 16384) where stored, hard calls elsewhere, -3 = missing.
  void dosagesToDoubles(const SampleSubset& subset, double* out) const;

 private:
  void decodeRecord(uint32_t v);
  void decodeMainTrack(uint8_t type, const uint8_t*& p, const uint8_t* end, uint8_t* dst);
  void loadBase(uint32_t b);

  const PgenIndex* index_ = nullptr;  // file being read (not owned)
  uint32_t n_ = 0;                    // raw sample count
  uint32_t geno_bytes_ = 0;           // bytes of a packed 2-bit array of N codes
  int id_width_ = 1;                  // bytes of a sample index in difflists
  std::vector<uint8_t> record_;       // bytes of the record read last
  std::vector<uint8_t> base_codes_;   // codes of the cached LD base (or of the last non-LD variant)
  std::vector<uint8_t> ld_codes_;     // codes of the last LD-compressed variant
  int64_t base_variant_ = -1;         // variant whose codes base_codes_ holds, -1 = none
  const uint8_t* codes_ = nullptr;    // codes of the last decoded variant
  std::vector<uint32_t> dosage_idx_;  // raw sample index of each stored dosage (list forms)
  const uint8_t* dosage_val_ = nullptr;  // little-endian uint16 dosages inside record_
  uint32_t dosage_ct_ = 0;            // number of stored dosages
  bool dosage_dense_ = false;         // dosages stored for every sample
};

}  // namespace pgen
