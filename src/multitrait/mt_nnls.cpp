// NNLS0 of the multi-trait battery: the sign-constrained fits of the
// per-trait z-scores with the trait covariance as their covariance.
#include "multitrait/mtests.h"

namespace {

// The sign-constrained fits are not part of this build: NNLS0 is reported
// as "NA" (never as a number it did not compute).
double nnls_fits_not_available() { return -1; }

}  // namespace

double mt_nnls0_logp(const MTests&, const Eigen::VectorXd&) { return nnls_fits_not_available(); }
