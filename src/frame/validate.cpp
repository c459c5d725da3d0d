// Option checks, part 1: the driver, the rules applied while values are bound
// and the step choice with the step-1 rules.
//
// Every check runs once, in one fixed order; the first error ends the run
// (thrown as a std::string). A warning switches an option off: its setting
// takes the off value and its "Options in effect" entry is cleared, so later
// checks see it off.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "frame/files.h"
#include "frame/options.h"
#include "frame/parsers.h"
#include "frame/text_utils.h"
#include "frame/validate_internal.h"
#include "step1/ridge_params.h"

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

// Every item of a comma list expanded by check_name, in order.
std::vector<std::string> expand_list(checker& c, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& item : string_split(text, ","))
    for (auto& name : check_name(item, c.sout)) out.push_back(name);
  return out;
}

// Whole decimal number (optional sign, digits only) into v; false otherwise.
bool strict_int(const std::string& s, long long& v) {
  if (s.empty()) return false;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); k++)
    if (s[k] < '0' || s[k] > '9') return false;
  errno = 0;
  v = std::strtoll(s.c_str(), nullptr, 10);
  return errno != ERANGE;
}

// Leading decimal integer of s (white space skipped, trailing text ignored);
// text that is not a number gives 0.
long long lenient_int(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

// "FORMAT,FILE" of "--condition-file" / "--interaction-file".
void bind_geno_file(checker& c, const std::string& opt, geno_file_info& info) {
  auto items = string_split(c.raw(opt), ",");
  if (items.size() < 2) throw "invalid option input for --" + opt;
  if (items[0] != "bgen" && items[0] != "bed" && items[0] != "pgen")
    throw "invalid file format for --" + opt + " (either bed/bge/pgen)";
  info.type = items[0];
  info.file = items[1];
  info.with_bgi = file_exists(info.file + ".bgi");
}

// "a,b" of "--acat-beta" / "--skat-params".
std::vector<std::string> two_items(checker& c, const std::string& opt, const std::string& form) {
  auto items = string_split(c.raw(opt), ",");
  if (items.size() < 2) throw "wrong format for --" + opt + " (must be " + form + ").";
  return items;
}

// "--range" as "CHR:MINPOS-MAXPOS" (both numbers non-negative, either order).
void bind_range(checker& c) {
  const std::string fmt_err = "wrong format for --range (must be CHR:MINPOS-MAXPOS).";
  const std::string v = c.raw("range");
  size_t colon = v.find(':');
  // The chromosome is a non-empty text before the first colon; names longer
  // than any chromosome code are refused as malformed.
  if (colon == std::string::npos || colon == 0 || colon > 23) throw fmt_err;
  const std::string chr = v.substr(0, colon);
  const char* s = v.c_str() + colon + 1;
  char* end = nullptr;
  double a = std::strtod(s, &end);
  if (end == s || *end != '-') throw fmt_err;
  s = end + 1;
  double b = std::strtod(s, &end);
  if (end == s) throw fmt_err;
  if (!std::isfinite(a) || !std::isfinite(b) || a < 0 || b < 0) throw fmt_err;
  c.p.range_chr = chrStrToInt(chr, c.p.n_chrom);
  c.p.range_min = std::min(a, b);
  c.p.range_max = std::max(a, b);
  c.p.set_range = true;
}

// Rules on the transformation flags, Firth details and step-1 level-1 model.
void flag_rules(checker& c) {
  const bool bt = c.given("bt");
  if (c.given("apply-rint")) c.p.rint = !bt;
  if (c.given("apply-rerint")) c.p.rerint = !bt;
  if (c.given("apply-rerint-cov")) c.p.rerint_cov = !bt;
  if (c.given("skip-fast-firth")) c.p.skip_fast_firth = c.given("approx");
  if (c.given("maxstep-null") || c.given("maxiter-null")) c.p.fix_maxstep_null = true;
  // Only a step-1 binary run with both --loocv and --l1-full fits the final
  // level-1 model on all samples.
  bool step1 = c.given("step") && c.p.run_mode == 1;
  c.p.l1_full_samples = step1 && bt && c.given("loocv") && c.given("l1-full");
  if (c.given("firth-se")) c.p.back_correct_se = c.given("firth");
  if (c.given("set-singletons")) c.p.singleton_carriers_from_aaf = c.given("aaf-file");
}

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

// Time-to-event inputs: time columns of --phenoColList paired by position
// with the event columns of --eventColList.
void t2e_rules(checker& c) {
  const bool events = c.given("eventColList");
  if (events && !c.given("t2e"))
    throw std::string("Option --eventColList must be used with '--t2e' for time-to-event analysis");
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
  if (events) {
    // The pairs themselves are stored while the values are bound.
    auto times = expand_list(c, c.raw("phenoColList"));
    auto evs = expand_list(c, c.raw("eventColList"));
    if (times.size() != evs.size())
      throw "--eventColList must list as many names as --phenoColList (" + std::to_string(evs.size()) +
          " event names for " + std::to_string(times.size()) + " time names).";
  }
  if (c.given("t2e-event-l0")) c.p.t2e_event_l0 = events;
  if (c.given("t2e-l1-pi6")) c.p.t2e_l1_pi6 = events;
  if (c.given("coxnofirth")) c.p.cox_nofirth = events;
  if (c.given("coxscore-exact")) c.p.cox_score_exact = events;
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
    if (c.given("no-condtl"))
      c.p.gwas_condtl = false;
    else if (snp && !c.given("force-condtl"))
      c.p.gwas_condtl = false;
  }
  if (c.given("interaction-prs")) {
    c.p.interaction_test = true;
    c.p.interaction_prs = true;
    c.fl.interaction_cov = "PRS";
    if (c.given("no-condtl") || !c.given("force-condtl")) c.p.gwas_condtl = false;
  }
}

// Level-0 job and separate genotype file formats.
void job_and_file_formats(checker& c) {
  if (c.given("split-l0")) {
    auto items = string_split(c.raw("split-l0"), ",");
    if (items.size() != 2) throw std::string("wrong format for --split-l0 (must be FILE,INT).");
    long long n = 0;
    if (!strict_int(items[1], n) || n < 1 || n > INT_MAX)
      throw std::string("invalid number of jobs for --split-l0 (must be an integer >=1).");
    c.p.split_l0 = true;
    c.f.split_file = items[0];
    c.p.njobs = static_cast<int>(n);
  }
  if (c.given("run-l0")) {
    auto items = string_split(c.raw("run-l0"), ",");
    if (items.size() != 2) throw std::string("wrong format for --run-l0 (must be FILE,INT).");
    long long k = lenient_int(items[1]);
    if (k < 1 || k > INT_MAX) throw std::string("invalid job number for --run-l0 (must be >=1).");
    c.p.run_l0_only = true;
    c.p.write_l0_pred = true;
    c.p.keep_snps = true;
    c.f.split_file = items[0];
    c.p.job_num = static_cast<int>(k);
  }
  if (c.given("condition-file")) {
    bind_geno_file(c, "condition-file", c.f.condition_snps_info);
    c.p.condition_external = true;
    c.f.condition_snps_info.with_sample = c.given("condition-file-sample");
  }
  if (c.given("interaction-file")) {
    bind_geno_file(c, "interaction-file", c.f.interaction_snp_info);
    c.p.interaction_file = true;
    c.f.interaction_snp_info.with_sample = c.given("interaction-file-sample");
    c.f.interaction_snp_info.ref_first =
        c.given("interaction-file-reffirst") && c.f.interaction_snp_info.type != "pgen";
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
  if (c.given("range")) bind_range(c);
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
  // G3: ACAT weights.
  if (c.given("acat-beta")) {
    auto items = two_items(c, "acat-beta", "a,b");
    c.p.acat_a1 = convertDouble(items[0], &c.p, c.sout);
    c.p.acat_a2 = convertDouble(items[1], &c.p, c.sout);
  }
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
  if (c.given("skat-params")) skat_items = two_items(c, "skat-params", "a1,a2");
  if (c.p.vc_test != 0) {
    if (!skat_items.empty()) {
      c.p.skat_a1 = convertDouble(skat_items[0], &c.p, c.sout);
      c.p.skat_a2 = convertDouble(skat_items[1], &c.p, c.sout);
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
  // Genotype input: exactly one of the three kinds.
  if (c.o.count("bgen") + c.o.count("bed") + c.o.count("pgen") != 1)
    throw std::string("must use either --bed,--bgen or --pgen.");
  if (c.given("bgen")) c.p.file_type = "bgen";
  if (c.given("bed")) c.p.file_type = "bed";
  if (c.given("pgen")) c.p.file_type = "pgen";

  // A cohort name goes into tab-separated result lines.
  if (c.given("qlb") && c.raw("qlb").find_first_of("\t\n\r") != std::string::npos)
    throw std::string("invalid cohort name for --qlb (must not contain tabs or newlines).");

  flag_rules(c);
  ld_mode_rules(c);
  t2e_rules(c);
  interaction_binding(c);
  job_and_file_formats(c);
  test_value_rules(c);
}

void step_rules(checker& c) {
  if (c.p.run_mode == 1 && (c.given("step") || c.p.compute_corr)) {
    c.p.test_mode = false;
    // Ridge grids: user values, else the default grid of the given size.
    if (c.given("setl0")) {
      c.p.lambda_l0 = get_unit_params(false, "--l0", string_split(c.raw("setl0"), ","), c.p, c.sout);
      c.p.n_ridge_l0 = static_cast<int>(c.p.lambda_l0.size());
      c.p.user_ridge_params_l0 = true;
    } else {
      set_ridge_params(c.p.n_ridge_l0, c.p.lambda_l0, c.sout);
    }
    c.p.tau_l1.resize(1);
    if (c.given("setl1")) {
      c.p.tau_l1[0] = get_unit_params(false, "--l1", string_split(c.raw("setl1"), ","), c.p, c.sout);
      c.p.n_ridge_l1 = static_cast<int>(c.p.tau_l1[0].size());
      c.p.user_ridge_params_l1 = true;
    } else {
      set_ridge_params(c.p.n_ridge_l1, c.p.tau_l1[0], c.sout);
    }
    // Only a level-1 run from job files selects phenotypes for level 1.
    c.p.select_pheno_l1.clear();
    if (c.given("run-l1") && c.given("l1-phenoList"))
      for (auto& n : expand_list(c, c.raw("l1-phenoList"))) c.p.select_pheno_l1[n] = true;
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
