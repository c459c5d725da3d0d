// The LD-matrix mode: the road of the run, the genotype columns of the listed
// variants, and the covariate-adjusted cross-products of those columns.
//
// C = G'(I - X X')G over the samples of the run, X the orthonormal covariate
// basis (the intercept alone without covariates): the sample covariance of
// the adjusted genotypes up to a common factor. Rows of samples outside the
// analysis are 0 in G and in X, so they never enter C.
#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "run/data.h"
#include "frame/files.h"
#include "frame/text_utils.h"
#include "frame/threads.h"
#include "ld/ld.h"
#include "pheno/prep.h"

namespace {

// Dense panels of the hard-call cross-product hold at most this many bytes.
constexpr double kPanelBytes = 512.0 * 1024 * 1024;

// Products are split into tiles of this many result columns, whatever the
// team: each tile is one single-threaded library product of the same shape,
// so a tile's values do not depend on how many threads share the tiles.
constexpr Eigen::Index kTileColumns = 64;

// f(j, w) for the tiles of columns j .. j+w-1 of n columns, on a team sized
// by the `flops` of all of them together.
template <typename F>
void for_each_column_tile(Eigen::Index n, double flops, F&& f) {
  const Eigen::Index tiles = (n + kTileColumns - 1) / kTileColumns;
  error_carry errors("computing a tile of LD products");
#pragma omp parallel for schedule(dynamic, 1) num_threads(team_size(flops, kFlopsPerThread, tiles))
  for (Eigen::Index t = 0; t < tiles; t++)
    errors.run(t, [&] { f(t * kTileColumns, std::min(kTileColumns, n - t * kTileColumns)); });
  errors.rethrow();
}

// out = A' B (out holds A.cols() x B.cols()), tile by tile.
template <typename Rhs, typename Out>
void tiled_crossprod(const Eigen::MatrixXd& A, const Rhs& B, Out&& out) {
  const double flops =
      2.0 * static_cast<double>(A.rows()) * static_cast<double>(A.cols()) * static_cast<double>(B.cols());
  for_each_column_tile(B.cols(), flops, [&](Eigen::Index j, Eigen::Index w) {
    out.middleCols(j, w).noalias() = A.transpose() * B.middleCols(j, w);
  });
}

// At most one chromosome may hold variants.
void check_single_chromosome(const std::map<int, std::vector<int>>& chr_map) {
  int with_variants = 0;
  for (const auto& kv : chr_map)
    if (!kv.second.empty() && kv.second[0] > 0) with_variants++;
  if (with_variants > 1)
    throw std::string("can only compute LD matrix for a single chromosome (use --chr/--chrList/--range).");
}

// Writes the non-zero entries of the columns of D into columns first.. of
// the compressed matrix G, whose columns from `first` on are still empty.
void append_sparse_columns(const Eigen::MatrixXd& D, Eigen::Index first, Eigen::SparseMatrix<double>& G) {
  using index_t = Eigen::SparseMatrix<double>::StorageIndex;
  const Eigen::Index n = D.cols(), N = D.rows();
  std::vector<Eigen::Index> count(static_cast<size_t>(n) + 1, 0);
  const int team = team_size(static_cast<double>(N) * static_cast<double>(n), kDecodedPerThread, n);
  error_carry count_errors("counting the non-zero genotypes of a variant");
#pragma omp parallel for schedule(static) num_threads(team)
  for (Eigen::Index i = 0; i < n; i++) count_errors.run(i, [&] { count[i + 1] = (D.col(i).array() != 0).count(); });
  count_errors.rethrow();
  const Eigen::Index base = G.nonZeros();
  for (Eigen::Index i = 0; i < n; i++) count[i + 1] += count[i];
  // Room grows by doubling, so that the blocks are not copied again and again.
  const Eigen::Index need = base + count[n];
  // The sparse matrix counts its entries in 32 bits.
  if (need > static_cast<Eigen::Index>(std::numeric_limits<index_t>::max()))
    throw "the genotypes of the LD list hold more than " + std::to_string(std::numeric_limits<index_t>::max()) +
        " non-zero values (use fewer variants in --ld-extract)";
  if (G.data().allocatedSize() < need) {
    const Eigen::Index room = std::min<Eigen::Index>(std::numeric_limits<index_t>::max(),
                                                     std::max(need, 2 * G.data().allocatedSize()));
    G.data().reserve(room - base);
  }
  G.resizeNonZeros(need);
  index_t* outer = G.outerIndexPtr();
  for (Eigen::Index i = 0; i < n; i++) outer[first + i + 1] = static_cast<index_t>(base + count[i + 1]);
  for (Eigen::Index j = first + n + 1; j <= G.cols(); j++) outer[j] = static_cast<index_t>(base + count[n]);
  index_t* inner = G.innerIndexPtr();
  double* value = G.valuePtr();
  error_carry copy_errors("storing the non-zero genotypes of a variant");
#pragma omp parallel for schedule(static) num_threads(team)
  for (Eigen::Index i = 0; i < n; i++)
    copy_errors.run(i, [&] {
      Eigen::Index m = base + count[i];
      const double* g = D.col(i).data();
      for (Eigen::Index r = 0; r < N; r++)
        if (g[r] != 0) {
          inner[m] = static_cast<index_t>(r);
          value[m++] = g[r];
        }
    });
  copy_errors.rethrow();
}

}  // namespace

// ------------------------------------------------------------ shared helpers

void ld_gram(const Eigen::MatrixXd& A, Eigen::Ref<Eigen::MatrixXd> C) {
  const Eigen::Index n = A.cols();
  if (n == 0) return;
  // Upper triangle by the library's symmetric rank-k update, then mirrored:
  // the update gives the same bits on any number of threads.
  const thread_team blas(
      team_size(static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(A.rows()), kFlopsPerThread));
  cblas_dsyrk(CblasColMajor, CblasUpper, CblasTrans, static_cast<int>(n), static_cast<int>(A.rows()), 1.0,
              A.data(), static_cast<int>(std::max<Eigen::Index>(1, A.rows())), 0.0, C.data(),
              static_cast<int>(C.outerStride()));
  ld_mirror_upper(C);
}

void ld_mirror_upper(Eigen::Ref<Eigen::MatrixXd> C) {
  // Tile by tile, so that the reads along rows stay in cache.
  constexpr Eigen::Index T = 64;
  const Eigen::Index M = C.rows();
  const double entries = 0.5 * static_cast<double>(M) * static_cast<double>(M);
  error_carry errors("mirroring a tile of an LD matrix");
#pragma omp parallel for schedule(dynamic, 1) num_threads(team_size(entries, kEntriesPerThread, (M + T - 1) / T))
  for (Eigen::Index jb = 0; jb < M; jb += T)
    errors.run(jb, [&] {
      for (Eigen::Index ib = 0; ib <= jb; ib += T)
        for (Eigen::Index j = jb; j < std::min(jb + T, M); j++)
          for (Eigen::Index i = ib; i < std::min(ib + T, j); i++) C(j, i) = C(i, j);
    });
  errors.rethrow();
}

void ld_residualise(Eigen::MatrixXd& A, const Eigen::MatrixXd& X) {
  if (X.cols() == 0 || A.cols() == 0) return;
  // Column by column the same as A - X (X'A); tiles of columns share the team.
  const double flops =
      4.0 * static_cast<double>(A.rows()) * static_cast<double>(X.cols()) * static_cast<double>(A.cols());
  for_each_column_tile(A.cols(), flops, [&](Eigen::Index j, Eigen::Index w) {
    auto At = A.middleCols(j, w);
    const Eigen::MatrixXd P = X.transpose() * At;
    At.noalias() -= X * P;
  });
}

void ld_impute_column(Eigen::Ref<Eigen::VectorXd> g, const ArrayXb& analysed) {
  double sum = 0;
  Eigen::Index n = 0;
  for (Eigen::Index k = 0; k < g.size(); k++)
    if (analysed(k) && g(k) != -3) {
      sum += g(k);
      n++;
    }
  mean_impute_g(g, n > 0 ? sum / static_cast<double>(n) : 0.0, analysed);
}

void ld_zero_flat(Eigen::MatrixXd& C, const Eigen::VectorXd& raw) {
  const Eigen::Index M = C.rows();
  for (Eigen::Index i = 0; i < M; i++) {
    if (C(i, i) > ld_flat_tolerance * raw(i)) continue;
    C.row(i).setZero();
    C.col(i).setZero();
  }
}

Eigen::MatrixXd ld_sparse_crossprod(const Eigen::SparseMatrix<double>& G, const Eigen::MatrixXd& X,
                                    Eigen::Index panel_cols) {
  const Eigen::Index M = G.cols();
  const Eigen::Index W = std::max<Eigen::Index>(1, std::min(panel_cols, M));
  Eigen::MatrixXd C = Eigen::MatrixXd::Zero(M, M);
  Eigen::VectorXd raw(M);
  for (Eigen::Index j = 0; j < M; j++) raw(j) = G.col(j).squaredNorm();
  Eigen::MatrixXd Dp, Dq;
  for (Eigen::Index p0 = 0; p0 < M; p0 += W) {
    const Eigen::Index wp = std::min(W, M - p0);
    Dp = G.middleCols(p0, wp);
    ld_residualise(Dp, X);
    ld_gram(Dp, C.block(p0, p0, wp, wp));
    for (Eigen::Index q0 = p0 + wp; q0 < M; q0 += W) {
      const Eigen::Index wq = std::min(W, M - q0);
      Dq = G.middleCols(q0, wq);
      ld_residualise(Dq, X);
      tiled_crossprod(Dp, Dq, C.block(p0, q0, wp, wq));
      C.block(q0, p0, wq, wp) = C.block(p0, q0, wp, wq).transpose();
    }
  }
  ld_zero_flat(C, raw);
  return C;
}

// ------------------------------------------------------------------ the road

void Data::ld_comp() {
  if (params.build_masks) bm.prep_run(params, files);
  sout << "LD computation";
  sout << " with " << (params.bgen_fast_path ? "fast " : "") << "multithreading using OpenMP\n";

  file_read_initialization();  // reads the LD list (check_ld_list); mask lines keep mask building on
  bm.n_geno_snps = snpinfo.size();
  read_pheno_and_cov(&files, &params, &in_filters, &pheno_data, &m_ests, &Gblock, sout);
  prep_run(&files, &in_filters, &params, &pheno_data, &m_ests, sout);
  // The placeholder trait stands for the raw traits the mask builder reads.
  if (pheno_data.phenotypes_raw.rows() != pheno_data.phenotypes.rows())
    pheno_data.phenotypes_raw = pheno_data.phenotypes;

  if (params.build_masks) {
    // Variants are read with the chromosome of the first of them, and masks
    // with that of their set: one chromosome, with masks as without.
    check_single_chromosome(chr_map);
    set_groups_for_testing();
  } else {
    set_blocks_for_testing();
  }

  print_usage_info(params, files, sout);
  print_test_info();
  Files ofile;
  std::string out;
  std::vector<std::shared_ptr<Files>> ofile_split;
  std::vector<std::string> out_split;
  setup_output(&ofile, out, ofile_split, out_split);

  initialize_thread_data(Gblock.thread_scratch, params);

  if (params.dosage_mode)
    compute_ld_dosages(&ofile);
  else
    compute_ld_hardcalls(&ofile);
}

// ---------------------------------------------------------- genotype columns

void Data::get_G_svs(int block, int size) {
  if (!ld_work) ld_work = std::make_shared<ld_state>();
  ld_state& st = *ld_work;
  const Eigen::Index N = params.n_geno_samples;
  allocate_mat(Gblock.genotypes, static_cast<int32_t>(N), size);
  st.info.assign(size, variant_block());

  std::vector<uint64_t> indices(size);
  const size_t first = static_cast<size_t>(block) * static_cast<size_t>(params.block_size);
  for (int i = 0; i < size; i++) indices[i] = params.ld_sv_offsets[first + i];
  const int chrom = snpinfo[indices[0]].chrom;
  readChunk(indices, chrom, st.raw, st.size1, st.size2, st.info);

  const bool raw = params.file_type == "bed" || (params.file_type == "bgen" && params.bgen_fast_path);
  error_carry errors("reading a variant");
#pragma omp parallel for schedule(dynamic, 1) num_threads(team_size(static_cast<double>(size) * static_cast<double>(N), kDecodedPerThread, size))
  for (int i = 0; i < size; i++) {
    errors.run(i, [&] {
      if (raw)
        parseSNP(i, chrom, &st.raw[i], i < static_cast<int>(st.size1.size()) ? st.size1[i] : 0,
                 i < static_cast<int>(st.size2.size()) ? st.size2[i] : 0, &params, &in_filters,
                 pheno_data.masks, pheno_data.phenotypes, &snpinfo[indices[i]], &Gblock, &st.info[i], sout);
      // Always mean-imputed here, whatever the decoder left: the
      // cross-products take every row as it stands.
      ld_impute_column(Gblock.genotypes.col(i), in_filters.analysis_mask);
    });
  }
  errors.rethrow();
}

void Data::get_G_svs(Eigen::SparseMatrix<double>& G, ArrayXb& not_found, std::map<std::string, int>& columns) {
  const int V = static_cast<int>(params.ld_sv_offsets.size());
  const int B = params.block_size;
  const int nb = (V + B - 1) / B;
  sout << "** reading in single variant genotypes **\n  + " << V << " variants in total split across " << nb
       << " blocks\n";
  MeasureTime total, timer;
  total.start_block();
  for (int k = 0; k < nb; k++) {
    int bs = 0;
    get_block_size(B, V, k, bs);
    sout << "  block [" << (k + 1) << "/" << nb << "] : reading in genotypes..." << std::flush;
    timer.start_block();
    get_G_svs(k, bs);
    if (params.debug) std::cout << print_mem() << "...";
    sout << timer.stop_ms() << "...converting to sparse...";
    append_sparse_columns(Gblock.genotypes, k * B, G);
    for (int i = 0; i < bs; i++) {
      const int col = k * B + i;
      const std::string& id = snpinfo[params.ld_sv_offsets[col]].id;
      not_found(params.ld_order.at(id)) = false;
      columns[id] = col;
    }
    if (params.debug) std::cout << print_mem() << "...";
    sout << timer.stop_ms() << "\n";
  }
  sout << " -> " << total.stop_ms() << "\n";
}

void Data::build_ld_masks(ArrayXb& not_found, std::map<std::string, int>& columns,
                          const std::function<void(const std::vector<Eigen::Index>&)>& take) {
  if (!ld_work) ld_work = std::make_shared<ld_state>();
  ld_state& st = *ld_work;
  int k = 0;
  std::set<int> seen;  // chr_read may list a code more than once
  for (int chrom : files.chr_read) {
    auto it = chr_map.find(chrom);
    if (!seen.insert(chrom).second || it == chr_map.end() || it->second.size() < 2 ||
        chrom > static_cast<int>(bm.setinfo.size()))
      continue;
    std::vector<vset>& sets = bm.setinfo[chrom - 1];
    const int n_sets = std::min<int>(it->second[1], static_cast<int>(sets.size()));
    for (int i = 0; i < n_sets; i++) {
      vset& set = sets[i];
      sout << " set [" << ++k << "/" << params.n_tested_sets << "] : " << set.ID << " - " << set.snp_indices.size()
           << " variants..." << std::flush;
      if (set.snp_indices.empty()) {
        sout << "skipped\n";
        continue;
      }
      if (params.mask_loo)
        getMask_loo(chrom, i, st.raw, st.size1, st.size2, st.info);
      else
        getMask(chrom, i, st.raw, st.size1, st.size2, st.info);
      std::vector<Eigen::Index> selected;
      for (size_t c = 0; c < set.snp_indices.size(); c++) {
        const std::string& name = snpinfo[set.snp_indices[c]].id;
        auto entry = params.ld_order.find(name);
        if (entry == params.ld_order.end() || columns.count(name)) continue;
        not_found(entry->second) = false;
        const int col = static_cast<int>(columns.size());
        columns[name] = col;
        selected.push_back(static_cast<Eigen::Index>(c));
        ld_impute_column(Gblock.genotypes.col(static_cast<Eigen::Index>(c)), in_filters.analysis_mask);
      }
      if (!selected.empty()) take(selected);
    }
  }
}

void Data::get_G_masks(Eigen::SparseMatrix<double>& masks, ArrayXb& not_found, std::map<std::string, int>& columns) {
  sout << "** Building burden masks **\n";
  MeasureTime timer;
  timer.start_block();
  Eigen::MatrixXd collected(static_cast<Eigen::Index>(params.n_geno_samples), 0);
  build_ld_masks(not_found, columns, [&](const std::vector<Eigen::Index>& sel) {
    const Eigen::Index K = collected.cols();
    collected.conservativeResize(Eigen::NoChange, K + static_cast<Eigen::Index>(sel.size()));
    for (size_t j = 0; j < sel.size(); j++) collected.col(K + static_cast<Eigen::Index>(j)) = Gblock.genotypes.col(sel[j]);
  });
  masks = collected.sparseView();
  if (params.debug) std::cout << print_mem() << "...";
  sout << " -> " << timer.stop_ms() << "\n\n";
}

void Data::get_G_masks_hc(Eigen::SparseMatrix<double>& G, ArrayXb& not_found, std::map<std::string, int>& columns) {
  sout << "\n** Building burden masks **\n";
  MeasureTime timer;
  timer.start_block();
  Eigen::MatrixXd sel_cols;
  build_ld_masks(not_found, columns, [&](const std::vector<Eigen::Index>& sel) {
    // The new columns are the last ones of the column map.
    const Eigen::Index first = static_cast<Eigen::Index>(columns.size() - sel.size());
    sel_cols.resize(Gblock.genotypes.rows(), static_cast<Eigen::Index>(sel.size()));
    for (size_t j = 0; j < sel.size(); j++) sel_cols.col(static_cast<Eigen::Index>(j)) = Gblock.genotypes.col(sel[j]);
    append_sparse_columns(sel_cols, first, G);
  });
  if (params.debug) std::cout << print_mem() << "...";
  sout << " -> " << timer.stop_ms() << "\n";
}

void Data::get_G_indices(Eigen::ArrayXi& index, std::map<std::string, int>& columns) {
  int c = static_cast<int>(columns.size());
  index.resize(static_cast<Eigen::Index>(params.ld_order.size()));
  for (const auto& kv : params.ld_order) {
    auto it = columns.find(kv.first);
    index(kv.second) = it != columns.end() ? it->second : c++;
  }
}

// ----------------------------------------------------------- the two drivers

void Data::compute_ld_dosages(Files* ofile) {
  const Eigen::Index M = static_cast<Eigen::Index>(params.ld_order.size());
  const std::vector<uint32_t>& offsets = params.ld_sv_offsets;
  const int V = static_cast<int>(offsets.size());
  const int B = params.block_size;
  const int nb = (V + B - 1) / B;
  const Eigen::MatrixXd& X = pheno_data.covariates;

  ArrayXb not_found = ArrayXb::Constant(M, true);
  Eigen::MatrixXd C = Eigen::MatrixXd::Zero(M, M);
  std::map<std::string, int> columns;
  for (int p = 0; p < V; p++) {
    const std::string& id = snpinfo[offsets[p]].id;
    columns[id] = p;
    not_found(params.ld_order.at(id)) = false;
  }
  // Listed masks: sparse columns V .. V+Km-1 of C.
  Eigen::SparseMatrix<double> masks(static_cast<Eigen::Index>(params.n_geno_samples), 0);
  if (params.build_masks) get_G_masks(masks, not_found, columns);
  const Eigen::Index Km = masks.cols();
  Eigen::ArrayXi index;
  get_G_indices(index, columns);
  if (params.debug) std::cout << print_mem() << "\n";

  sout << "** Computing LD matrix " << (params.ld_skip_scale ? "(=GtG) " : "") << "**\n";
  if (nb > 0) sout << "  -> splitting across " << nb << " SV blocks\n";
  MeasureTime timer;
  timer.start_block();

  // Raw sums of squares of the columns, to find the ones the adjustment
  // leaves flat.
  Eigen::VectorXd raw = Eigen::VectorXd::Zero(M);
  Eigen::MatrixXd Gb, Gc;
  for (int b = 0; b < nb; b++) {
    int bs = 0;
    get_block_size(B, V, b, bs);
    const Eigen::Index r0 = static_cast<Eigen::Index>(b) * B;
    sout << "     - row " << (b + 1) << "\n";
    get_G_svs(b, bs);
    Gb.swap(Gblock.genotypes);  // the block buffer takes Gb's old storage
    raw.segment(r0, bs) = Gb.colwise().squaredNorm().transpose();
    ld_residualise(Gb, X);

    sout << "       -> LD diagonal block computation...";
    if (params.debug) std::cout << print_mem();
    ld_gram(Gb, C.block(r0, r0, bs, bs));
    sout << "..." << timer.stop_ms() << "\n";

    if (b + 1 < nb) {
      sout << "       -> computing LD with other variants (" << (nb - b - 1) << " blocks)... " << std::flush;
      for (int c = b + 1; c < nb; c++) {
        if (params.debug) std::cout << (c - b) << "..." << std::flush;
        int cs = 0;
        get_block_size(B, V, c, cs);
        get_G_svs(c, cs);
        Gc.swap(Gblock.genotypes);
        ld_residualise(Gc, X);
        tiled_crossprod(Gb, Gc, C.block(r0, static_cast<Eigen::Index>(c) * B, bs, cs));
      }
      sout << timer.stop_ms() << "\n";
    }
    if (Km > 0) {
      // The residuals of the block are orthogonal to X, so those of the
      // masks are not needed here.
      sout << "       -> computing LD with burden masks...";
      tiled_crossprod(Gb, masks, C.block(r0, V, bs, Km));
      sout << timer.stop_ms() << "\n";
    }
  }
  if (Km > 0) {
    sout << "     - computing LD between burden masks...";
    C.block(V, V, Km, Km) = ld_sparse_crossprod(masks, X, ld_panel_columns(masks.rows()));
    for (Eigen::Index j = 0; j < Km; j++) raw(V + j) = masks.col(j).squaredNorm();
    sout << timer.stop_ms() << "\n";
  }
  ld_zero_flat(C, raw);

  print_ld(C, index, not_found, ofile);
}

void Data::compute_ld_hardcalls(Files* ofile) {
  const Eigen::Index M = static_cast<Eigen::Index>(params.ld_order.size());
  ArrayXb not_found = ArrayXb::Constant(M, true);
  std::map<std::string, int> columns;
  Eigen::ArrayXi index;
  Eigen::SparseMatrix<double> G(static_cast<Eigen::Index>(params.n_geno_samples), M);

  get_G_svs(G, not_found, columns);
  if (params.build_masks) get_G_masks_hc(G, not_found, columns);
  get_G_indices(index, columns);

  print_ld(G, index, not_found, ofile);
}

// The panel width of the hard-call cross-products for N samples.
Eigen::Index ld_panel_columns(Eigen::Index N) {
  return std::max<Eigen::Index>(1, static_cast<Eigen::Index>(kPanelBytes / (8.0 * std::max<Eigen::Index>(1, N))));
}
