// PLINK 2 genotype reader with one complete reader state per thread: thread t
// of a parallel loop passes t and touches only its own state, so the
// variants of a block can be read and decoded concurrently.
//
// Every failure writes its text to standard error and ends the process with
// exit status 255 (the decoding core itself throws pgen::PgenError).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "geno/pgen/pgen_decode.h"
#include "geno/pgen/pgen_index.h"

class PgenReader {
 public:
  PgenReader() = default;
  ~PgenReader();
  PgenReader(const PgenReader&) = delete;
  PgenReader& operator=(const PgenReader&) = delete;

  // Opens `filename` for the 1-based raw sample numbers in `sample_subset`
  // (strictly increasing; empty = all samples) with `n_threads` reader
  // states. Any open file is closed first.
  void Load(const std::string& filename, uint32_t raw_sample_ct, const std::vector<int>& sample_subset,
            int n_threads);

  uint32_t GetRawSampleCt() const;
  uint32_t GetVariantCt() const;
  uint32_t GetMaxAlleleCt() const;
  bool DosagePresent() const;

  // Dosages of the counted allele (allele index 1 = ALT; 0 = REF) of variant
  // `variant_idx` (0-based) over the subset: stored dosage / 16384, the hard
  // call where a sample has none, -3 for missing. buf_len must equal the
  // subset size.
  void Read(double* buf, size_t buf_len, int thread_idx, int variant_idx, int allele_idx = 1);
  // The same with hard calls only: 0, 1, 2 or -3.
  void ReadHardcalls(double* buf, size_t buf_len, int thread_idx, int variant_idx, int allele_idx = 1);

  void Close();

 private:
  void checkRead(size_t buf_len, int thread_idx, int variant_idx, int allele_idx) const;

  std::unique_ptr<pgen::PgenIndex> file_;                 // shared file record; null while closed
  uint32_t expected_sample_ct_ = 0;                       // raw sample count given to Load
  uint32_t max_allele_ct_ = 0;                            // maximum allele count (2: counts are refused)
  std::vector<std::unique_ptr<pgen::PgenDecoder>> states_;  // one reader state per thread
  std::vector<pgen::SampleSubset> subsets_;               // sample subset of each thread
  std::vector<uint32_t> subset_sizes_;                    // values per read of each thread
};
