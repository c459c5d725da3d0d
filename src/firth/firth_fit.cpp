// Multi-coefficient Firth logistic fits: Newton-Raphson, pseudo-Firth and the
// ADAM warm start.
#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <random>
#include <sstream>
#include <utility>

#include "firth/firth.h"
#include "firth/firth_internal.h"
#include "models/glm.h"

using Eigen::ArrayXd;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Fits logistic models with Firth's penalty for several coefficients, holding those past cols_fit
// at 0. fit_firth optionally moves the start with fit_firth_adam and then runs fit_firth_nr, which
// looks for Newton steps that lower the penalised deviance; fit_firth_pseudo instead alternates
// leverages with ordinary IRLS on adjusted responses. Both fitters keep weights, information, its
// factorisation and deviance in firth_state, whose evaluate must run at a coefficient vector
// before its leverages or solver are used. They update beta, etavec and pivec in place, and runs
// not abandoned early end in finish_fit.
constexpr int kTrialSteps = 25;   // step halvings per Newton-Raphson iteration
constexpr int kInnerIrls = 25;    // IRLS steps per pseudo-Firth outer iteration

std::string head(const VectorXd& b, Eigen::Index n) {
  std::ostringstream o;
  o << std::setprecision(16);
  for (Eigen::Index i = 0; i < std::min(n, b.size()); i++) o << (i ? " " : "") << b(i);
  return o.str();
}

double max_abs(const VectorXd& v) { return v.size() ? v.cwiseAbs().maxCoeff() : 0.0; }

// Working storage of one fit: the penalised deviance, information and
// leverages at one coefficient vector.
struct firth_state {
  ArrayXd w;                       // IRLS weights (1 outside the mask)
  ArrayXd wm;                      // the weights on the mask, 0 elsewhere
  MatrixXd I;                      // p x p: X'WX
  firth_detail::info_solver solver;  // of I
  double D = 0;                    // penalised deviance

  ArrayXd e;                       // exp(eta)
  ArrayXd t, z, acc;               // scratch of the products over the samples

  // eta, p, I, its factorisation and (with_dev) the penalised deviance D at beta.
  void evaluate(const Eigen::Ref<const ArrayXd>& y, const Eigen::Ref<const MatrixXd>& X,
                const Eigen::Ref<const ArrayXd>& offset, const Eigen::Ref<const ArrayXb>& mask,
                const VectorXd& beta, ArrayXd& eta, ArrayXd& p, double eps, bool with_dev = true,
                bool probs_known = false) {
    if (!probs_known) {  // else eta and p already hold the values at beta
      eta = offset + (X * beta).array();
      firth_detail::clamped_probs(eta, e, p, eps);
    }
    // w = p (1 - p) on the mask (1 elsewhere), wm the same with 0 off the mask
    const Eigen::Index n = p.size();
    w.resize(n);
    wm.resize(n);
    if (simd4::have_avx2()) {
      firth_detail::logistic_weights_avx2(p.data(), mask.data(), n, w.data(), wm.data());
    } else {
      for (Eigen::Index i = 0; i < n; i++) {
        const bool in = mask(i);
        w(i) = in ? p(i) * (1 - p(i)) : 1.0;
        wm(i) = in ? w(i) : 0.0;
      }
    }
    firth_detail::weighted_gram(X, wm, t, I);
    solver.compute(I);
    // Without with_dev, D keeps its value from an earlier evaluation and must not be read until
    // deviance has run.
    if (with_dev) deviance(y, p, mask);
  }
  // D at the probabilities of the last evaluation.
  void deviance(const Eigen::Ref<const ArrayXd>& y, const ArrayXd& p, const Eigen::Ref<const ArrayXb>& mask) {
    // The solver must hold the factorisation belonging to p. For one sample with x = 1, y = 1 and
    // p = 0.5 the deviance is 1.386, the information 0.25 and its log -1.386, so D = 2.773.
    D = firth_detail::logistic_dev(y, p, mask) - solver.log_det();
  }

  // Leverages h_i = w_i x_i' I^-1 x_i: with I = LL', the squared norm of
  // L^-1 x_i, one column of L^-1 X at a time (else through the p x p inverse).
  MatrixXd M;
  // The result refers to acc, so the next call on this state overwrites it. With an intercept
  // alone and p = 0.5 for n masked samples, I = n/4 and each of their leverages is 0.25 / (n/4) =
  // 1/n.
  const ArrayXd& leverages(const Eigen::Ref<const MatrixXd>& X) {
    const Eigen::Index n = X.rows(), p = I.rows();
    if (p == 0) {
      acc.setZero(n);
      return acc;
    }
    acc.resize(n);
    if (solver.chol) {
      M = solver.llt.matrixL().solve(MatrixXd::Identity(p, p));
      // The AVX2 kernel declines designs of more than 8 columns, which the loops below then
      // handle. It applies wm itself, hence the return ahead of the final multiplication.
      if (simd4::have_avx2() && firth_detail::leverages_avx2(X.data(), X.outerStride(), n, p, M.data(), true,
                                                             wm.data(), acc.data()))
        return acc;
      for (Eigen::Index a = 0; a < p; a++) {
        z = M(a, 0) * X.col(0).array();
        for (Eigen::Index b = 1; b <= a; b++) z += M(a, b) * X.col(b).array();
        if (a == 0)
          acc = z.square();
        else
          acc += z.square();
      }
    } else {
      M = solver.inverse();
      if (simd4::have_avx2() && firth_detail::leverages_avx2(X.data(), X.outerStride(), n, p, M.data(), false,
                                                             wm.data(), acc.data()))
        return acc;
      for (Eigen::Index a = 0; a < p; a++) {
        z = M(a, 0) * X.col(0).array();
        for (Eigen::Index b = 1; b < p; b++) z += M(a, b) * X.col(b).array();
        if (a == 0)
          acc = z * X.col(a).array();
        else
          acc += z * X.col(a).array();
      }
    }
    acc *= wm;
    return acc;
  }

  VectorXd std_errors() const { return solver.inverse().diagonal().array().sqrt().matrix(); }
};

// End of a multi-coefficient fit: the closing debug line, then on
// convergence the deviance, the statistic against the start and the errors.
bool finish_fit(bool converged, int iterations, const VectorXd& beta, int c, double score_max, const firth_state& cur,
                double dev0, double& dev, bool comp_lrt, double& lrt, VectorXd& se, const param& params) {
  if (params.debug)
    std::cerr << std::setprecision(16) << "Ni=" << iterations << "; beta.head=(" << head(beta, std::min(c, 15))
              << "); score.max=" << score_max << "\n";
  // A fit that did not converge leaves dev, lrt and se untouched, whereas a negative lrt returns
  // false with dev and lrt already set.
  if (!converged) return false;
  // cur.D must belong to the final beta: fit_firth_nr has it from its last evaluation, and
  // fit_firth_pseudo calls deviance just before leaving its loop.
  dev = cur.D;
  if (!comp_lrt) return true;
  lrt = dev0 - dev;
  if (lrt < 0) return false;
  se = cur.std_errors();
  return true;
}

}  // namespace

bool fit_firth_nr(double& dev0, const Eigen::Ref<const ArrayXd>& y, const Eigen::Ref<const MatrixXd>& X,
                  const Eigen::Ref<const ArrayXd>& offset, const Eigen::Ref<const ArrayXb>& mask, ArrayXd& pivec,
                  ArrayXd& etavec, VectorXd& beta, VectorXd& se, int cols_fit, double& dev, bool comp_lrt,
                  double& lrt, int maxstep, int niter, double tol, const param& params, bool stop) {
  const int p = static_cast<int>(X.cols());
  const int c = std::min(cols_fit, p);
  const bool restricted = c < p;
  const double eps = params.numtol_eps;
  if (params.debug) std::cerr << "\nFirth starting beta = " << head(beta, beta.size()) << "\n";

  VectorXd trial = VectorXd::Zero(p);
  beta.tail(p - c).setZero();  // held at 0, also in the evaluations of the current point
  double mx_old = 1e16;
  int n_rise = 0;
  if (niter < 1) return false;

  firth_state cur, tr;
  ArrayXd eta_t, p_t;
  firth_detail::info_solver solver_c;
  bool converged = false;
  int k = 1;
  double score_max = 0;
  // The accepted trial point of an iteration is the next iteration's point:
  // its evaluation is kept instead of being made again.
  bool evaluated = false;
  for (;; k++) {
    if (!evaluated) cur.evaluate(y, X, offset, mask, beta, etavec, pivec, eps);
    evaluated = false;
    if (comp_lrt && k == 1) dev0 = cur.D;

    const ArrayXd& h = cur.leverages(X);
    // Firth's score adds h (0.5 - p) to the ordinary residual, pulling fitted means towards one
    // half. With y = 1, p = 0.8 and h = 0.1 the entry is 0.2 - 0.03 = 0.17.
    const ArrayXd s = mask.select((y - pivec) + h * (0.5 - pivec), 0.0);
    const VectorXd U = X.leftCols(c).transpose() * s.matrix();
    VectorXd delta;
    // A restricted step solves with the leading c x c block, but the leverages and the determinant
    // still come from the full design, so the penalty of a restricted fit includes the columns
    // held at 0.
    if (restricted) {
      solver_c.compute(cur.I.topLeftCorner(c, c));
      delta = solver_c.solve(U);
    } else {
      delta = cur.solver.solve(U);
    }
    score_max = max_abs(U);

    if (score_max < tol && k != 1) {
      converged = true;
      break;
    }
    if (!comp_lrt) {
      if (score_max > mx_old) {
        if (++n_rise > 25 && stop) return false;
      } else {
        n_rise = 0;
      }
    }

    // The whole vector is scaled, which keeps its direction: with maxstep 5 and a largest entry of
    // 20, r = 4 and that entry becomes 5.
    const double r = max_abs(delta) / static_cast<double>(maxstep);
    if (r > 1) delta /= r;
    const double first_diff = max_abs(delta);

    bool accepted = false;
    for (int t = 1; t <= kTrialSteps; t++) {
      trial.head(c) = beta.head(c) + delta;
      trial.tail(p - c).setZero();
      tr.evaluate(y, X, offset, mask, trial, eta_t, p_t, eps);
      if (params.debug)
        std::cerr << std::setprecision(16) << "[" << k << ":" << t << "] L1=" << tr.D << "/L0=" << cur.D << "\n";
      if (cur.D > tr.D) {
        accepted = true;
        break;
      }
      // No halving follows the last trial, so the smallest step tried is delta / 2^24 and delta
      // still matches trial if the loop runs out.
      if (t < kTrialSteps) delta /= 2;
    }
    if (!accepted) {
      // With no improving step, a fit without comp_lrt gives up. One with it takes the last tiny
      // step, its first coefficient nudged by 1e-6, and the next iteration evaluates that point
      // afresh.
      if (!comp_lrt) return false;
      delta(0) += 1e-6;
      trial.head(c) = beta.head(c) + delta;
    }
    if (params.debug)
      std::cerr << std::setprecision(16) << "[" << k << "] beta.head=(" << head(trial, std::min(c, 5))
                << "...); beta_diff.max=" << first_diff << "; score.max=" << score_max << "\n";

    beta.head(c) += delta;
    if (k == niter) break;
    mx_old = score_max;
    if (accepted) {
      // beta is now the trial point bit for bit (the same sum).
      std::swap(cur, tr);
      // The swapped state holds neither eta nor p, so these must move with it: the next iteration
      // skips evaluate and forms its score from pivec.
      etavec = eta_t;
      pivec = p_t;
      evaluated = true;
    }
  }
  return finish_fit(converged, converged ? k : niter + 1, beta, c, score_max, cur, dev0, dev, comp_lrt, lrt, se,
                    params);
}

bool fit_firth(int ph, const Eigen::Ref<const ArrayXd>& y, const Eigen::Ref<const MatrixXd>& X,
               const Eigen::Ref<const ArrayXd>& offset, const Eigen::Ref<const ArrayXb>& mask, ArrayXd& pivec,
               ArrayXd& etavec, VectorXd& beta, VectorXd& se, int cols_fit, double& dev, bool comp_lrt,
               double& lrt, int maxstep, int niter, double tol, const param& params, bool stop) {
  // ADAM is limited to fits without comp_lrt because fit_firth_nr takes the deviance at its start
  // as the reference, which a moved start would change. Its return value is not needed, as beta
  // carries whatever progress it made.
  if (!comp_lrt && params.use_adam) fit_firth_adam(ph, y, X, offset, mask, beta, cols_fit, params);
  double dev0 = 0;
  return fit_firth_nr(dev0, y, X, offset, mask, pivec, etavec, beta, se, cols_fit, dev, comp_lrt, lrt, maxstep,
                      niter, tol, params, stop);
}

// Holds the leverages fixed, fits a plain logistic model to y* = y + h (0.5 - p) by IRLS, then
// recomputes the leverages at the new coefficients, until the score with fresh leverages is below
// tol. start_known promises that etavec and pivec already match beta on entry; if they did not,
// dev0 and the first weights would be wrong.
bool fit_firth_pseudo(double& dev0, const Eigen::Ref<const ArrayXd>& y, const Eigen::Ref<const MatrixXd>& X,
                      const Eigen::Ref<const ArrayXd>& offset, const Eigen::Ref<const ArrayXb>& mask,
                      ArrayXd& pivec, ArrayXd& etavec, VectorXd& beta, VectorXd& se, int cols_fit, double& dev,
                      bool comp_lrt, double& lrt, int /*maxstep*/, int niter, double tol, const param& params,
                      bool stop, bool start_known) {
  const int p = static_cast<int>(X.cols());
  const int c = std::min(cols_fit, p);
  const double eps = params.numtol_eps;
  if (params.debug) std::cerr << "\nPseudo-firth starting beta = " << head(beta, beta.size()) << "\n";

  VectorXd bnew = VectorXd::Zero(p);
  double mx_min = 1e16;
  int n_stall = 0;
  if (niter < 1) return false;

  firth_state cur;
  const auto Xc = X.leftCols(c);
  MatrixXd H(c, c);
  firth_detail::info_solver solver_h;
  ArrayXd w_in, wm_in, wz, ystar;
  bool converged = false;
  int i = 1;
  double score_max = 0;
  for (;; i++) {
    // the penalised deviance is needed only at the start (with comp_lrt) and at the end
    // after an IRLS run eta and p already belong to beta
    cur.evaluate(y, X, offset, mask, beta, etavec, pivec, eps, comp_lrt && i == 1, i > 1 || start_known);
    if (comp_lrt && i == 1) dev0 = cur.D;

    // Subtracting p from y* gives the Firth score: y = 1, h = 0.1 and p = 0.8 make y* = 0.97 and
    // the difference 0.17, as in fit_firth_nr.
    ystar = y + cur.leverages(X) * (0.5 - pivec);
    VectorXd U = Xc.transpose() * mask.select(ystar - pivec, 0.0).matrix();
    score_max = max_abs(U);

    if (i != 1 && score_max < tol) {
      if (params.debug) std::cerr << "stopping criterion met (" << score_max << " < " << tol << ")\n";
      cur.deviance(y, pivec, mask);
      converged = true;
      break;
    }
    if (params.debug)
      std::cerr << std::setprecision(16) << "[" << i << "] beta.head=(" << head(beta, std::min(c, 5))
                << "...); score.max=" << score_max << "\n";

    if (stop) {
      if (i > 2 && std::abs(beta(0)) > 1e13) return false;
      // n_stall reaches 4 when four outer iterations in a row fail to bring the score below its
      // best so far.
      if (n_stall > 3) return false;
      if (i > 50 && score_max > 1000) return false;
      if (i > 50 && max_abs(beta) > 1e12) return false;
    }

    double bdiff_old = 1e16, bdiff = 1e16;
    int k = 1;
    for (; k <= kInnerIrls; k++) {
      if (get_wvec(pivec, w_in, mask, eps)) {
        if (params.debug) std::cerr << "WARNING: pseudo-firth gave fitted p=0 in logistic reg step\n";
        return false;
      }
      // H = Xc' W Xc and Xc' W z with z = (y* - p) / w + eta - offset; at
      // the first step the weights are those of the outer evaluation, whose
      // information holds H as its leading block
      const firth_detail::info_solver* hs = &cur.solver;
      if (k == 1) {
        if (c < p) {
          H = cur.I.topLeftCorner(c, c);
          solver_h.compute(H);
          hs = &solver_h;
        }
      } else {
        wm_in = mask.select(w_in, 0.0);
        firth_detail::weighted_gram(Xc, wm_in, cur.t, H);
        solver_h.compute(H);
        hs = &solver_h;
      }
      // wz is the product w z, which avoids dividing by w, and the solve gives the new
      // coefficients themselves, not a step. For an intercept alone at eta = offset = 0, p = 0.5
      // and a mean y* of 0.6, the result is 0.1 / 0.25 = 0.4, close to logit(0.6) = 0.405.
      wz = mask.select((ystar - pivec) + w_in * (etavec - offset), 0.0);
      bnew.head(c) = hs->solve(Xc.transpose() * wz.matrix());
      bnew.tail(p - c).setZero();

      if (comp_lrt && c == 1) {
        const double d = bnew(0) - beta(0);
        bdiff = std::abs(d);
        if (bdiff > bdiff_old) {
          if (params.debug)
            std::cerr << "WARNING: bdiff in pseudo-firth increased (" << bdiff_old << " -> " << bdiff << ")\n";
          return false;
        }
        // A change of 20 gives r = 4 and moves beta by 5. bdiff keeps the uncapped 20, and the
        // next change is compared with that.
        const double r = bdiff / 5;
        if (r > 1) {
          bnew(0) = beta(0) + d / r;
          if (params.debug) std::cerr << "step = " << d << " -- mx = " << r << " -- beta = " << bnew(0) << "\n";
        }
      }

      // eta and p are brought to bnew before the convergence test, so they match beta however the
      // inner loop ends; the next evaluate relies on this when it does not recompute them.
      etavec = offset + (X * bnew).array();
      firth_detail::clamped_probs(etavec, cur.e, pivec, eps);
      U = Xc.transpose() * mask.select(ystar - pivec, 0.0).matrix();
      if (max_abs(U) < tol) break;
      if (params.debug)
        std::cerr << std::setprecision(16) << "[[" << k << "]] beta.head=(" << head(bnew, std::min(c, 5))
                  << "...); bdiff=" << bdiff << "; score.max=" << max_abs(U) << "\n";
      beta = bnew;
      if (comp_lrt && c == 1) bdiff_old = bdiff;
    }
    // k is the step that met tol, or 26 when all 25 ran without meeting it. An exhausted inner run
    // therefore ends the fit if niter_max is below 26; otherwise its last bnew goes on to the next
    // outer iteration.
    if (k > params.niter_max) return false;
    beta = bnew;
    if (mx_min > score_max) {
      mx_min = score_max;
      n_stall = 0;
    } else {
      n_stall++;
    }
    if (i == niter) break;
  }
  return finish_fit(converged, converged ? i : niter + 1, beta, c, score_max, cur, dev0, dev, comp_lrt, lrt, se,
                    params);
}

// Runs up to 25 ADAM steps on random batches to move beta towards the penalised optimum. beta is
// changed in place even when false is returned for lack of convergence; it stays untouched if the
// mask is empty or the phenotype has no index list as long as the mask count.
bool fit_firth_adam(int ph, const Eigen::Ref<const ArrayXd>& y, const Eigen::Ref<const MatrixXd>& X,
                    const Eigen::Ref<const ArrayXd>& offset, const Eigen::Ref<const ArrayXb>& mask,
                    VectorXd& beta, int cols_fit, const param& params) {
  constexpr int kIterations = 25;
  const int p = static_cast<int>(X.cols());
  const int c = std::min(cols_fit, p);
  const int B = static_cast<int>(params.adam_batch_size);
  const int N = static_cast<int>(mask.count());
  if (N < 1 || ph < 0 || ph >= static_cast<int>(params.adam_indices.size()) ||
      params.adam_indices[ph].size() < N)
    return false;
  const Eigen::ArrayXi& list = params.adam_indices[ph];
  const bool with_offset = offset.size() == y.size();

  VectorXd m = VectorXd::Zero(c), v = VectorXd::Zero(c), g(c), step(c);
  std::mt19937 engine;  // default seed 5489 at every call: results never depend on --seed
  std::uniform_int_distribution<int> draw(0, N - 1);
  MatrixXd Xb(B, p), A(p, B);
  ArrayXd yb(B), ob = ArrayXd::Zero(B);

  int t = 1;
  bool converged = false;
  for (; t <= kIterations; t++) {
    for (int j = 0; j < B; j++) {
      const int i = list(draw(engine));
      Xb.row(j) = X.row(i);
      yb(j) = y(i);
      if (with_offset) ob(j) = offset(i);
    }
    const ArrayXd eta = (Xb * beta).array() + ob;
    const ArrayXd pb = 1 - 1 / (1 + eta.exp());
    const ArrayXd r = (pb * (1 - pb)).sqrt();
    A.noalias() = (Xb.array().colwise() * r).matrix().transpose();
    const MatrixXd I = A * A.transpose();
    // A batch with repeated samples or fewer rows than columns can have a singular information,
    // which pivoted QR still factors.
    const Eigen::ColPivHouseholderQR<MatrixXd> qr(I);
    const ArrayXd h = (qr.solve(A).array() * A.array()).colwise().sum().transpose();
    g = -(Xb.leftCols(c).transpose() * ((yb - pb) + h * (0.5 - pb)).matrix());

    m = params.adam_beta1 * m + (1 - params.adam_beta1) * g;
    v = params.adam_beta2 * v + (1 - params.adam_beta2) * g.cwiseAbs2();
    // Corrects for the averages starting at 0. At t = 1 the factors cancel, and an entry of step
    // is about adam_alpha times the sign of its gradient, as long as adam_eps is small beside it.
    const double at = params.adam_alpha * std::sqrt(1 - std::pow(params.adam_beta2, t)) /
                      (1 - std::pow(params.adam_beta1, t));
    step = at * m.array() / (v.array().sqrt() + params.adam_eps);
    // The test comes before the update, so a step small enough to stop is not applied.
    if (max_abs(step) < params.numerical_tolerance) {
      converged = true;
      break;
    }
    beta.head(c) -= step;
  }
  if (params.debug) std::cerr << "ADAM took " << t << " iterations (score max = " << max_abs(g) << ")...";
  return converged;
}
