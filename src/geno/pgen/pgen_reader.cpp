#include "geno/pgen/pgen_reader.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// Reader failures end the process at once: status 255, nothing to the log.
[[noreturn]] void die(const std::string& msg) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(nullptr);
  std::_Exit(255);
}

}  // namespace

PgenReader::~PgenReader() { Close(); }

void PgenReader::Load(const std::string& filename, uint32_t raw_sample_ct, const std::vector<int>& sample_subset,
                      int n_threads) {
  if (file_) Close();
  try {
    if (n_threads < 1) die("thread count must be at least 1");
    auto file = std::make_unique<pgen::PgenIndex>();
    file->open(filename, raw_sample_ct);
    // Multiallelic patch tracks can only be walked with the allele counts of
    // the variant file, which this reader does not take.
    if (file->multiallelicPresent())
      die("Multiallelic variants and phase/dosage info simultaneously present; pvar required in this case");
    file_ = std::move(file);
    expected_sample_ct_ = raw_sample_ct;
    max_allele_ct_ = 2;
    states_.resize(size_t(n_threads));
    subsets_.resize(size_t(n_threads));
    subset_sizes_.assign(size_t(n_threads), 0);
    // The subset is checked against the sample count the caller expects; a
    // file with another count is refused by the caller after Load, and reads
    // of it are refused below.
    // Buffers are sized from the file's sample count only when it is the
    // expected one: a corrupt header cannot make us allocate for it.
    const bool usable = file_->sampleCt() == raw_sample_ct;
    for (int t = 0; t < n_threads; ++t) {
      states_[t] = std::make_unique<pgen::PgenDecoder>();
      if (usable) states_[t]->init(file_.get());
      subsets_[t] = pgen::makeSubset(sample_subset, raw_sample_ct);
      subset_sizes_[t] = subsets_[t].size;
    }
  } catch (const pgen::PgenError& e) {
    die(e.what());
  } catch (const std::bad_alloc&) {
    die("Out of memory");
  }
}

uint32_t PgenReader::GetRawSampleCt() const {
  if (!file_) die("pgen is closed");
  return file_->sampleCt();
}

uint32_t PgenReader::GetVariantCt() const {
  if (!file_) die("pgen is closed");
  return file_->variantCt();
}

uint32_t PgenReader::GetMaxAlleleCt() const {
  if (!file_) die("pgen is closed");
  return max_allele_ct_;
}

bool PgenReader::DosagePresent() const {
  if (!file_) die("pgen is closed");
  return file_->dosagePresent();
}

void PgenReader::checkRead(size_t buf_len, int thread_idx, int variant_idx, int allele_idx) const {
  if (!file_) die("pgen is closed");
  if (variant_idx < 0 || uint32_t(variant_idx) >= file_->variantCt())
    die("variant_num out of range (" + std::to_string(int64_t(variant_idx) + 1) + "; must be 1.." +
        std::to_string(file_->variantCt()) + ")");
  if (thread_idx < 0 || size_t(thread_idx) >= states_.size())
    die("thread index out of range (" + std::to_string(thread_idx) + "; must be 0.." +
        std::to_string(states_.size() - 1) + ")");
  if (buf_len != subset_sizes_[thread_idx])
    die("buf has wrong length (" + std::to_string(buf_len) + "; " + std::to_string(subset_sizes_[thread_idx]) +
        " expected)");
  if (allele_idx < 0 || allele_idx > 1)
    die("allele_idx out of range (" + std::to_string(allele_idx) + "; must be 0..1)");
  if (file_->sampleCt() != expected_sample_ct_)
    die("pgen file '" + file_->path() + "' holds " + std::to_string(file_->sampleCt()) + " samples, not " +
        std::to_string(expected_sample_ct_));
}

namespace {

// Counts of allele 0 (REF) from counts of ALT.
void toRefCounts(double* buf, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (buf[i] != -3.0) buf[i] = 2.0 - buf[i];
}

}  // namespace

void PgenReader::Read(double* buf, size_t buf_len, int thread_idx, int variant_idx, int allele_idx) {
  checkRead(buf_len, thread_idx, variant_idx, allele_idx);
  pgen::PgenDecoder& st = *states_[thread_idx];
  try {
    st.decode(uint32_t(variant_idx));
  } catch (const pgen::PgenError& e) {
    die(e.what());
  }
  st.dosagesToDoubles(subsets_[thread_idx], buf);
  if (allele_idx == 0) toRefCounts(buf, buf_len);
}

void PgenReader::ReadHardcalls(double* buf, size_t buf_len, int thread_idx, int variant_idx, int allele_idx) {
  checkRead(buf_len, thread_idx, variant_idx, allele_idx);
  pgen::PgenDecoder& st = *states_[thread_idx];
  try {
    st.decode(uint32_t(variant_idx));
  } catch (const pgen::PgenError& e) {
    die(e.what());
  }
  st.hardcallsToDoubles(subsets_[thread_idx], buf);
  if (allele_idx == 0) toRefCounts(buf, buf_len);
}

void PgenReader::Close() {
  for (auto& st : states_)
    if (st) st->release();
  states_.clear();
  subsets_.clear();
  for (auto& s : subset_sizes_) s = 0;
  subset_sizes_.clear();
  if (file_) file_->close();
  file_.reset();
  max_allele_ct_ = 0;
  expected_sample_ct_ = 0;
}
