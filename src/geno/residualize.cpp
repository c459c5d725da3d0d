// Covariate residualisation of a step-2 genotype column and the sparsity check.
#include <cmath>
#include <type_traits>

#include "geno/geno.h"

void residualize_geno(const Eigen::Ref<const Eigen::MatrixXd>& Q, Eigen::Ref<Eigen::VectorXd> g,
                      variant_block* snp_data, const param& params) {
  if (snp_data->ignored) return;
  // Q'g lives in a per-thread buffer that keeps its storage between variants.
  static thread_local Eigen::VectorXd b;
  b.resize(Q.cols());
  b.noalias() = Q.transpose() * g;
  g.noalias() -= Q * b;

  const int64_t dof = static_cast<int64_t>(params.n_analyzed) - static_cast<int64_t>(Q.cols());
  const double s = std::sqrt(g.squaredNorm()) / std::sqrt(static_cast<double>(dof));
  snp_data->scale_fac = s;
  if (!(s >= params.numerical_tolerance)) {  // also NaN
    snp_data->ignored = true;
    return;
  }
  if (params.ld_skip_scale) {  // "--skip-scaleG": residualised, not scaled
    snp_data->scale_fac = 1;
    return;
  }
  g *= 1 / s;
}

void residualize_geno(int j, int thread, variant_block* snp_data, bool force,
                      const Eigen::Ref<const Eigen::MatrixXd>& Q, geno_block* gblock,
                      const param& params) {
  if (snp_data->ignored) return;
  // The column changes: a zero count the decoder left for it no longer holds.
  if (thread >= 0 && thread < static_cast<int>(gblock->thread_scratch.size()) &&
      gblock->thread_scratch[thread].counted_column == gblock->genotypes.col(j).data())
    gblock->thread_scratch[thread].counted_column = nullptr;
  if (thread >= 0 && thread < static_cast<int>(gblock->thread_scratch.size()) &&
      gblock->thread_scratch[thread].sparse_column == gblock->genotypes.col(j).data())
    gblock->thread_scratch[thread].sparse_column = nullptr;
  if (params.trait_mode != 0 && !force) {
    snp_data->scale_fac = 1;
    return;
  }
  residualize_geno(Q, gblock->genotypes.col(j), snp_data, params);
}

void check_sparse_G(int j, int thread, geno_block* gblock, uint32_t N,
                    const Eigen::Ref<const ArrayXb>& mask, int32_t n_zero, double threshold) {
  const auto g = gblock->genotypes.col(j);
  data_thread& dt = gblock->thread_scratch[thread];
  // The decoder's count covers every kept sample, so it stands for this
  // count only when N is all of them.
  const bool counted = dt.counted_column == g.data() && static_cast<Eigen::Index>(N) == g.size() &&
                       mask.size() == g.size();
  dt.counted_column = nullptr;
  // The decoder built the sparse form itself (it judged it with this rule).
  const bool built = dt.sparse_column == g.data() && static_cast<Eigen::Index>(N) == g.size() &&
                     mask.size() == g.size() && n_zero == -1;
  dt.sparse_column = nullptr;
  if (built) {
    dt.is_sparse = true;
    return;
  }
  bool sparse;
  if (n_zero == -1) {
    uint64_t c = 0;
    if (counted) {
      c = dt.n_nonzero;
    } else if (N <= g.size() && N <= mask.size()) {
      const double* gp = g.data();
      const bool* mp = mask.data();
      for (uint32_t i = 0; i < N; i++) c += static_cast<uint64_t>(mp[i] & (gp[i] != 0));
    } else {  // a short column or mask: checked access
      for (uint32_t i = 0; i < N; i++) c += static_cast<uint64_t>(mask(i) & (g(i) != 0));
    }
    sparse = sparse_by_count(static_cast<double>(c), static_cast<double>(N), threshold);
  } else {
    // The rule of the counted case, on the same count.
    sparse = sparse_by_count(static_cast<double>(N) - n_zero, static_cast<double>(N), threshold);
  }
  dt.is_sparse = sparse;
  if (sparse) {
    // Room for every sample, allocated once per thread; the entries are
    // written without branching and the count trimmed afterwards.
    Eigen::SparseVector<double>& sv = dt.sparse_genotypes;
    const Eigen::Index n = mask.size();
    sv.resize(n);
    sv.resizeNonZeros(n);
    double* value = sv.valuePtr();
    auto* index = sv.innerIndexPtr();
    Eigen::Index m = 0;
    if (g.size() >= n) {
      const double* gp = g.data();
      const bool* mp = mask.data();
      for (Eigen::Index i = 0; i < n; i++) {
        const double x = gp[i];
        value[m] = x;
        index[m] = static_cast<std::remove_pointer_t<decltype(index)>>(i);
        m += static_cast<Eigen::Index>(mp[i] & (std::fabs(x) > 0));
      }
    } else {  // a short column: checked access
      for (Eigen::Index i = 0; i < n; i++)
        if (mask(i) && std::fabs(g(i)) > 0)
          value[m] = g(i), index[m++] = static_cast<std::remove_pointer_t<decltype(index)>>(i);
    }
    sv.resizeNonZeros(m);
  }
  if (dt.fast_spa) dt.fast_spa = dt.is_sparse;
}
