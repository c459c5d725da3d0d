// Exact tails P(Q > q) of chi-square mixtures Q = sum_j lambda_j chi2_1,j
// of positive weights, to an absolute error of kExactTailEps: the midpoint
// sum of the inversion formula (fast when the characteristic function
// decays fast: many weights) and Ruben's series of chi-square tails (few
// weights). Both are built once per weight vector and then evaluated at
// any number of points; each refuses weights that would need more terms
// than its budget.
#pragma once

#include <vector>

#include <Eigen/Dense>

constexpr double kExactTailEps = 1e-11;  // bound on each error of a form
// Term budgets of the exact first value of the cascade (the same for one
// value and for a form shared by traits, so the bytes never depend on the
// number of traits).
constexpr long kExactRubenTerms = 1000;
constexpr long kExactInversionTerms = 4000;

// A point beyond which P(Q > q) < eps for weights in (0, 1], by Chernoff's
// bound at a few t in (0, 1/2).
double chernoff_point(const Eigen::Ref<const Eigen::VectorXd>& lam, double eps);

// P(Q > q) = 1/2 + sum_k A_k sin(theta_k - u_k q), u_k = (k + 1/2) h, for
// weights in (0, 1] (the largest 1).
struct InversionSum {
  double h = 0, L = 0;  // step and the largest q served (P(Q > L) <= kExactTailEps)
  Eigen::ArrayXd a, b;  // A_k sin theta_k, A_k cos theta_k
  // False when the weights need more than max_terms terms.
  bool build(const Eigen::Ref<const Eigen::VectorXd>& lam, long max_terms);
  // P(Q > q) for 0 <= q <= L.
  double tail(double q) const;
};

// Ruben's series for weights in (0, 1].
struct RubenSeries {
  double beta = 0;
  int r = 0;
  std::vector<double> c;
  // False for more than max_terms coefficients.
  bool build(const Eigen::Ref<const Eigen::VectorXd>& lam, long max_terms);
  double tail(double q) const;
};

// Whichever form fits its budget, Ruben's series first, built once for the
// weights (ascending, in (0, 1], the largest 1) and used for many points.
struct ExactTail {
  InversionSum inv;
  RubenSeries ruben;
  int form = 0;  // 0 none, 1 Ruben's series, 2 the inversion sum
  bool build(const Eigen::Ref<const Eigen::VectorXd>& lam, long ruben_terms, long inversion_terms);
  // P(Q > q), for a built form (0 beyond the inversion sum's range).
  double tail(double q) const;
};

// P(Q > q) by whichever form fits the budgets above; false when neither does.
bool exact_mix_tail(double q, const Eigen::Ref<const Eigen::VectorXd>& lam, double& p);
