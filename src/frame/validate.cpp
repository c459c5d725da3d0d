// Option checks, part 1: the driver, the rules applied while values are bound
// and the step choice with the step-1 rules.
//
// Every check runs once, in one fixed order; the first error ends the run
// (thrown as a std::string). A warning switches an option off: its setting
// takes the off value and its "Options in effect" entry is cleared, so later
// checks see it off.

#include <string>
#include <vector>

#include "frame/files.h"
#include "frame/option_values.h"
#include "frame/options.h"
#include "frame/parsers.h"
#include "frame/text_utils.h"
#include "frame/validate_internal.h"
#include "frame/ridge_params.h"

namespace validate_detail {

bool checker::on(const std::string& name) const {
  if (!given(name)) return false;
  auto it = o.in_effect.find(name);
  return it == o.in_effect.end() || it->second;
}

void checker::warn(const std::string& text) { sout << text << "\n"; }

std::string checker::raw(const std::string& name) const {
  for (auto it = o.ordered.rbegin(); it != o.ordered.rend(); ++it)
    if (it->first == name) return it->second;
  if (o.vm && o.vm->count(name)) {
    try {
      return (*o.vm)[name].as<std::string>();
    } catch (...) {
    }
  }
  return "";
}

std::vector<std::string> checker::raw_all(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& kv : o.ordered)
    if (kv.first == name) out.push_back(kv.second);
  if (out.empty() && given(name)) out.push_back(raw(name));
  return out;
}

namespace {

// LD-matrix mode: forces a step-2 quantitative run without predictions.
void ld_mode_rules(checker& c) {
  if (!c.given("compute-corr") && !c.given("output-corr-text")) return;
  c.p.compute_corr = true;
  c.p.ld_forcein = (c.given("forcein-vars") && c.given("extract")) || c.given("ld-extract");
  c.p.ld_skip_scale = c.given("skip-scaleG");
  c.p.run_mode = 2;
  c.p.strict_mode = true;
  c.p.skip_blups = true;
  c.p.trait_mode = 0;
  c.p.min_mac = 0.5;
  c.p.cor_out_txt = c.given("output-corr-text") || c.given("skip-scaleG");
  if (c.given("exclude")) throw std::string("cannot use --exclude with --compute-corr (use --extract instead)");
  if (c.p.write_masks) {
    c.warn("WARNING: option --write-mask cannot be used when computing LD.");
    c.p.write_masks = false;
    c.off("write-mask");
  }
}

// Time-to-event inputs. The binding already paired the time columns of
// --phenoColList with the event columns of --eventColList (refusing event
// columns without --t2e and lists of different lengths).
void t2e_rules(checker& c) {
  const bool events = c.given("eventColList");
  if (c.given("t2e")) {
    if (events && c.given("phenoCol"))
      throw std::string(
          "You must specify TTE phenotypes using '--phenoColList' (matching in order with events in "
          "'--eventColList').");
    if (!events || !c.given("phenoColList"))
      throw std::string(
          "You must specify both '--phenoColList' and '--eventColList' (same order) for time-to-event "
          "analysis.");
  }
}

// Interaction variable (step 2 only).
void interaction_binding(checker& c) {
  if (c.p.run_mode != 2) return;
  const bool snp = c.given("interaction-snp");
  if (c.given("interaction") || snp) {
    c.p.interaction_test = true;
    std::string var = c.raw(snp ? "interaction-snp" : "interaction");
    std::string level = c.fl.interaction_cov_level;
    check_inter_var(var, level, c.sout);
    c.fl.interaction_cov = var;
    c.fl.interaction_cov_level = level;
    if (snp) {
      c.p.interaction_snp = true;
      c.p.ltco = true;
    } else if (c.fl.cov_colKeep_names.find(var) == c.fl.cov_colKeep_names.end()) {
      c.fl.cov_colKeep_names[var] = true;
    }
    // (--no-condtl has cleared gwas_condtl while the values were bound.)
    if (snp && !c.given("force-condtl")) c.p.gwas_condtl = false;
  }
  if (c.given("interaction-prs")) {
    c.p.interaction_test = true;
    c.p.interaction_prs = true;
    c.fl.interaction_cov = "PRS";
    if (!c.given("force-condtl")) c.p.gwas_condtl = false;
  }
}

// Genetic model, mask rule, weights, gene-based tests and the rho grid.
void test_value_rules(checker& c) {
  if (c.given("test")) {
    const std::string t = c.raw("test");
    if (t == "additive")
      c.p.test_type = 0;
    else if (t == "dominant")
      c.p.test_type = 1;
    else if (t == "recessive")
      c.p.test_type = 2;
    else
      throw std::string(
          "unrecognized argument for option --test, must be either 'additive', 'dominant' or 'recessive'.");
  }
  if (c.given("sex-specific")) {
    const std::string s = c.raw("sex-specific");
    if (s == "male")
      c.p.sex_specific = 1;
    else if (s == "female")
      c.p.sex_specific = 2;
    else
      throw std::string("unrecognized argument for --sex-specific (should be either male/female)");
  }
  // G2: mask rule.
  if (c.given("build-mask")) {
    const std::string r = c.raw("build-mask");
    c.p.mask_rule = r;
    if (r == "max") {
      c.p.mask_rule_max = true;
      c.p.mask_rule_comphet = false;
    } else if (r == "sum") {
      c.p.mask_rule_max = false;
      c.p.mask_rule_comphet = false;
      if (c.p.qlb_out) {
        c.warn("WARNING: option --qlb cannot be used with '--build-mask sum' and will be ignored.");
        c.p.qlb_out = false;
        // Splitting by trait returns to what --no-split / --multiphen say.
        c.p.split_by_pheno = !(c.given("no-split") || c.given("multiphen"));
        c.off("qlb");
      }
    } else if (r == "comphet") {
      c.p.mask_rule_max = false;
      c.p.mask_rule_comphet = true;
    } else {
      throw "unrecognized argument for option --build-mask (=" + r + ").";
    }
  }
  // G3: the ACAT weights were read while the values were bound.
  // G4: gene-based tests.
  if (c.given("vc-tests")) {
    for (const auto& name : string_split(c.raw("vc-tests"), ",")) {
      std::string key = name;
      if (name == "acato-full") {
        key = "acato";
        c.p.acato_full = true;
      }
      auto it = c.p.vc_test_index.find(key);
      if (it == c.p.vc_test_index.end())
        throw "unrecognized VC test: '" + name + "' (accepted=skat/skato/skato-acat/acatv/acato)";
      c.p.vc_test |= (1u << it->second);
    }
  }
  const uint32_t bit_acatv = 1u << c.p.vc_test_index.at("acatv");
  const uint32_t bit_skat = 1u << c.p.vc_test_index.at("skat");
  const uint32_t bit_skato = 1u << c.p.vc_test_index.at("skato");
  const uint32_t bit_skato_acat = 1u << c.p.vc_test_index.at("skato-acat");
  const uint32_t bit_acato = 1u << c.p.vc_test_index.at("acato");
  // G5: single p-value per gene.
  if (c.given("pvx-gene-p") && c.given("anno-file") && c.given("mask-def")) {
    c.p.joint_test = true;
    c.p.gene_p_mode = true;
    if (!c.given("vc-maxAAF")) c.p.vc_maxAAF = 0.01;
    c.p.burden += c.p.burden.empty() ? "acat" : ",acat";
    if (c.p.trait_mode == 0 && !c.given("skip-sbat")) c.p.burden += ",sbat";
    if (c.p.test_type != 0) {
      c.warn("WARNING: SKATO/ACATV will be skipped for non-additive tests.");
      c.p.vc_test = 0;
    } else {
      c.p.vc_test |= bit_acatv | bit_skato_acat;
    }
    if (c.given("pvx-gene-def")) check_file(c.p.genep_mask_sets_file, "pvx-gene-def");
  }
  if (c.given("pvx-gene-p") || c.given("pvx-gene-def")) {
    c.off("pvx-gene-p");
    c.off("pvx-gene-def");
  }
  // G6: rho grids.
  if (c.p.vc_test & bit_acato) {
    c.p.vc_test |= bit_acatv;
    c.p.skat_rho.resize(2);
    c.p.skat_rho << 0, 1;
  }
  if (c.p.acato_full || (c.p.vc_test & (bit_skato | bit_skato_acat))) {
    c.p.skat_rho.resize(8);
    c.p.skat_rho << 0, 0.01, 0.04, 0.09, 0.16, 0.25, 0.5, 1;
  }
  // G7: SKAT weights and a user rho grid. The weight list is checked even
  // when no gene-based test reads it.
  std::vector<std::string> skat_items;
  if (c.given("skat-params")) skat_items = option_values::pair_items(c.raw("skat-params"), "skat-params", "a1,a2");
  if (c.p.vc_test != 0) {
    if (!skat_items.empty()) {
      c.p.skat_a1 = convertDouble(skat_items[0], &c.p, c.sout);
      c.p.skat_a2 = convertDouble(skat_items[1], &c.p, c.sout);
      // The Beta density of the weights needs positive parameters.
      if (!(c.p.skat_a1 > 0) || !(c.p.skat_a2 > 0))
        throw std::string("values for --skat-params must be positive (a1,a2 > 0).");
    }
    if ((c.p.vc_test & (bit_skat | bit_skato | bit_skato_acat | bit_acato)) && c.given("skato-rho")) {
      if (c.p.acato_full) c.warn("WARNING: ACATO will use the user-specified rho values for SKATO models.");
      c.p.skat_rho = get_unit_params(true, "--skato-rho", string_split(c.raw("skato-rho"), ","), c.p, c.sout);
      if (c.p.skat_rho.size() > 1) c.p.vc_test |= bit_skato;
    }
  }
}

}  // namespace

void binding_rules(checker& c) {
  // The genotype input kind, the flags that take effect only with other
  // options, the name lists, the level-0 job and separate genotype file
  // formats, --range and the ACAT weights were read by bind_options.

  // A cohort name goes into tab-separated result lines.
  if (c.given("qlb") && c.raw("qlb").find_first_of("\t\n\r") != std::string::npos)
    throw std::string("invalid cohort name for --qlb (must not contain tabs or newlines).");

  ld_mode_rules(c);
  t2e_rules(c);
  interaction_binding(c);
  test_value_rules(c);
}

void step_rules(checker& c) {
  if (c.p.run_mode == 1 && (c.given("step") || c.p.compute_corr)) {
    c.p.test_mode = false;
    // Ridge grids: user values (read while the values were bound), else the
    // default grid of the given size. The level-1 phenotypes of a level-1
    // run from job files were selected while the values were bound too.
    if (!c.p.user_ridge_params_l0) set_ridge_params(c.p.n_ridge_l0, c.p.lambda_l0, c.sout);
    c.p.tau_l1.resize(1);
    if (!c.p.user_ridge_params_l1) set_ridge_params(c.p.n_ridge_l1, c.p.tau_l1[0], c.sout);
    // Step-2 corrections have no meaning in step 1.
    c.p.firth = false;
    c.p.use_spa = false;
    c.off("firth");
    c.off("spa");
    c.off("approx");
    c.p.test_type = 0;
    if (c.given("range")) {
      c.p.set_range = false;
      c.off("range");
      c.warn("WARNING: option --range only works for step 2.");
    }
    if (c.given("extract-or") || c.given("exclude-or")) {
      c.warn("WARNING: Options --extract-or/--exclude-or only work in step 2.");
      c.p.keep_snps_or = false;
      c.p.rm_snps_or = false;
      c.f.file_snps_include_or.clear();
      c.f.file_snps_exclude_or.clear();
      c.off("extract-or");
      c.off("exclude-or");
    }
  } else if (c.p.run_mode == 2 && (c.given("step") || c.p.compute_corr)) {
    c.p.test_mode = true;
  } else {
    throw std::string("specify which mode quorvel should be running using option --step.");
  }
}

}  // namespace validate_detail

void check_options(given_options& opts, param& params, in_files& files, filter& filters, mstream& sout) {
  using namespace validate_detail;
  checker c{opts, params, files, filters, sout};
  binding_rules(c);
  step_rules(c);
  test_and_mask_rules(c);
  filter_and_job_rules(c);
  consistency_rules(c);
  multitrait_rules(c);
  file_rules(c);
}
