// Exact tails P(Q > q) of chi-square mixtures Q = sum_j lambda_j chi2_1,j
// of positive weights, to an absolute error of kExactTailEps: the midpoint
// sum of the inversion formula (fast when the characteristic function
// decays fast: many weights) and Ruben's series of chi-square tails (few
// weights). Both are built once per weight vector and then evaluated at
// any number of points; each refuses weights that would need more terms
// than its budget. Where neither fits (few weights far apart), the
// saddle-point contour integral serves one point at a time.
#pragma once

#include <vector>

#include <Eigen/Dense>

constexpr double kExactTailEps = 1e-11;  // bound on each error of a form

// Points beyond which P(Q > q) < eps for weights in (0, 1], by Chernoff's
// bound at a few t in (0, 1/2): the bound's terms for one weight vector,
// kept for points of several eps.
struct ChernoffTerms {
  static constexpr int kT = 40;
  double K[kT];  // the cumulant generating function at the bound's t
  explicit ChernoffTerms(const Eigen::Ref<const Eigen::VectorXd>& lam);
  double point(double eps) const;
};

// P(Q > q) = 1/2 + sum_k A_k sin(theta_k - u_k q), u_k = (k + 1/2) h, for
// weights in (0, 1] (the largest 1).
struct InversionSum {
  double h = 0, L = 0;  // step and the largest q served (P(Q > L) <= kExactTailEps)
  Eigen::ArrayXd a, b;  // A_k sin theta_k, A_k cos theta_k
  // False when the weights need more than max_terms terms.
  bool build(const Eigen::Ref<const Eigen::VectorXd>& lam, long max_terms);
  // The same with the bound's terms of lam already at hand, each error at
  // most eps.
  bool build(const Eigen::Ref<const Eigen::VectorXd>& lam, long max_terms, const ChernoffTerms& bound,
             double eps = kExactTailEps);
  // P(Q > q) for 0 <= q <= L.
  double tail(double q) const;
  // p[i] = tail(q[i]) for n points, several side by side (the same bytes).
  void tails(const double* q, double* p, int n) const;
};

// Ruben's series for weights in (0, 1].
struct RubenSeries {
  double beta = 0;
  int r = 0;
  std::vector<double> c;
  // False for more than max_terms coefficients; the error at most eps.
  bool build(const Eigen::Ref<const Eigen::VectorXd>& lam, long max_terms, double eps = kExactTailEps);
  double tail(double q) const;
};

// P(Q > q) for weights in (0, 1] (the largest 1) by the inversion integral
// taken along a parabola through the saddle point of M(t) e^(-tq) / t
// (M the moment generating function), opening to the right so that
// e^(-tq) makes the integrand fall off like a Gaussian, by the trapezoidal
// rule; for q below the mean the same for the lower tail. The step keeps the
// poles' and branch points' aliasing below e^-26 of the result and the sum
// stops where its terms fall below 1e-11 of it, so the error is relative
// (about 1e-11), down to the smallest normal doubles.
// False when it would need more than max_terms terms or the result is not
// in [0, 1].
bool contour_tail(double q, const Eigen::Ref<const Eigen::VectorXd>& lam, double& p, long max_terms = 20000);

// Builds the form that fits the budgets for a single value (weights in
// (0, 1], ascending, the largest 1): 1 Ruben's series, 2 the inversion
// sum, 0 neither.
int build_single_value_form(const Eigen::Ref<const Eigen::VectorXd>& lam, RubenSeries& ruben, InversionSum& inv);
// P(Q > q) for such weights by that form, else by the contour integral;
// false when none gives a value.
bool exact_mix_tail(double q, const Eigen::Ref<const Eigen::VectorXd>& lam, double& p);
