// Gene-based variance-component tests of one set: SKAT, SKAT with one fixed
// rho, SKAT-O, SKAT-O by ACAT, ACAT-V and ACAT-O for quantitative and binary
// traits, from the set's sparse genotype matrix, the variant weights and the
// null-model residuals. Results go to the masks' records (vc_results).
#include "genetests/vc_tests.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <stdexcept>

#include <omp.h>

#include "frame/acat.h"
#include "frame/internal_check.h"
#include "frame/parallel_errors.h"
#include "frame/threads.h"
#include "frame/pvalues.h"
#include "genetests/mixture_pvalues.h"
#include "genetests/skato_pvalue.h"
#include "genetests/vc_parallel.h"
#include "genetests/vc_correction.h"
#include "pheno/pheno.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using SpMat = Eigen::SparseMatrix<double>;

namespace {

// The tests' settings of one call.
struct vc_run {
  Eigen::ArrayXd grid;  // rho values (ascending)
  double tol = 1e-5;    // eigenvalue tolerance (no option sets it)
  double floor = 2.2250738585072014e-307;  // p-value floor
  double max_logp = 306.6526555685888;     // its -log10
  bool acatv = false, skat = false, skato = false, skato_acat = false, acato = false;
  bool debug = false;
  bool correct = false;  // case-control correction ("--firth" or "--spa")

  explicit vc_run(const param& p) {
    grid = p.skat_rho;
    if (grid.size() == 0) grid = ArrayXd::Zero(1);
    floor = p.numerical_zero;
    max_logp = p.log10_nl_dbl_dmin;
    const auto bit = [&](const char* name) { return ((p.vc_test >> p.vc_test_index.at(name)) & 1u) != 0; };
    acatv = bit("acatv");
    skat = bit("skat");
    skato = bit("skato");
    skato_acat = bit("skato-acat");
    acato = bit("acato");
    debug = p.debug;
    correct = p.firth || p.use_spa;
  }
  // The grid form computes the SKAT family only for these requests.
  bool grid_family() const { return skato || skato_acat || acato; }
  // The single-rho form computes its test for these.
  bool fixed_family() const { return skat || grid_family(); }
};

// Pairs (chi-square, -log10 p) of one test, one row per phenotype; -1 = none.
MatrixXd na_pairs(Eigen::Index n) { return MatrixXd::Constant(n, 2, -1); }

// Stores a test's pairs when some phenotype has a result.
void store_if_any(variant_block& vb, const std::string& test, const MatrixXd& pairs) {
  if ((pairs.col(1).array() >= 0).any()) vb.vc_results[test] = pairs;
}

template <class T>
void print_row(const char* head, const T& v, Eigen::Index most = -1) {
  const Eigen::Index n = most < 0 ? v.size() : std::min<Eigen::Index>(most, v.size());
  std::cerr << head;
  for (Eigen::Index i = 0; i < n; i++) std::cerr << (i ? " " : "") << v(i);
}

// Columns of G whose row of J has a true entry, in order.
std::vector<int> kept_columns(const MatrixXb& J) {
  std::vector<int> kept;
  for (Eigen::Index c = 0; c < J.rows(); c++)
    if (J.row(c).any()) kept.push_back(static_cast<int>(c));
  return kept;
}

// G_w: the kept columns of G, each times its weight; releases G. Column j
// holds the stored entries of column kept[j], each value times the weight
// (what G times the selecting matrix gives, entry for entry).
SpMat weighted_kept_columns(SpMat& G, const std::vector<int>& kept, const ArrayXd& w) {
  const Eigen::Index nk = static_cast<Eigen::Index>(kept.size());
  Eigen::Index nnz = 0;
  for (int c : kept) nnz += G.col(c).nonZeros();
  SpMat Gw(G.rows(), nk);
  Gw.reserve(nnz);
  for (Eigen::Index j = 0; j < nk; j++) {
    const int c = kept[static_cast<size_t>(j)];
    const double wc = w(c);
    Gw.startVec(j);
    for (SpMat::InnerIterator it(G, c); it; ++it) Gw.insertBack(it.index(), j) = it.value() * wc;
  }
  Gw.finalize();
  G = SpMat();
  return Gw;
}

// A kept variant takes part when its weight is not 0 and the covariates do
// not explain its column: K_jj above a rounding-level share of its raw sum
// of squares.
bool usable_variance(double Kjj, double raw) { return Kjj > 0 && Kjj > 1e-8 * raw; }

// Rows of the mask's members among the kept positions (J_k column m).
std::vector<int> mask_positions(const MatrixXb& Jk, int m) {
  std::vector<int> idx;
  for (Eigen::Index j = 0; j < Jk.rows(); j++)
    if (Jk(j, m)) idx.push_back(static_cast<int>(j));
  return idx;
}

MatrixXd sub_kernel(const MatrixXd& K, const std::vector<int>& idx) {
  const Eigen::Index n = static_cast<Eigen::Index>(idx.size());
  MatrixXd Km(n, n);
  for (Eigen::Index a = 0; a < n; a++)
    for (Eigen::Index b = 0; b < n; b++) Km(a, b) = K(idx[a], idx[b]);
  return Km;
}

// ACAT-V of one phenotype: the weighted Cauchy combination of the mask's
// single-variant -log10 p-values (weights w_a), with its chi-square.
void acatv_pair(const ArrayXd& logp, const ArrayXd& wa, double& chisq, double& out_logp, const vc_run& run) {
  out_logp = get_acat(logp, wa);
  double pv = 0;
  get_chisq_stat_pv(pv, chisq, out_logp, run.floor, run.max_logp);
}

// Chi-square equivalent of an ACAT -log10 p.
double chisq_of(double logp, const vc_run& run) {
  double pv = 0, chisq = 0;
  get_chisq_stat_pv(pv, chisq, logp, run.floor, run.max_logp);
  return chisq;
}

// Row p of `pairs`: the unweighted ACAT of -log10 p-values and its chi-square.
void acat_into(MatrixXd& pairs, Eigen::Index p, const char* trace, const ArrayXd& logp, const vc_run& run) {
  if (run.debug) {
    print_row(trace, logp);
    std::cerr << "\n";
  }
  pairs(p, 1) = get_acat(logp);
  pairs(p, 0) = chisq_of(pairs(p, 1), run);
}

// Outcome of the SKAT family of one mask over rows of phenotypes.
struct family_result {
  MatrixXd fixed;       // single-rho form: the pairs of its test
  MatrixXd skat;        // grid form: pairs of rho = 0
  MatrixXd skato, skato_acat, acato;
  bool has_fixed = false;
  explicit family_result(Eigen::Index rows)
      : fixed(na_pairs(rows)), skat(na_pairs(rows)), skato(na_pairs(rows)), skato_acat(na_pairs(rows)),
        acato(na_pairs(rows)) {}
};

// The kept eigenvalues of the kernel of rho: from the reduction of Km in
// spectra (made here when none is given), or, should that fail (as for one
// variant), from the kernel itself (by M and S when given).
void rho_kernel_lambdas(const MatrixXd& Km, const RhoSpectra* spectra, double rho, double c, double tol,
                        VectorXd& lambdas, const MatrixXd* M = nullptr, double S = 0) {
  RhoSpectra own;
  if (spectra == nullptr) {
    own.build(Km);
    spectra = &own;
  }
  VectorXd all;
  if (spectra->rho_eigenvalues(rho, c, all)) {
    keep_top_eigenvalues(all, tol, lambdas);
    return;
  }
  get_lambdas(lambdas, M != nullptr ? get_RsKRs(Km, *M, S, rho, c) : get_RsKRs(Km, rho, c), tol);
}

// Single-rho form: statistic (1 - rho) Q_SKAT + rho Q_burden of every row.
void family_fixed(const MatrixXd& Km, double rho, const ArrayXd& Qs, const ArrayXd& Qb, const vc_run& run,
                  family_result& out) {
  const double c = std::sqrt(1 - rho);
  VectorXd lambdas;
  rho_kernel_lambdas(Km, nullptr, rho, c, run.tol, lambdas);
  if (lambdas.size() == 0) return;
  if (run.debug) {
    print_row("L:", lambdas, 150);
    std::cerr << "\n";
  }
  // The mixture's tail is made ready once for every trait.
  MixtureTail tail(lambdas, Qs.size());
  for (Eigen::Index p = 0; p < Qs.size(); p++) {
    const double Q = (1 - rho) * Qs(p) + rho * Qb(p);
    if (run.debug) std::cerr << "Q:" << Q << "\n";
    compute_fixed_skato_p(out.fixed(p, 1), out.fixed(p, 0), Q, rho, lambdas, tail);
  }
  out.has_fixed = true;
}

// Grid form: SKAT (rho = 0), SKAT-O, SKAT-O by ACAT and ACAT-O of every row.
// acatv_logp: the rows' ACAT-V -log10 p (-1 = none). stop_at_empty: a rho
// without eigenvalues ends the grid (otherwise it is skipped).
void family_grid(const MatrixXd& Km, const ArrayXd& Qs, const ArrayXd& Qb, const ArrayXd& acatv_logp,
                 bool stop_at_empty, const vc_run& run, family_result& out) {
  const Eigen::Index R = run.grid.size(), P = Qs.size(), n = Km.rows();
  SkatoContext ctx;
  ctx.set_rho_grid(run.grid.matrix());
  MatrixXd M;
  double S = 0, R2 = 0, rKr = 0;
  RhoSpectra spectra;
  spectra.build(Km);
  // every kernel's eigenvalues of the grid in one batch of passes
  spectra.prepare(run.grid);
  if (!get_ztz_evals(ctx, Km, M, S, R2, rKr, run.tol, run.debug, &spectra)) return;
  if (n > 1) {
    get_skato_mom(ctx, S, R2, rKr, run.grid.matrix(), run.debug);
    if (ctx.sdQ < 0) return;
  }
  MatrixXd Qrho(P, R), L = MatrixXd::Constant(P, R, -1), H = MatrixXd::Constant(P, R, -1);
  for (Eigen::Index k = 0; k < R; k++) Qrho.col(k) = (1 - run.grid(k)) * Qs + run.grid(k) * Qb;
  if (run.debug) {
    print_row("Q:", Qrho.row(0));
    std::cerr << "\n";
  }
  MatrixXd C = MatrixXd::Zero(R, 5);
  VectorXd lambdas;
  for (Eigen::Index k = 0; k < R; k++) {
    const double rho = run.grid(k);
    rho_kernel_lambdas(Km, &spectra, rho, std::sqrt(1 - rho), run.tol, lambdas, &M, S);
    if (lambdas.size() == 0) {
      if (run.debug) std::cerr << "all eigen values are 0 for rho = " << rho << "\n";
      if (stop_at_empty) break;
      if (n == 1) break;
      continue;
    }
    if (n > 1) get_cvals(static_cast<int>(k), C, lambdas);
    MixtureTail tail(lambdas, P);  // made ready once for every trait
    // Only SKAT (rho = 0) and the single-variant case report the chi-square
    // of a fixed rho; the others combine their -log10 p alone.
    const bool want_chisq = rho == 0 || n == 1;
    for (Eigen::Index p = 0; p < P; p++)
      compute_fixed_skato_p(L(p, k), H(p, k), Qrho(p, k), rho, lambdas, tail, want_chisq);
    if (rho == 0) {
      out.skat.col(0) = H.col(k);
      out.skat.col(1) = L.col(k);
    }
    if (n == 1) break;
  }
  if (n == 1) {
    for (Eigen::Index p = 0; p < P; p++) {
      if (!(L(p, 0) >= 0)) continue;
      const Eigen::RowVector2d pair(H(p, 0), L(p, 0));
      if (run.acato) out.acato.row(p) = pair;
      if (run.skato_acat) out.skato_acat.row(p) = pair;
      if (run.skato) out.skato.row(p) = pair;
    }
    return;
  }
  for (Eigen::Index p = 0; p < P; p++) {
    if (!(L.row(p).array() >= 0).all()) {
      if (run.debug) {
        print_row("One of the SKATO pvalues failed for phenotype (p = ", L.row(p));
        std::cerr << " )\n";
      }
      continue;
    }
    const ArrayXd lp = L.row(p).transpose().array();
    if (run.skato_acat) acat_into(out.skato_acat, p, "skato-acat logp=", lp, run);
    if (run.acato) {
      ArrayXd a(R + 1);
      a(0) = acatv_logp(p);
      a.tail(R) = lp;
      acat_into(out.acato, p, "acato logp=", a, run);
    }
    if (run.skato) {
      const double minP = std::max(std::pow(10.0, -lp.maxCoeff()), run.floor);
      get_Qmin(ctx, static_cast<int>(R), minP, C);
      if (run.debug) {
        print_row("Qmin=", ctx.Qmin_rho);
        std::cerr << "\nminP=" << minP << "; ";
        print_row("logp=", lp);
        std::cerr << "\n";
      }
      get_skato_pv(ctx, out.skato(p, 1), out.skato(p, 0), minP, static_cast<int>(R), run.floor, run.debug);
    }
  }
}

// Stores what the family gave (single-rho or grid form) in the record.
void store_family(variant_block& vb, const family_result& f, bool grid_form, double rho, const vc_run& run) {
  if (!grid_form) {
    if (f.has_fixed) store_if_any(vb, rho <= 0 ? "SKAT" : "SKAT-RHO", f.fixed);
    return;
  }
  store_if_any(vb, "SKAT", f.skat);
  if (run.skato_acat) store_if_any(vb, "SKATO-ACAT", f.skato_acat);
  if (run.acato) store_if_any(vb, "ACATO", f.acato);
  if (run.skato) store_if_any(vb, "SKATO", f.skato);
}

// How the rho grid is run: the grid form for a grid of several values when
// a SKAT-O family test is requested; otherwise the single-rho form for each
// value (SKAT for 0, SKAT-RHO for a value above 0: "skat" with one value of
// "--skato-rho" gives both).
bool use_grid_form(const vc_run& run) { return run.grid.size() > 1 && run.grid_family(); }

// Single-variant -log10 p-values of chi-squares T (entries as get_logp).
MatrixXd single_logp(const MatrixXd& T) {
  MatrixXd out(T.rows(), T.cols());
  for (Eigen::Index i = 0; i < T.size(); i++) get_logp(out.data()[i], T.data()[i]);
  return out;
}

// The LD matrix of the set for one trait's writer: the variance matrix with
// the weights divided out, over the kept variants (zero-weight variants
// give 0 rows and columns).
MatrixXd unweighted(const MatrixXd& K, const ArrayXd& w_kept) {
  const ArrayXd d = (w_kept != 0).select(w_kept.inverse(), 0.0);
  return d.matrix().asDiagonal() * K * d.matrix().asDiagonal();
}

// LD records of the set are written when asked for and its IDs can be
// written (an ID the index cannot carry refuses the set's records, with a
// warning).
bool ld_wanted(const param& params, const vantor_sumstat_writer& writer) {
  if (!params.vantor_save_ld || writer.ids == nullptr || writer.ids->empty() || writer.name == nullptr) return false;
  const std::string problem = ld_ids_problem(writer);
  if (problem.empty()) return true;
  std::cerr << problem << "\n";
  return false;
}

// Team of the loop over a set's masks: eigen-decompositions of each mask's
// kernels (one per rho) and the mixture tails of each trait. The trace of
// "--debug" keeps one thread, so that its lines stay in mask order.
int mask_team(const std::vector<variant_block>& records, const MatrixXb& Jk, const vc_run& run, Eigen::Index P) {
  if (run.debug) return 1;
  double work = 0;
  for (const variant_block& vb : records) {
    if (vb.skip_vc || vb.col_vc < 0 || vb.col_vc >= Jk.cols()) continue;
    const double n = static_cast<double>(Jk.col(vb.col_vc).count());
    work += static_cast<double>(run.grid.size() + 1) * (n * n * n + 2e4 * n * static_cast<double>(P));
    // The SKAT-O integral: up to a thousand mixture tails per trait.
    if (run.skato && n > 1) work += 2e7 * n * static_cast<double>(P);
  }
  return team_size(work, kFlopsPerThread, static_cast<int64_t>(records.size()));
}

}  // namespace

// ------------------------------------------------------------- statistics

void compute_vc_mats_qt(MatrixXd& U, MatrixXd& K, const Eigen::Ref<const MatrixXd>& X,
                        const Eigen::Ref<const MatrixXd>& r, const SpMat& Gw) {
  const MatrixXd XtG = (Gw.transpose() * X).transpose();  // c x n_k
  U = (Gw.transpose() * r).transpose() - (r.transpose() * X) * XtG;
  K = MatrixXd(Gw.transpose() * Gw) - XtG.transpose() * XtG;
}

void compute_skat_q(MatrixXd& Q_skat, MatrixXd& Q_burden, const MatrixXd& U, const MatrixXd& Jk) {
  Q_skat = U.array().square().matrix() * Jk;
  Q_burden = (U * Jk).array().square().matrix();
}

// ------------------------------------------------------- quantitative traits

// The loops over a set's masks (as error_carry names them).
constexpr const char* kMaskWork = "running the gene-based tests of a mask";

// What the tests of a quantitative trait's masks read, from the set's
// matrices (kept variants): one mask's tests are qt_mask_tests below.
struct vc_mask_tasks::state {
  explicit state(const param& params) : run(params) {}
  vc_run run;
  std::vector<variant_block>* records = nullptr;
  MatrixXd K, Q_skat, Q_burden, Psv;
  MatrixXb Jkb;
  std::vector<Eigen::Index> members;  // per mask column of J: its variants
  ArrayXd w_kept, wa_kept;
  Eigen::Index P = 0;
  bool grid_form = false;
  error_carry errors{kMaskWork};
};

namespace {

// The tests of mask record r of a quantitative trait's set.
void qt_mask_tests(const vc_mask_tasks::state& s, int r) {
  const vc_run& run = s.run;
  const Eigen::Index P = s.P;
  variant_block& vb = (*s.records)[static_cast<size_t>(r)];
  if (run.debug) std::cerr << "Mask : " << vb.mask_name << "\n";
  vb.vc_results.clear();
  if (vb.skip_vc) return;
  const int m = vb.col_vc;
  if (m < 0 || m >= static_cast<int>(s.members.size())) return;
  const int n = static_cast<int>(s.members[static_cast<size_t>(m)]);
  if (run.debug) std::cerr << "#sites in mask=" << n << "\n";
  if (n == 0) return;
  const std::vector<int> idx = mask_positions(s.Jkb, m);
  if (idx.empty()) return;
  const Eigen::Index nm = static_cast<Eigen::Index>(idx.size());
  if (!s.grid_form && run.debug) {
    ArrayXd wm(nm);
    for (Eigen::Index a = 0; a < nm; a++) wm(a) = s.w_kept(idx[a]);
    print_row("W(skat):\n", wm, 20);
    std::cerr << "\n";
  }
  ArrayXd acatv_logp = ArrayXd::Constant(P, -1);
  if (run.acatv) {
    ArrayXd wa(nm), lp(nm);
    for (Eigen::Index a = 0; a < nm; a++) wa(a) = s.wa_kept(idx[a]);
    if ((wa > 0).any()) {
      MatrixXd pairs = na_pairs(P);
      for (Eigen::Index p = 0; p < P; p++) {
        for (Eigen::Index a = 0; a < nm; a++) lp(a) = s.Psv(idx[a], p);
        if (run.debug && p == 0) {
          print_row("SV log10p:\n", lp, 150);
          print_row("\nWsq:\n", wa, 150);
          std::cerr << "\n\n";
        }
        acatv_pair(lp, wa, pairs(p, 0), pairs(p, 1), run);
      }
      vb.vc_results["ACATV"] = pairs;
      acatv_logp = pairs.col(1).array();
    }
  }
  const MatrixXd Km = sub_kernel(s.K, idx);
  const ArrayXd Qs = s.Q_skat.col(m).array(), Qb = s.Q_burden.col(m).array();
  if (s.grid_form) {
    family_result f(P);
    family_grid(Km, Qs, Qb, acatv_logp, true, run, f);
    store_family(vb, f, true, 0, run);
  } else if (run.fixed_family()) {
    for (Eigen::Index k = 0; k < run.grid.size(); k++) {
      family_result f(P);
      family_fixed(Km, run.grid(k), Qs, Qb, run, f);
      store_family(vb, f, false, run.grid(k), run);
    }
  }
}

}  // namespace

vc_mask_tasks::vc_mask_tasks() = default;
vc_mask_tasks::~vc_mask_tasks() = default;
vc_mask_tasks::vc_mask_tasks(vc_mask_tasks&&) noexcept = default;
vc_mask_tasks& vc_mask_tasks::operator=(vc_mask_tasks&&) noexcept = default;

// One task per mask record; the state is kept (and read by the tasks) until
// finish().
void start_mask_tasks(vc_mask_tasks& later, std::unique_ptr<vc_mask_tasks::state> st) {
  later.st_ = std::move(st);
  vc_mask_tasks::state* s = later.st_.get();
  const int n_rec = static_cast<int>(s->records->size());
  for (int r = 0; r < n_rec; r++) {
#pragma omp task firstprivate(s, r)
    s->errors.run(r, [&] { qt_mask_tests(*s, r); });
  }
}

std::string vc_mask_tasks::finish() {
  if (!st_) return std::string();
  const std::unique_ptr<state> st = std::move(st_);
  // The warning of vc_parallel_items' error as the set driver words it.
  try {
    rethrow_vc_error(st->errors);
  } catch (const internal_error&) {
    throw;
  } catch (const std::exception& e) {
    return std::string("WARNING: ") + e.what();
  } catch (...) {
    return "WARNING: error in gene-based tests. Skipping set...";
  }
  return std::string();
}

void compute_vc_masks_qt(SpMat& G, ArrayXd& w, ArrayXd& w_a, const Eigen::Ref<const MatrixXd>& X,
                         const Eigen::Ref<const MatrixXd>& res, const MatrixXb& J,
                         std::vector<variant_block>& records, const param& params, vantor_sumstat_writer& writer,
                         vc_mask_tasks* later) {
  auto st = std::make_unique<vc_mask_tasks::state>(params);
  vc_mask_tasks::state& s = *st;
  const vc_run& run = s.run;
  const std::vector<int> kept = kept_columns(J);
  bool any_weight = false;
  for (int c : kept) any_weight = any_weight || w(c) > 0;
  if (!any_weight) return;
  const Eigen::Index nk = static_cast<Eigen::Index>(kept.size()), P = res.cols();
  s.P = P;
  ArrayXd& w_kept = s.w_kept;
  ArrayXd& wa_kept = s.wa_kept;
  w_kept.resize(nk);
  wa_kept.resize(nk);
  for (Eigen::Index j = 0; j < nk; j++) {
    w_kept(j) = w(kept[j]);
    wa_kept(j) = w_a(kept[j]);
  }
  SpMat Gw = weighted_kept_columns(G, kept, w);
  MatrixXd U;
  MatrixXd& K = s.K;
  compute_vc_mats_qt(U, K, X, res, Gw);
  ArrayXd raw(nk);
  for (Eigen::Index j = 0; j < nk; j++) raw(j) = Gw.col(j).squaredNorm();
  Gw = SpMat();

  if (ld_wanted(params, writer)) {
    const MatrixXd V = unweighted(K, w_kept);
    for (int t = 0; t < P; t++) write_set_ld(writer, t, V);
  }

  MatrixXd Jk(nk, J.cols());
  for (Eigen::Index j = 0; j < nk; j++) Jk.row(j) = J.row(kept[j]).cast<double>();
  MatrixXd& Q_skat = s.Q_skat;
  MatrixXd& Q_burden = s.Q_burden;
  compute_skat_q(Q_skat, Q_burden, U, Jk);
  if (run.debug) std::cerr << "Q_SKAT for all masks:\n" << Q_skat << "\nQ_BURDEN for all masks:\n" << Q_burden << "\n";
  // Single-variant -log10 p (kept variants x phenotypes); a variant the
  // covariates explain has none.
  MatrixXd& Psv = s.Psv;
  ArrayXb usable(nk);
  for (Eigen::Index j = 0; j < nk; j++) usable(j) = usable_variance(K(j, j), raw(j));
  if (run.acatv) {
    MatrixXd T(nk, P);
    for (Eigen::Index j = 0; j < nk; j++)
      for (Eigen::Index p = 0; p < P; p++) T(j, p) = w_kept(j) != 0 ? U(p, j) * U(p, j) / K(j, j) : U(p, j) * U(p, j);
    Psv = single_logp(T);
    for (Eigen::Index j = 0; j < nk; j++)
      if (!usable(j) && w_kept(j) != 0) Psv.row(j).setConstant(-1);
  }

  s.Jkb = Jk.cast<bool>();
  s.members.resize(static_cast<size_t>(J.cols()));
  for (Eigen::Index c = 0; c < J.cols(); c++) s.members[static_cast<size_t>(c)] = J.col(c).count();
  s.grid_form = use_grid_form(run);
  s.records = &records;
  const int n_rec = static_cast<int>(records.size());
  // The trace of "--debug" keeps its lines in mask order: in place.
  if (later != nullptr && !run.debug && n_rec > 0 && omp_in_parallel() && omp_get_num_threads() > 1) {
    start_mask_tasks(*later, std::move(st));
    return;
  }
  vc_parallel_items(n_rec, mask_team(records, s.Jkb, run, P), [&](int r) { qt_mask_tests(s, r); }, kMaskWork);
}

// ------------------------------------------------------------ binary traits

void compute_vc_mats_bt(VectorXd& U, MatrixXd& K, const Eigen::Ref<const MatrixXd>& B,
                        const Eigen::Ref<const ArrayXd>& m, const Eigen::Ref<const VectorXd>& r, const SpMat& Gw,
                        SpMat& Gs, MatrixXd& P) {
  Gs = m.matrix().asDiagonal() * Gw;
  P = (Gs.transpose() * B).transpose();
  U = Gs.transpose() * r;
  K = MatrixXd(Gs.transpose() * Gs) - P.transpose() * P;
}

void compute_vc_masks_bt(SpMat& G, ArrayXd& w, ArrayXd& w_a, ests& m_ests, f_ests& fest,
                         const Eigen::Ref<const MatrixXd>& res, const Eigen::Ref<const MatrixXd>& Y,
                         const Eigen::Ref<const MatrixXb>& trait_masks, const MatrixXb& J,
                         std::vector<variant_block>& records, const param& params, vantor_sumstat_writer& writer) {
  const vc_run run(params);
  const std::vector<int> kept = kept_columns(J);
  const Eigen::Index nk = static_cast<Eigen::Index>(kept.size()), P = res.cols();
  const Eigen::Index n_rec = static_cast<Eigen::Index>(records.size());
  ArrayXd w_kept(nk), wa_kept(nk);
  for (Eigen::Index j = 0; j < nk; j++) {
    w_kept(j) = w(kept[j]);
    wa_kept(j) = w_a(kept[j]);
  }
  SpMat Gw = weighted_kept_columns(G, kept, w);
  MatrixXd Jk(nk, J.cols());
  for (Eigen::Index j = 0; j < nk; j++) Jk.row(j) = J.row(kept[j]).cast<double>();
  const MatrixXb Jkb = Jk.cast<bool>();
  const bool grid_form = use_grid_form(run);
  const Eigen::Index n_fixed = grid_form ? 1 : run.grid.size();

  // Per record: ACATV and the family's results, phenotypes in rows.
  std::vector<MatrixXd> acatv(n_rec, na_pairs(P));
  std::vector<std::vector<family_result>> fam(n_rec, std::vector<family_result>(n_fixed, family_result(P)));
  const bool ld = ld_wanted(params, writer);
  bt_trait_data t;
  for (Eigen::Index k = 0; k < P; k++) {
    if (!params.pheno_pass(k)) continue;
    t.compute(static_cast<int>(k), m_ests, res, Y, trait_masks, Gw);
    const VectorXd& U = t.U;
    MatrixXd& K = t.K;
    ArrayXb usable(nk);
    ArrayXd R(nk);
    for (Eigen::Index j = 0; j < nk; j++) {
      usable(j) = w_kept(j) > 0 && usable_variance(K(j, j), t.Gs.col(j).squaredNorm());
      R(j) = usable(j) ? 1 : 0;
    }
    const cc_inputs cc = t.inputs(static_cast<int>(k), Gw, fest, params);
    if (run.correct) correct_vcov(cc, kept, w_kept, usable, R, U, K);
    if (ld) write_set_ld(writer, static_cast<int>(k), unweighted(K, w_kept));

    ArrayXd sv_logp = ArrayXd::Constant(nk, -1);
    if (run.acatv) {
      ArrayXd c(nk);
      for (Eigen::Index j = 0; j < nk; j++) c(j) = usable(j) ? U(j) * U(j) / K(j, j) : 1;
      get_single_pvs_bt(sv_logp, c);
    }
    VectorXd U0 = U;
    for (Eigen::Index j = 0; j < nk; j++)
      if (!usable(j)) U0(j) = 0;
    const ArrayXd Qs = (U0.array().square().matrix().transpose() * Jk).transpose().array();
    const ArrayXd Qb = (U0.transpose() * Jk).transpose().array().square();
    if (run.debug) {
      print_row("Q_SKAT for all masks:\n", Qs);
      print_row("\nQ_BURDEN for all masks:\n", Qb);
      std::cerr << "\n";
    }

    vc_parallel_items(static_cast<int>(n_rec), mask_team(records, Jkb, run, 1), [&](int r) {
      variant_block& vb = records[static_cast<size_t>(r)];
      if (run.debug) std::cerr << "Mask : " << vb.mask_name << "\n";
      if (vb.skip_vc) return;
      const int m = vb.col_vc;
      if (m < 0 || m >= J.cols()) return;
      std::vector<int> idx;
      for (int j : mask_positions(Jkb, m))
        if (usable(j)) idx.push_back(j);
      const Eigen::Index nm = static_cast<Eigen::Index>(idx.size());
      if (run.debug) std::cerr << "#sites in mask=" << nm << "\n";
      if (nm == 0) return;
      if (run.acatv) {
        ArrayXd lp(nm), wa(nm);
        for (Eigen::Index a = 0; a < nm; a++) {
          lp(a) = sv_logp(idx[a]);
          wa(a) = wa_kept(idx[a]);
        }
        if (run.debug && k == 0) {
          print_row("SV log10p:\n", lp, 150);
          print_row("\nWsq:\n", wa, 150);
          std::cerr << "\n\n";
        }
        acatv_pair(lp, wa, acatv[r](k, 0), acatv[r](k, 1), run);
      }
      if (grid_form ? !run.grid_family() : !run.fixed_family()) return;
      double cf = 1;
      if (run.correct && !params.skip_cf_burden && nm > 1) {
        double Vb = 0;
        for (int a : idx)
          for (int b : idx) Vb += K(a, b);
        if (!correct_vcov_burden(cc, idx, cf, Qb(m), Vb)) return;
      }
      if (grid_form && run.correct) {
        if (vb.cf_burden.size() != P) vb.cf_burden.setConstant(P, -1);
        vb.cf_burden(k) = cf;
      }
      const MatrixXd Km = cf * sub_kernel(K, idx);
      const ArrayXd qs = ArrayXd::Constant(1, Qs(m)), qb = ArrayXd::Constant(1, Qb(m));
      const ArrayXd al = ArrayXd::Constant(1, acatv[r](k, 1));
      for (Eigen::Index f = 0; f < n_fixed; f++) {
        family_result one(1);
        if (grid_form)
          family_grid(Km, qs, qb, al, false, run, one);
        else
          family_fixed(Km, run.grid(f), qs, qb, run, one);
        family_result& to = fam[r][f];
        to.fixed.row(k) = one.fixed.row(0);
        to.has_fixed = to.has_fixed || one.has_fixed;
        to.skat.row(k) = one.skat.row(0);
        to.skato.row(k) = one.skato.row(0);
        to.skato_acat.row(k) = one.skato_acat.row(0);
        to.acato.row(k) = one.acato.row(0);
      }
    }, kMaskWork);
  }

  for (Eigen::Index r = 0; r < n_rec; r++) {
    variant_block& vb = records[static_cast<size_t>(r)];
    vb.vc_results.clear();
    if (run.acatv) store_if_any(vb, "ACATV", acatv[r]);
    for (Eigen::Index f = 0; f < n_fixed; f++) store_family(vb, fam[r][f], grid_form, run.grid(f), run);
  }
}

// ------------------------------------------------------------------- entry

void compute_vc_masks(SpMat& Gsparse, ArrayXd& w, ArrayXd& w_a, SpMat& Gmat_sp_ur, MatrixXb& ur_non_miss,
                      const Eigen::Ref<const MatrixXd>& X, ests& m_ests, f_ests& fest,
                      const Eigen::Ref<const MatrixXd>& res, const Eigen::Ref<const MatrixXd>& Y,
                      const Eigen::Ref<const MatrixXb>& trait_masks, MatrixXb& Jmat,
                      std::vector<variant_block>& records, const ArrayXb& analysis_mask, param& params,
                      vantor_sumstat_writer& writer, vc_mask_tasks* later) {
  prep_ultra_rare_mask(Gsparse, w, w_a, Gmat_sp_ur, ur_non_miss, Jmat, analysis_mask, params);
  switch (params.trait_mode) {
    case 0:
      compute_vc_masks_qt(Gsparse, w, w_a, X, res, Jmat, records, params, writer, later);
      break;
    case 1:
      compute_vc_masks_bt(Gsparse, w, w_a, m_ests, fest, res, Y, trait_masks, Jmat, records, params, writer);
      break;
    default:
      throw std::string("not yet implemented");
  }
}
