// The per-variant stages of the single-variant tests and the per-variant
// modes of the chromosome and block loop (single-variant, multi-trait,
// MultiPhen): their set-up before the loop and per chromosome, their stages
// and their text channels.
#include <stdexcept>
#include <string>

#include "run/data.h"
#include "genetests/vc_tests.h"
#include "interaction/interaction.h"
#include "multitrait/mt_mode.h"
#include "multitrait/multiphen_driver.h"
#include "pheno/prep.h"
#include "step2/engine.h"
#include "step2/step2.h"

namespace {

// Analyses of the single-variant mode that are not built yet end the run
// before any data is read; the trait types are checked once the traits are
// prepared, so that "--print-cov-betas" still writes its file for every
// trait type.
void check_available_modes(const Data& d) {
  const param& p = d.params;
  if (p.build_masks || p.set_based_test)
    throw std::string("set-based tests are not available yet in this version");
}

// The marginal score test of the run's trait type, with its corrections.
variant_stage marginal_stage(const param& params) {
  variant_stage s;
  s.name = "marginal test";
  // Corrections (Firth, saddle point, MCC) can cost far more than the scores
  // and cannot be sized in advance.
  if (params.firth || params.use_spa || params.mcc_test) s.cost = -1;
  switch (params.trait_mode) {
    case 0:
      s.needs_adjusted = params.mcc_test;
      s.run = [](stage_context& c, variant_view& g, variant_block& vb) {
        Data& d = *c.data;
        const Eigen::VectorXd* mcc_geno = nullptr;
        if (d.params.mcc_test) {
          // MCC reads the covariate-adjusted genotype of a dense variant and
          // the raw genotype of a sparse one.
          if (g.held_sparse()) {
            c.dt->work_vector = g.raw();
            mcc_geno = &c.dt->work_vector;
          } else {
            mcc_geno = &g.residual();
          }
        }
        compute_score_qt(c.v, c.thread, *c.test_name, *c.qlb_model, *c.scores, c.state->qt, d.params, &d.Gblock,
                         &vb, d.snpinfo, d.files, mcc_geno);
      };
      break;
    case 1:
      s.run = [](stage_context& c, variant_view& g, variant_block& vb) {
        Data& d = *c.data;
        compute_score_bt(c.v, c.chrom, c.thread, *c.test_name, *c.qlb_model, *c.scores, g, c.state->glm, d.params,
                         d.pheno_data, &d.Gblock, &vb, d.snpinfo, d.m_ests, d.firth_est, d.files, d.sout,
                         c.state->threads[c.thread].tests);
      };
      break;
    case 2:
      s.run = [](stage_context& c, variant_view& g, variant_block& vb) {
        Data& d = *c.data;
        compute_score_ct(c.v, c.thread, *c.test_name, *c.qlb_model, *c.scores, g, c.state->glm, d.params,
                         &d.Gblock, &vb, d.snpinfo, d.files, c.state->threads[c.thread].tests);
      };
      break;
    default:
      s.run = [](stage_context& c, variant_view& g, variant_block& vb) {
        Data& d = *c.data;
        compute_score_cox(c.v, c.chrom, c.thread, *c.test_name, *c.qlb_model, *c.scores, g, c.state->cox,
                          d.params, d.pheno_data, &d.Gblock, &vb, d.snpinfo, d.m_ests, d.firth_est, d.files, d.sout,
                          c.state->threads[c.thread].tests);
      };
  }
  return s;
}

// The interaction tests run after the marginal test (and the joint copy) of
// a variant and need every variant dense.
void add_interaction_stages(Data& d, std::vector<variant_stage>& stages) { add_interaction_stage(d, stages); }

// Chromosome set-up shared by the modes that test all quantitative traits at
// once: the chromosome's predictions, the trait-type rule, the null
// residuals and the score inputs of the loop's first phases.
void joint_trait_chromosome(Data& d, int chrom, const char* qt_only) {
  blup_read_chr(false, chrom, d.m_ests, d.files, d.in_filters, d.pheno_data, d.params, d.sout);
  if (d.params.trait_mode != 0) throw std::runtime_error(qt_only);
  d.compute_res();
  d.prep_step2_chromosome();
}

}  // namespace

void single_variant_stages(Data& d, std::vector<variant_stage>& stages) {
  const param& params = d.params;
  // The gene-based results of a mask come before its own test's line.
  variant_stage vc;
  vc.name = "gene-based lines";
  vc.run = [](stage_context& c, variant_view&, variant_block& vb) {
    Data& dd = *c.data;
    if (!vb.vc_results.empty() && !dd.params.p_joint_only)
      print_vc_sumstats(c.v, "ADD", dd.wgr_string, &vb, dd.snpinfo, dd.files, &dd.params);
  };
  stages.push_back(std::move(vc));
  stages.push_back(marginal_stage(params));
  if (params.joint_test) {
    variant_stage joint;
    joint.name = "joint-test p-values";
    joint.run = [](stage_context& c, variant_view&, variant_block& vb) { vb.logp_trait = c.dt->log10p; };
    stages.push_back(std::move(joint));
  }
  add_interaction_stages(d, stages);
}

variant_mode single_variant_mode() {
  variant_mode m;
  m.check = check_available_modes;
  m.prepare = [](Data& d) {
    if (d.params.trait_mode != 0) d.set_nullreg_mat();
    prepare_interaction_run(d);
  };
  m.chromosome = [](Data& d, int chrom) { d.prep_chromosome_tests(chrom); };
  m.stages = single_variant_stages;
  m.channel = text_channel::per_trait;
  return m;
}

variant_mode multitrait_mode() {
  variant_mode m;
  m.heading = " (multi-trait tests)";
  m.prepare = multitrait_prepare;
  m.chromosome = [](Data& d, int chrom) {
    joint_trait_chromosome(d, chrom, "multi-trait tests only for QTs");
    multitrait_chromosome(d);
  };
  m.after_block = [](Data& d) {
    if (d.params.split_by_pheno) throw std::runtime_error("test_multitrait: split_by_pheno");
  };
  m.stages = [](Data& d, std::vector<variant_stage>& s) { s.push_back(multitrait_stage(d)); };
  m.channel = text_channel::multitrait;
  return m;
}

variant_mode multiphen_mode() {
  variant_mode m;
  m.heading = " (MultiPhen test)";
  // The test objects and the fixed columns of the design, once; the
  // residual traits of the design per chromosome.
  m.prepare = [](Data& d) { d.prep_multiphen(); };
  m.chromosome = [](Data& d, int chrom) {
    joint_trait_chromosome(d, chrom, "MultiPhen test for QTs only");
    d.set_multiphen();
  };
  m.after_block = write_multiphen_debug;
  m.stages = multiphen_stages;
  m.channel = text_channel::multiphen;
  return m;
}

void Data::prep_chromosome_tests(int chrom) {
  blup_read_chr(false, chrom, m_ests, files, in_filters, pheno_data, params, sout);
  switch (params.trait_mode) {
    case 1: compute_res_bin(chrom); break;
    case 2: compute_res_count(chrom); break;
    case 3: compute_res_cox(chrom); break;
    default: compute_res();
  }
  if (params.debug) write_inputs();
  prep_step2_chromosome();
}

void Data::prep_step2_chromosome() {
  step2_state& st = *step2_work;
  const int P = params.n_pheno;
  // Effect scale: the residual scale of the chromosome times the scale of the
  // prepared trait, so that BETA is per allele in the units of the trait.
  Eigen::ArrayXd effect_scale = Eigen::ArrayXd::Ones(P);
  if (scale_res.size() == P) effect_scale *= scale_res.transpose().array();
  if (pheno_data.pheno_scale.size() == P) effect_scale *= pheno_data.pheno_scale;
  if (params.trait_mode == 1 || params.trait_mode == 2) {
    prep_glm_test_inputs(st.glm, res, m_ests, pheno_data.masks, params);
    return;
  }
  if (params.trait_mode == 3) {
    prep_cox_test_inputs(st.cox, m_ests, pheno_data.masks, params);
    return;
  }
  prep_qt_test_inputs(st.qt, res, pheno_data.covariates, effect_scale, pheno_data.masks,
                      in_filters.analysis_mask);
  st.qt.use_mcc = &pheno_data.use_mcc;
  st.qt.n_cov_null = params.ncov_analyzed > 0 ? params.ncov_analyzed
                                              : static_cast<double>(pheno_data.covariates.cols());
  if (params.mcc_test) prep_mcc_inputs(st.qt);
}
