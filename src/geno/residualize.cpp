// Covariate residualisation of a step-2 genotype column and the sparsity check.
#include <cmath>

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

void residualize_geno(int j, int /*thread*/, variant_block* snp_data, bool force,
                      const Eigen::Ref<const Eigen::MatrixXd>& Q, geno_block* gblock,
                      const param& params) {
  if (snp_data->ignored) return;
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
  bool sparse;
  if (n_zero == -1) {
    uint32_t c = 0;
    for (uint32_t i = 0; i < N; i++)
      if (mask(i) && g(i) != 0) c++;
    sparse = static_cast<double>(c) <= (1 - threshold) * static_cast<double>(N);
  } else {
    sparse = static_cast<double>(n_zero) >= threshold * static_cast<double>(N);
  }
  dt.is_sparse = sparse;
  if (sparse) {
    // resize() keeps the allocated storage, so a thread stops allocating once
    // it has met its densest sparse variant.
    dt.sparse_genotypes.resize(mask.size());
    for (Eigen::Index i = 0; i < mask.size(); i++)
      if (mask(i) && std::fabs(g(i)) > 0) dt.sparse_genotypes.insertBack(i) = g(i);
  }
  if (dt.fast_spa) dt.fast_spa = dt.is_sparse;
}
