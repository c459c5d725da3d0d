// The files of the LD-matrix mode: "<out>.corr" (binary R^2 triangle, text
// matrix or thresholded list of pairs) and the entry lists
// "<out>.corr.snplist" and "<out>.corr.forcedIn.snplist".
#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "run/data.h"
#include "frame/files.h"
#include "frame/threads.h"
#include "ld/ld.h"

namespace {

// Text rows formatted at once (one buffer each) before they are written.
constexpr Eigen::Index kRowsPerChunk = 1000;

// The top-left corner of C on the screen (debug output).
void print_corner(const char* title, const Eigen::MatrixXd& C) {
  // Capped at the size of C, since a block larger than the matrix is out of range; only the rows
  // are tested, so C must be square.
  const Eigen::Index k = std::min<Eigen::Index>(C.rows(), 5);
  std::cout << title << C.topLeftCorner(k, k) << "\n";
}

}  // namespace

uint16_t ld_r2_code(double r) {
  // The argument order matters: std::min returns its first argument when the comparison is false,
  // so a NaN square stays NaN and reaches the test below instead of becoming 1.
  const double r2 = std::min(r * r, 1.0);
  // NaN (never formed from floored variances) stores 0.
  if (!(r2 >= 0)) return 0;
  // Adding 0.5 before truncation rounds to nearest: r = 0.5 gives 16383.75 + 0.5, stored as 16384.
  // With r2 at most 1 the result is at most 65535, so it fits 16 bits.
  return static_cast<uint16_t>(static_cast<int32_t>(65535.0 * r2 + 0.5));
}

void ld_floor_variances(Eigen::MatrixXd& C, bool skip_scale) {
  for (Eigen::Index i = 0; i < C.rows(); i++) {
    // The branches differ for small positive variances: 1e-9 is raised to 1e-6 when covariances
    // are written, but kept when correlations follow, which only need a positive divisor. The
    // negated test below also catches NaN.
    if (skip_scale)
      C(i, i) = std::max(C(i, i), ld_diagonal_floor);
    else if (!(C(i, i) > 0))
      C(i, i) = ld_diagonal_floor;
  }
}

void ld_scale_to_correlations(Eigen::MatrixXd& C) {
  const Eigen::Index M = C.rows();
  // The roots are copied out first because the loop overwrites the diagonal. Variances 4 and 9
  // with cross-product 3 give 3 / (2 * 3) = 0.5. Only the upper triangle is scaled; the lower one
  // keeps its old values until ld_mirror_upper runs.
  const Eigen::VectorXd s = C.diagonal().cwiseSqrt();
  for (Eigen::Index j = 0; j < M; j++)
    for (Eigen::Index i = 0; i <= j; i++) C(i, j) /= s(i) * s(j);
}

void ld_normalise(Eigen::MatrixXd& C, bool skip_scale) {
  // The floor must come first: a column zeroed by ld_zero_flat has variance 0 and would otherwise
  // give 0/0. Floored, it gets 1 on the diagonal and 0 elsewhere.
  ld_floor_variances(C, skip_scale);
  if (!skip_scale) ld_scale_to_correlations(C);
}

void ld_append_number(std::string& out, double v) {
  char buf[32];
  // to_chars ignores the locale and writes no terminating zero, so the end of the text is taken
  // from res.ptr.
  const auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::general, 6);
  out.append(buf, res.ptr);
}

void ld_text_row(std::string& out, const Eigen::MatrixXd& C, const Eigen::ArrayXi& index, Eigen::Index i) {
  const Eigen::Index M = index.size();
  for (Eigen::Index j = 0; j < M; j++) {
    // Reads C on both sides of the diagonal, so the matrix must have been mirrored before.
    if (j) out += ' ';
    ld_append_number(out, ld_entry(C, index, i, j));
  }
}

// ------------------------------------------------------------------- output

void Data::setup_ld_output(Files* ofile) {
  const std::string name = files.out_file + ".corr";
  const std::string mode = params.dosage_mode ? "in dosage mode" : "in hard-call mode";
  const int32_t M = static_cast<int32_t>(params.ld_order.size());
  const int32_t N = static_cast<int32_t>(params.n_geno_samples);
  if (params.cor_out_txt) {
    sout << " * computing correlation matrix " << mode << "\n  + output to text file [" << name << "]\n";
    ofile->openForWrite(name, sout);
    // Only unscaled text output starts with a size line, M before N; the binary header below has N
    // before M.
    if (params.ld_skip_scale) (*ofile) << M << " " << N << "\n";
  } else {
    sout << " * computing correlation matrix " << mode << " (storing R^2 values)\n  + output to binary file ["
         << name << "]\n";
    ofile->openMode(name, std::ios::out | std::ios::binary | std::ios::trunc, sout);
    ofile->writeBinMode(std::vector<int32_t>{N, M}, sout);
  }
  sout << "  + list of snps written to [" << name << ".snplist]\n";
  sout << "  + n_snps = " << M << "\n\n";
}

void Data::write_snplist(const ArrayXb& not_found) {
  // Inverts the name-to-row map. The rows must be 0 to size - 1, each used once, as a gap would
  // leave a null pointer for write_list to follow. The pointers refer to the map's own keys, so
  // ld_order must not change meanwhile.
  std::vector<const std::string*> names(params.ld_order.size());
  for (const auto& kv : params.ld_order) names[kv.second] = &kv.first;

  auto write_list = [&](const std::string& file, bool only_not_found) {
    Files f;
    f.openForWrite(file, sout);
    for (size_t i = 0; i < names.size(); i++)
      if (!only_not_found || not_found(static_cast<Eigen::Index>(i))) f << *names[i] << "\n";
    f.closeFile();
  };
  write_list(files.out_file + ".corr.snplist", false);
  if (not_found.any()) {
    sout << " WARNING: there were variants" << (params.build_masks ? "/masks" : "")
         << " not found in the data; these were kept in the LD matrix.\n"
         << "  + list is written to [" << files.out_file << ".corr.forcedIn.snplist]\n";
    write_list(files.out_file + ".corr.forcedIn.snplist", true);
  }
}

void Data::print_ld(const Eigen::SparseMatrix<double>& G, const Eigen::ArrayXi& index, const ArrayXb& not_found,
                    Files* ofile) {
  sout << "\n** computing LD matrix " << (params.ld_skip_scale ? "(=GtG) " : "") << "**\n";
  write_snplist(not_found);
  Eigen::MatrixXd C = ld_sparse_crossprod(G, pheno_data.covariates, ld_panel_columns(G.rows()));
  sout << "\n** writing to file **\n";
  write_ld_matrix(C, index, ofile);
}

// C is overwritten by the flooring and scaling. Only its upper triangle needs to be valid: the
// dosage driver leaves the blocks below the diagonal at zero.
void Data::print_ld(Eigen::MatrixXd& C, const Eigen::ArrayXi& index, const ArrayXb& not_found, Files* ofile) {
  write_snplist(not_found);
  sout << "     - writing to file..." << std::flush;
  write_ld_matrix(C, index, ofile);
}

void Data::write_ld_matrix(Eigen::MatrixXd& C, const Eigen::ArrayXi& index, Files* ofile) {
  MeasureTime timer;
  timer.start_block();
  const Eigen::Index M = index.size();

  if (params.debug) {
    print_corner("     - raw covariance matrix[1:5,1:5]:\n", C);
    std::cout << print_mem() << "\n";
  }
  // The two steps of ld_normalise are called separately so that debug output can show the matrix
  // between them.
  ld_floor_variances(C, params.ld_skip_scale);
  if (!params.ld_skip_scale) {
    if (params.debug) print_corner("     - thresholded covariance matrix[1:5,1:5]:\n", C);
    ld_scale_to_correlations(C);
    if (params.debug) print_corner("     - correlation matrix[1:5,1:5]:\n", C);
  }
  // Every pair is read from the upper triangle; a full symmetric matrix
  // lets each output row be read down one column.
  ld_mirror_upper(C);

  if (params.ld_sparse_thr > 0) {
    // Standard deviations, then the pairs whose |r| reaches the threshold.
    Eigen::VectorXd s(C.rows());
    // With ld_skip_scale these are the real standard deviations and the division below forms r;
    // otherwise the diagonal is already about 1 and the division changes next to nothing.
    for (Eigen::Index i = 0; i < C.rows(); i++) s(i) = std::sqrt(C(i, i));
    std::string text;
    for (Eigen::Index i = 0; i < M; i++) {
      if (i) text += ' ';
      ld_append_number(text, s(index(i)));
    }
    text += '\n';
    for (Eigen::Index i = 0; i < M; i++) {
      for (Eigen::Index j = i + 1; j < M; j++) {
        const double r = ld_entry(C, index, i, j) / (s(index(i)) * s(index(j)));
        // A pair exactly at the threshold is kept; the negated test also drops NaN.
        if (!(std::fabs(r) >= params.ld_sparse_thr)) continue;
        // Positions count from 1 and match the lines of the ".corr.snplist" file.
        text += std::to_string(i + 1);
        text += ' ';
        text += std::to_string(j + 1);
        text += ' ';
        ld_append_number(text, r);
        text += '\n';
      }
      // Flushed past 16 MiB, tested once per row, so the buffer may exceed that by up to one row
      // of pairs.
      if (text.size() > (1u << 24)) {
        (*ofile) << text;
        text.clear();
      }
    }
    (*ofile) << text;
  } else if (params.cor_out_txt) {
    // Rows formatted in parallel, a chunk at a time, written in order.
    std::vector<std::string> rows(static_cast<size_t>(std::min(M, kRowsPerChunk)));
    for (Eigen::Index c0 = 0; c0 < M; c0 += kRowsPerChunk) {
      // For M = 2500 the chunks hold 1000, 1000 and 500 rows.
      const Eigen::Index n = std::min(kRowsPerChunk, M - c0);
      // Formatting costs tens of passes over the entries.
      const double work = 32.0 * static_cast<double>(n) * static_cast<double>(M);
      error_carry errors("formatting a row of an LD matrix");
#pragma omp parallel for schedule(dynamic, 1) num_threads(team_size(work, kEntriesPerThread, n))
      for (Eigen::Index k = 0; k < n; k++)
        errors.run(c0 + k, [&] {
          std::string& row = rows[static_cast<size_t>(k)];
          row.clear();
          row.reserve(static_cast<size_t>(M) * 13);  // up to 12 characters and a separator a value
          ld_text_row(row, C, index, c0 + k);
          // Line ends only separate rows, so the last row of the matrix has none.
          if (c0 + k + 1 < M) row += '\n';
        });
      // Rethrown before the chunk is written, so a chunk with a failed row does not reach the
      // file.
      errors.rethrow();
      for (Eigen::Index k = 0; k < n; k++) (*ofile) << rows[static_cast<size_t>(k)];
    }
  } else {
    // Strict upper triangle, row by row.
    const size_t total = static_cast<size_t>(M) * static_cast<size_t>(std::max<Eigen::Index>(M - 1, 0)) / 2;
    // The diagonal is not stored: M = 4 gives 6 values.
    std::vector<uint16_t> vals(total);
    error_carry errors("coding a row of an LD matrix");
#pragma omp parallel for schedule(dynamic, 16) num_threads(team_size(static_cast<double>(total), kEntriesPerThread, M))
    for (Eigen::Index i = 0; i < M; i++)
      errors.run(i, [&] {
        // Row i starts after the M-1, M-2, ..., M-i values of the rows before it.
        size_t pos = static_cast<size_t>(i) * static_cast<size_t>(M - 1) - static_cast<size_t>(i) * (i - 1) / 2;
        // For M = 4, rows 0 to 3 start at 0, 3, 5 and 6. The ranges do not overlap, so threads
        // fill vals without a lock.
        for (Eigen::Index j = i + 1; j < M; j++) vals[pos++] = ld_r2_code(ld_entry(C, index, i, j));
      });
    errors.rethrow();
    ofile->writeBinMode(vals, sout);
  }
  ofile->closeFile();
  sout << " -> " << timer.stop_ms() << "\n";
  exit_early();
}
