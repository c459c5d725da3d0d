// Conversions between test statistics, p-values and -log10 p-values.
//
// Tests hand p-values around as -log10 p ("log10 p" below) so that values far
// below the smallest double keep their size; -1 marks a failed or undefined
// test. Tail probabilities are computed in extended precision and used while a
// double can hold them (down to about 2.5e-324, with all their digits also
// where a double would be subnormal); past that every conversion falls back on
// the leading term of its tail expansion, so results stay finite and ordered.
// All functions are pure and safe to call from parallel loops.
#pragma once

#include <cstdint>
#include <string>

// log10 p of a 1-degree-of-freedom chi-square statistic x.
// x < 0 gives 0 within 1e-6 of zero (rounding), else -1; a NaN or infinite x gives -1.
void get_logp(double& logp, double x);
// log10 p of a chi-square statistic x with df > 0 degrees of freedom
// (df <= 0 raises the distribution's domain error).
void get_logp(double& logp, double x, double df);
// log10 p and 1-degree-of-freedom chi-square of a p-value, floored at `thr`.
// A p-value outside [0, 1] (or NaN) gives logp -1 and chisq 0.
void get_logp(double pv, double& logp, double& chisq, double thr);
// The -log10 p of get_logp(pv, logp, chisq, thr) alone, without its
// chi-square (a quantile that costs far more than the logarithm).
double logp_of_pvalue(double pv, double thr);
// Two-sided log10 p of a Student t statistic with df degrees of freedom
// (df = 0 raises the distribution's domain error). A NaN or infinite t gives -1.
void get_logp_ttest(double& logp, double tstat, uint32_t df);
// p-value and 1-degree-of-freedom chi-square of a log10 p-value; above
// `logp_limit` the p-value is the floor `thr` and the chi-square comes from the
// tail asymptote. A negative (or NaN) log10 p gives pv -1 and chisq 0.
void get_chisq_stat_pv(double& pv, double& chisq, double logp, double thr, double logp_limit);
// Text of the p-value 10^-logp: "%f" down to 0.001, "%g" below, and a
// hand-built "<m>e-<n>" past `logp_limit`. A negative, NaN or infinite log10 p gives "NA".
std::string convert_logp_raw(double logp, double logp_limit);
// "%.6f" for 1e-5 < x < 5000, "%g" otherwise.
std::string convert_double_to_str(double x);
