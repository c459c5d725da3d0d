// Relative errors of the contour integral against the exact tails of
// tests/data/genetests/contour_table/exact.txt, one line a point, with the
// coarse Davies value beside it (a fault printed as such). Built and run by
// run_accuracy.sh.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "genetests/mixture_exact.h"
#include "genetests/mixture_pvalues.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: contour_accuracy exact.txt\n");
    return 1;
  }
  std::ifstream in(argv[1]);
  std::string lam_text, source;
  double q, exact, worst = 0;
  while (in >> lam_text >> q >> exact >> source) {
    std::vector<double> v;
    std::stringstream ss(lam_text);
    for (std::string x; std::getline(ss, x, ',');) v.push_back(std::stod(x));
    const Eigen::VectorXd lam = Eigen::Map<Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
    double p = -1;
    const bool ok = contour_tail(q, lam, p);
    const double rel = ok ? std::fabs(p - exact) / exact : INFINITY;
    if (exact >= 1e-300 && rel > worst) worst = rel;
    RubenSeries ruben;
    InversionSum inv;
    const int form = build_single_value_form(lam, ruben, inv);
    const double d = get_davies_pv(q, lam, false);
    char dv[32] = "fault";
    if (d >= 0) std::snprintf(dv, sizeof dv, "abs %.1e", std::fabs(d - exact));
    std::printf("%-6s r=%-2d q=%-10.5g exact=%-22.15g contour rel %.2e  exact forms %-9s  coarse Davies %s\n",
                source.c_str(), static_cast<int>(lam.size()), q, exact, rel,
                form == 1 ? "Ruben" : (form == 2 ? "inversion" : "none"), dv);
  }
  std::printf("worst relative error where exact >= 1e-300: %.3e\n", worst);
  return 0;
}
