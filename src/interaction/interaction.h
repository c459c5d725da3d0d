// Interaction tests of step 2: per variant, after its marginal test, the
// test of whether its effect on each trait depends on an interaction
// variable E (a covariate, another variant, or the step-1 prediction).
//
// The design of a variant has p = m + 1 + q columns: the m columns of E's
// main-effect block (none when the marginal test is conditional on E), the
// variant G, then G x E (one column per interaction column). Quantitative
// traits are tested by least squares with HC3/HC4 or plain standard errors,
// or, for rare variants, with the heteroskedastic linear model; binary
// traits by logistic regression with the null linear predictor as offset,
// model-based or HC3 covariance, and a Firth fallback.
#pragma once

#include <vector>

class Data;
struct variant_stage;

// The interaction stage of a run in interaction mode (nothing otherwise).
void add_interaction_stage(Data& d, std::vector<variant_stage>& stages);
// Per run, after the output set-up: the heteroskedastic model's designs when
// it can be used (quantitative traits, neither "--no-robust" nor "--force-robust").
void prepare_interaction_run(Data& d);
// Per chromosome, after the quantitative null residuals: the model's null fit.
void fit_interaction_null(Data& d);
