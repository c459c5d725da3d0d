// Default shrinkage grids of the level-0 and level-1 ridge regressions.
#pragma once

#include <Eigen/Dense>

#include "frame/log.h"

// Fills `grid` with n shrinkage values evenly spaced in [0,1] (i/(n-1)), the
// first replaced by 0.01 and the last by 0.99. Throws when n < 2.
void set_ridge_params(const int& n, Eigen::ArrayXd& grid, mstream& sout);
