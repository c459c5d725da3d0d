// Tail probabilities of chi-square mixtures Q = sum_j lambda_j chi2_1,j, the
// null distribution of the variance-component statistics: the kernel's
// eigenvalues, Davies' inversion, Kuonen's saddle point, Liu's moment match,
// the cascades that choose among them, and the SKAT / fixed-rho p-values.
//
// Conventions: a p-value lies in (0, 1] and -1 marks a failure; a log10
// p-value is -log10 p >= 0 and -1 marks a failure. Weight vectors are in
// ascending order (as get_lambdas returns them) and never empty.
//
// Every function here keeps no state between calls (Davies' algorithm holds its
// working values in a per-call context), so sets, masks, traits and threads
// may call them side by side and get the same bytes as one after the other
// (with the linear-algebra library on one thread, as the run holds it outside
// its parallel loops; on several its partial sums would change the last bits
// of the eigenvalues).
#pragma once

#include <array>

#include <Eigen/Dense>

#include "genetests/davies_qf.h"
#include "genetests/mixture_exact.h"

// ----------------------------------------------------------------- eigenvalues
// The eigenvalues of the symmetric kernel K (from its lower triangle) greater
// than tol times the mean of its non-negative eigenvalues, ascending. A 1x1
// kernel gives its single entry unfiltered; an all-zero kernel gives none.
void get_lambdas(Eigen::VectorXd& lambdas, const Eigen::Ref<const Eigen::MatrixXd>& K, double const& tol);
// The eigenvalue filter of get_lambdas on all eigenvalues e (ascending) of a
// kernel: those above tol times the mean of the non-negative ones.
void keep_top_eigenvalues(const Eigen::Ref<const Eigen::VectorXd>& e, double tol, Eigen::VectorXd& lambdas);

// ------------------------------------------------------------------ Davies
// P(Q > q) by Davies' algorithm with the coarse setting (10000 terms,
// accuracy 1e-6) or, with strict set, the fine one (1000000 terms, 1e-9).
// -1 on any fault code other than 0 or a distribution value outside [0, 1).
// cache (optional) keeps the terms of the auxiliary integrations for the next
// call with the same weights; the results are the same with or without it.
double get_davies_pv(double const& q, const Eigen::Ref<const Eigen::VectorXd>& lambdas, bool const& strict,
                     DaviesTermCache* cache = nullptr);

// --------------------------------------------------------------- saddle point
// Kuonen's saddle-point approximation of P(Q > q); the weights must not
// exceed 1. -1 when the saddle point cannot be bracketed or found, or the
// result is outside (0, 1].
double get_kuonen_pv(double const& q, const Eigen::Ref<const Eigen::VectorXd>& lambdas);
// Pieces of the saddle point: the cumulant generating function of Q and its
// first two derivatives at t.
double K_lambda(double t, const Eigen::Ref<const Eigen::VectorXd>& lambdas);
double Kp_lambda(double t, const Eigen::Ref<const Eigen::VectorXd>& lambdas);
double Kpp_lambda(double t, const Eigen::Ref<const Eigen::VectorXd>& lambdas);
// Bounds of the root search, their check, the root of K'(t) = q and the tail at it.
double get_tmin_lambda(double q, const Eigen::Ref<const Eigen::VectorXd>& lambdas);
double get_tmax_lambda(const Eigen::Ref<const Eigen::VectorXd>& lambdas);
bool valid_bounds(double& fmin, double tmin, double tmax, double q, const Eigen::Ref<const Eigen::VectorXd>& lambdas);
double solve_kp(bool& success, double q, double tmin, double tmax, const Eigen::Ref<const Eigen::VectorXd>& lambdas);
double get_spa_pv(double t, double q, const Eigen::Ref<const Eigen::VectorXd>& lambdas);

// ------------------------------------------------------------- moment match
// Liu's parameters of the weights, in this order: mean of Q, 1/sd of Q, mean
// and sd of the matching chi-square, its degrees of freedom l and its
// non-centrality d.
using LiuParams = std::array<double, 6>;
void get_cvals(LiuParams& cvals, const Eigen::Ref<const Eigen::VectorXd>& lambdas);
// P(Q > q) by Liu's match; with allow_zero a p-value of exactly 0 is returned as 0.
// Raises Boost.Math's domain error for a non-positive l or a negative d.
double get_liu_pv(double const& q, const Eigen::Ref<const Eigen::VectorXd>& lambdas, bool const& allow_zero);
// -log10 P(Q > q) by Liu's match (an asymptotic tail where p underflows);
// x receives the matched chi-square statistic (-1 when it is negative).
double get_liu_pv(double const& q, const Eigen::Ref<const Eigen::VectorXd>& lambdas, double& x);

// ------------------------------------------------------------------ cascades
// P(Q > q): Davies, then for p <= 1e-5 the saddle point, strict Davies and
// Liu in turn until one succeeds; -1 when the value is not a normal double.
// cache (optional) goes to the coarse Davies call.
double get_chisq_mix_pv(double const& q, const Eigen::Ref<const Eigen::VectorXd>& lambdas,
                        DaviesTermCache* cache = nullptr);
// The cascade's steps after a coarse Davies value at or below 1e-5: the
// saddle point, strict Davies, then Liu (weights already divided by the
// largest, q likewise); the first value above 0 or Liu's.
double get_chisq_mix_tail_pv(double const& q, const Eigen::Ref<const Eigen::VectorXd>& lambdas);
// Coarse Davies values at or below this go to the saddle point.
constexpr double kChisqMixSwitch = 1e-5;
// -log10 P(Q > q) by the same cascade, its first value exact: the inversion
// sum or Ruben's series (to 1e-11) where one fits a small budget, else the
// contour integral (coarse Davies only should that fail), floored at 2.2250738585072014e-307
// (Liu's log form is not capped), with chisq the 1-df chi-square of the same
// p-value (-1 when the result is -1).
double get_chisq_mix_logp(double const& q, const Eigen::Ref<const Eigen::VectorXd>& lambdas, double& chisq);

// The tail P(Q > q) of one weight vector made ready for any number of
// points (the traits of a mask): the weights divided by the largest, the
// exact form that fits its budget (built at the first point; where none
// does, the contour integral serves each point) and, for several points,
// the Davies terms kept from point to point should it fail (their room, up
// to megabytes, is not worth it for one). A tail made for one point takes
// the contour integral unless Ruben's series fits in a few terms: the same
// exact value to about 1e-11 for less work. Each point gives the bytes that
// get_chisq_mix_logp(q, lambdas, chisq) gives alone for a tail made for
// one point, and for several points those of any other tail made for
// several points.
struct MixtureTail {
  Eigen::VectorXd lam;  // weights divided by the largest
  double top = 1;       // largest weight
  // 0 not built yet, 1 Ruben's series, 2 the inversion sum, 3 neither (the
  // contour integral), 4 the contour integral first (a single point)
  int form = 0;
  RubenSeries ruben;
  InversionSum inv;
  DaviesTermCache davies;
  bool keep_terms = false;  // Davies terms kept from point to point (worth it for several points only)
  // points: how many points the tail will serve.
  explicit MixtureTail(const Eigen::Ref<const Eigen::VectorXd>& lambdas, Eigen::Index points = 1);
};
// With want_chisq false, chisq is not computed (left at -1) and the -log10 p
// has the same bytes: for the grid's fixed-rho p-values whose chi-square no
// test reports.
double get_chisq_mix_logp(double const& q, MixtureTail& tail, double& chisq, bool want_chisq = true);

// --------------------------------------------------------- SKAT and fixed rho
// -log10 p and 1-df chi-square of the SKAT statistic Q (floor unused).
void compute_skat_pv(double& logp, double& chisq, double const& Q, const Eigen::Ref<const Eigen::VectorXd>& lambdas,
                     double const& floor);
// The same for Q_rho = (1 - rho) Q_SKAT + rho Q_burden ("Q:" line on standard
// error with debug); rho = 1 or a single weight gives the chi-square Q/lambda_max.
void compute_fixed_skato_p(double& logp, double& chisq, double const& Q_skat, double const& Q_burden, double const& rho,
                           const Eigen::Ref<const Eigen::VectorXd>& lambdas, double const& floor, bool const& debug);
// The same for a given Q_rho.
void compute_fixed_skato_p(double& logp, double& chisq, double const& Q, double const& rho,
                           const Eigen::Ref<const Eigen::VectorXd>& lambdas, double const& floor);
// The same with the mixture's tail made ready once for many Q_rho (tail is
// unused for rho = 1 or a single weight); with want_chisq false as
// get_chisq_mix_logp (the chi-square of rho = 1 or a single weight is kept:
// its -log10 p is made from it).
void compute_fixed_skato_p(double& logp, double& chisq, double const& Q, double const& rho,
                           const Eigen::Ref<const Eigen::VectorXd>& lambdas, MixtureTail& tail,
                           bool want_chisq = true);
