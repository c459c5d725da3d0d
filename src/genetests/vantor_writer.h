// Writers of the saved gene-based LD matrices ("--vantor-save-ld"): one
// writer per trait, and the record that tells the gene-based tests where the
// current set's name and variant IDs are.
#pragma once

#include <string>
#include <vector>

// Writer of one trait's LD-matrix file and its index. Only the unopened form
// exists in this version: opening a file is refused.
class QuorvelLDMatrixWriter {
 public:
  // An unopened writer (the place of a trait that is not analysed).
  QuorvelLDMatrixWriter() = default;
  // Opens "<prefix>.qv.ld" and its index, with the trait's count in the header.
  QuorvelLDMatrixWriter(const std::string& prefix, int count);

  bool is_open() const { return open_; }

 private:
  bool open_ = false;
};

// Writers of the saved LD matrices and what the gene-based tests of a set
// need to write them.
struct vantor_sumstat_writer {
  std::vector<QuorvelLDMatrixWriter> writers;    // one per trait, index = trait index
  const std::vector<std::string>* ids = nullptr;  // IDs of the current set's variants, in matrix row order
  const std::string* name = nullptr;             // name of the current set
  double threshold = 0.01;                       // sparsity threshold ("--vantor-ld-spr")
};
