// PLINK 2 genotype file (.pgen): header, record index and the shared file
// handle. One PgenIndex is opened per file and then only read, so any number
// of threads can fetch records through it at the same time (pread on one fd).
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pgen {

// Any failure of the decoder: bad header, truncated file, corrupt record.
// The text names the file (and the variant where there is one).
class PgenError : public std::runtime_error {
 public:
  explicit PgenError(const std::string& msg) : std::runtime_error(msg) {}
};

// Storage modes of the third header byte.
enum : uint8_t {
  kModeBed = 0x01,           // PLINK 1 variant-major .bed used as a .pgen
  kModeFixedHard = 0x02,     // fixed width, hard calls only
  kModeFixedDosage = 0x03,   // fixed width, hard calls + dense dosages
  kModeFixedDphase = 0x04,   // fixed width, + dense dosage phase
  kModeVariable = 0x10,      // variable width, index in the header
  kModeVariableExt = 0x11,   // 0x10 with header/footer extensions
  kModeSeparate = 0x20,      // 0x10 with the header in <file>.pgi
  kModeSeparateExt = 0x21,   // 0x11 with the header in <file>.pgi
};

// Record type bits.
enum : uint8_t {
  kTypeMainMask = 0x07,      // main-track encoding
  kTypeMultiallelic = 0x08,  // multiallelic patch track follows
  kTypePhase = 0x10,         // hard-call phase track follows
  kTypeDosageMask = 0x60,    // dosage presence form
  kTypeDosageList = 0x20,    // ID list + values
  kTypeDosageDense = 0x40,   // one value per sample
  kTypeDosageBits = 0x60,    // bitarray + values
  kTypeDphase = 0x80,        // dosage-phase track follows
};

constexpr uint32_t kBlockSize = 65536;  // variants per block of the index

class PgenIndex {
 public:
  PgenIndex() = default;
  ~PgenIndex();
  PgenIndex(const PgenIndex&) = delete;
  PgenIndex& operator=(const PgenIndex&) = delete;

  // Opens `path` and reads its index. `raw_sample_ct` is the sample count of
  // the companion sample file: needed for mode 0x01, which stores none.
  // Throws PgenError.
  void open(const std::string& path, uint32_t raw_sample_ct);
  void close();
  bool isOpen() const { return fd_ >= 0; }

  const std::string& path() const { return path_; }
  uint8_t mode() const { return mode_; }
  uint32_t sampleCt() const { return sample_ct_; }
  uint32_t variantCt() const { return variant_ct_; }
  uint8_t nonrefMode() const { return nonref_mode_; }
  bool dosagePresent() const { return dosage_present_; }
  bool multiallelicPresent() const { return multiallelic_present_; }
  bool phasePresent() const { return phase_present_; }
  uint64_t maxRecordLen() const { return max_record_len_; }
  uint64_t fileSize() const { return file_size_; }

  // Record type of variant v (0-based, v < variantCt()).
  uint8_t recordType(uint32_t v) const;
  // Byte position and length of the record of variant v.
  uint64_t recordStart(uint32_t v) const;
  uint64_t recordLen(uint32_t v) const;
  // Variant whose main-track codes an LD-compressed record of v patches:
  // the nearest earlier variant of the same block not of main type 2 or 3.
  uint32_t ldBase(uint32_t v) const;

  // Reads the whole record of variant v into `dst` (recordLen(v) bytes);
  // throws when the file ends first (it may have shrunk since open()).
  void readRecord(uint32_t v, uint8_t* dst) const;

 private:
  void readVariableHeader(int hfd, uint64_t hsize, uint64_t first_record_min);
  void readExact(int fd, uint64_t pos, uint64_t len, uint8_t* dst, const char* what, int64_t variant = -1) const;
  [[noreturn]] void fail(const std::string& what) const;

  std::string path_;               // file name, for messages
  int fd_ = -1;                    // open .pgen, shared by all readers
  uint64_t file_size_ = 0;         // size of the .pgen in bytes
  uint8_t mode_ = 0;               // storage mode
  uint32_t sample_ct_ = 0;         // N
  uint32_t variant_ct_ = 0;        // M
  uint8_t nonref_mode_ = 0;        // bits 6-7 of the control byte
  bool dosage_present_ = false;    // some record carries dosages
  bool multiallelic_present_ = false;  // some record has a patch track
  bool phase_present_ = false;     // some record has a phase or dosage-phase track
  uint64_t max_record_len_ = 0;    // longest record, bytes
  // fixed-width modes
  uint64_t fixed_first_ = 0;       // byte position of record 0
  uint64_t fixed_len_ = 0;         // bytes per record
  uint8_t fixed_type_ = 0;         // record type every record has
  // variable-width modes
  std::vector<uint64_t> starts_;   // record start of every variant
  std::vector<uint64_t> block_ends_;  // end of the last record of every block
  std::vector<uint8_t> types_;     // record type of every variant
};

}  // namespace pgen
