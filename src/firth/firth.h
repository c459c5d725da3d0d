// Null Firth estimates of the run (f_ests). Placeholder: the Firth subsystem
// completes the record.
#pragma once

#include <Eigen/Dense>

// Null Firth models per trait.
struct f_ests {
  Eigen::MatrixXd null_eta;  // kept samples x traits: null Firth linear predictors (offsets)
};
