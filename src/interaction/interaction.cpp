// The interaction stage of step 2: the design of a variant, the choice of
// its test, the result lines and ".vcov" records shared by the tests, and
// the least-squares tests of quantitative traits (robust, plain and HLM).
#include "interaction/interaction.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

#include <boost/math/distributions/chi_squared.hpp>

#include "frame/pvalues.h"
#include "interaction/interaction_internal.h"
#include "interaction/passes.h"
#include "interaction/projection.h"
#include "run/data.h"
#include "step2/engine.h"
#include "step2/step2.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace interaction {

namespace {

constexpr double kPvalueFloor = 2.2250738585072014e-307;

// A file-name component without path separators or control characters.
std::string file_part(const std::string& s) {
  std::string out = s;
  for (char& ch : out)
    if (ch == '/' || ch == '\\' || static_cast<unsigned char>(ch) < 32) ch = '_';
  if (!out.empty() && out[0] == '.') out[0] = '_';
  return out;
}

// Symmetric inverse through the eigen-decomposition; false when the
// smallest eigenvalue is below tol.
bool eigen_inverse(const MatrixXd& A, double tol, MatrixXd& inv) {
  Eigen::SelfAdjointEigenSolver<MatrixXd> es(A);
  if (es.info() != Eigen::Success || !(es.eigenvalues()(0) >= tol)) return false;
  inv.noalias() = es.eigenvectors() * es.eigenvalues().cwiseInverse().asDiagonal() * es.eigenvectors().transpose();
  return true;
}

// Adjusts the columns of M for the first k columns of the basis X and
// scales each to sum of squares n - k (scales into s); false when a scale
// is below tol.
bool adjust_columns(Eigen::Ref<MatrixXd> M, MatrixXd& proj, const MatrixXd& X, Eigen::Index k, double n,
                    double tol, Eigen::Ref<ArrayXd> s) {
  if (k > 0) {
    proj.noalias() = X.leftCols(k).transpose() * M;
    M.noalias() -= X.leftCols(k) * proj;
  }
  for (Eigen::Index j = 0; j < M.cols(); j++) {
    s(j) = std::sqrt(M.col(j).squaredNorm() / (n - static_cast<double>(k)));
    if (!(s(j) >= tol)) return false;
  }
  for (Eigen::Index j = 0; j < M.cols(); j++) M.col(j) /= s(j);
  return true;
}

}  // namespace

void trait_lines::add(const std::string& suffix, double beta, double se, double chisq, double logp, int df) {
  Data& d = *in.d;
  const param& params = d.params;
  if (!(std::isfinite(se) && std::isfinite(beta))) beta = se = -1;
  if (!(std::isfinite(chisq) && std::isfinite(logp))) chisq = logp = -1;
  if (params.qlb_out) {
    text += print_sum_stats_head_qlb(v, d.files.pheno_names[t], d.test_string + suffix, d.snpinfo, &params) +
            print_sum_stats_qlb(beta, se, chisq, logp, vb.af_trait(t), vb.info_trait(t), vb.mac_trait(t),
                                vb.genocounts, t, true, df, &params, -999, -1, -1, -999);
    return;
  }
  const bool cc = params.af_cc && vb.af_case.size() > t;
  text += print_sum_stats_head(v, d.snpinfo) +
          print_sum_stats(vb.af_trait(t), cc ? vb.af_case(t) : -1, cc ? vb.af_control(t) : -1, vb.n_hom_ref,
                          vb.n_hom_alt, vb.info_trait(t), vb.ns_trait(t), cc ? vb.ns_case(t) : 0,
                          cc ? vb.ns_control(t) : 0, d.genetic_model + suffix, beta, se, chisq, logp, true, df,
                          &params, t + 1);
}

std::string main_suffix(const run_inputs& in, int j) {
  const param& p = in.d->params;
  if (p.interaction_categorical && j < static_cast<int>(p.interaction_categories.size()))
    return "-INT_" + in.ename + "=" + p.interaction_categories[j];
  if (j > 0 && p.interaction_square) return "-INT_" + in.ename + "^2";
  if (j > 0 && p.interaction_add_homdev) return "-INT_" + in.ename + "-HOM";
  return "-INT_" + in.ename;
}

std::string gxe_suffix(const run_inputs& in, int c) {
  const param& p = in.d->params;
  if (in.q == 1 && !p.interaction_categorical) return "-INT_SNPx" + in.ename;
  const std::string level =
      c < static_cast<int>(p.interaction_categories.size()) ? p.interaction_categories[c] : std::to_string(c + 1);
  return "-INT_SNPx" + in.ename + "=" + level;
}

std::string gxe_all_suffix(const run_inputs& in) { return "-INT_SNPx" + in.ename; }

std::string joint_suffix(const run_inputs& in) { return "-INT_" + std::to_string(in.q + 1) + "DF"; }

double floored_logp(double chisq, int df) {
  if (!(chisq >= 0) || !std::isfinite(chisq)) return -1;
  const double pv =
      boost::math::cdf(boost::math::complement(boost::math::chi_squared_distribution<double>(df), chisq));
  return -std::log10(std::max(pv, kPvalueFloor));
}

double wald(const Eigen::Ref<const VectorXd>& b, const Eigen::Ref<const MatrixXd>& W) {
  if (!W.allFinite() || !b.allFinite()) return -1;
  const double x = std::fabs(b.dot(W.inverse() * b));
  return std::isfinite(x) ? x : -1;
}

void wald_lines(trait_lines& out, const Eigen::Ref<const VectorXd>& b, const Eigen::Ref<const MatrixXd>& V,
                const Eigen::Ref<const VectorXd>& c) {
  const run_inputs& in = out.in;
  const int m = in.m, q = in.q;
  auto single = [&](int j, const std::string& suffix) {
    const double se = std::sqrt(V(j, j));
    double chisq = b(j) * b(j) / V(j, j), logp = -1;
    if (std::isfinite(chisq) && std::isfinite(se))
      get_logp(logp, chisq);
    else
      chisq = -1;
    out.add(suffix, c(j) * b(j), std::isfinite(se) ? c(j) * se : -1, chisq, logp, 1);
  };
  for (int j = 0; j < m; j++) single(j, main_suffix(in, j));
  single(m, "-INT_SNP");
  for (int j = 0; j < q; j++) single(m + 1 + j, gxe_suffix(in, j));
  if (q > 1) {
    const double x = wald(b.segment(m + 1, q), V.block(m + 1, m + 1, q, q));
    out.add(gxe_all_suffix(in), -1, -1, x, floored_logp(x, q), q);
  }
  const double x = wald(b.segment(m, q + 1), V.block(m, m, q + 1, q + 1));
  out.add(joint_suffix(in), -1, -1, x, floored_logp(x, q + 1), q + 1);
}

Eigen::VectorXd column_factors(const run_inputs& in, int thread, double s, double sG) {
  const Data& d = *in.d;
  VectorXd c(in.p);
  for (int j = 0; j < in.m; j++) c(j) = s / d.pheno_data.interaction_scale(j);
  c(in.m) = s / sG;
  for (int j = 0; j < in.q; j++) c(in.m + 1 + j) = s / d.pheno_data.thread_scale[thread](j);
  return c;
}

void add_vcov(const run_inputs& in, int v, int t, const Eigen::Ref<const MatrixXd>& V,
              const Eigen::Ref<const VectorXd>& c, variant_block& vb) {
  const Data& d = *in.d;
  if (!d.params.print_vcov || d.params.gwas_condtl) return;
  std::ostringstream os;
  for (Eigen::Index i = 0; i < V.rows(); i++) {
    for (Eigen::Index j = 0; j < V.cols(); j++) os << (j ? " " : "") << c(i) * c(j) * V(i, j);
    os << "\n";
  }
  const std::string name = d.files.out_file + "_" + file_part(d.files.pheno_names[t]) + "_" + file_part(in.ename) +
                           "_" + file_part(d.snpinfo[v].id) + ".vcov";
  vb.side_files.emplace_back(name, os.str());
}

namespace {

// The sandwich sums of p = PP columns (HA column-major, N rows): entries
// j * PP + k, k >= j, of sum_i s_i HA_ij HA_ik over the analysed samples
// (m_i = 1; others, whatever their s_i, count nothing), summed in SIMD
// packet lanes.
template <int PP>
void sandwich_sums(const double* HA, Eigen::Index N, const double* s, const double* m, double* V) {
  using namespace Eigen::internal;
  using Packet = packet_traits<double>::type;
  constexpr int W = packet_traits<double>::size;
  const Packet one = pset1<Packet>(1.0);
  Packet acc[PP * PP];
  for (int j = 0; j < PP * PP; j++) acc[j] = pset1<Packet>(0.0);
  const Eigen::Index NV = N - N % W;
  for (Eigen::Index i = 0; i < NV; i += W) {
    const Packet di = pand(ploadu<Packet>(s + i), pcmp_eq(ploadu<Packet>(m + i), one));
    Packet h[PP];
    for (int j = 0; j < PP; j++) h[j] = ploadu<Packet>(HA + j * N + i);
    for (int j = 0; j < PP; j++) {
      const Packet x = pmul(di, h[j]);
      for (int k = j; k < PP; k++) acc[j * PP + k] = padd(acc[j * PP + k], pmul(x, h[k]));
    }
  }
  for (int j = 0; j < PP; j++)
    for (int k = j; k < PP; k++) V[j * PP + k] = predux(acc[j * PP + k]);
  for (Eigen::Index i = NV; i < N; i++) {
    if (m[i] != 1) continue;
    for (int j = 0; j < PP; j++) {
      const double x = s[i] * HA[j * N + i];
      for (int k = j; k < PP; k++) V[j * PP + k] += x * HA[k * N + i];
    }
  }
}

// H' H (p = PP columns, full) and H' R (p x P) in one pass over the
// samples, summed in SIMD packet lanes.
template <int PP>
void cross_products(const MatrixXd& H, const MatrixXd& R, MatrixXd& A, MatrixXd& HtR) {
  A.resize(PP, PP);
  HtR.resize(PP, R.cols());
  passes::cross_sums<PP>(H.data(), H.rows(), R.data(), R.cols(), A.data(), HtR.data());
  for (int j = 0; j < PP; j++)
    for (int k = j + 1; k < PP; k++) A(j, k) = A(k, j);
}

// What one pass of the quantitative test over the samples reads and writes.
struct qt_pass_args {
  const MatrixXd& H;
  const MatrixXd& Ainv;
  const MatrixXd& B;
  const MatrixXd& R;
  const MatrixXb& masks;
  const run_inputs& in;
  const std::vector<char>& tested;
  const std::vector<char>& hc4;
  bool any_hc4;
  bool plain;
  scratch& sc;
};

// The HC3 pass for p = PP columns in one sweep over the samples per
// trait, in SIMD packets: H A^-1, the leverages and their divisors, the
// residuals and the sandwich sums of the analysed samples (the entries as
// the general pass below computes them; the sums in packet lanes).
template <int PP>
void qt_pass_hc3(const qt_pass_args& a) {
  scratch& sc = a.sc;
  const Eigen::Index N = a.H.rows();
  const int P = static_cast<int>(a.R.cols());
  double ai[PP * PP], bt[PP];
  for (int j = 0; j < PP; j++)
    for (int k = 0; k < PP; k++) ai[j * PP + k] = a.Ainv(j, k);
  for (int t = 0; t < P; t++) {
    if (!a.tested[t]) continue;
    for (int j = 0; j < PP; j++) bt[j] = a.B(j, t);
    passes::hc3_sums<PP>(a.H.data(), N, ai, bt, a.R.data() + static_cast<Eigen::Index>(t) * N,
                         a.in.mw.col(t).data(), sc.V.data() + static_cast<Eigen::Index>(t) * PP * PP);
  }
}

// The pass for p columns (PP = p known at compile time, or 0). Whatever
// belongs to one sample only (H A^-1, the leverages, the divisors, the
// residuals) is computed column by column over all samples, which
// vectorises; the sandwich sums then run sample by sample in registers.
template <int PP>
void qt_pass(const qt_pass_args& a) {
  const int p = PP > 0 ? PP : static_cast<int>(a.H.cols());
  const int P = static_cast<int>(a.R.cols());
  const Eigen::Index N = a.H.rows();
  const Eigen::Index NP = static_cast<Eigen::Index>(p) * p;
  scratch& sc = a.sc;
  const auto H = a.H.array();
  // H A^-1, column by column (row j of A^-1 times each row of H, summed in
  // column order), and the leverages.
  auto ha = sc.HA.array();
  auto& h = sc.h;
  for (int j = 0; j < p; j++) {
    ha.col(j) = H.col(0) * a.Ainv(j, 0) + 0.0;
    for (int k = 1; k < p; k++) ha.col(j) += H.col(k) * a.Ainv(j, k);
    if (j == 0)
      h = ha.col(0) * H.col(0) + 0.0;
    else
      h += ha.col(j) * H.col(j);
  }
  // The divisors (the leverages are no longer needed): (1 - h)^2, and for
  // HC4 (1 - h)^min(N h / p, 4) in sc.pr.
  if (a.any_hc4) {
    const double Nd = static_cast<double>(N);
    for (Eigen::Index i = 0; i < N; i++) sc.pr(i) = std::pow(1 - h(i), std::min(Nd * h(i) / p, 4.0));
  }
  h = (1 - h) * (1 - h);
  const double* had = sc.HA.data();
  double* Vd = sc.V.data();
  double* rss = sc.rss.data();
  for (int t = 0; t < P; t++) {
    if (!a.tested[t]) continue;
    const bool* Md = a.masks.data() + static_cast<Eigen::Index>(t) * N;
    // Residuals, then (robust) their squares over the divisors; a divisor
    // of 0 (a leverage of 1) leaves the errors undefined: the lines print NA.
    auto& r = sc.d;
    r = a.R.col(t).array();
    for (int j = 0; j < p; j++) r -= H.col(j) * a.B(j, t);
    if (a.plain) {
      double s = rss[t];
      const double* rd = r.data();
      for (Eigen::Index i = 0; i < N; i++)
        if (Md[i]) s += rd[i] * rd[i];
      rss[t] = s;
      continue;
    }
    if (a.hc4[t])
      r = r * r / sc.pr;
    else
      r = r * r / h;
    const double* dd = r.data();
    double* Vt = Vd + static_cast<Eigen::Index>(t) * NP;
    if (PP > 0) {
      sandwich_sums<(PP > 0 ? PP : 1)>(had, N, dd, a.in.mw.col(t).data(), Vt);
      continue;
    }
    // Upper triangle of the p x p sums.
    for (Eigen::Index i = 0; i < N; i++) {
      if (!Md[i]) continue;
      const double di = dd[i];
      for (int j = 0; j < p; j++) {
        const double x = di * had[j * N + i];
        for (int k = j; k < p; k++) Vt[j * p + k] += x * had[k * N + i];
      }
    }
  }
}

}  // namespace

// Least squares on H with robust (HC3, HC4) or plain standard errors. One
// pass over the samples gives every trait's residuals, leverages and
// sandwich (V_t = A^-1 H' diag(S_t / w) H A^-1 summed sample by sample).
void test_qt(run_inputs& in, int thread, int v, variant_block& vb, double sG) {
  Data& d = *in.d;
  const param& params = d.params;
  scratch& sc = in.threads[thread];
  const MatrixXd& H = d.pheno_data.thread_design[thread];
  const int p = in.p, P = in.P;
  // The cross-products are a few sums over the samples: one pass for small
  // designs, entry by entry otherwise (without the packing of a general
  // matrix product).
  MatrixXd Ainv, A, HtR;
  const MatrixXd& R = d.res;
  switch (p) {
    case 2: cross_products<2>(H, R, A, HtR); break;
    case 3: cross_products<3>(H, R, A, HtR); break;
    case 4: cross_products<4>(H, R, A, HtR); break;
    default:
      A = H.transpose().lazyProduct(H);
      HtR = H.transpose().lazyProduct(R);
  }
  if (!eigen_inverse(A, params.numerical_tolerance, Ainv)) return;
  const MatrixXd B = Ainv * HtR;
  const step2_state& st = *d.step2_work;
  const MatrixXb& masks = d.pheno_data.masks;
  // Per trait: which divisor (HC4 for rare variants with --force-hc4).
  std::vector<char> tested(P, 0), hc4(P, 0);
  bool any_hc4 = false;
  for (int t = 0; t < P; t++) {
    tested[t] = params.pheno_pass(t) && !vb.ignored_trait(t);
    hc4[t] = params.force_hc4 && vb.mac_trait(t) <= params.rare_mac;
    any_hc4 = any_hc4 || (tested[t] && hc4[t]);
  }
  sc.V.setZero(static_cast<Eigen::Index>(P) * p * p);
  sc.rss.setZero(P);
  qt_pass_args args{H, Ainv, B, R, masks, in, tested, hc4, any_hc4, params.no_robust, sc};
  const bool hc3 = !any_hc4 && !params.no_robust;
  switch (p) {
    case 2: hc3 ? qt_pass_hc3<2>(args) : qt_pass<2>(args); break;
    case 3: hc3 ? qt_pass_hc3<3>(args) : qt_pass<3>(args); break;
    case 4: hc3 ? qt_pass_hc3<4>(args) : qt_pass<4>(args); break;
    default: qt_pass<0>(args);
  }
  MatrixXd V(p, p);
  for (int t = 0; t < P; t++) {
    if (!tested[t]) continue;
    const VectorXd c = column_factors(in, thread, st.qt.effect_scale(t), sG);
    if (params.no_robust) {
      const double sigma2 = sc.rss(t) / (d.pheno_data.n_analyzed(t) - (st.qt.n_cov_null + p));
      V = sigma2 * Ainv;
    } else {
      V = Eigen::Map<const MatrixXd>(sc.V.data() + static_cast<Eigen::Index>(t) * p * p, p, p);
      V.triangularView<Eigen::StrictlyUpper>() = V.transpose();
    }
    add_vcov(in, v, t, V, c, vb);
    trait_lines out(in, v, t, vb);
    wald_lines(out, B.col(t), V, c);
    vb.sum_stats[t] += out.text;
  }
}

// The heteroskedastic model's test: weighted, projected design, model-based covariance.
void test_hlm(run_inputs& in, int thread, int v, variant_block& vb) {
  Data& d = *in.d;
  const param& params = d.params;
  scratch& sc = in.threads[thread];
  const MatrixXd& H = d.pheno_data.thread_design[thread];
  const VectorXd c = VectorXd::Ones(in.p);
  MatrixXd Ainv;
  for (int t = 0; t < in.P; t++) {
    if (!params.pheno_pass(t) || vb.ignored_trait(t)) continue;
    d.nullHLM.residualize(t, H, sc.Hs);
    // A singular weighted design ends the test of the variant here.
    if (!eigen_inverse(sc.Hs.transpose() * sc.Hs, params.numerical_tolerance, Ainv)) return;
    const VectorXd b = Ainv * (sc.Hs.transpose() * d.nullHLM.stored_residual_trait.col(t));
    add_vcov(in, v, t, Ainv, c, vb);
    trait_lines out(in, v, t, vb);
    wald_lines(out, b, Ainv, c);
    vb.sum_stats[t] += out.text;
  }
}

namespace {

// The adjusted columns of G and G x E straight into the design H by the
// three passes over the samples (small bases), with the scales of the
// general path: false where a G x E column (or a binary trait's G) is
// constant after adjustment. A quantitative trait's G is adjusted for the
// whole basis and left unscaled when its scale is 0, as the step-2 view's
// adjusted column; with "--nocov-approx" it is the raw column.
bool project_design(const run_inputs& in, variant_view& g, const variant_block& vb, MatrixXd& H, ArrayXd& gscale,
                    double& sG) {
  const Data& d = *in.d;
  const param& params = d.params;
  const bool qt = params.trait_mode == 0;
  const MatrixXd& X = d.pheno_data.covariates;
  const MatrixXd& E = d.pheno_data.interaction_cov;
  const int m = in.m, q = in.q;
  const Eigen::Index N = H.rows();
  const auto raw = g.raw();
  const bool g_raw = qt && params.nocov_approx;
  passes::projection_args a;
  a.g = raw.data();
  a.flip = !qt && vb.flipped;
  a.E = E.data();
  a.q = q;
  a.X = X.data();
  a.k = static_cast<int>(qt ? X.cols() : in.kbin);
  a.N = N;
  a.Hg = g_raw ? nullptr : H.col(m).data();
  a.He = H.col(m + 1).data();
  double ss[3];
  a.ss = ss;
  passes::project_design(a);
  const double dof = static_cast<double>(params.n_analyzed) - a.k;
  for (int j = 0; j < q; j++) {
    gscale(j) = std::sqrt(ss[1 + j] / dof);
    if (!(gscale(j) >= params.numerical_tolerance)) return false;
  }
  for (int j = 0; j < q; j++) passes::scale_column(H.col(m + 1 + j).data(), N, gscale(j));
  sG = 1;
  if (g_raw) {
    H.col(m) = raw;
    return true;
  }
  const double s = std::sqrt(ss[0] / dof);
  if (qt && !(s > 0 && std::isfinite(s))) return true;
  if (!qt && !(s >= params.numerical_tolerance)) return false;
  passes::scale_column(H.col(m).data(), N, s);
  sG = s;
  return true;
}

// Builds the design of the variant in the thread's slot and runs its test.
void run_variant(run_inputs& in, stage_context& ctx, variant_view& g, variant_block& vb) {
  Data& d = *in.d;
  const param& params = d.params;
  const int t = ctx.thread;
  if (params.interaction_snp && d.snpinfo[ctx.v].id == d.in_filters.interaction_cov) vb.skip_int = true;
  if (vb.skip_int) return;
  scratch& sc = in.threads[t];
  MatrixXd& H = d.pheno_data.thread_design[t];
  ArrayXd& gscale = d.pheno_data.thread_scale[t];
  const MatrixXd& E = d.pheno_data.interaction_cov;
  const int m = in.m, q = in.q;
  const bool qt = params.trait_mode == 0;

  if (qt && !params.no_robust && !params.rare_mac_robust) {
    for (int j = 0; j < in.P && !vb.fit_hlm; j++)
      vb.fit_hlm = params.pheno_pass(j) && vb.mac_trait(j) < params.rare_mac;
  }
  const auto raw = g.raw();
  if (vb.fit_hlm) {
    // Unadjusted columns: the test weights and projects them per trait.
    if (m > 0) {
      H.leftCols(q) = E;
      if (params.interaction_add_homdev) H.middleCols(q, q) = d.pheno_data.interaction_hom;
    }
    H.col(m) = raw;
    H.rightCols(q) = E.array().colwise() * raw.array();
    test_hlm(in, t, ctx.v, vb);
    return;
  }

  // The design is built from the dosage of the line's allele (a binary
  // trait's decoder may have counted the other one).
  const double n = static_cast<double>(params.n_analyzed);
  double sG = 1;
  const MatrixXd& X = d.pheno_data.covariates;
  const Eigen::Index k = qt ? X.cols() : in.kbin;
  if (passes::projection_fits(static_cast<int>(k), q) && X.rows() == H.rows() && E.rows() == H.rows()) {
    if (!project_design(in, g, vb, H, gscale, sG)) return;
  } else {
    if (qt) {
      sc.gxe = E.array().colwise() * raw.array();
    } else {
      if (vb.flipped)
        sc.gu = 2.0 - raw.array();
      else
        sc.gu = raw;
      sc.gxe = E.array().colwise() * sc.gu.array();
    }
    if (!adjust_columns(sc.gxe, sc.proj, X, k, n, params.numerical_tolerance, gscale)) return;
    if (qt) {
      if (params.nocov_approx) {
        H.col(m) = raw;
      } else {
        H.col(m) = g.adjusted();
        sG = g.scale();
      }
    } else {
      Eigen::Map<MatrixXd> gu(sc.gu.data(), sc.gu.size(), 1);
      Eigen::Map<ArrayXd> s1(&sG, 1);
      if (!adjust_columns(gu, sc.proj, X, k, n, params.numerical_tolerance, s1)) return;
      H.col(m) = sc.gu;
    }
    H.rightCols(q) = sc.gxe;
  }
  if (m > 0) H.leftCols(m) = d.pheno_data.interaction_resid;
  if (qt)
    test_qt(in, t, ctx.v, vb, sG);
  else
    test_bt(in, t, ctx.v, ctx.k, vb, sG);
}

}  // namespace

}  // namespace interaction

void add_interaction_stage(Data& d, std::vector<variant_stage>& stages) {
  const param& params = d.params;
  if (!params.interaction_test) return;
  auto in = std::make_shared<interaction::run_inputs>();
  in->d = &d;
  in->N = static_cast<int>(params.n_geno_samples);
  in->P = params.n_pheno;
  in->q = static_cast<int>(d.pheno_data.interaction_cov.cols());
  in->m = params.gwas_condtl ? 0 : static_cast<int>(d.pheno_data.interaction_resid.cols());
  in->p = in->m + 1 + in->q;
  in->ename = d.in_filters.interaction_cov;
  const Eigen::Index K = d.pheno_data.covariates.cols();
  // With "--prs-cov" the prediction is the basis's last column: a binary
  // design is not adjusted for it.
  in->kbin = params.blup_cov && K > 0 ? K - 1 : K;
  in->mw.resize(in->N, in->P);
  for (int t = 0; t < in->P; t++)
    for (int i = 0; i < in->N; i++) in->mw(i, t) = d.pheno_data.masks(i, t) ? 1.0 : 0.0;
  if (params.trait_mode == 1) {
    in->ybin.setZero(in->N, in->P);
    for (int t = 0; t < in->P; t++)
      for (int i = 0; i < in->N; i++)
        if (d.pheno_data.masks(i, t)) in->ybin(i, t) = d.pheno_data.phenotypes_raw(i, t);
  }
  const int T = std::max<int>(1, static_cast<int>(d.pheno_data.thread_design.size()));
  in->threads.resize(T);
  for (int t = 0; t < T; t++) {
    interaction::scratch& sc = in->threads[t];
    sc.gxe.resize(in->N, in->q);
    sc.proj.resize(K, in->q);
    sc.g.resize(in->N);
    sc.gu.resize(in->N);
    sc.HA.resize(in->N, in->p);
    sc.Hs.resize(in->N, in->p);
    sc.h.resize(in->N);
    sc.d.resize(in->N);
    sc.pr.resize(in->N);
    sc.eta.resize(in->N);
    sc.pr2.resize(in->N);
    sc.eta2.resize(in->N);
    if (params.trait_mode == 1) {
      sc.null_offset.resize(in->N, in->P);
      sc.null_pr.resize(in->N, in->P);
      sc.have_null_pr.assign(in->P, 0);
    }
    d.pheno_data.thread_design[t].setZero(in->N, in->p);
    d.pheno_data.thread_scale[t].setZero(in->q);
  }
  variant_stage s;
  s.name = "interaction tests";
  s.needs_dense = true;
  s.needs_adjusted = params.trait_mode == 0;
  // Per variant and trait: fits of their own; the whole team.
  s.cost = -1;
  s.run = [in](stage_context& c, variant_view& g, variant_block& vb) { interaction::run_variant(*in, c, g, vb); };
  // A binary trait's tests of one variant differ widely in cost (the
  // general fitter, the sandwich): tasks of 8 variants end together.
  if (params.trait_mode == 1) s.max_width = 8;
  if (params.trait_mode == 1 && params.firth) {
    // The Firth fits run after the block's tasks, one variant per task; a
    // thread puts off at most 64 variants and 64 MB of designs a block (the
    // fits of the others run at once).
    const double item_bytes = 8.0 * in->N * (in->p + 1) + 1024;
    in->later_cap = static_cast<int>(std::max(1.0, std::min(64.0, 64.0 * (1 << 20) / item_bytes)));
    s.deferred = [in]() -> const std::vector<int>& { return interaction::gather_later(*in); };
    s.run_deferred = [in](stage_context& c, int i, variant_block& vb) { interaction::run_later(*in, c.thread, i, vb); };
  }
  stages.push_back(std::move(s));
}

void prepare_interaction_run(Data& d) {
  const param& p = d.params;
  if (p.interaction_test && p.trait_mode == 0 && !p.no_robust && !p.rare_mac_robust)
    d.nullHLM.prep_run(&d.pheno_data, &d.params);
}

void fit_interaction_null(Data& d) {
  const param& p = d.params;
  if (p.interaction_test && p.trait_mode == 0 && !p.no_robust && !p.rare_mac_robust)
    HLM_fitNull(d.nullHLM, d.m_ests, d.pheno_data, d.files, d.params, d.sout);
}
