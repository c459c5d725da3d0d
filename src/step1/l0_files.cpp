// Level-0 prediction files: raw little-endian float64, column-major, N rows
// per column and no header; a job file holds only its own blocks. Written one
// block at a time and read back in large chunks; every size and offset is
// 64-bit.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "frame/data.h"
#include "frame/files.h"
#include "step1/level0.h"

static_assert(sizeof(double) == 8, "level-0 files hold 8-byte doubles");

// Bytes read per call when a K-fold file is split into folds.
static const uint64_t kReadChunkBytes = 64ull << 20;

// Level-0 predictions that are not finite numbers would make every level-1
// fit, and so every LOCO prediction, undefined.
static const char* const kNonFiniteL0 =
    "level 0 predictions are not all finite numbers (check the phenotypes and covariates for extreme values).";

// The message for a level-0 file holding a value that is not a finite number.
static std::string non_finite_file(const std::string& name) {
  return "file " + name + " holds a value that is not a finite number.\n" + kNonFiniteL0;
}

std::string l0_file_name(const std::string& prefix, int ph) {
  return prefix + "_l0_Y" + std::to_string(ph + 1);
}

void write_l0_file(std::ofstream* file, const Eigen::Ref<const Eigen::MatrixXd>& m, mstream& sout) {
  if (file == nullptr) throw std::string("cannot successfully write temporary level 0 predictions to disk");
  if (!m.allFinite()) throw std::string(kNonFiniteL0);
  const uint64_t rows = static_cast<uint64_t>(m.rows());
  if (m.outerStride() == m.rows()) {
    file->write(reinterpret_cast<const char*>(m.data()),
                static_cast<std::streamsize>(rows * static_cast<uint64_t>(m.cols()) * 8));
  } else {
    for (Eigen::Index c = 0; c < m.cols(); c++)
      file->write(reinterpret_cast<const char*>(m.col(c).data()), static_cast<std::streamsize>(rows * 8));
  }
  if (file->fail() || file->bad())
    throw std::string("cannot successfully write temporary level 0 predictions to disk");
}

uint64_t getSize(const std::string& name) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void read_l0(const int& ph, const int& slot, in_files* files, param* params, ridgel1* l1,
             mstream& sout) {
  const int64_t L = static_cast<int64_t>(params->total_n_block) * params->n_ridge_l0;
  const int64_t N = params->n_geno_samples;
  if (params->use_loocv || params->trait_mode == 3) {
    if (static_cast<int64_t>(l1->l0_preds.size()) <= slot) l1->l0_preds.resize(slot + 1);
    l1->l0_preds[slot].resize(N, L);
  } else {
    if (static_cast<int64_t>(l1->l0_preds_folds.size()) <= slot) l1->l0_preds_folds.resize(slot + 1);
    auto& folds = l1->l0_preds_folds[slot];
    folds.resize(params->fold_sizes.size());
    for (size_t k = 0; k < folds.size(); k++) folds[k].resize(params->fold_sizes[k], L);
  }

  if (!params->run_l1_only) {
    read_l0_chunk(ph, slot, 0, static_cast<int>(L), files->loco_tmp_prefix, params, l1, sout);
  } else {
    for (size_t t = 0; t < files->job_names.size(); t++)
      read_l0_chunk(ph, slot, files->job_first_block[t] * params->n_ridge_l0,
                    files->job_n_blocks[t] * params->n_ridge_l0, files->job_names[t], params, l1,
                    sout);
  }
}

void read_l0_chunk(const int& ph, const int& slot, const int& first_col, const int& n_cols,
                   const std::string& prefix, param* params, ridgel1* l1, mstream& sout) {
  const std::string name = l0_file_name(prefix, ph);
  // Files of earlier level-0 jobs are inputs of this run.
  if (params->run_l1_only) note_input_file(name);
  std::ifstream in;
  openStream(in, name, std::ios::in | std::ios::binary, sout);
  const uint64_t N = params->n_geno_samples;
  const uint64_t expected = N * static_cast<uint64_t>(n_cols) * 8;
  if (getSize(name) != expected) throw "file " + name + " is not the right size.";
  if (n_cols == 0 || N == 0) return;

  const auto read_bytes = [&](char* dst, uint64_t n) {
    in.read(dst, static_cast<std::streamsize>(n));
    if (static_cast<uint64_t>(in.gcount()) != n) throw "file " + name + " is not the right size.";
  };

  if (params->use_loocv || params->trait_mode == 3) {
    Eigen::MatrixXd& X = l1->l0_preds[slot];
    read_bytes(reinterpret_cast<char*>(X.col(first_col).data()), expected);
    if (!X.middleCols(first_col, n_cols).allFinite()) throw non_finite_file(name);
    return;
  }

  // K-fold: whole columns in large chunks, each column split into the folds.
  auto& folds = l1->l0_preds_folds[slot];
  const uint64_t col_bytes = N * 8;
  const uint64_t cols_per_read = std::max<uint64_t>(1, kReadChunkBytes / col_bytes);
  std::vector<double> buf(static_cast<size_t>(std::min<uint64_t>(cols_per_read, n_cols) * N));
  for (uint64_t c0 = 0; c0 < static_cast<uint64_t>(n_cols); c0 += cols_per_read) {
    const uint64_t nc = std::min<uint64_t>(cols_per_read, n_cols - c0);
    read_bytes(reinterpret_cast<char*>(buf.data()), nc * col_bytes);
    if (!Eigen::Map<const Eigen::ArrayXd>(buf.data(), static_cast<Eigen::Index>(nc * N)).allFinite())
      throw non_finite_file(name);
    for (uint64_t c = 0; c < nc; c++) {
      const double* src = buf.data() + c * N;
      uint64_t start = 0;
      for (size_t k = 0; k < folds.size(); k++) {
        const Eigen::Index n_k = params->fold_sizes[k];
        folds[k].col(first_col + static_cast<Eigen::Index>(c0 + c)) =
            Eigen::Map<const Eigen::VectorXd>(src + start, n_k);
        start += n_k;
      }
    }
  }
}

void Data::rm_l0_files(const int& ph) {
  if (!params.run_l1_only) {
    // Only a file name this run set up is ever removed.
    if (!files.loco_tmp_prefix.empty()) std::remove(l0_file_name(files.loco_tmp_prefix, ph).c_str());
    return;
  }
  for (const std::string& job : files.job_names) {
    if (job.empty()) continue;
    const std::string name = l0_file_name(job, ph);
    struct stat st;
    if (::stat(name.c_str(), &st) == 0) std::remove(name.c_str());
  }
}
