// The parallel loop over the variants (or masks) of a block, in three phases
// per task of a fixed number of consecutive variants (never depending on the
// thread count): decoding with the sparsity check and the scores of the
// sparse variants one by one; one product for the task's dense variants;
// then each variant's stages in the run's order. Also the per-thread sizing
// of the loop and the view a stage has of its variant.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "run/data.h"
#include "frame/parallel_errors.h"
#include "frame/threads.h"
#include "step2/engine.h"
#include "step2/step2.h"

namespace {

// Runs f for one variant; an error of any kind is stored with its message
// (never left to escape the parallel region).
template <class F>
void guarded(step2_state& st, int k, F&& f) {
  if (!run_caught("testing a variant", k, st.fail_text[k], std::forward<F>(f))) st.failed[k] = 1;
}

stage_hook& hook_slot() {
  static stage_hook hook;
  return hook;
}

// One call of the loop over a block: what every task reads, and the three
// phases of a task.
struct block_pass {
  Data& d;
  step2_state& st;
  int chrom;
  const std::vector<uint64_t>& indices;
  std::vector<std::vector<unsigned char>>& snp_data;
  const std::vector<uint32_t>& insize;
  std::vector<uint32_t>& outsize;
  std::vector<variant_block>& infos;
  int n = 0;                  // variants of the block
  int team = 1;               // threads of the loop
  bool decode = true;         // the loop decodes the records (not a block of masks)
  bool in_loop_decode = false;  // decoded into the thread's own columns
  bool own_columns = false;   // each variant of a task has a column of its own
  bool dense_only = false;    // a stage needs every variant dense: no sparse form
  Eigen::Index batch_nnz = 0; // sparse variants with more entries join the task's product
  uint32_t n_kept = 0;        // kept samples (the sparsity rule counts against them)
  std::string test_name, qlb_model;

  // Decoding, the sparsity check and the scores of the sparse variants.
  void decode_phase(int k0, int k1, int t, int col0);
  // The dense variants of the task together.
  void dense_phase(int t);
  // Each variant's stages.
  void stage_phase(int k0, int k1, int t);
  // The items a stage put off, one per task.
  void deferred_phase(const variant_stage& s);
  // A stage's context with the fields shared by the thread's variants.
  stage_context thread_context(int t);
};

stage_context block_pass::thread_context(int t) {
  stage_context ctx;
  ctx.data = &d;
  ctx.state = &st;
  ctx.dt = &d.Gblock.thread_scratch[t];
  ctx.chrom = chrom;
  ctx.thread = t;
  ctx.test_name = &test_name;
  ctx.qlb_model = &qlb_model;
  return ctx;
}

void block_pass::decode_phase(int k0, int k1, int t, int col0) {
  step2_thread_scratch& sc = st.threads[t];
  data_thread& dt = d.Gblock.thread_scratch[t];
  const param& params = d.params;
  for (int k = k0; k < k1; k++)
    guarded(st, k, [&] {
      variant_block& vb = infos[k];
      const int col =
          in_loop_decode ? col0 + (own_columns ? k - k0 : static_cast<int>(sc.dense_cols.size())) : k;
      // PLINK 2 and parser-read BGEN chunks come decoded, with no raw bytes.
      if (decode)
        parseSNP(col, chrom, k < static_cast<int>(snp_data.size()) ? &snp_data[k] : nullptr,
                 insize.empty() ? 0 : insize[k], outsize.empty() ? 0 : outsize[k], &d.params, &d.in_filters,
                 d.pheno_data.masks, d.pheno_data.phenotypes_raw, &d.snpinfo[indices[k]], &d.Gblock, &vb, d.sout);
      reset_thread(&dt, params);
      vb.held_sparse = false;
      if (vb.ignored) return;
      // A reader's zero count covers the analysed samples: the kept samples
      // outside the analysis are zeros too, as when the column is counted.
      // It counts the values as read, so it does not describe a column
      // recoded afterwards (flipped to the other allele, or a dominant or
      // recessive coding): that column is counted again.
      if (!dense_only) {
        const bool count_valid = vb.n_zero >= 0 && !vb.flipped && params.test_type == 0;
        const int32_t zeros = count_valid ? vb.n_zero + static_cast<int32_t>(n_kept - params.n_analyzed) : -1;
        check_sparse_G(col, t, &d.Gblock, n_kept, d.in_filters.analysis_mask, zeros, params.prop_zero_thr);
      }
      if (!dt.is_sparse) {
        st.geno_col[k] = col;
        sc.dense_cols.push_back(k);
        sc.scores.push_back(&st.scores[k]);
        sc.blocks.push_back(&vb);
        return;
      }
      st.is_sparse[k] = 1;
      vb.held_sparse = true;
      vb.scale_fac = 1;
      // The column stays the variant's own only when nothing decodes over it.
      st.geno_col[k] = in_loop_decode && !own_columns ? -1 : col;
      Eigen::SparseVector<double>& x = sc.sparse_slot[k - k0];
      x.swap(dt.sparse_genotypes);
      if (own_columns && x.nonZeros() > batch_nnz) {
        sc.dense_cols.push_back(k);
        sc.scores.push_back(&st.scores[k]);
        sc.blocks.push_back(&vb);
        return;
      }
      switch (params.trait_mode) {
        case 0:
          qt_scores_sparse(x, st.qt, params, st.scores[k], sc.acc, sc.c, sc.cj);
          // As for dense columns: a genotype the covariates explain is not tested.
          if (!params.nocov_approx &&
              !(std::sqrt(std::max(0.0, st.scores[k].V_all) / (params.n_analyzed - st.qt.X->cols())) >=
                params.numerical_tolerance))
            vb.ignored = true;
          break;
        case 3: cox_scores_sparse(x, st.cox, st.scores[k], sc.acc); break;
        default: glm_scores_sparse(x, st.glm, st.scores[k], sc.acc, sc.acc2);
      }
    });
}

void block_pass::dense_phase(int t) {
  step2_thread_scratch& sc = st.threads[t];
  const int m = static_cast<int>(sc.dense_cols.size());
  if (m == 0 || !st.scores_read) return;
  const int first = sc.dense_cols.front();
  guarded(st, first, [&] {
    const int c0 = st.geno_col[first];
    bool contiguous = true;
    for (int i = 0; i < m; i++) contiguous = contiguous && st.geno_col[sc.dense_cols[i]] == c0 + i;
    if (!contiguous)
      for (int i = 0; i < m; i++) sc.Gc.col(i) = d.Gblock.genotypes.col(st.geno_col[sc.dense_cols[i]]);
    const Eigen::Ref<const Eigen::MatrixXd> G =
        contiguous ? Eigen::Ref<const Eigen::MatrixXd>(d.Gblock.genotypes.middleCols(c0, m))
                   : Eigen::Ref<const Eigen::MatrixXd>(sc.Gc.leftCols(m));
    switch (d.params.trait_mode) {
      case 0: qt_scores_dense(G, st.qt, d.params, sc.W, sc.scores, sc.blocks); break;
      case 3: cox_scores_dense(G, st.cox, sc.W, sc.scores); break;
      default: glm_scores_dense(G, st.glm, sc.W, sc.G2, sc.S, sc.scores);
    }
  });
  if (st.failed[first])
    for (int k : sc.dense_cols) {
      st.failed[k] = 1;
      st.fail_text[k] = st.fail_text[first];
    }
}

void block_pass::stage_phase(int k0, int k1, int t) {
  step2_thread_scratch& sc = st.threads[t];
  data_thread& dt = d.Gblock.thread_scratch[t];
  const param& params = d.params;
  // The run's covariate basis for the adjusted column (none with "--nocov-approx").
  const Eigen::MatrixXd* X = params.nocov_approx ? nullptr : &d.pheno_data.covariates;
  stage_context ctx = thread_context(t);
  // The thread record holds the variant's sparse form while its stages run.
  for (int k = k0; k < k1; k++) {
    if (st.failed[k]) continue;
    const bool sparse = st.is_sparse[k] != 0;
    Eigen::SparseVector<double>& slot = sc.sparse_slot[k - k0];
    bool swapped = false;
    guarded(st, k, [&] {
      variant_block& vb = infos[k];
      if (vb.ignored) return;
      reset_thread(&dt, params);
      dt.is_sparse = sparse;
      if (dt.fast_spa) dt.fast_spa = sparse;
      if (sparse) {
        dt.sparse_genotypes.swap(slot);
        swapped = true;
      }
      variant_geno g;
      g.n = d.params.n_geno_samples;
      g.dense = st.geno_col[k] >= 0 ? d.Gblock.genotypes.col(st.geno_col[k]).data() : nullptr;
      g.sparse = &dt.sparse_genotypes;
      g.is_sparse = sparse;
      variant_view view(g, X, static_cast<double>(params.n_analyzed), sc.gbuf, sc.adj);
      reset_stats(&vb, params);
      vb.side_files.clear();
      ctx.k = k;
      ctx.v = static_cast<int>(indices[k]);
      ctx.scores = &st.scores[k];
      for (const variant_stage& s : st.stages) s.run(ctx, view, vb);
    });
    // Back to its slot (the storage is reused by later tasks).
    if (swapped) dt.sparse_genotypes.swap(slot);
  }
}

void block_pass::deferred_phase(const variant_stage& s) {
  const std::vector<int>& items = s.deferred();
  const int n_items = static_cast<int>(items.size());
  if (n_items == 0) return;
#pragma omp parallel for schedule(dynamic, 1) num_threads(std::max(1, std::min(team, n_items)))
  for (int i = 0; i < n_items; i++) {
    const int k = items[i];
    if (st.failed[k]) continue;
    const int t = omp_get_thread_num();
    stage_context ctx = thread_context(t);
    ctx.scores = &st.scores[k];
    ctx.k = k;
    ctx.v = static_cast<int>(indices[k]);
    guarded(st, k, [&] { s.run_deferred(ctx, i, infos[k]); });
  }
}

}  // namespace

Eigen::Map<const Eigen::VectorXd> variant_view::raw() {
  if (dense) return Eigen::Map<const Eigen::VectorXd>(dense, n);
  if (!raw_built_) column(raw_buf_);
  raw_built_ = true;
  return Eigen::Map<const Eigen::VectorXd>(raw_buf_.data(), n);
}

const Eigen::VectorXd& variant_view::residual() {
  if (adj_ == built::residual) return adj_buf_;
  const auto g = raw();
  adj_buf_ = g;
  if (X_) adj_buf_.noalias() -= *X_ * (X_->transpose() * g);
  adj_ = built::residual;
  scale_ = 1;
  return adj_buf_;
}

const Eigen::VectorXd& variant_view::adjusted() {
  if (adj_ == built::adjusted) return adj_buf_;
  residual();
  const double K = X_ ? static_cast<double>(X_->cols()) : 0.0;
  const double s = std::sqrt(adj_buf_.squaredNorm() / (n_analyzed_ - K));
  if (s > 0 && std::isfinite(s)) {
    adj_buf_ /= s;
    scale_ = s;
  }
  adj_ = built::adjusted;
  return adj_buf_;
}

void set_stage_hook(stage_hook hook) { hook_slot() = std::move(hook); }

const stage_hook& current_stage_hook() { return hook_slot(); }

int step2_test_team(const step2_state& st, size_t n_scratch, const param& params, int64_t n_tests,
                    int64_t n_covariates) {
  const int team = static_cast<int>(std::max<size_t>(1, std::min(st.threads.size(), n_scratch)));
  const int64_t P = params.n_pheno;
  double cols = static_cast<double>(params.trait_mode == 0 ? n_covariates + P : P * (n_covariates + 2));
  for (const variant_stage& s : st.stages) {
    if (s.cost < 0) return team;
    cols += s.cost;
  }
  return std::max(1, std::min(team, variant_team(std::max<int64_t>(1, n_tests), params.n_geno_samples,
                                                 static_cast<int64_t>(std::ceil(cols)))));
}

void Data::prep_step2_tests(const std::function<void(Data&, std::vector<variant_stage>&)>& stages) {
  step2_state& st = *(step2_work = std::make_shared<step2_state>());
  const int P = params.n_pheno;
  const Eigen::Index N = params.n_geno_samples;
  const Eigen::Index K = pheno_data.covariates.cols();
  // The run's stages first: they decide the sparse form and the scratch.
  if (stages) stages(*this, st.stages);
  if (current_stage_hook()) current_stage_hook()(st.stages);
  bool adjusted = false;
  st.scores_read = false;
  for (const variant_stage& s : st.stages) {
    st.dense_only = st.dense_only || s.needs_dense;
    adjusted = adjusted || s.needs_adjusted;
    st.scores_read = st.scores_read || s.reads_scores;
  }
  st.width = params.trait_mode == 0 ? step2_state::chunk : step2_state::wide_chunk;
  if (!st.scores_read) st.width = step2_state::narrow_chunk;
  for (const variant_stage& s : st.stages)
    if (s.max_width > 0) st.width = std::min(st.width, s.max_width);
  const int CH = st.width;
  st.threads.resize(std::max(1, params.neff_threads));
  st.team = step2_test_team(st, Gblock.thread_scratch.size(), params, std::max(1, params.block_size), K);
  // Set-based runs read the columns of their records after the loop (joint
  // tests), so their variants keep a column each.
  st.in_loop_decode = !params.build_masks && !params.set_based_test &&
                      (params.file_type == "bed" || (params.file_type == "bgen" && params.bgen_fast_path));
  // Rows of the per-task products: [X Y]' for quantitative traits, the
  // stacked per-trait bases of the other types (their weighted bases may
  // have fewer columns than X, never more).
  Eigen::Index w_rows = K + P;
  if (params.trait_mode == 1 || params.trait_mode == 2) w_rows = P * (K + 1);
  if (params.trait_mode == 3) w_rows = P * (2 * (K + 1) + 1);
  for (step2_thread_scratch& t : st.threads) {
    t.Gc.resize(N, CH);
    t.W.resize(w_rows, CH);
    t.S.resize(P, CH);
    if (params.trait_mode == 1 || params.trait_mode == 2) t.G2.resize(N, CH);
    t.acc.resize(w_rows);
    t.acc2.resize(P);
    t.gbuf.resize(N);
    if (adjusted) t.adj.resize(N);
    t.sparse_slot.resize(CH);
    t.c.resize(K);
    t.cj.resize(K);
    t.dense_cols.reserve(CH);
    t.scores.reserve(CH);
    t.blocks.reserve(CH);
  }
  st.scores.resize(std::max(1, params.block_size));
  for (qt_variant_scores& s : st.scores) {
    s.U.resize(P);
    s.V.resize(P);
  }
  st.out_text.assign(std::max(1, P), std::string());
  for (data_thread& dt : Gblock.thread_scratch) {
    dt.test_stat.setZero(P);
    dt.score_variance.setZero(P);
    dt.work_matrix.resize(N, 1);  // adj_geno of the corrections
  }
}

void Data::compute_tests_mt(int chrom, std::vector<uint64_t> indices,
                            std::vector<std::vector<unsigned char>>& snp_data, std::vector<uint32_t> insize,
                            std::vector<uint32_t>& outsize, std::vector<variant_block>& all_snps_info) {
  step2_state& st = *step2_work;
  const int n = static_cast<int>(indices.size());
  st.failed.assign(n, 0);
  st.fail_text.resize(n);
  st.is_sparse.assign(n, 0);
  st.geno_col.assign(n, -1);
  if (static_cast<int>(st.scores.size()) < n) {
    const size_t old = st.scores.size();
    st.scores.resize(n);
    for (size_t i = old; i < st.scores.size(); i++) {
      st.scores[i].U.resize(params.n_pheno);
      st.scores[i].V.resize(params.n_pheno);
    }
  }
  block_pass pass{*this, st, chrom, indices, snp_data, insize, outsize, all_snps_info};
  pass.n = n;
  pass.test_name = genetic_model + params.test_name_suffix;
  pass.qlb_model = test_string + params.test_name_suffix;
  pass.decode = !params.build_masks;
  pass.team = st.team;
  pass.dense_only = st.dense_only;
  // The sparsity rule counts the non-zero analysed genotypes against all
  // kept samples (samples outside the analysis mask count as zeros).
  pass.n_kept = params.n_geno_samples;
  // Decoders that run inside the loop write a task's dense columns side by
  // side into the thread's own columns (a sparse variant needs only its
  // sparse form, which the PLINK 1 decoder builds directly; its dense column
  // is rebuilt from that form where a test needs it), so the task's dense
  // product reads them in place. Records decoded while the chunk was read
  // sit in their own columns and are gathered.
  pass.in_loop_decode = st.in_loop_decode;
  // Quantitative traits score a sparse variant from its sparse form alone.
  // The other trait types give each variant of a task a column of its own
  // and score a sparse variant with many carriers in the task's products
  // too (faster than its sparse sums); its sparse form still serves the
  // corrections.
  pass.own_columns = params.trait_mode != 0;
  pass.batch_nnz = static_cast<Eigen::Index>(params.n_geno_samples) / 8;
  if (pass.in_loop_decode && !pass.own_columns && !pass.dense_only)
    Gblock.sparse_direct_threshold = params.prop_zero_thr;

  const int CH = st.width;
  const int n_tasks = (n + CH - 1) / CH;
  const int team = st.team;
  Eigen::setNbThreads(1);
  // No more threads than tasks (a set of a few masks is one task).
#pragma omp parallel for schedule(dynamic, 1) num_threads(std::max(1, std::min(team, n_tasks)))
  for (int task = 0; task < n_tasks; task++) {
    const int t = omp_get_thread_num();
    step2_thread_scratch& sc = st.threads[t];
    const int k0 = task * CH, k1 = std::min(n, k0 + CH);
    // First column of the task's dense variants: the thread's own columns,
    // or the task's when the block has fewer columns than the team (a small
    // block is allocated no more than its own width).
    const int col0 = team * CH < n ? t * CH : k0;
    sc.dense_cols.clear();
    sc.scores.clear();
    sc.blocks.clear();
    pass.decode_phase(k0, k1, t, col0);
    pass.dense_phase(t);
    pass.stage_phase(k0, k1, t);
  }
  for (const variant_stage& s : st.stages)
    if (s.deferred) pass.deferred_phase(s);
  Eigen::setNbThreads(1);
  Gblock.sparse_direct_threshold = -1;

  for (int k = 0; k < n; k++)
    if (st.failed[k]) throw st.fail_text[k];
}

void Data::prep_step2_tests() { prep_step2_tests(single_variant_stages); }
