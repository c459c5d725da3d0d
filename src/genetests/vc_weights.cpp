// User weights of a set's variants ("--weights-col").
#include <cmath>

#include "genetests/vc_tests.h"

namespace {

// Weight of the variant at snpinfo[index] for the set; a variant without one is an error.
double user_weight(const std::string& set_name, const snp& s) {
  auto it = s.set_weights.find(set_name);
  if (it == s.set_weights.end()) throw "no custom weight found for variant " + s.id;
  return it->second;
}

// Normalises v to sum 1 into w; false (w unchanged) when v is empty or sums to 0 or NaN.
bool take_normalised(Eigen::ArrayXd& v, Eigen::ArrayXd& w) {
  if (v.size() == 0) return false;
  const double sum = v.sum();
  if (sum == 0 || std::isnan(sum)) return false;
  w = v / sum;
  return true;
}

}  // namespace

bool get_custom_weights(const std::string& set_name, Eigen::ArrayXd& w, const std::vector<snp>& snpinfo,
                        const std::vector<uint64_t>& indices) {
  Eigen::ArrayXd v(static_cast<Eigen::Index>(indices.size()));
  for (size_t j = 0; j < indices.size(); j++) v(static_cast<Eigen::Index>(j)) = user_weight(set_name, snpinfo[indices[j]]);
  return take_normalised(v, w);
}

bool get_custom_weights(const std::string& set_name, Eigen::ArrayXd& w, const std::vector<snp>& snpinfo,
                        const std::vector<int>& positions, const std::vector<uint64_t>& indices) {
  Eigen::ArrayXd v(static_cast<Eigen::Index>(positions.size()));
  for (size_t j = 0; j < positions.size(); j++)
    v(static_cast<Eigen::Index>(j)) = user_weight(set_name, snpinfo[indices[positions[j]]]);
  return take_normalised(v, w);
}
