// The chi-square gate of the Firth/SPA corrections over the whole range of
// "--pThresh", against the closed form 2 erfc^-1(alpha)^2 of a 1-df
// chi-square quantile.
#include <gtest/gtest.h>

#include <cmath>

#include <boost/math/special_functions/erf.hpp>

#include "step2/step2.h"

TEST(CorrectionThreshold, WholeRangeOfPThreshGivesTheUpperQuantile) {
  for (double alpha : {1 - 1e-6, 0.5, 0.05, 1e-4, 1e-8, 1e-9, 1e-12, 1e-16, 1e-17, 1e-20, 1e-100, 1e-300,
                       2.2250738585072014e-307}) {
    SCOPED_TRACE(alpha);
    const double e = boost::math::erfc_inv(alpha);
    const double want = 2 * e * e;
    double got = 0;
    ASSERT_NO_THROW(got = correction_chisq_threshold(alpha));
    ASSERT_TRUE(std::isfinite(got));
    // Above 1e-8 the threshold is the one runs have always used (1 - alpha is exact to 1e-16 there).
    EXPECT_NEAR(got, want, want * (alpha >= 1e-8 ? 1e-7 : 1e-12));
  }
  // The gate grows as the threshold falls.
  EXPECT_GT(correction_chisq_threshold(1e-17), correction_chisq_threshold(1e-16));
}
