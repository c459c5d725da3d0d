// One-coefficient Firth logistic fits with an offset: pseudo-Firth and
// Newton-Raphson, over all samples or over a list of samples.
#include <cmath>
#include <iomanip>
#include <iostream>

#include "firth/firth.h"
#include "firth/firth_internal.h"
#include "models/glm.h"

using Eigen::ArrayXd;
using Eigen::VectorXd;

namespace {

constexpr int kInnerSteps = 25;  // pseudo-Firth IRLS steps per outer iteration
constexpr double kStepCap = 5;   // fixed pseudo-Firth step cap
constexpr int kHalvings = 25;    // Newton-Raphson trial steps per iteration

// The model restricted to the samples a fit works on: every sample (G set to 0
// outside the mask), or the listed ones, with the deviance of the others held
// at its value at the start.
struct one_coef_model {
  ArrayXd Y, G, offset;
  ArrayXb mask;
  double dev_rest = 0;  // deviance of the masked samples off the list, at the start value
  double eps = 0;

  // Per-beta quantities.
  ArrayXd eta, p, w;
  double D = 0, I = 0;

  // Set up for a fit starting at beta (the storage of earlier fits reused).
  void reset(const Eigen::Ref<const ArrayXd>& Y_, const Eigen::Ref<const VectorXd>& G_,
             const Eigen::Ref<const ArrayXd>& off_, const Eigen::Ref<const ArrayXb>& mask_,
             const std::vector<int>& samples, double beta, double eps_, const offset_model* at_zero) {
    eps = eps_;
    dev_rest = 0;
    have_probs = false;
    probs_beta = 0;
    const bool known = at_zero != nullptr && at_zero->p != nullptr && beta == 0;
    if (samples.empty()) {
      Y = Y_;
      G = mask_.select(G_.array(), 0.0);
      offset = mask_.select(off_, 0.0);  // finite means off the mask
      mask = mask_;
      if (known) {
        p = Eigen::Map<const ArrayXd>(at_zero->p, Y.size());
        have_probs = true;
        probs_beta = 0;
      }
      return;
    }
    const Eigen::Index m = static_cast<Eigen::Index>(samples.size());
    Y.resize(m);
    G.resize(m);
    offset.resize(m);
    mask.resize(m);
    for (Eigen::Index j = 0; j < m; j++) {
      const int i = samples[j];
      Y(j) = Y_(i);
      G(j) = G_(i);
      offset(j) = off_(i);
      mask(j) = mask_(i);
    }
    // Deviance of all masked samples at the start value, less that of the listed ones.
    double dev_all = 0;
    if (at_zero) {
      dev_all = at_zero->dev;
    } else {
      ArrayXd eta_all, p_all;
      get_pvec(eta_all, p_all, beta, off_, G_, eps);
      dev_all = get_logist_dev(Y_, p_all, mask_);
    }
    set_probs(beta);
    dev_rest = dev_all - firth_detail::logistic_dev(Y, p, mask);
  }

  // Clamped logistic means of eta = offset + beta G.
  void set_probs(double beta) {
    if (have_probs && beta == probs_beta) return;  // already at this coefficient
    eta = offset + beta * G;
    firth_detail::clamped_probs(eta, e, p, eps);
    have_probs = true;
    probs_beta = beta;
  }
  ArrayXd e;                // exp(eta)
  bool have_probs = false;  // p holds the means at probs_beta
  double probs_beta = 0;
  // Weights and information at the probabilities of set_probs; true when a weight is 0
  // (or not a number).
  bool weights() {
    // G is 0 off the mask, where the weights (of finite means) enter nothing
    // and are not checked; a weight that is not a number makes I one too
    w = p * (1 - p);
    I = (G.square() * w).sum();
    if (!std::isnan(I) && w.minCoeff() > 0) return false;
    const Eigen::Index n = p.size();
    const double* wt = w.data();
    const bool* m = mask.data();
    for (Eigen::Index i = 0; i < n; i++)
      if (m[i] && !(wt[i] > 0)) return true;
    return false;
  }
  // y* = Y + h (1/2 - p) with the leverages h = G^2 w / I of the current weights.
  ArrayXd ystar;
  void pseudo_response() { ystar = Y + (G.square() * w / I) * (0.5 - p); }
  // The same and the deviance.
  bool finish() {
    D = dev_rest + firth_detail::logistic_dev(Y, p, mask);
    return weights();
  }
  double penalised() const { return D - std::log(I); }
  // Firth score with the leverages of the current weights.
  double score() const {
    const ArrayXd h = G.square() * w / I;
    return (G * (Y - p + h * (0.5 - p))).sum();
  }
};

}  // namespace

unsigned fit_firth_pseudo(double dev0, const Eigen::Ref<const ArrayXd>& Y, const Eigen::Ref<const VectorXd>& G,
                          const Eigen::Ref<const ArrayXd>& offset, const Eigen::Ref<const ArrayXb>& mask,
                          const std::vector<int>& samples, double& beta, double& se, double& lrt, int /*maxstep*/,
                          int niter, double tol, const param& params, const offset_model* at_zero) {
  if (params.debug) std::cerr << "\nPseudo-firth (fast) starting beta = " << beta << "\n";
  if (niter < 1) return 1;
  thread_local one_coef_model mod;
  mod.reset(Y, G, offset, mask, samples, beta, params.numtol_eps, at_zero);
  if (params.debug) std::cerr << std::setprecision(16);

  int i = 1;
  double U = 0, L = 0, beta14 = 0;
  bool converged = false;
  for (; i <= niter; i++) {
    mod.set_probs(beta);
    mod.weights();
    mod.pseudo_response();
    const ArrayXd& Ystar = mod.ystar;
    U = (mod.G * (Ystar - mod.p)).sum();
    if (std::abs(U) < tol && i != 1) {
      if (params.debug) std::cerr << "stopping criterion met (|" << U << "| < " << tol << ")\n";
      // the penalised deviance is read only at the end of the fit
      mod.finish();
      L = mod.penalised();
      converged = true;
      break;
    }
    if (params.debug) std::cerr << "[" << i << "] beta.head=(" << beta << "...); score=" << U << "\n";
    if (i == 14) beta14 = beta;
    if (i == 15 && std::abs(beta - beta14) > 0.1) return 1;

    double prev = 1e16, bnew = beta;
    int j = 1;
    for (; j <= kInnerSteps; j++) {
      double step = U / mod.I;
      if (std::abs(step) > prev) {
        if (params.debug)
          std::cerr << "WARNING: bdiff in pseudo-firth increased (" << prev << " -> " << std::abs(step) << ")\n";
        return 2;
      }
      const double size = std::abs(step);
      if (size > kStepCap) {
        step = step > 0 ? kStepCap : -kStepCap;
        if (params.debug)
          std::cerr << "step = " << step << " -- mx = " << 0.2 * size << " -- beta = " << beta + step << "\n";
      }
      bnew = beta + step;
      mod.set_probs(bnew);
      U = (mod.G * (Ystar - mod.p)).sum();
      if (std::abs(U) < tol) break;
      if (params.debug)
        std::cerr << "[[" << j << "]] beta=(" << bnew << "...); bdiff=" << std::abs(step) << "; score=" << U << "\n";
      if (mod.weights()) {
        if (params.debug) std::cerr << "WARNING: pseudo-firth gave fitted p=0 in logistic reg step\n";
        return 3;
      }
      beta = bnew;
      prev = std::abs(step);
    }
    if (j > params.niter_max) return 1;
    beta = bnew;
  }
  if (params.debug) std::cerr << "Ni=" << (converged ? i : niter + 1) << "; beta=(" << beta << "); score=" << U << "\n";
  if (!converged) return 1;
  lrt = dev0 - L;
  if (lrt < 0) return 4;
  se = 1 / std::sqrt(mod.I);
  return 0;
}

bool fit_firth(double dev0, const Eigen::Ref<const ArrayXd>& Y, const Eigen::Ref<const VectorXd>& G,
               const Eigen::Ref<const ArrayXd>& offset, const Eigen::Ref<const ArrayXb>& mask,
               const std::vector<int>& samples, double& beta, double& se, double& lrt, int maxstep, int niter,
               double tol, const param& params, const offset_model* at_zero) {
  thread_local one_coef_model mod;
  mod.reset(Y, G, offset, mask, samples, beta, params.numtol_eps, at_zero);
  if (params.debug) std::cerr << std::setprecision(16);
  mod.set_probs(beta);
  mod.finish();
  double L0 = mod.penalised(), L1 = L0;
  if (params.debug) std::cerr << "\nFirth starting beta = " << beta << "\n";

  bool converged = false;
  int k = 1;
  double U = 0;
  for (; k <= niter; k++) {
    U = mod.score();
    if (std::abs(U) < tol && k != 1) {
      converged = true;
      break;
    }
    const double raw = U / mod.I;
    double step = raw;
    if (std::abs(step) > maxstep) step = step > 0 ? maxstep : -maxstep;
    bool accepted = false;
    for (int t = 1; t <= kHalvings; t++) {
      mod.set_probs(beta + step);
      mod.finish();
      L1 = mod.penalised();
      if (params.debug) std::cerr << "[" << k << ":" << t << "] L1=" << L1 << "/L0=" << L0 << "\n";
      if (L1 < L0) {
        accepted = true;
        break;
      }
      step /= 2;
    }
    if (!accepted) {
      step = 2 * step + 1e-6;  // the last tried step (undo the final halving), nudged
      mod.set_probs(beta + step);
      mod.finish();
      L1 = mod.penalised();
    }
    if (params.debug)
      std::cerr << "[" << k << "] beta=(" << beta + step << "...); beta_diff.max=" << std::abs(raw)
                << "; score=" << U << "\n";
    beta += step;
    L0 = L1;
  }
  if (params.debug) std::cerr << "Ni=" << k << "; beta=(" << beta << "); score=" << U << "\n";
  if (!converged) return false;
  lrt = dev0 - L1;
  if (lrt < 0) return false;
  se = 1 / std::sqrt(mod.I);
  return true;
}
