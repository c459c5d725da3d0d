/*
 * Opens a .pgen file and works out where each variant's record lies, how long it is and what type
 * it has. Formats with fixed-width records need only a start and a length, while variable ones
 * fill per-variant tables from the header or from a separate .pgi file. An empty types_ tells the
 * accessors which case applies. Header sizes, offsets and lengths are checked in open(), so the
 * later lookups do no checks of their own and expect a variant number below the variant count.
 */
#include "geno/pgen/pgen_index.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pgen {

namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint64_t leN(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Returns -1 with errno set on failure, which callers turn into their message. Only regular files
// pass, since the later checks compare against a file size. errno is set after the close, which
// could otherwise change it.
int openReadOnly(const std::string& path, uint64_t* size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  *size = uint64_t(st.st_size);
  return fd;
}

std::string hexByte(uint8_t b) {
  static const char* digits = "0123456789abcdef";
  return std::string("0x") + digits[b >> 4] + digits[b & 15];
}

// Longest record any valid file can hold for N samples (all tracks at their
// largest); a length table entry above it is corrupt.
uint64_t recordLenBound(uint32_t n) { return 20 * uint64_t(n) + 1024; }

}  // namespace

PgenIndex::~PgenIndex() { close(); }

// Returns to the unopened state and can be called repeatedly. open() starts with it because the
// header reader only raises max_record_len_ and only turns the presence flags on, so old values
// would carry over to the next file.
void PgenIndex::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  starts_.clear();
  starts_.shrink_to_fit();
  block_ends_.clear();
  types_.clear();
  types_.shrink_to_fit();
  sample_ct_ = variant_ct_ = 0;
  mode_ = nonref_mode_ = 0;
  dosage_present_ = multiallelic_present_ = phase_present_ = false;
  max_record_len_ = fixed_first_ = fixed_len_ = file_size_ = 0;
  fixed_type_ = 0;
}

void PgenIndex::fail(const std::string& what) const {
  throw PgenError("pgen file '" + path_ + "': " + what);
}

// Reads exactly len bytes or throws. pread may return fewer bytes than asked, so the loop
// continues from where it stopped; zero bytes means the file ended early. It takes an explicit
// position and leaves the shared file offset alone, so reads through one descriptor do not disturb
// each other. A variant of -1 is left out of the message.
void PgenIndex::readExact(int fd, uint64_t pos, uint64_t len, uint8_t* dst, const char* what, int64_t variant) const {
  auto where = [&] { return std::string(what) + (variant >= 0 ? " " + std::to_string(variant + 1) : ""); };
  while (len > 0) {
    ssize_t got = ::pread(fd, dst, len, off_t(pos));
    if (got < 0) {
      if (errno == EINTR) continue;
      fail("read error in " + where() + " (" + std::strerror(errno) + ")");
    }
    if (got == 0) fail("file ends inside " + where() + " (truncated file)");
    dst += got;
    pos += uint64_t(got);
    len -= uint64_t(got);
  }
}

void PgenIndex::readRecord(uint32_t v, uint8_t* dst) const {
  readExact(fd_, recordStart(v), recordLen(v), dst, "the record of variant", v);
}

void PgenIndex::open(const std::string& path, uint32_t raw_sample_ct) {
  close();
  path_ = path;
  int fd = openReadOnly(path, &file_size_);
  if (fd < 0) fail(std::string("cannot open file (") + std::strerror(errno) + ")");
  fd_ = fd;
  try {
    uint8_t magic[3];
    if (file_size_ < 3) fail("file too short for a header (truncated file)");
    readExact(fd_, 0, 3, magic, "the header");
    if (magic[0] != 0x6c || magic[1] != 0x1b) fail("not a PLINK genotype file (bad magic number)");
    mode_ = magic[2];
    switch (mode_) {
      case kModeBed: {
        if (raw_sample_ct == 0) fail("a PLINK 1 .bed-format file needs a non-zero sample count");
        sample_ct_ = raw_sample_ct;
        fixed_first_ = 3;
        fixed_len_ = (uint64_t(sample_ct_) + 3) / 4;
        uint64_t body = file_size_ - 3;
        // The .bed format stores no sample count, so the caller's number is tested against the
        // file size. With 10 samples a record takes 3 bytes, so a 33-byte file holds (33 - 3) / 3
        // = 10 variants.
        if (body % fixed_len_ != 0)
          fail("file size does not fit whole variant records of " + std::to_string(sample_ct_) +
               " samples (truncated file?)");
        if (body / fixed_len_ > 0xffffffffULL) fail("too many variants");
        variant_ct_ = uint32_t(body / fixed_len_);
        fixed_type_ = 0;
        max_record_len_ = fixed_len_;
        break;
      }
      case kModeFixedHard:
      case kModeFixedDosage:
      case kModeFixedDphase: {
        uint8_t h[9];
        if (file_size_ < 12) fail("file too short for a header (truncated file)");
        readExact(fd_, 3, 9, h, "the header");
        variant_ct_ = le32(h);
        sample_ct_ = le32(h + 4);
        if (h[8] & 0x3f) fail("invalid header control byte");
        nonref_mode_ = h[8] >> 6;
        if (variant_ct_ == 0 || sample_ct_ == 0) fail("header gives zero variants or samples");
        uint64_t nonref_bytes = nonref_mode_ == 3 ? (uint64_t(variant_ct_) + 7) / 8 : 0;
        uint64_t geno = (uint64_t(sample_ct_) + 3) / 4;
        // Packed codes, then 0, 2 or 4 bytes per sample depending on the mode. For 10 samples that
        // is 3, 23 or 43 bytes, so 4 variants with dosages and no nonref bits need a file of 12 +
        // 4 * 23 = 104 bytes.
        fixed_len_ = geno + (mode_ == kModeFixedHard ? 0 : mode_ == kModeFixedDosage ? 2 : 4) * uint64_t(sample_ct_);
        fixed_first_ = 12 + nonref_bytes;
        uint64_t want = fixed_first_ + fixed_len_ * variant_ct_;
        if (file_size_ != want)
          fail("file size " + std::to_string(file_size_) + " differs from the " + std::to_string(want) +
               " bytes its header implies (truncated or corrupt file)");
        // recordType() returns this one value for every variant, so the decoder handles
        // fixed-width records by the same path as variable ones.
        fixed_type_ = mode_ == kModeFixedHard ? 0x00 : mode_ == kModeFixedDosage ? 0x40 : 0xc0;
        dosage_present_ = mode_ != kModeFixedHard;
        phase_present_ = mode_ == kModeFixedDphase;
        max_record_len_ = fixed_len_;
        break;
      }
      case kModeVariable:
      case kModeVariableExt:
        // The tables are in this same file, so no record can start inside its 12-byte fixed
        // header. With a .pgi, records may follow the 3 magic bytes directly.
        readVariableHeader(fd_, file_size_, 12);
        break;
      case kModeSeparate:
      case kModeSeparateExt: {
        std::string pgi = path + ".pgi";
        uint64_t hsize = 0;
        int hfd = openReadOnly(pgi, &hsize);
        if (hfd < 0) fail("cannot open its index file '" + pgi + "' (" + std::strerror(errno) + ")");
        try {
          uint8_t m[3];
          if (hsize < 3) fail("index file '" + pgi + "' is too short (truncated file)");
          readExact(hfd, 0, 3, m, "the index file header");
          if (m[0] != 0x6c || m[1] != 0x1b || m[2] != uint8_t(mode_ + 0x10))
            fail("index file '" + pgi + "' has a bad magic number");
          readVariableHeader(hfd, hsize, 3);
        } catch (...) {
          ::close(hfd);
          throw;
        }
        ::close(hfd);
        break;
      }
      case 0x00:
        fail("sample-major PLINK 1 .bed files are not supported");
      default:
        fail("unknown storage mode " + std::to_string(mode_));
    }
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

// Reads M, N, the control byte, the block offsets and every block's type and
// length tables from `hfd` (the .pgen itself, or its .pgi), and checks every
// record against the size of the .pgen. `first_record_min` is the lowest
// byte position a record may start at.
void PgenIndex::readVariableHeader(int hfd, uint64_t hsize, uint64_t first_record_min) {
  uint8_t h[9];
  if (hsize < 12) fail("header too short (truncated file)");
  readExact(hfd, 3, 9, h, "the header");
  variant_ct_ = le32(h);
  sample_ct_ = le32(h + 4);
  uint8_t ctrl = h[8];
  if (variant_ct_ == 0 || sample_ct_ == 0) fail("header gives zero variants or samples");
  const uint32_t t = ctrl & 15;
  if (t >= 8) fail("compact single-sample record tables (control value " + std::to_string(t) + ") are not supported");
  if (ctrl & 0x30)
    throw PgenError("Storing of allele count information is not supported (only bi-allelic variants should be present).");
  nonref_mode_ = ctrl >> 6;
  const bool wide_types = t >= 4;
  // Values 0 to 3 mean 4-bit types and 4 to 7 mean full-byte types, each with lengths of 1 to 4
  // bytes: 2 gives 4-bit types and 3-byte lengths, 5 gives byte types and 2-byte lengths.
  const int len_bytes = wide_types ? int(t) - 3 : int(t) + 1;
  const uint64_t block_ct = (uint64_t(variant_ct_) + kBlockSize - 1) / kBlockSize;
  uint64_t pos = 12;
  if (pos + 8 * block_ct > hsize) fail("header ends inside the block offsets (truncated file)");
  std::vector<uint8_t> buf(8 * block_ct);
  readExact(hfd, pos, buf.size(), buf.data(), "the block offsets");
  pos += buf.size();
  std::vector<uint64_t> offsets(block_ct);
  for (uint64_t b = 0; b < block_ct; ++b) offsets[b] = leN(&buf[8 * b], 8);
  // All record tables must lie inside the header file before anything is
  // sized from the variant count (a lower bound of their total size).
  const uint64_t m64 = variant_ct_;
  // Each block rounds its packed tables up to whole bytes on its own, so the real total can be
  // larger than this but not smaller. The exact check follows per block.
  const uint64_t min_tables = (wide_types ? m64 : (m64 + 1) / 2) + m64 * len_bytes + (nonref_mode_ == 3 ? (m64 + 7) / 8 : 0);
  if (pos + min_tables > hsize) fail("header ends inside the record tables (truncated file, or a corrupt variant count)");

  starts_.assign(variant_ct_, 0);
  types_.assign(variant_ct_, 0);
  block_ends_.assign(block_ct, 0);
  const uint64_t bound = recordLenBound(sample_ct_);
  for (uint64_t b = 0; b < block_ct; ++b) {
    const uint32_t v0 = uint32_t(b * kBlockSize);
    const uint32_t nb = uint32_t(std::min<uint64_t>(kBlockSize, uint64_t(variant_ct_) - v0));
    const uint64_t type_bytes = wide_types ? nb : (uint64_t(nb) + 1) / 2;
    const uint64_t table = type_bytes + uint64_t(nb) * len_bytes + (nonref_mode_ == 3 ? (uint64_t(nb) + 7) / 8 : 0);
    if (pos + table > hsize) fail("header ends inside the record tables of block " + std::to_string(b + 1) + " (truncated file)");
    buf.resize(table);
    readExact(hfd, pos, table, buf.data(), "the record tables");
    pos += table;
    const uint8_t* lens = buf.data() + type_bytes;
    uint64_t rec = offsets[b];
    if (rec < first_record_min || rec > file_size_)
      fail("offset of block " + std::to_string(b + 1) + " lies outside the file");
    // A gap between two blocks is accepted, an overlap is not.
    if (b > 0 && rec < block_ends_[b - 1])
      fail("record lengths of block " + std::to_string(b) + " disagree with the offset of the next block");
    for (uint32_t j = 0; j < nb; ++j) {
      const uint32_t v = v0 + j;
      // Packed types put the even entry in the low half of the byte: 0x31 holds type 1, then type
      // 3.
      uint8_t ty = wide_types ? buf[j] : uint8_t((buf[j / 2] >> (4 * (j & 1))) & 15);
      uint64_t len = leN(lens + uint64_t(j) * len_bytes, len_bytes);
      const uint8_t main = ty & kTypeMainMask;
      // ldBase() searches backwards within one block only, so the first record of a block has to
      // stand on its own.
      if (j == 0 && (main == 2 || main == 3))
        fail("variant " + std::to_string(v + 1) + " starts a block but is LD-compressed (corrupt index)");
      if ((ty & kTypeDphase) && !(ty & kTypeDosageMask))
        fail("unknown record type " + hexByte(ty) + " at variant " + std::to_string(v + 1));
      // max_record_len_ grows from these lengths and sets the size of the decoder's record buffer,
      // so an absurd entry must be stopped before it leads to a huge allocation.
      if (len > bound) fail("record length " + std::to_string(len) + " of variant " + std::to_string(v + 1) + " is impossible");
      if (rec + len > file_size_)
        fail("record of variant " + std::to_string(v + 1) + " extends past the end of the file (truncated file)");
      starts_[v] = rec;
      types_[v] = ty;
      rec += len;
      if (len > max_record_len_) max_record_len_ = len;
      if (ty & kTypeDosageMask) dosage_present_ = true;
      if (ty & kTypeMultiallelic) multiallelic_present_ = true;
      if (ty & (kTypePhase | kTypeDphase)) phase_present_ = true;
    }
    // The last record of a block cannot take its length from the next start, because a gap may
    // follow, so the end is kept separately.
    block_ends_[b] = rec;
  }
  // Applies only when the tables are in the .pgen itself; by now pos is the end of all tables.
  // Testing the first block is enough, as later blocks cannot start before the end of the previous
  // one.
  if (hfd == fd_ && offsets[0] < pos) fail("first record overlaps the header (corrupt index)");
}

uint8_t PgenIndex::recordType(uint32_t v) const { return types_.empty() ? fixed_type_ : types_[v]; }

uint64_t PgenIndex::recordStart(uint32_t v) const {
  return types_.empty() ? fixed_first_ + uint64_t(v) * fixed_len_ : starts_[v];
}

// Lengths are not stored but derived from neighbouring starts. Records of 5, 7 and 4 bytes in a
// block at offset 100 have starts 100, 105 and 112 and block end 116: the second gives 112 - 105 =
// 7, the last 116 - 112 = 4.
uint64_t PgenIndex::recordLen(uint32_t v) const {
  if (types_.empty()) return fixed_len_;
  uint32_t next = v + 1;
  if (next < variant_ct_ && next % kBlockSize != 0) return starts_[next] - starts_[v];
  return block_ends_[v / kBlockSize] - starts_[v];
}

// Finds the nearest earlier variant in the block that is not LD-compressed. With main types 0, 2,
// 3 at the start of a block, the second and third both get the first as base, so a run of LD
// records shares one base and the decoder's cache serves them all.
uint32_t PgenIndex::ldBase(uint32_t v) const {
  const uint32_t first = v - v % kBlockSize;
  while (v > first) {
    --v;
    const uint8_t m = recordType(v) & kTypeMainMask;
    if (m != 2 && m != 3) return v;
  }
  // Unreachable for an index that passed open(): a block never starts with
  // an LD-compressed record.
  return first;
}

}  // namespace pgen
