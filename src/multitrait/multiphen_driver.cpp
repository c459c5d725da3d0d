// The "--multiphen" run: the chromosome and block loop of the single-variant
// mode with the MultiPhen design set up once per run and per chromosome, one
// configured MultiPhen per thread, and one line per variant in the single
// result file.
#include "multitrait/multiphen_driver.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "frame/files.h"
#include "run/data.h"
#include "step2/engine.h"
#include "step2/step2.h"

// Runs the ordinal test through the shared variant loop, with one design matrix read by the
// threads and one working test object for each. prep_multiphen has to come first: it sizes the
// design, fills its constant and covariate columns and copies the configured object per thread.
// set_multiphen then writes the residuals into the trait columns, which must happen before a
// variant is tested against them. The stage's text goes to the variant's result slot, while debug
// text gathers per thread until write_multiphen_debug merges it.
void Data::test_multiphen() { run_variant_loop(multiphen_mode()); }

std::vector<Eigen::Index> multiphen_covariate_columns(const Eigen::Ref<const Eigen::MatrixXd>& Q,
                                                      const ArrayXb& mask) {
  const Eigen::Index k = Q.cols();
  std::vector<Eigen::Index> cols;
  if (k == 0) return cols;
  // With best at -1, the first column whose sum is a number replaces this default; if every sum is
  // NaN, the last column is dropped.
  Eigen::Index drop = k - 1;
  double best = -1;
  for (Eigen::Index j = 0; j < k; j++) {
    double a = 0;
    // The masked sum is the column's dot product with the constant, and its sign does not matter.
    // Sums of 0.1, -9.8 and 0.3 give drop = 1 and the result {0, 2}.
    for (Eigen::Index i = 0; i < Q.rows(); i++)
      if (mask[i]) a += Q(i, j);
    // Ties keep the later column (the last one when all are equal).
    if (std::fabs(a) >= best) {
      best = std::fabs(a);
      drop = j;
    }
  }
  for (Eigen::Index j = 0; j < k; j++)
    if (j != drop) cols.push_back(j);
  return cols;
}

void Data::prep_multiphen() {
  const param& p = params;
  MultiPhen& mp = multiphen_model;
  mp.pval_threshold = p.multiphen_thr;
  mp.test_type = p.multiphen_test;
  mp.optim = p.multiphen_optim;
  mp.tol = p.multiphen_tol;
  mp.trace = p.multiphen_trace;
  mp.firth_mult = p.multiphen_firth_mult;
  mp.firth_binom = mp.firth_multinom = p.multiphen_firth_mult > 0;
  mp.verbose = p.multiphen_verbose;
  mp.max_step = p.multiphen_maxstep;
  mp.check_step = p.multiphen_maxstep > 0;
  mp.approx_offset_setting = p.multiphen_approx_offset;
  mp.maxit = p.multiphen_maxit;
  mp.maxit2 = p.multiphen_maxit2;
  mp.strict = p.multiphen_strict;
  mp.pseudo_stophalf = p.multiphen_pseudo_stophalf;
  mp.reset_start = p.multiphen_reset_start;
  mp.offset_mode = p.multiphen_offset;
  mp.reuse_start = true;

  const Eigen::MatrixXd& Q = pheno_data.covariates;
  const Eigen::Index N = Q.rows(), ncov = Q.cols(), Ny = p.n_pheno;
  const Eigen::Index Nx = ncov > 0 ? ncov - 1 : 0;
  if (ncov == 0) throw std::runtime_error("MultiPhen: the covariate basis has no column");
  // Column layout: constant, ncov - 1 covariates, Ny traits, a second constant, then the same Ny
  // traits again. With ncov = 3 and Ny = 2 that is 8 columns: constants at 0 and 5, covariates at
  // 1-2, traits at 3-4 and 6-7.
  cov_phenotypes.resize(N, ncov + 2 * Ny + 1);
  if (!p.strict_mode) throw std::runtime_error("--strict mode is required for MultiPhen test");

  // The analysis mask: samples analysed for at least one trait.
  ArrayXb mask = pheno_data.masks.rowwise().any();
  // resize leaves the values undefined, so the trait columns hold zeros until set_multiphen fills
  // them.
  cov_phenotypes.setZero();
  cov_phenotypes.col(0).setOnes();
  const std::vector<Eigen::Index> cols = multiphen_covariate_columns(Q, mask);
  for (Eigen::Index j = 0; j < Nx; j++) cov_phenotypes.col(1 + j) = Q.col(cols[j]);
  cov_phenotypes.col(ncov + Ny).setOnes();
  // Rows outside the mask become zero in every column, both constants included.
  cov_phenotypes.array().colwise() *= mask.cast<double>();
  mp.setup_x(mask, cov_phenotypes, static_cast<uint32_t>(Nx), static_cast<uint32_t>(Ny));

  // One configured object per thread (the design is not part of it).
  auto st = std::make_shared<multiphen_state>();
  const int T = std::max(1, p.neff_threads);
  st->threads.assign(T, mp);
  if (mp.verbose > 2) {
    st->debug_streams.resize(T);
    st->debug_texts.resize(T);
    st->debug_file = files.out_file + "_ordinal.txt";
    // Replaced at the start of the run, then appended block by block.
    Files f;
    f.openForWrite(st->debug_file, sout);
    f.closeFile();
  }
  for (int t = 0; t < T; t++) {
    MultiPhen& m = st->threads[t];
    m.debug_prefix = files.out_file + "_";
    // Points into the vector sized above, so debug_streams must not be resized while the thread
    // objects are in use.
    if (mp.verbose > 2) m.debug_lines = &st->debug_streams[t];
  }
  multiphen_work = st;
}

void Data::set_multiphen() {
  const Eigen::MatrixXd& Q = pheno_data.covariates;
  const Eigen::Index ncov = Q.cols(), Ny = params.n_pheno;
  // Fails if prep_multiphen has not run or if the number of samples, covariates or traits has
  // changed since.
  if (cov_phenotypes.rows() != Q.rows() || cov_phenotypes.cols() != ncov + 2 * Ny + 1)
    throw std::runtime_error("#rows in cov_phenotypes");
  if (Ny == 0) return;
  const ArrayXb& mask = multiphen_model.Mask;
  for (Eigen::Index j = 0; j < Ny; j++)
    for (Eigen::Index s = 0; s < Q.rows(); s++) {
      const double v = mask[s] ? res(s, j) : 0.0;
      // Both trait blocks must hold the same masked residuals, so they are written together.
      cov_phenotypes(s, ncov + j) = v;
      cov_phenotypes(s, ncov + Ny + 1 + j) = v;
    }
}

void multiphen_stages(Data&, std::vector<variant_stage>& stages) {
  variant_stage s;
  s.name = "MultiPhen test";
  s.needs_dense = true;
  s.reads_scores = false;
  // Fits whose count of iterations cannot be told in advance: the whole team.
  s.cost = -1;
  s.run = [](stage_context& c, variant_view& g, variant_block& vb) {
    Data& d = *c.data;
    multiphen_state& st = *d.multiphen_work;
    MultiPhen& mp = st.threads[c.thread];
    const Eigen::Map<const Eigen::VectorXd> geno = g.raw();
    if (mp.verbose > 3) {
      // The data dump of one fit only, then every variant stops.
      std::lock_guard<std::mutex> lock(st.dump_lock);
      if (st.dumped)
        throw std::runtime_error("verbose level 4: exit after dumping data into y.txt, x.txt and m.txt");
      try {
        mp.run(geno, d.cov_phenotypes);
      } catch (...) {
        st.dumped = true;
        throw;
      }
    } else {
      mp.run(geno, d.cov_phenotypes);
    }
    if (mp.verbose > 2) {
      std::ostringstream& lines = st.debug_streams[c.thread];
      st.debug_texts[c.thread].emplace_back(c.v, lines.str());
      // Empties the stream; otherwise this thread's next record would repeat the text of this
      // variant.
      lines.str(std::string());
    }
    std::string& line = vb.sum_stats_multiphen[0];
    if (d.params.qlb_out)
      line = print_sum_stats_head_qlb(c.v, "MultiPhen", *c.qlb_model, d.snpinfo, &d.params) +
             mp.print_sum_stats_qlb(vb);
    else
      line = mp.print_sumstats(c.v, vb, d.snpinfo);
  };
  stages.push_back(std::move(s));
}

void write_multiphen_debug(Data& d) {
  if (!d.multiphen_work || d.multiphen_work->debug_texts.empty()) return;
  multiphen_state& st = *d.multiphen_work;
  std::vector<std::pair<int, std::string>> all;
  for (auto& t : st.debug_texts) {
    for (auto& e : t) all.push_back(std::move(e));
    // Cleared so that the next block does not append these records again.
    t.clear();
  }
  // Variants are spread over threads, so records are ordered by index: 12 and 15 from one thread
  // with 13 and 14 from another are written as 12, 13, 14, 15.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::ofstream out(st.debug_file, std::ios::app);
  for (const auto& e : all) out << e.second;
  out.close();
  // Checked after close, which flushes the buffer, so a late write failure is also caught.
  if (!out) throw std::string("cannot write file : " + st.debug_file);
}
