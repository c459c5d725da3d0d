// The SKAT-O p-value: over a rho grid the statistics Q_rho = (1 - rho) Q_SKAT
// + rho Q_burden of a mask are combined by their smallest p-value minP, whose
// own p-value is a one-dimensional integral over a 1-df chi-square variable.
//
// The values that the steps hand to each other (moments, quantiles, the
// integrand's failure flag) live in a SkatoContext owned by the caller, one
// per worker, so masks and traits can run side by side with identical bytes.
// Order of use per set: set_rho_grid; per mask get_ztz_evals, get_skato_mom;
// per rho get_RsKRs, get_lambdas, get_cvals (row k) and the fixed-rho p-values;
// per trait get_Qmin, get_skato_pv.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "genetests/davies_qf.h"
#include "genetests/mixture_exact.h"
#include "genetests/rho_spectra.h"

// Work space of the quadrature (a gsl_integration_workspace), kept from one
// integration to the next; a copied context starts without one.
class QagsWorkspace {
 public:
  QagsWorkspace() = default;
  QagsWorkspace(const QagsWorkspace&) {}
  QagsWorkspace& operator=(const QagsWorkspace&) { return *this; }
  QagsWorkspace(QagsWorkspace&&) = default;
  QagsWorkspace& operator=(QagsWorkspace&&) = default;
  // A work space of at least `limit` subintervals.
  void* get(size_t limit);

 private:
  struct Deleter {
    void operator()(void* w) const;
  };
  std::unique_ptr<void, Deleter> ws_;
  size_t size_ = 0;
};

// The tail P(Q > q) of one mixture of positive weights, held as a function
// of s = sqrt(q / largest weight) on [0, s_hi] in pieces of degree-16
// Chebyshev interpolants, each accepted when the degree-8 interpolant of its
// even nodes meets the values at its odd ones within kTailTableTol (the
// degree-16 interpolant then errs far less: at most 5e-10 over the kernels
// of bench/genetests/skato_accuracy.cpp, 1e-8 being the budget). The node
// values are exact to kTailNodeEps (absolute): the midpoint sum of the
// inversion formula with bounded step and truncation errors when the
// characteristic function decays fast enough, else Ruben's series of
// chi-square tails. Begun once per mask, it serves the integrand's hundreds
// of evaluations for every trait; beyond s_hi (P < 1e-5) and where its value
// is at most 1e-5 the integrand runs the cascade's saddle-point steps, as
// after a coarse Davies value there.
//
// The pieces come from halving [0, s_hi] depth first (its quarters the
// first pieces tried), the lower half first, so they are made in ascending
// order and a piece never depends on those above it. The table is made only
// as far up as the points asked so far need (extend_tail_table): the pieces
// below any point are those of the
// whole table. A piece that does not settle, or the node budget spent, ends
// the table there; an integration whose reach lies below that end is served
// by the table, one that reaches it runs the cascade for every point, and
// pieces above the reach are never made.
struct MixtureTailTable {
  Eigen::VectorXd lambdas;     // the weights it was built for (a bit-for-bit copy)
  Eigen::VectorXd lam;         // the same divided by the largest
  bool built = false;
  bool valid = false;          // false: the integrand runs the cascade itself
  double top = 1;              // largest weight
  double q_hi = 0;             // end of the table in q / top: P(Q > q) < 1e-5 beyond it
  std::vector<double> edges;   // piece bounds in s, ascending
  std::vector<double> coef;    // 17 Chebyshev coefficients per piece
  long nodes = 0;              // node values of its pieces (the ends shared by halves counted with each)

  // The state of the halving between extensions.
  struct Known {
    double q2 = -1, f = 0;  // a node's q / top and value; q2 < 0: none
  };
  struct Piece {
    double a, b;
    int depth;
    Known at_b, at_a;
  };
  bool forms = false;          // a form of the exact tail fits its budget
  bool by_inversion = false;   // the nodes by the inversion sum (else Ruben's series)
  InversionSum inv;
  RubenSeries ruben;
  std::vector<Piece> todo;     // pieces still to make, the next one last
  double end_at = std::numeric_limits<double>::infinity();  // lower end of the piece that ended the table (none: inf)
};
constexpr double kTailTableTol = 1e-5;
constexpr double kTailNodeEps = 1e-10;  // bound on each error of a node's exact form

// Builds t for the weights (ascending) over its whole range; invalid when a
// weight is not positive, neither exact form fits its term budget, or the
// pieces do not settle.
void build_tail_table(MixtureTailTable& t, const Eigen::Ref<const Eigen::VectorXd>& lambdas);
// Begins t for the weights (no piece made yet; t.valid false).
void begin_tail_table(MixtureTailTable& t, const Eigen::Ref<const Eigen::VectorXd>& lambdas);
// Makes the pieces of t up to s = sqrt(q / largest weight) = s_need (all of
// them for s_need beyond the range or not a number) and sets t.valid to
// whether the table serves every point q with sqrt(q / largest weight) <=
// s_need: exactly as the whole table would, where the whole table is valid.
void extend_tail_table(MixtureTailTable& t, double s_need);
// P(Q > q) as get_chisq_mix_pv gives it, with the table's value in place of
// the coarse Davies value (the cascade itself when the table is invalid).
double table_mix_pv(const MixtureTailTable& t, double q, const Eigen::Ref<const Eigen::VectorXd>& lambdas,
                    DaviesTermCache* cache);

// Values of the SKAT-O integrand made ahead, side by side, at the twenty
// points the quadrature's 21-point rule asks for on an interval after its
// centre. The quadrature starts from [0, upper] and halves intervals it has
// seen, so a centre names its interval; each value has the bytes of the
// integrand at that point alone, and a point not held is computed when asked.
struct IntegrandAhead {
  static constexpr int kPoints = 20;
  double x[kPoints], v[kPoints];
  bool fail[kPoints];
  int n = 0, next = 0;     // values held; the one asked for next in the rule's order
  std::vector<double> seen;  // bounds a, b of the intervals of this integration, in pairs
};

struct SkatoContext {
  Eigen::VectorXd flipped_rho = Eigen::VectorXd::Zero(1);  // 1 - rho_k, one per grid value
  Eigen::VectorXd Qmin_rho = Eigen::VectorXd::Zero(1);     // rho_k statistic whose p-value equals minP
  Eigen::VectorXd tau = Eigen::VectorXd::Zero(1);          // tau_k of the mask
  Eigen::VectorXd lambdas = Eigen::VectorXd::Zero(1);      // eigenvalues of the projected kernel, ascending
  double muQ = 0;       // mean of the projected mixture
  double fdavies = 0;   // scale factor f of the integrand's argument
  double sdQ = 0;       // sd of the SKAT-O mixture; -1 = no SKAT-O for the mask
  double dfQ = 0;       // degrees of freedom of the mixture (debug line only)
  double upper = 0;     // upper limit of the integral
  int state = 0;        // 1 = the current integration failed
  long n_eval = 0;      // integrand evaluations of the last integration
  QagsWorkspace qags;   // work space of the quadrature
  DaviesTermCache davies;  // the integrand's Davies terms that do not depend on the point
  MixtureTailTable tail_table;  // the integrand's mixture tail for the mask's eigenvalues
  IntegrandAhead ahead;         // the integrand's values made ahead (during one integration)

  // Sets flipped_rho to 1 - rho_k and sizes Qmin_rho to the grid.
  void set_rho_grid(const Eigen::Ref<const Eigen::VectorXd>& rho);
};

// The kernel of one rho, (1 - rho) K + c t M + t^2 S J with h = sqrt(1 + (m-1) rho),
// t = (h - c)/m and c = sqrt(1 - rho), from precomputed M(i,j) = r_i + r_j and S.
Eigen::MatrixXd get_RsKRs(const Eigen::Ref<const Eigen::MatrixXd>& K, const Eigen::Ref<const Eigen::MatrixXd>& M,
                          double const& S, double const& rho, double const& c);
// The same computing M and S from K.
Eigen::MatrixXd get_RsKRs(const Eigen::Ref<const Eigen::MatrixXd>& K, double const& rho, double const& c);

// Row sums r of K, S = sum r, R2 = sum r^2, rKr = r'Kr, M(i,j) = r_i + r_j, and
// ctx.lambdas = the eigenvalues of K - r r'/S (tolerance tol), from the
// reduction of K in spectra where one is given. True when at least one
// eigenvalue is kept. Debug lines go to standard error.
bool get_ztz_evals(SkatoContext& ctx, const Eigen::Ref<const Eigen::MatrixXd>& K, Eigen::MatrixXd& M, double& S,
                   double& R2, double& rKr, double const& tol, bool const& debug,
                   const RhoSpectra* spectra = nullptr);
// Moments of the SKAT-O null: muQ, scale f, sd (-1 when the variance is
// negative, nothing else written), df and tau (resized to the grid).
void get_skato_mom(double& mu, double& fdavies, double& sd, double& df, Eigen::VectorXd& tau,
                   const Eigen::Ref<const Eigen::VectorXd>& lambdas, double const& S, double const& R2,
                   double const& rKr, const Eigen::Ref<const Eigen::VectorXd>& rho, bool const& debug);
// The same writing ctx's moment fields.
void get_skato_mom(SkatoContext& ctx, double const& S, double const& R2, double const& rKr,
                   const Eigen::Ref<const Eigen::VectorXd>& rho, bool const& debug);
// Row k of the cumulant table C (R x 5): sum lambda^1..4 and Liu's degrees of freedom.
void get_cvals(int const& k, Eigen::Ref<Eigen::MatrixXd> C, const Eigen::Ref<const Eigen::VectorXd>& lambdas);
// ctx.Qmin_rho from minP and C, and ctx.upper. Raises Boost.Math's domain
// error for a df <= 0 or minP outside [0, 1].
void get_Qmin(SkatoContext& ctx, int const& R, double const& minP, const Eigen::Ref<const Eigen::MatrixXd>& C);
// The integrand at x (params: the SkatoContext); a gsl_function.
double SKATO_integral_fn(double x, void* params);
// Adaptive Gauss-Kronrod quadrature (QAGS) of f over [0, ctx.upper]; result
// is the integral or -1 on failure (ctx.state = 1).
void integrate(SkatoContext& ctx, double (*f)(double, void*), double& result, int const& limit, bool const& debug);
// -log10 p (-1 on failure) and 1-df chi-square of minP over R grid values.
void get_skato_pv(SkatoContext& ctx, double& logp, double& chisq, double const& minP, int const& R,
                  double const& floor, bool const& debug);
