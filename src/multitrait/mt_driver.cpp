// The "--mt" run: the chromosome and block loop of step 2 with the
// multi-trait battery as its per-variant stage.
//
// In the block loop a variant's products with the residual traits come with
// its scores from the task's batched product [X Y E]' G, E the rank-normal
// principal components of the traits: Y'(g - XX'g) and E'(g - XX'g) with
// the squared norm of g - XX'g, divided by the variant's scale s, are the
// products of the adjusted genotype (g - XX'g) / s that the tests read. The
// adjusted column itself is built only for the moment-matching test of a
// skewed component.
#include <string>

#include "multitrait/mt_mode.h"
#include "multitrait/mtests.h"
#include "run/data.h"
#include "step2/engine.h"
#include "step2/step2.h"

void Data::test_multitrait() { run_variant_loop(multitrait_mode()); }

void multitrait_prepare(Data& d) {
  MTests& mt = d.mt;
  mt.precomp = true;
  mt.rng = d.params.rng_engine;
  mt.setup_masks(d.pheno_data.masks);
  mt.n_traits = static_cast<uint32_t>(d.pheno_data.masks.cols());
  mt.thread_scratch.resize(std::max<size_t>(1, d.Gblock.thread_scratch.size()));
  for (mt_scratch& s : mt.thread_scratch) mt.size_scratch(s, d.params.n_geno_samples);
}

void multitrait_chromosome(Data& d) {
  MTests& mt = d.mt;
  mt.setup_yres(d.res);
  step2_state& st = *d.step2_work;
  qt_test_inputs& in = st.qt;
  const Eigen::Index K = in.X->cols(), P = in.Y->cols(), q = mt.n_traits;
  if (mt.singular) {
    in.n_extra = 0;
    return;
  }
  in.n_extra = q;
  in.XYt.conservativeResize(K + P + q, Eigen::NoChange);
  in.XYt.bottomRows(q) = mt.RPC_Y0res.transpose();
  in.M_extra.noalias() = mt.RPC_Y0res.transpose() * (*in.X);
  for (step2_thread_scratch& t : st.threads)
    if (t.W.rows() < K + P + q) t.W.resize(K + P + q, t.W.cols());
}

variant_stage multitrait_stage(const Data& d) {
  variant_stage s;
  s.name = "multi-trait tests";
  s.needs_dense = true;
  s.needs_adjusted = true;
  // The stacked components and the small tests of the traits.
  s.cost = 3.0 * static_cast<double>(d.params.n_pheno);
  s.run = [](stage_context& c, variant_view& g, variant_block& vb) {
    Data& dd = *c.data;
    MTests& mt = dd.mt;
    mt_scratch& sc = mt.thread_scratch[c.thread];
    mt.check_setup_data();
    // The tests always read the genotype with the covariates projected out
    // (also under "--nocov-approx", which only the single-trait scores skip).
    variant_view adj(g, &dd.pheno_data.covariates, static_cast<double>(dd.params.n_analyzed), sc.raw_buf,
                     sc.adj_buf);
    const auto fetch = [&]() -> const Eigen::MatrixXd* {
      sc.gcol.col(0) = adj.adjusted();
      return &sc.gcol;
    };
    const qt_variant_scores& scores = *c.scores;
    if (mt.singular) {
      // Nothing to test: the line of NA statistics.
      mt.run_tests(sc.prod, fetch, sc);
    } else if (!dd.params.nocov_approx && scores.extra.size() == mt.n_traits) {
      const double s = vb.scale_fac;
      sc.prod.Yg = scores.U.matrix() / s;
      sc.prod.RPCg = scores.extra / s;
      sc.prod.gg = scores.V(0) / (s * s);
      mt.run_tests(sc.prod, fetch, sc);
    } else {
      // The covariate-adjusted column of the variant, whatever the scores hold.
      mt.products_of(adj.adjusted(), sc.prod);
      mt.run_tests(sc.prod, fetch, sc);
    }
    mt.print_sumstats(sc.res, c.v, vb, dd.snpinfo, sc.line);
    vb.sum_stats_mt[0] += sc.line;
  };
  return s;
}
