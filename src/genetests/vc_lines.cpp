// Result lines of the gene-based tests of a mask: one "ADD-<TEST>" line per
// test and trait, ahead of the mask's own burden line.
#include "genetests/vc_tests.h"

#include "step2/step2.h"

// Appends the stored chi-square and -log10 p pairs to the record's text buffers, test by test and
// trait by trait within each. Without split output all traits share the first buffer and a missing
// result still gets NA fields, which keeps later traits in their columns; otherwise each trait has
// its own buffer and a missing result adds nothing.
void print_vc_sumstats(int variant_index, const std::string& model, const std::string& wgr_suffix,
                       variant_block* record, const std::vector<snp>& snpinfo, const in_files& files,
                       const param* params) {
  const param& p = *params;
  if (record->vc_results.empty()) return;
  const std::string prefix = p.qlb_out ? std::string() : print_sum_stats_head(variant_index, snpinfo);
  const int P = p.n_pheno;
  // Only grows the buffers, so text already in them survives and indexing by trait stays in range.
  if (static_cast<int>(record->sum_stats.size()) < P) record->sum_stats.resize(static_cast<size_t>(P));
  for (const auto& [test, E] : record->vc_results) {
    const std::string name = model + "-" + test;
    for (int i = 0; i < P && i < E.rows(); i++) {
      const double chisq = E(i, 0), logp = E(i, 1);
      // Pairs start out as -1, so a negative value means no result; NaN fails this comparison too,
      // while 0 (p = 1) counts.
      const bool has = logp >= 0;
      if (!p.split_by_pheno) {
        std::string& out = record->sum_stats[0];
        if (!has) {
          out += print_na_sumstats(i, 1, prefix, name, record, p);
          continue;
        }
        if (i == 0) out += prefix;
        out += print_sum_stats(-1, -1, -1, -1, -1, -1, p.pheno_counts.row(i).sum(), p.pheno_counts(i, 0),
                               p.pheno_counts(i, 1), name, -1, -1, chisq, logp, true, 1, params, i + 1);
        continue;
      }
      if (!has) continue;
      std::string& out = record->sum_stats[static_cast<size_t>(i)];
      if (p.qlb_out) {
        std::string trait = files.pheno_names.at(static_cast<size_t>(i));
        if (p.qlb_with_event) {
          auto it = files.t2e_event_map.find(trait);
          if (it != files.t2e_event_map.end()) trait = it->second;
        }
        // The corrected grid form for binary traits fills these factors; the vector can be empty
        // otherwise, so its size is tested before entry i is read.
        const bool with_cf = (p.firth || p.use_spa) && (test == "SKATO" || test == "SKATO-ACAT") &&
                             record->cf_burden.size() > i;
        out += print_sum_stats_head_qlb(variant_index, trait, model + wgr_suffix + "-" + test, snpinfo, params) +
               print_sum_stats_qlb(-1, -1, chisq, logp, -1, -1, -1, record->genocounts, i, true, 1, params,
                                   p.missing_value_double, -1, with_cf ? record->cf_burden(i) : -1,
                                   p.missing_value_double);
      } else {
        out += prefix + print_sum_stats(-1, -1, -1, -1, -1, -1, p.pheno_counts.row(i).sum(), p.pheno_counts(i, 0),
                                        p.pheno_counts(i, 1), name, -1, -1, chisq, logp, true, 1, params, i + 1);
      }
    }
  }
}
