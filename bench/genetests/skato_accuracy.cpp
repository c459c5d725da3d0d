// Accuracy of the SKAT-O integrand on a table of kernels: "dense" prints,
// per kernel, the largest absolute difference between the tail table and
// the exact form the table's nodes come from (the inversion sum or Ruben's
// series at their own 1e-11 bound, evaluated at each point) over 4000
// points of the range the table serves (exact values above 2e-5); "tails" prints,
// per kernel, the projected eigenvalues and the tail table's and the
// cascade's values at points over the table (tail_oracle.py compares them
// with exact Imhof values); without it, per kernel and minP, the SKAT-O
// p-value with the table and with the cascade at every point, and the
// integral's inputs. Build and run: run_accuracy.sh.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include <Eigen/Dense>

#include "genetests/mixture_exact.h"
#include "genetests/mixture_pvalues.h"
#include "genetests/skato_pvalue.h"

using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// SKAT-O p-value with the tail table, or with the cascade at every point of
// the integrand (a table marked invalid for the mask's eigenvalues).
double pvalue(SkatoContext& ctx, bool table, double minP, int R) {
  if (!table) {
    ctx.tail_table.lambdas = ctx.lambdas;
    ctx.tail_table.built = true;
    ctx.tail_table.valid = false;
  } else {
    ctx.tail_table.built = false;
  }
  double logp = -1, chisq = 0;
  get_skato_pv(ctx, logp, chisq, minP, R, 2.2250738585072014e-307, false);
  return logp < 0 ? -1 : std::pow(10.0, -logp);
}

}  // namespace

// Mixture tails of the tail table against the cascade at points spread over
// the table, for the projected eigenvalues of each kernel.
void points(const Eigen::VectorXd& lambdas, int id) {
  MixtureTailTable t;
  build_tail_table(t, lambdas);
  std::printf("kernel %d valid=%d nodes=%ld lam", id, t.valid ? 1 : 0, t.nodes);
  for (int i = 0; i < lambdas.size(); i++) std::printf(" %.17g", lambdas(i));
  std::printf("\n");
  if (!t.valid) return;
  for (int i = 1; i <= 8; i++) {
    const double s = std::sqrt(t.q_hi) * i / 8.5;
    const double q = s * s * t.top;
    std::printf("point %d q=%.17g table=%.17g cascade=%.17g\n", id, q, table_mix_pv(t, q, lambdas, nullptr),
                get_chisq_mix_pv(q, lambdas));
  }
}

// The table against the exact form at points over the range it serves
// (values above 1e-5): the worst absolute difference for the kernel.
double dense(const Eigen::VectorXd& lambdas, int id) {
  MixtureTailTable t;
  build_tail_table(t, lambdas);
  if (!t.valid) return 0;
  const VectorXd lam = lambdas / t.top;
  InversionSum inv;
  RubenSeries ruben;
  const bool by_inv = inv.build(lam, 6000);
  if (!by_inv && !ruben.build(lam, 3000)) return 0;
  double worst = 0, at = 0;
  constexpr int kPoints = 4000;
  for (int i = 0; i < kPoints; i++) {
    const double s = std::sqrt(t.q_hi) * i / kPoints;
    const double qs = s * s;
    const double p = table_mix_pv(t, qs * t.top, lambdas, nullptr);
    if (by_inv && qs > inv.L) continue;
    const double e = by_inv ? inv.tail(qs) : ruben.tail(qs);
    // near 1e-5 the cascade takes over where the table's value is below it
    if (!(p > kChisqMixSwitch) || !(e > 2 * kChisqMixSwitch)) continue;
    if (std::fabs(p - e) > worst) {
      worst = std::fabs(p - e);
      at = qs;
    }
  }
  std::printf("kernel %d r=%d nodes=%ld form=%s worst=%.3e at q/top=%.6g\n", id, static_cast<int>(lam.size()), t.nodes,
              by_inv ? "inversion" : "ruben", worst, at);
  return worst;
}

int main(int argc, char** argv) {
  const bool tails = argc > 1 && std::string(argv[1]) == "tails";
  const bool dense_mode = argc > 1 && std::string(argv[1]) == "dense";
  double dense_worst = 0;
  const VectorXd rho = (VectorXd(8) << 0, 0.01, 0.04, 0.09, 0.16, 0.25, 0.5, 0.999).finished();
  const int R = rho.size();
  std::mt19937_64 rng(7);
  std::normal_distribution<double> nd;
  const int sizes[] = {2, 3, 4, 5, 6, 8, 10, 15, 20, 30, 50, 80};
  const double minPs[] = {0.3, 1e-2, 1e-4, 1e-6, 1e-8, 1e-10, 1e-12};
  int id = 0;
  for (int m : sizes)
    for (int shape = 0; shape < 3; shape++) {
      // Kernels: independent variants of unequal weight, a correlated
      // block, and one dominant direction.
      MatrixXd A(m, m + 3);
      for (int i = 0; i < A.size(); i++) A.data()[i] = nd(rng);
      MatrixXd K = A * A.transpose() / (m + 3);
      if (shape == 0) {
        K = VectorXd::LinSpaced(m, 1, 0.05 * m + 0.1).asDiagonal();
      } else if (shape == 2) {
        const VectorXd v = VectorXd::Ones(m) + 0.3 * VectorXd::Random(m);
        K += 3 * v * v.transpose();
      }
      SkatoContext ctx;
      ctx.set_rho_grid(rho);
      MatrixXd M;
      double S, R2, rKr;
      if (!get_ztz_evals(ctx, K, M, S, R2, rKr, 1e-5, false)) continue;
      get_skato_mom(ctx, S, R2, rKr, rho, false);
      if (ctx.sdQ < 0) continue;
      if (tails) {
        points(ctx.lambdas, id++);
        continue;
      }
      if (dense_mode) {
        dense_worst = std::max(dense_worst, dense(ctx.lambdas, id++));
        continue;
      }
      MatrixXd C = MatrixXd::Zero(R, 5);
      VectorXd lam;
      for (int k = 0; k < R; k++) {
        get_lambdas(lam, get_RsKRs(K, M, S, rho(k), std::sqrt(1 - rho(k))), 1e-5);
        get_cvals(k, C, lam);
      }
      for (double minP : minPs) {
        get_Qmin(ctx, R, minP, C);
        const double pt = pvalue(ctx, true, minP, R);
        get_Qmin(ctx, R, minP, C);
        const double pc = pvalue(ctx, false, minP, R);
        std::printf("case %d m=%d shape=%d minP=%.3g table=%.17g cascade=%.17g upper=%.17g muQ=%.17g f=%.17g\n", id, m,
                    shape, minP, pt, pc, ctx.upper, ctx.muQ, ctx.fdavies);
        std::printf("lam");
        for (int i = 0; i < ctx.lambdas.size(); i++) std::printf(" %.17g", ctx.lambdas(i));
        std::printf("\ntau");
        for (int i = 0; i < R; i++) std::printf(" %.17g", ctx.tau(i));
        std::printf("\nqmin");
        for (int i = 0; i < R; i++) std::printf(" %.17g", ctx.Qmin_rho(i));
        std::printf("\nrho");
        for (int i = 0; i < R; i++) std::printf(" %.17g", rho(i));
        std::printf("\n");
      }
      id++;
    }
  if (dense_mode) std::printf("worst absolute difference, table against the exact form: %.3e\n", dense_worst);
}
