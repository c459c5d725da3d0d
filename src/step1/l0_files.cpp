// Level-0 prediction files: raw little-endian float64, column-major, N rows
// per column and no header; a job file holds only its own blocks. Written one
// block at a time and read back in large chunks; every size and offset is
// 64-bit.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "run/data.h"
#include "frame/files.h"
#include "step1/level0.h"

// Stores ridge predictions per phenotype in binary files and loads them back for the level-1 fits,
// either as one matrix or split by fold. A job's file starts with an eight-word identification
// built from the run's parameters, samples and phenotype; it has to be written before the first
// block, because the reader takes those words first. A run that fits both levels reads a single
// file without that header. A level-1-only run visits each job's file in turn and places its
// columns at that job's offset.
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

// The phenotype index is zero-based but the name counts from one: ph = 0 with prefix "out" gives
// "out_l0_Y1". Writer, reader and removal all have to build names here to agree.
std::string l0_file_name(const std::string& prefix, int ph) {
  return prefix + "_l0_Y" + std::to_string(ph + 1);
}

// Appends at the stream's current position, so blocks must arrive in column order; nothing in the
// file records which block a column came from.
void write_l0_file(std::ofstream* file, const Eigen::Ref<const Eigen::MatrixXd>& m, mstream& sout) {
  if (file == nullptr) throw std::string("cannot successfully write temporary level 0 predictions to disk");
  // Tested before any byte goes out, so a rejected block leaves the file as it was.
  if (!m.allFinite()) throw std::string(kNonFiniteL0);
  const uint64_t rows = static_cast<uint64_t>(m.rows());
  // A matrix whose columns are adjacent goes out in one write. A view of 3 rows in a 10-row matrix
  // has an outer stride of 10, so a single write would include rows outside the view; such views
  // are written column by column.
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

// ------------------------------------------------ job file identification

static const uint64_t kJobTag = 0x31424f4a304c5651ull;  // "QVL0JOB1" in little-endian bytes

// Folds n bytes into the running hash h, xor first and then multiply modulo 2^64. Chained calls
// give the same result as one call on the joined bytes, so order matters.
static void fnv(uint64_t& h, const void* data, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
}

uint64_t l0_text_key(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  fnv(h, text.data(), text.size());
  return h;
}

// The map iterates in sorted name order, so the key does not depend on insertion order. It changes
// when a sample is added, renamed, moved to another row, or switched in or out of the phenotype's
// mask.
uint64_t l0_sample_key(const std::map<std::string, uint32_t>& sample_index, const Eigen::Ref<const ArrayXb>& mask) {
  uint64_t h = 1469598103934665603ull;
  for (const auto& kv : sample_index) {
    fnv(h, kv.first.data(), kv.first.size());
    const uint32_t pos = kv.second;
    fnv(h, &pos, sizeof pos);
    // A position beyond the mask counts as not analysed instead of being read out of bounds.
    const unsigned char in = pos < mask.size() && mask(pos) ? 1 : 0;
    fnv(h, &in, 1);
  }
  return h;
}

l0_job_id l0_own_job_id(int ph, const in_files& files, const param& params, const phenodt& pheno_data) {
  l0_job_id id;
  id.master_variants = static_cast<uint64_t>(params.master_n_variants);
  id.block_size = static_cast<uint64_t>(params.block_size);
  id.job = static_cast<uint64_t>(params.job_num);
  id.job_blocks = static_cast<uint64_t>(params.job_n_blocks_mf);
  id.samples = params.n_geno_samples;
  id.sample_key = l0_sample_key(params.sample_index, pheno_data.masks.col(ph).array());
  id.trait_key = l0_text_key(files.pheno_names[ph]);
  return id;
}

// Must mirror l0_own_job_id field by field, since the two are compared for equality. Here t is
// zero-based while stored job numbers start at one, so t = 0 expects job 1. The trait name is kept
// only for error messages; the file stores its hash.
l0_job_id l0_expected_job_id(int ph, int t, const in_files& files, const param& params, const ridgel1& l1) {
  l0_job_id id;
  id.master_variants = static_cast<uint64_t>(params.master_n_variants);
  id.block_size = static_cast<uint64_t>(params.block_size);
  id.job = static_cast<uint64_t>(t) + 1;
  id.job_blocks = static_cast<uint64_t>(files.job_n_blocks[t]);
  id.samples = params.n_geno_samples;
  id.sample_key = static_cast<size_t>(ph) < l1.l0_sample_keys.size() ? l1.l0_sample_keys[ph] : 0;
  id.trait_key = l0_text_key(files.pheno_names[ph]);
  id.trait = files.pheno_names[ph];
  return id;
}

void write_l0_job_header(std::ofstream* file, const l0_job_id& id) {
  if (file == nullptr) throw std::string("cannot successfully write temporary level 0 predictions to disk");
  // The word order is the file format: check_job_header reads the same positions, so a change here
  // needs the same change there.
  const uint64_t words[8] = {kJobTag, id.master_variants, id.block_size, id.job, id.job_blocks,
                             id.samples,  id.sample_key,     id.trait_key};
  file->write(reinterpret_cast<const char*>(words), sizeof words);
  if (file->fail() || file->bad())
    throw std::string("cannot successfully write temporary level 0 predictions to disk");
}

// Reads and checks a job file's identification against the run's.
static void check_job_header(std::istream& in, const std::string& name, const std::string& trait,
                             const l0_job_id& want) {
  static_assert(kL0JobHeaderBytes == 8 * sizeof(uint64_t), "eight words");
  uint64_t w[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  in.read(reinterpret_cast<char*>(w), sizeof w);
  const std::string file = "file " + name;
  // A file shorter than the header is caught by the byte count, before any of its words are
  // trusted.
  if (static_cast<size_t>(in.gcount()) != sizeof w || w[0] != kJobTag)
    throw file + " is not a level-0 file of a '--run-l0' job (it has no job identification).\n"
        "Rerun the level-0 jobs with this version of the program.";
  const auto num = [](uint64_t v) { return std::to_string(v); };
  if (w[1] != want.master_variants || w[2] != want.block_size)
    throw file + " was written for another master file.\nThere: " + num(w[1]) + " variants in blocks of " +
        num(w[2]) + "; here: " + num(want.master_variants) + " variants in blocks of " + num(want.block_size) + ".";
  if (w[3] != want.job || w[4] != want.job_blocks)
    throw file + " was written by another job.\nThere: job " + num(w[3]) + " with " + num(w[4]) +
        " blocks; the master file gives job " + num(want.job) + " with " + num(want.job_blocks) + " blocks.";
  // Compared before the samples because the sample key also covers the phenotype's mask; another
  // phenotype's file would otherwise often be reported as a different sample set.
  if (w[7] != want.trait_key)
    throw file + " holds the level-0 predictions of another phenotype, not of '" + trait + "'.";
  if (w[5] != want.samples)
    throw file + " was written for another sample set.\nThere: " + num(w[5]) + " samples; here: " +
        num(want.samples) + ".";
  if (w[6] != want.sample_key)
    throw file + " was written for another sample set.\nThe samples, or the samples analysed for phenotype '" +
        trait + "', differ from this run's.";
}

// Returns 0 when the file cannot be queried, so a missing file and an empty one look the same to
// the caller.
uint64_t getSize(const std::string& name) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void read_l0(const int& ph, const int& slot, in_files* files, param* params, ridgel1* l1,
             mstream& sout) {
  // One column per block and ridge penalty: 100 blocks with 5 penalties give 500 columns.
  const int64_t L = static_cast<int64_t>(params->total_n_block) * params->n_ridge_l0;
  const int64_t N = params->n_geno_samples;
  if (params->use_loocv || params->trait_mode == 3) {
    // The slot list only grows, so other slots keep their matrices. The resized matrix is not
    // initialised; the chunks read below must cover all L columns.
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
    // A job's block offset is scaled by the penalties per block: first block 20 with 5 penalties
    // starts at column 100.
    for (size_t t = 0; t < files->job_names.size(); t++) {
      const l0_job_id id = l0_expected_job_id(ph, static_cast<int>(t), *files, *params, *l1);
      read_l0_chunk(ph, slot, files->job_first_block[t] * params->n_ridge_l0,
                    files->job_n_blocks[t] * params->n_ridge_l0, files->job_names[t], params, l1,
                    sout, &id);
    }
  }
}

void read_l0_chunk(const int& ph, const int& slot, const int& first_col, const int& n_cols,
                   const std::string& prefix, param* params, ridgel1* l1, mstream& sout, const l0_job_id* job) {
  const std::string name = l0_file_name(prefix, ph);
  // Files of earlier level-0 jobs are inputs of this run.
  if (params->run_l1_only) note_input_file(name);
  std::ifstream in;
  openStream(in, name, std::ios::in | std::ios::binary, sout);
  const uint64_t N = params->n_geno_samples;
  const uint64_t expected = N * static_cast<uint64_t>(n_cols) * 8;
  // Consumes the header, leaving the stream at the first prediction. Running it before the size
  // test lets a file from another job get the more specific message.
  if (job != nullptr) check_job_header(in, name, job->trait, *job);
  if (getSize(name) != expected + (job != nullptr ? kL0JobHeaderBytes : 0))
    throw "file " + name + " is not the right size.";
  // Nothing to load once the size has been verified. Returning here also keeps the division by the
  // column size below away from zero.
  if (n_cols == 0 || N == 0) return;

  const auto read_bytes = [&](char* dst, uint64_t n) {
    in.read(dst, static_cast<std::streamsize>(n));
    if (static_cast<uint64_t>(in.gcount()) != n) throw "file " + name + " is not the right size.";
  };

  if (params->use_loocv || params->trait_mode == 3) {
    Eigen::MatrixXd& X = l1->l0_preds[slot];
    // The matrix has N rows and is column-major like the file, so the columns are filled by one
    // read without a buffer.
    read_bytes(reinterpret_cast<char*>(X.col(first_col).data()), expected);
    if (!X.middleCols(first_col, n_cols).allFinite()) throw non_finite_file(name);
    return;
  }

  // K-fold: whole columns in large chunks, each column split into the folds.
  auto& folds = l1->l0_preds_folds[slot];
  const uint64_t col_bytes = N * 8;
  // With N = 500000 a column takes 4000000 bytes, so 16 columns fit in a chunk and 40 columns are
  // read as 16, 16 and 8. The minimum of one keeps the loop advancing when a single column exceeds
  // the chunk.
  const uint64_t cols_per_read = std::max<uint64_t>(1, kReadChunkBytes / col_bytes);
  std::vector<double> buf(static_cast<size_t>(std::min<uint64_t>(cols_per_read, n_cols) * N));
  for (uint64_t c0 = 0; c0 < static_cast<uint64_t>(n_cols); c0 += cols_per_read) {
    const uint64_t nc = std::min<uint64_t>(cols_per_read, n_cols - c0);
    read_bytes(reinterpret_cast<char*>(buf.data()), nc * col_bytes);
    // Only the nc columns just read are tested; after a short last read the rest of the buffer
    // still holds older values.
    if (!Eigen::Map<const Eigen::ArrayXd>(buf.data(), static_cast<Eigen::Index>(nc * N)).allFinite())
      throw non_finite_file(name);
    for (uint64_t c = 0; c < nc; c++) {
      const double* src = buf.data() + c * N;
      uint64_t start = 0;
      // Folds are consecutive row ranges: sizes 4, 3 and 3 start at rows 0, 4 and 7. The sizes
      // must sum to N for the column to be used up exactly.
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
    // An empty prefix would otherwise produce a bare "_l0_Y1" style name in the working directory.
    if (job.empty()) continue;
    const std::string name = l0_file_name(job, ph);
    struct stat st;
    if (::stat(name.c_str(), &st) == 0) std::remove(name.c_str());
  }
}
