// The GENE_P strategy: per mask group the burden ACAT, SBAT and the ACAT of
// the masks' ACATV and SKATO-ACAT results, combined by ACAT into one p-value
// per group that names the group's strongest mask.
#include <iostream>

#include "frame/acat.h"
#include "joint/joint_tests.h"

namespace {

// Values of an ordered map in key order.
Eigen::ArrayXd map_values(const std::map<std::string, double>& m) {
  Eigen::ArrayXd a(m.size());
  int i = 0;
  for (const auto& kv : m) a(i++) = kv.second;
  return a;
}

// Keeps the name with the largest value offered. The comparison is strict, so the first of equal
// values wins: after 2.1 for A, 3.4 for B and 3.4 for C the name is B. It stays empty if nothing
// is offered.
struct Strongest {
  std::string name;
  double best = -1;
  void offer(const std::string& m, double x) {
    if (x > best) {
      best = x;
      name = m;
    }
  }
};

// The gene-based -log10 p-values (>= 0) of a record for trait ph: ACATV, then SKATO-ACAT.
template <class F>
void for_vc_values(const variant_block& vb, int ph, F f) {
  for (const char* t : {"ACATV", "SKATO-ACAT"}) {
    auto it = vb.vc_results.find(t);
    // A test that is absent, or whose table has no row for ph or no second column, is passed over
    // without a callback.
    if (it == vb.vc_results.end() || it->second.rows() <= ph || it->second.cols() < 2) continue;
    const double v = it->second(ph, 1);
    // Negative and NaN values are dropped here, so callers can store what they receive unchecked.
    if (v >= 0) f(std::string(t) == "ACATV", v);
  }
}

}  // namespace

void JTests::run_single_p_acat(int n, int chrom, int set_index, int ph, const std::string& trait_name,
                               const std::vector<variant_block>& records,
                               std::map<std::string, double>& gene_p_summary,
                               const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const ArrayXb>& mask,
                               std::vector<std::vector<std::string>>& test_lines, const param* params) {
  // Without splitting by trait, a test with no result still gets a line, written after reset_vals;
  // with splitting that line is left out.
  const bool split = params->split_by_pheno;
  const bool sbat_on = (test_list >> test_keys.at("sbat")) & 1u;
  // A GENE_P-type line (its name as given) or a joint-test line (the display
  // name of key `base` with suffix G) into the row of `key`.
  auto put_gene = [&](const std::string& key, const std::string& name, const std::string& strongest) {
    // No p-value is passed: the line takes the object's current values, so each result has to be
    // stored before the next one is computed.
    store_line(test_lines, test_keys.at(key), ph, true, name, strongest, chrom, set_index, trait_name, params);
  };
  auto put_test = [&](const std::string& base, const std::string& G) {
    store_line(test_lines, test_keys.at(base + G), ph, false, test_name(base, G), "", chrom, set_index, trait_name,
               params);
  };
  // ACATV-ACAT or SKATO-ACAT of a list into its row; the value enters C when accepted.
  auto vc_combined = [&](const std::vector<double>& L, const std::string& label, const std::string& key,
                         const std::string& name, std::map<std::string, double>& C) {
    if (!L.empty()) {
      // df records how many values were combined.
      df = static_cast<int>(L.size());
      get_chisq(get_acat(Eigen::Map<const Eigen::ArrayXd>(L.data(), L.size())));
      // A negative plog keeps the result out of the final combination, though its line is still
      // written.
      if (plog >= 0) C[label] = plog;
      put_gene(key, name, "");
    } else if (!split) {
      reset_vals();
      put_gene(key, name, "");
    }
  };
  auto gene_p_line = [&](std::map<std::string, double>& C, const std::string& key, const std::string& name,
                         const std::string& strongest) {
    if (!C.empty()) {
      df = static_cast<int>(C.size());
      get_chisq(get_acat(map_values(C)));
      put_gene(key, name, strongest);
    } else if (!split) {
      reset_vals();
      put_gene(key, name, "");
    }
  };

  // This group takes all n records without consulting usable_masks, and adds to the entries the
  // caller already put in gene_p_summary.
  if (all_masks_group) {
    // A group named X gives GENE_P_X; an unnamed one gives plain GENE_P.
    const std::string S = all_masks_group_name.empty() ? "" : "_" + all_masks_group_name;
    Strongest st;
    std::vector<double> LA, LS;
    for (int i = 0; i < n; ++i) {
      const variant_block& vb = records[i];
      if (mask_log10p(i) > 0) st.offer(vb.mask_name, mask_log10p(i));
      if (!vb.skip_vc)
        for_vc_values(vb, ph, [&](bool acatv, double v) {
          st.offer(vb.mask_name, v);
          (acatv ? LA : LS).push_back(v);
        });
    }
    vc_combined(LA, "ACATV-ACAT", "acatv_acat", model_prefix + "ACATV-ACAT" + S, gene_p_summary);
    vc_combined(LS, "SKATO-ACAT", "skato_acat", model_prefix + "SKATO-ACAT" + S, gene_p_summary);
    gene_p_line(gene_p_summary, "gene_p", "GENE_P" + S, st.name);
  }

  // The loop overwrites usable_masks for each group, so the full selection is kept aside. With
  // groups {A} and then {A, B}, mask B would otherwise be lost to the second after the first had
  // cleared it.
  const ArrayXb usable_all = usable_masks;
  for (const auto& grp : gene_p_groups) {
    const std::string& G = grp.first;
    const size_t g = grp.second.size();
    usable_masks = ArrayXb::Constant(n, false);
    Strongest st;
    std::vector<double> LA, LS;
    std::map<std::string, double> C;
    if (debug) std::cerr << G << ":\n";
    for (int i = 0; i < n; ++i) {
      const variant_block& vb = records[i];
      const bool ok = grp.second.count(vb.mask_name) && usable_all(i);
      usable_masks(i) = ok;
      if (!ok) continue;
      // A group defined with a single mask names no strongest mask, as there is no choice to
      // report.
      if (g > 1 && mask_log10p(i) > 0) st.offer(vb.mask_name, mask_log10p(i));
      if (!vb.skip_vc)
        for_vc_values(vb, ph, [&](bool acatv, double v) {
          if (g > 1) st.offer(vb.mask_name, v);
          (acatv ? LA : LS).push_back(v);
        });
    }
    const int n_usable = static_cast<int>(usable_masks.count());
    // None of the group's masks is usable: its rows are filled with reset values unless traits are
    // split, and nothing is computed.
    if (n_usable == 0) {
      if (!split) {
        reset_vals();
        put_test("acat", G);
        if (sbat_on)
          for (const char* k : {"sbat", "sbat_pos", "sbat_neg"})
            put_test(k, G);
        put_gene("acatv_acat" + G, model_prefix + "ACATV-ACAT_" + G, "");
        put_gene("skato_acat" + G, model_prefix + "SKATO-ACAT_" + G, "");
        put_gene("gene_p" + G, "GENE_P_" + G, "");
      }
      continue;
    }
    if (debug) std::cerr << "M=" << n_usable << "\n";
    // The call is not told the group; the narrowed usable_masks carries it, so the loop above must
    // come first.
    compute_acat(n, ph, records);
    if (plog >= 0) C["BURDEN-ACAT"] = plog;
    put_test("acat", G);
    if (sbat_on) {
      compute_qr_G(mask);
      compute_nnls(mask, y, G);
      // Both one-sided p-values must be valid, or none of the three SBAT results is used.
      if (valid_pval(pval_nnls_pos) && valid_pval(pval_nnls_neg)) {
        // Only the overall SBAT value enters C, and it must be saved and written before get_pv
        // loads the one-sided values, which are reported but not combined.
        if (plog >= 0) C["SBAT"] = plog;
        put_test("sbat", G);
        get_pv(pval_nnls_pos);
        put_test("sbat_pos", G);
        get_pv(pval_nnls_neg);
        put_test("sbat_neg", G);
      } else if (!split) {
        reset_vals();
        for (const char* k : {"sbat", "sbat_pos", "sbat_neg"})
          put_test(k, G);
      }
    }
    vc_combined(LA, "ACATV-ACAT", "acatv_acat" + G, model_prefix + "ACATV-ACAT_" + G, C);
    vc_combined(LS, "SKATO-ACAT", "skato_acat" + G, model_prefix + "SKATO-ACAT_" + G, C);
    // C holds at most four entries here: burden ACAT, SBAT, ACATV-ACAT and SKATO-ACAT. If SBAT is
    // off and the others are accepted, three are combined and df is 3.
    gene_p_line(C, "gene_p" + G, "GENE_P_" + G, st.name);
  }
}
