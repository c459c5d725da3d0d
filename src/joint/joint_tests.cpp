// The joint-test catalogue and settings, the GENE_P mask groups, the joint
// tests of one set (MINP, ACAT and the kept-mask step here; the F-test,
// GATES, SBAT and GENE_P in their own files) and the assembly of their lines.
#include "joint/joint_tests.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/math/distributions/beta.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include "frame/acat.h"
#include "frame/files.h"
#include "frame/parallel_errors.h"
#include "frame/pvalues.h"
#include "pheno/pheno.h"

namespace {

// The two arrays are paired by position, and the position is also the test's bit in test_list and
// the row of its line, so it sets the order of the output. A new entry goes into both at the same
// place, and the constructor's count of 10 has to follow.
const char* const kFixedKeys[] = {"minp", "ftest", "gates", "acat", "sbat",
                                  "sbat_pos", "sbat_neg", "acatv_acat", "skato_acat", "gene_p"};
const char* const kFixedNames[] = {"MINP", "F", "GATES", "ACAT", "SBAT",
                                   "SBAT_POS", "SBAT_NEG", "ACATV-ACAT", "SKATO-ACAT", "GENE_P"};

}  // namespace

bool valid_pval(double p) { return !std::isnan(p) && p >= 0 && p <= 1; }

std::vector<int> sort_indexes(const std::vector<double>& v) {
  std::vector<int> idx(v.size());
  for (size_t i = 0; i < v.size(); ++i) idx[i] = static_cast<int>(i);
  // Masks with equal p-values stay in mask order: {0.3, 0.01, 0.01} gives {1, 2, 0}.
  std::stable_sort(idx.begin(), idx.end(), [&v](int a, int b) { return v[a] < v[b]; });
  return idx;
}

JTests::JTests() {
  for (uint32_t i = 0; i < 10; ++i) {
    test_keys[kFixedKeys[i]] = i;
    test_names.push_back(kFixedNames[i]);
  }
}

// Turns the requested words into bits of test_list and copies the settings the tests read later.
// out_prefix must already be set when the SBAT detail file is on, because its header is written
// here.
bool JTests::get_test_info(const param* params, const std::string& test_name, mstream& sout) {
  bool recode_ok = true;
  test_list = 0;
  qr_tests = (1u << test_keys["ftest"]) | (1u << test_keys["gates"]) | (1u << test_keys["sbat"]);
  model_prefix = test_name + "-";
  test_prefix = model_prefix + "BURDEN-";
  if (params->qlb_out) {
    if (params->skip_blups) {
      qlb_test_prefix = test_prefix;
    } else {
      model_prefix = test_name + "-WGR-";
      qlb_test_prefix = model_prefix + "BURDEN-";
    }
  }
  for (const std::string& w : string_split(params->burden, ",")) {
    if (w == "minp" || w == "gates") {
      test_list |= 1u << test_keys[w];
    } else if (w == "ftest") {
      if (params->trait_mode == 0)
        test_list |= 1u << test_keys[w];
      else
        sout << "WARNING: Joint F-test only for QTs.\n";
    } else if (w == "sbat") {
      if (params->trait_mode == 0) {
        test_list |= 1u << test_keys[w];
        sbat_napprox = params->nnls_napprox;
        sbat_verbose = params->sbat_verbose;
      } else {
        sout << "WARNING: Joint SBAT test only for QTs.\n";
      }
      // Set by the word alone, so recoding is also refused where the warning above left the test
      // off.
      recode_ok = false;
    } else if (w == "acat") {
      test_list |= 1u << test_keys[w];
      // Without built masks the frequency weights are on regardless of the mask rule.
      acat_aaf_weights = params->build_masks ? params->mask_rule_max : true;
      acat_a = params->acat_a1;
      acat_b = params->acat_a2;
    } else {
      throw std::string("unrecognized joint test (='" + w + "').");
    }
  }
  ncovariates = params->ncov_analyzed;
  rng = params->rng_engine;
  debug = params->debug;
  // The adaptive and reuse settings count only when SBAT really runs, so that begin_joint_test
  // prepares no weight cache for a test that was dropped.
  const bool sbat_on = (test_list >> test_keys["sbat"]) & 1u;
  sbat_adapt = params->sbat_adapt && sbat_on;
  sbat_mtw = params->sbat_mtw && sbat_on;
  gene_p = params->gene_p_mode;
  if (gene_p) {
    // Has to come after the loop over the words, because the SBAT group keys are added only when
    // test_list already holds the SBAT bit.
    check_class_genep(params->genep_mask_sets_file, params->mask_map);
    const size_t n_groups = gene_p_groups.size() + (all_masks_group ? 1 : 0);
    if (n_groups == 0) throw std::string("No valid mask groups were specified for GENE_P strategy");
    sout << " * number of mask groups run through gene-p strategy = " << n_groups << "\n";
  }
  if (sbat_verbose && sbat_on) {
    std::ofstream info(out_prefix + "_sbat.info", std::ios::out | std::ios::trunc);
    if (!info) throw std::string("cannot open file " + out_prefix + "_sbat.info");
    info << "MASK_GROUP ID SEL BETA_SBAT BETA_OLS\n";
  }
  return recode_ok;
}

// With a file, the all-masks group is off until a line names every defined mask. Without one it
// stays on and three single-mask groups are tried, of which add_class drops those whose mask is
// not defined.
void JTests::check_class_genep(const std::string& file, const std::map<std::string, bool>& mask_names_def) {
  if (!file.empty()) {
    all_masks_group = false;
    std::ifstream in(file);
    if (!in) throw std::string("cannot open file " + file);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f = string_split(line, " \t");
      if (f.size() < 2) throw std::string("invalid line = '" + line + "'");
      for (char c : f[0])
        if (c == ';' || c == '=')
          throw std::string("invalid mask group name '" + f[0] + "' (';' and '=' are not allowed)");
      add_class(f[0], string_split(f[1], ","), mask_names_def);
    }
  } else {
    add_class("M1", {"M1"}, mask_names_def);
    add_class("pLoF", {"pLoF"}, mask_names_def);
    add_class("LoF", {"LoF"}, mask_names_def);
  }
  // Group keys take the next free indexes, test by test and then group by group, which is the
  // order of their lines. With groups LoF and M1 and no SBAT, acatLoF gets 10, acatM1 11 and
  // acatv_acatLoF 12. These are row numbers only; test_list has bits for the fixed keys alone.
  const uint32_t sbat_bit = 1u << test_keys["sbat"];
  for (const char* t : {"acat", "sbat", "acatv_acat", "skato_acat", "gene_p"}) {
    for (const auto& g : gene_p_groups) {
      std::vector<std::string> keys;
      if (std::string(t) == "sbat") {
        if (!(test_list & sbat_bit)) continue;
        keys = {"sbat" + g.first, "sbat_pos" + g.first, "sbat_neg" + g.first};
      } else {
        keys = {t + g.first};
      }
      for (const std::string& k : keys) {
        // The size is read before the insertion, since test_keys[k] adds the key and would make it
        // one larger.
        const uint32_t idx = static_cast<uint32_t>(test_keys.size());
        test_keys[k] = idx;
      }
    }
  }
}

// Undefined masks are dropped and repeats count once, so with M1 and LoF defined, the list
// M1,LoF,M1,X keeps two masks. That is all of them, so the group becomes the all-masks group and
// gets no entry in gene_p_groups. A group with no defined mask is skipped silently.
void JTests::add_class(const std::string& name, const std::vector<std::string>& masks,
                       const std::map<std::string, bool>& mask_names_def) {
  std::set<std::string> kept;
  for (const std::string& m : masks)
    if (mask_names_def.count(m)) kept.insert(m);
  if (gene_p_groups.count(name))
    throw std::string("GENE_P_'" + name +
                      "' has already been defined (check for duplicates in the `--pvx-gene-def` file).");
  if (kept.empty()) return;
  if (kept.size() == mask_names_def.size()) {
    all_masks_group = true;
    all_masks_group_name = name;
    return;
  }
  std::map<std::string, bool>& g = gene_p_groups[name];
  for (const std::string& m : kept) g[m] = true;
}

void JTests::get_variant_names(int chrom, int set_index, const std::vector<snp>& snpinfo) {
  if (!((test_list >> test_keys["sbat"]) & 1u) || !sbat_verbose || !set_lists) return;
  const vset& s = set_of(chrom, set_index);
  mask_names.clear();
  for (uint64_t idx : s.snp_indices) mask_names.push_back(snpinfo.at(idx).id);
}

// Chromosomes count from 1 and sets from 0; an index out of range throws.
const vset& JTests::set_of(int chrom, int set_index) const {
  return set_lists->at(static_cast<size_t>(chrom - 1)).at(static_cast<size_t>(set_index));
}

void JTests::reset_vals() { pval = plog = chisq = -9; }

// Keeps the p-value at or above pval_floor and derives the chi-square with one degree of freedom
// from it, whatever df is: p = 0.05 gives plog 1.30 and chisq 3.84. A p of 0 thus ends at the
// floor, with plog about 306.65, and a negative or NaN p gives no result.
void JTests::get_pv(double p) {
  if (p < 0 || !std::isfinite(p)) {
    reset_vals();
    return;
  }
  pval = std::max(p, pval_floor);
  if (pval >= 1) {
    chisq = 0;
    plog = 0;
  } else {
    chisq = 2 * boost::math::gamma_q_inv(0.5, pval);
    plog = -std::log10(pval);
  }
}

void JTests::get_chisq(double lp) {
  if (lp < 0 || !std::isfinite(lp)) {
    reset_vals();
    return;
  }
  get_chisq_stat_pv(pval, chisq, lp, pval_floor, max_log10p);
  // plog keeps lp itself, so evidence past the floor is not cut here as it is in get_pv.
  plog = lp;
}

// Returns true when no mask is usable for the trait. Unusable masks keep a -log10 p of 0, so they
// cannot win the maximum in compute_minp.
bool JTests::set_vars(int n, int ph, const std::vector<variant_block>& records) {
  usable_masks = ArrayXb::Constant(n, false);
  mask_log10p = Eigen::ArrayXd::Zero(n);
  nvars = 0;
  for (int k = 0; k < n; ++k) {
    const variant_block& vb = records[k];
    if (vb.ignored) continue;
    // A flag array too short to hold this trait counts as not flagged, whereas a missing -log10 p
    // excludes the mask.
    if (vb.ignored_trait.size() > ph && vb.ignored_trait(ph)) continue;
    if (vb.test_fail.size() > ph && vb.test_fail(ph)) continue;
    if (vb.logp_trait.size() <= ph || !std::isfinite(vb.logp_trait(ph)) || vb.logp_trait(ph) < 0) continue;
    usable_masks(k) = true;
    mask_log10p(k) = vb.logp_trait(ph);
    ++nvars;
  }
  return nvars == 0;
}

void JTests::compute_minp() {
  df = static_cast<int>(usable_masks.count());
  if (df == 0) {
    reset_vals();
    return;
  }
  // The smallest p-value is the result as it is, with no correction for the number of masks; df
  // carries that number. Values 2, 0 and 3.5 give 10^-3.5 = 0.00032.
  const double m = mask_log10p.maxCoeff();
  get_pv(std::exp(-m * std::log(10.0)));
  // Past the floor the -log10 p is the floor's.
}

void JTests::compute_acat(int n, int ph, const std::vector<variant_block>& records) {
  // Parameters were checked to be positive when the options were read.
  boost::math::beta_distribution<double> beta(acat_a, acat_b);
  df = static_cast<int>(usable_masks.count());
  if (df == 0) {
    reset_vals();
    return;
  }
  Eigen::ArrayXd w = Eigen::ArrayXd::Zero(n);
  for (int k = 0; k < n; ++k) {
    if (!usable_masks(k)) continue;
    // GENE_P gives equal weights to the usable masks whatever the frequency setting.
    if (acat_aaf_weights && !gene_p) {
      const double f = records[k].af_trait.size() > ph ? records[k].af_trait(ph) : records[k].af;
      const double maf = std::min(f, 1 - f);
      // The density is taken only inside (0, 1), as it can be infinite at 0 when the first
      // parameter is below 1. With Beta(1, 25), maf 0.01 gets weight 0.0099 * 19.64^2 = 3.82 and
      // maf 0.1 gets 0.36, so rare masks dominate.
      const double d = (maf > 0 && maf < 1) ? boost::math::pdf(beta, maf) : 0.0;
      w(k) = maf * (1 - maf) * d * d;
    } else {
      w(k) = 1;
    }
  }
  get_chisq(get_acat(mask_log10p, w));
}

// The columns depend on the set but not on the trait, so they are built once and shared; the
// trait's sample mask is applied later, in compute_qr_G.
void JTests::build_adjusted_columns() {
  const Eigen::MatrixXd& G = gblock_->genotypes;
  const int n = static_cast<int>(usable_masks.size());
  const Eigen::Index N = G.rows();
  quorvel_check(first_col_ >= 0 && G.cols() >= first_col_ + n);  // the records keep their columns after the loop
  adjusted_cols_.resize(N, n);
  const Eigen::MatrixXd* X = params_->nocov_approx ? nullptr : &pheno_->covariates;
  const double K = X ? static_cast<double>(X->cols()) : 0.0;
  for (int k = 0; k < n; ++k) {
    Eigen::Ref<Eigen::VectorXd> r = adjusted_cols_.col(k);
    r = G.col(first_col_ + k);
    // This is the projection off the covariates only if their columns are orthonormal. The
    // brackets keep it to two matrix-vector products instead of forming a samples x samples
    // matrix.
    if (X) r.noalias() -= *X * (X->transpose() * G.col(first_col_ + k));
    const double s = std::sqrt(r.squaredNorm() / (static_cast<double>(params_->n_analyzed) - K));
    // A column that is zero after the adjustment stays zero, and the rank step can then leave it
    // out.
    if (s > 0 && std::isfinite(s)) r /= s;
  }
  adjusted_ready_ = true;
}

// Chooses linearly independent columns among the usable masks and leaves them in mask_matrix,
// their mask positions in kept_mask_positions and their number in df. The early returns set df to
// 0 and leave mask_matrix as it was, so a user of the matrix has to look at df first.
void JTests::compute_qr_G(const Eigen::Ref<const ArrayXb>& mask) {
  if (!adjusted_ready_) build_adjusted_columns();
  kept_mask_positions.clear();
  const int n = static_cast<int>(usable_masks.size());
  std::vector<int> pos;
  for (int k = 0; k < n; ++k)
    if (usable_masks(k)) pos.push_back(k);
  const int m = static_cast<int>(pos.size());
  const Eigen::VectorXd mk = mask.cast<double>().matrix();
  // The kept columns, factorised in place (then built again where kept).
  auto kept_column = [&](int j) { return adjusted_cols_.col(pos[j]).cwiseProduct(mk); };
  Eigen::MatrixXd Gm(adjusted_cols_.rows(), m);
  for (int j = 0; j < m; ++j) Gm.col(j) = kept_column(j);
  kept_mask_positions = pos;
  df = 0;
  if (m == 0) return;
  // The Ref makes the factorisation overwrite Gm, which saves a second matrix of that size but
  // means the columns must be built again below.
  Eigen::ColPivHouseholderQR<Eigen::Ref<Eigen::MatrixXd>> qr(Gm);
  const Eigen::VectorXd diag = qr.matrixR().diagonal().cwiseAbs();
  const double top = diag.size() ? diag.maxCoeff() : 0.0;
  int rank = 0;
  // Column pivoting moves dependent columns to the end, where their diagonal entries are close to
  // 0. If two masks are identical, one of them falls under 1e-7 of the largest entry and is not
  // counted.
  for (Eigen::Index j = 0; j < diag.size(); ++j)
    if (diag(j) > qr_tol * top) ++rank;
  df = rank;
  if (rank == 0) return;
  if (rank == m) {
    for (int j = 0; j < m; ++j) Gm.col(j) = kept_column(j);
    mask_matrix = std::move(Gm);
    return;
  }
  // Here the columns follow the pivot order, not the mask order, so results must be matched
  // through kept_mask_positions. With usable masks 0, 2 and 5, a permutation 2, 0, 1 and rank 2,
  // the columns are masks 5 and 0.
  const Eigen::VectorXi perm = qr.colsPermutation().indices();
  Gm.resize(0, 0);
  mask_matrix.resize(adjusted_cols_.rows(), rank);
  kept_mask_positions.clear();
  for (int j = 0; j < rank; ++j) {
    mask_matrix.col(j) = kept_column(perm(j));
    kept_mask_positions.push_back(pos[perm(j)]);
  }
}

// Runs for each set, since weights of one set's columns mean nothing for the next. The unnamed
// all-masks group is stored as "ALL", the same name begin_joint_test passes to compute_nnls.
void JTests::prep_nnls_weights(int n) {
  sbat_weights_cache.clear();
  sbat_weights_keys.clear();
  std::vector<std::string> groups;
  for (const auto& g : gene_p_groups) groups.push_back(g.first);
  groups.push_back(all_masks_group_name.empty() ? "ALL" : all_masks_group_name);
  for (const std::string& g : groups) {
    sbat_weights_cache[g].assign(static_cast<size_t>(std::max(n, 0)), Eigen::VectorXd());
    sbat_weights_keys[g].assign(static_cast<size_t>(std::max(n, 0)), std::vector<int>());
  }
}

std::vector<std::string> JTests::apply_joint_test(int chrom, int set_index, const phenodt* pheno_data,
                                                  const Eigen::Ref<const Eigen::MatrixXd>& res,
                                                  const geno_block* gblock, int first_col,
                                                  std::vector<variant_block>& records, const in_files& files,
                                                  const param* params) {
  JointSetWork work;
  begin_joint_test(chrom, set_index, pheno_data, res, gblock, first_col, records, files, params, false, work);
  return finish_joint_test(work, files, params);
}

// These settings need SBAT at once: GENE_P and the one-sided lines read its p-values inside the
// trait loop, and reused weights must exist before the next trait.
bool JTests::sbat_deferrable() const {
  const bool sbat_on = (test_list >> test_keys.at("sbat")) & 1u;
  return sbat_on && !sbat_adapt && !sbat_mtw && !sbat_verbose && !gene_p && nnls_verbose == 0 && !nnls_strict;
}

void JTests::compute_deferred_weights(std::vector<JointSetWork>& works) {
  std::vector<WeightPlan*> plans;
  for (JointSetWork& w : works)
    for (JointSetWork::PendingSbat& ps : w.sbat) plans.push_back(&ps.plan);
  if (!plans.empty()) jburden_wts_compute(plans);
}

// Runs the tests trait by trait on shared members, so the order of the steps in the loop matters.
// nvars must hold the set's usable records on entry.
void JTests::begin_joint_test(int chrom, int set_index, const phenodt* pheno_data,
                              const Eigen::Ref<const Eigen::MatrixXd>& res, const geno_block* gblock, int first_col,
                              std::vector<variant_block>& records, const in_files& files, const param* params,
                              bool defer_sbat, JointSetWork& work) {
  work = JointSetWork();
  work.started = true;
  work.chrom = chrom;
  work.set_index = set_index;
  inject_fault("running the joint tests of a set", set_index);
  // The pointer refers to the caller's object, so the guard below clears it on every way out and a
  // later set cannot write into it.
  deferring_ = defer_sbat && sbat_deferrable() ? &work : nullptr;
  struct stop_deferring {  // also when a test throws
    JointSetWork*& to;
    ~stop_deferring() { to = nullptr; }
  } stop{deferring_};
  const int n = static_cast<int>(set_of(chrom, set_index).snp_indices.size());
  quorvel_check(n == static_cast<int>(records.size()));
  const int P = params->n_pheno;
  const bool split = params->split_by_pheno;
  pheno_ = pheno_data;
  gblock_ = gblock;
  first_col_ = first_col;
  params_ = params;
  adjusted_ready_ = false;
  row_kinds_.clear();
  const int set_usable = nvars;  // the driver's count; set_vars overwrites nvars per trait
  uint32_t n_rows = 0;
  // One row for each key, including the group keys, since the highest index sets the size.
  for (const auto& kv : test_keys) n_rows = std::max(n_rows, kv.second + 1);
  std::vector<std::vector<std::string>>& test_lines = work.lines;
  test_lines.assign(n_rows, std::vector<std::string>(P));
  if (sbat_mtw) prep_nnls_weights(n);
  auto has = [this](const char* key) { return (test_list >> test_keys.at(key)) & 1u; };
  const std::string sbat_suffix = all_masks_group_name;
  const bool group_tests_on = !gene_p || all_masks_group;
  for (int i = 0; i < P; ++i) {
    std::map<std::string, double> gene_p_summary;
    reset_vals();
    // reset_vals does not cover the one-sided p-values, so without this a trait could take over
    // those of the trait before.
    pval_nnls_pos = pval_nnls_neg = -1;
    std::string name = files.pheno_names.at(i);
    if (params->qlb_out && params->qlb_with_event) {
      auto it = files.t2e_event_map.find(name);
      name = it != files.t2e_event_map.end() ? it->second : std::string();
    }
    const Eigen::Ref<const Eigen::VectorXd> y = res.col(i);
    const ArrayXb mask = pheno_data->masks.col(i).array();
    // With one line per trait, a trait without tests writes nothing; with all traits on one line
    // it must still write NA columns to keep the line whole.
    bool run_tests = false, write_lines = !split;
    if (params->pheno_pass(i) && set_usable > 0 && !set_vars(n, i, records)) {
      run_tests = true;
      write_lines = true;
    }
    auto store = [&](const std::string& key, const std::string& suffix) {
      store_line(test_lines, test_keys.at(key), i, false, test_name(key, suffix), "", chrom, set_index, name, params);
    };
    if (has("minp")) {
      if (run_tests) compute_minp();
      if (write_lines) store("minp", "");
    }
    if (has("acat")) {
      if (run_tests && group_tests_on) {
        compute_acat(n, i, records);
        // Must be read before the line is stored, because storing resets plog.
        if (gene_p && plog >= 0) gene_p_summary["BURDEN-ACAT"] = plog;
      }
      if (write_lines && group_tests_on) store("acat", all_masks_group_name);
    }
    // One factorisation serves the F-test, GATES and SBAT. It comes after MINP and ACAT because
    // those set df to the number of usable masks, while the tests below need the rank.
    if ((test_list & qr_tests) && run_tests) compute_qr_G(mask);
    if (has("ftest")) {
      if (run_tests) compute_ftest(mask, y);
      if (write_lines) store("ftest", "");
    }
    if (has("gates")) {
      if (run_tests) compute_gates();
      if (write_lines) store("gates", "");
    }
    if (has("sbat")) {
      const size_t pending = work.sbat.size();
      if (run_tests && group_tests_on)
        compute_nnls(mask, y, all_masks_group_name.empty() ? "ALL" : all_masks_group_name);
      else
        reset_vals();
      // A longer list shows that compute_nnls put the weights off. What the line needs is saved
      // here, and the NA line stored below holds its place until finish_joint_test overwrites it.
      if (work.sbat.size() > pending) {  // the line waits for the weights
        JointSetWork::PendingSbat& ps = work.sbat.back();
        ps.trait = i;
        ps.row = test_keys.at("sbat");
        ps.df = df;
        ps.name = test_name("sbat", sbat_suffix);
        ps.trait_name = name;
      }
      if (group_tests_on) {
        if (gene_p && valid_pval(pval_nnls_pos) && valid_pval(pval_nnls_neg) && plog >= 0)
          gene_p_summary["SBAT"] = plog;
        if (write_lines) store("sbat", sbat_suffix);
        if (sbat_verbose || gene_p) {
          // The one-sided p-values outlive the line just stored, which resets only pval, plog and
          // chisq; get_pv makes each the current result in turn.
          for (int side = 0; side < 2; ++side) {
            const double p = side == 0 ? pval_nnls_pos : pval_nnls_neg;
            if (run_tests && valid_pval(p))
              get_pv(p);
            else
              reset_vals();
            if (write_lines) store(side == 0 ? "sbat_pos" : "sbat_neg", sbat_suffix);
          }
        }
      }
    }
    if (gene_p) {
      if (run_tests) {
        run_single_p_acat(n, chrom, set_index, i, name, records, gene_p_summary, y, mask, test_lines, params);
      } else if (!split) {
        // Every group still gets an NA cell for this trait, with the same row and name as a tested
        // trait would use.
        reset_vals();
        if (all_masks_group) {
          const std::string nm = all_masks_group_name.empty() ? "GENE_P" : "GENE_P_" + all_masks_group_name;
          store_line(test_lines, test_keys.at("gene_p"), i, true, nm, "", chrom, set_index, name, params);
        }
        for (const auto& g : gene_p_groups)
          store_line(test_lines, test_keys.at("gene_p" + g.first), i, true, "GENE_P_" + g.first, "", chrom,
                     set_index, name, params);
      }
    }
  }
  // The names move to work because the object that finishes the set may not be the one that began
  // it, as with the copies in begin_joint_tests.
  work.row_kinds = std::move(row_kinds_);
  row_kinds_.clear();
}

// Deferred weights must have been computed before this call. Everything about the set comes from
// work; the members used are settings and the current result.
std::vector<std::string> JTests::finish_joint_test(JointSetWork& work, const in_files& files, const param* params) {
  const int chrom = work.chrom, set_index = work.set_index;
  const int P = params->n_pheno;
  const bool split = params->split_by_pheno;
  std::vector<std::vector<std::string>>& test_lines = work.lines;
  for (JointSetWork::PendingSbat& ps : work.sbat) {
    NNLS& nnls = ps.nnls;
    nnls.finish_planned(ps.plan);
    finish_sbat(nnls);
    // The df member may belong to another set by now, so the value saved with the pending test is
    // put back before its line is written.
    df = ps.df;
    test_lines.at(ps.row).at(static_cast<size_t>(ps.trait)) =
        line(false, ps.name, "", ps.trait + 1, chrom, set_index, ps.trait_name, params);
  }
  std::vector<std::string> out(P);
  // One line of all traits per filled row: a trait that wrote nothing to a
  // row another trait filled (a group tested for one trait only) gets NA
  // columns there, so that every line is whole.
  if (!split) {
    for (const auto& kv : work.row_kinds) {
      std::vector<std::string>& row = test_lines[kv.first];
      for (int i = 0; i < P; ++i) {
        if (!row[i].empty()) continue;
        reset_vals();
        row[i] = line(kv.second.first, kv.second.second, "", i + 1, chrom, set_index, files.pheno_names.at(i), params);
      }
    }
  }
  // Rows in bit order.
  for (const std::vector<std::string>& row : test_lines)
    for (int i = 0; i < P; ++i) out[split ? i : 0] += row[i];
  // Rows that no test filled are empty and add nothing, so a set without results gives empty
  // texts.
  return out;
}
