// Rank-inverse-normal transform and moment skewness of trait columns.
#include <algorithm>
#include <cmath>
#include <vector>

#include <boost/math/special_functions/erf.hpp>

#include "pheno/pheno.h"

// Replaces trait values by normal scores of their ranks and computes moment skewness, one trait
// column at a time. apply_rint and compute_skew loop over the traits still switched on and use
// observed_rows to pass only samples that are masked in and not missing.
bool cmp_rank_pair(const rank_pair& a, const rank_pair& b) { return a.value < b.value; }

void rint_pheno(Eigen::Ref<Eigen::VectorXd> column, const Eigen::Ref<const ArrayXb>& mask) {
  const int64_t b = mask.count();
  if (b == 0) return;
  std::vector<rank_pair> pairs;
  pairs.reserve(b);
  // Rows outside the mask are not collected, so they keep their old value, including the missing
  // code.
  for (Eigen::Index i = 0; i < column.size(); i++)
    if (mask(i)) pairs.push_back({column(i), static_cast<int64_t>(i)});
  std::sort(pairs.begin(), pairs.end(), cmp_rank_pair);

  // Runs of equal values share the mean of their 1-based positions s..e.
  size_t s = 0;
  while (s < pairs.size()) {
    size_t e = s;
    while (e + 1 < pairs.size() && pairs[e + 1].value == pairs[s].value) e++;
    const double rank = 0.5 * (static_cast<double>(s + 1) + static_cast<double>(e + 1));
    // For values 5, 5, 9 the tied pair has rank 1.5, u = 1.125 / 3.25 = 0.346 and score about
    // -0.40; the 9 has rank 3, u = 0.808 and score about 0.87. The offsets keep u strictly between
    // 0 and 1, so the score is finite.
    const double u = (rank - 0.375) / (static_cast<double>(b) + 0.25);
    const double score = -std::sqrt(2.0) * boost::math::erfc_inv(2.0 * u);
    for (size_t k = s; k <= e; k++) column(pairs[k].index) = score;
    s = e + 1;
  }
}

double skew_pheno(const Eigen::Ref<const Eigen::ArrayXd>& column, const Eigen::Ref<const ArrayXb>& mask) {
  const double m = static_cast<double>(mask.count());
  if (m == 0) throw std::string("skew_pheno: all values are missing");
  const double mean = mask.select(column, 0.0).sum() / m;
  // Excluded rows become 0 after centring and so add nothing to either sum.
  const Eigen::ArrayXd d = mask.select(column - mean, 0.0);
  const double s2 = d.square().sum();
  const double s3 = d.cube().sum();
  // Third central moment over the 1.5th power of the second, both divided by m. Values 0, 0, 3
  // give s2 = 6, s3 = 6 and 6 / (3 * 1.414 * 2) = 0.71.
  return s3 / (m * std::sqrt(s2 / m) * (s2 / m));
}

namespace {

// Rows of trait j with a true mask and an observed value.
ArrayXb observed_rows(const phenodt* pheno_data, int j, const param* params) {
  // The value test is needed because a missing entry can still have a true mask when traits are
  // not dropped per sample.
  return pheno_data->masks.col(j) && (pheno_data->phenotypes.col(j).array() != params->missing_value_double);
}

}  // namespace

void apply_rint(phenodt* pheno_data, const param* params) {
  for (int j = 0; j < params->n_pheno; j++)
    if (params->pheno_pass(j)) rint_pheno(pheno_data->phenotypes.col(j), observed_rows(pheno_data, j, params));
}

void compute_skew(phenodt* pheno_data, const param* params) {
  // Switched-off traits keep skewness 0.
  pheno_data->skewness = Eigen::ArrayXd::Zero(params->n_pheno);
  for (int j = 0; j < params->n_pheno; j++)
    if (params->pheno_pass(j))
      pheno_data->skewness(j) =
          skew_pheno(pheno_data->phenotypes.col(j).array(), observed_rows(pheno_data, j, params));
}
