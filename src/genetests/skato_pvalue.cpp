// SKAT-O p-value (not built yet).
#include "genetests/skato_pvalue.h"

#include <stdexcept>

using Eigen::Ref;
using Eigen::VectorXd;
using Eigen::MatrixXd;

[[noreturn]] static void not_implemented() { throw std::runtime_error("SKAT-O p-value: not implemented"); }

void SkatoContext::set_rho_grid(const Ref<const VectorXd>& rho) {
  flipped_rho = 1.0 - rho.array();
  Qmin_rho = VectorXd::Zero(rho.size());
}
MatrixXd get_RsKRs(const Ref<const MatrixXd>&, const Ref<const MatrixXd>&, double const&, double const&,
                   double const&) { not_implemented(); }
MatrixXd get_RsKRs(const Ref<const MatrixXd>&, double const&, double const&) { not_implemented(); }
bool get_ztz_evals(SkatoContext&, const Ref<const MatrixXd>&, MatrixXd&, double&, double&, double&, double const&,
                   bool const&) { not_implemented(); }
void get_skato_mom(double&, double&, double&, double&, VectorXd&, const Ref<const VectorXd>&, double const&,
                   double const&, double const&, const Ref<const VectorXd>&, bool const&) { not_implemented(); }
void get_skato_mom(SkatoContext&, double const&, double const&, double const&, const Ref<const VectorXd>&,
                   bool const&) { not_implemented(); }
void get_cvals(int const&, Ref<MatrixXd>, const Ref<const VectorXd>&) { not_implemented(); }
void get_Qmin(SkatoContext&, int const&, double const&, const Ref<const MatrixXd>&) { not_implemented(); }
double SKATO_integral_fn(double, void*) { not_implemented(); }
void integrate(SkatoContext&, double (*)(double, void*), double&, int const&, bool const&) { not_implemented(); }
void get_skato_pv(SkatoContext&, double&, double&, double const&, int const&, double const&, bool const&) {
  not_implemented();
}
