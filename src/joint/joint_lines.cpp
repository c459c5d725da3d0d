// Result lines of the joint tests: a set is reported like a variant (its
// chromosome, position and name; NA alleles and effects), in the regular
// layout (one line per trait, or one line of all traits) or the QLB layout.
#include <charconv>
#include <cmath>
#include <string>

#include "frame/pvalues.h"
#include "joint/joint_tests.h"

namespace {

// Default stream formatting of a double ("%g").
std::string num(double x) {
  char buf[64];
  // Adding 0.0 turns -0.0 into 0.0, so that a zero never prints with a minus sign.
  const auto res = std::to_chars(buf, buf + sizeof(buf), x + 0.0, std::chars_format::general, 6);
  return std::string(buf, res.ptr);
}

bool present(double plog) { return plog != -9 && !std::isnan(plog); }

}  // namespace

std::string JTests::print_output(int bit, const std::string& suffix, int trait, int chrom, int set_index,
                                 const std::string& trait_name, const param* params) {
  std::string name = test_names.at(static_cast<size_t>(bit));
  if (!suffix.empty()) name += "_" + suffix;
  return line(false, name, "", trait, chrom, set_index, trait_name, params);
}

// Only the ten fixed keys have a display name; the key of a mask group has an index past the end
// of test_names and makes at() throw. Key "sbat" with suffix "M1" gives "SBAT_M1".
std::string JTests::test_name(const std::string& key, const std::string& suffix) const {
  std::string name = test_names.at(test_keys.at(key));
  if (!suffix.empty()) name += "_" + suffix;
  return name;
}

void JTests::store_line(std::vector<std::vector<std::string>>& lines, uint32_t row, int ph, bool gene,
                        const std::string& name, const std::string& strongest, int chrom, int set_index,
                        const std::string& trait_name, const param* params) {
  // The row's kind and name are kept so that finish_joint_test can write NA columns for traits
  // that left this row empty. ph counts from 0, while line() counts traits from 1.
  row_kinds_[row] = {gene, name};
  lines.at(row).at(static_cast<size_t>(ph)) =
      line(gene, name, strongest, ph + 1, chrom, set_index, trait_name, params);
}

std::string JTests::print_gene_output(const std::string& name, const std::string& strongest, int trait, int chrom,
                                      int set_index, const std::string& trait_name, const param* params) {
  return line(true, name, strongest, trait, chrom, set_index, trait_name, params);
}

// Formats whatever pval, plog, chisq and df hold at the call, so the test must have run just
// before; -9 prints as NA.
std::string JTests::line(bool gene, const std::string& test, const std::string& strongest, int trait, int chrom,
                         int set_index, const std::string& trait_name, const param* params) {
  const vset& set = set_of(chrom, set_index);
  const int ph = trait - 1;
  std::string s;
  if (params->qlb_out) {
    const bool valid = pval != -9 && !std::isnan(pval) && std::isfinite(plog);
    s = set.ID + "\t" + std::to_string(set.chrom) + "\t" + std::to_string(set.pos) + "\tref\tset\t" + trait_name +
        "\t" + params->cohort_name + "\t" + (gene ? test : qlb_test_prefix + test) + "\tNA\tNA\tNA\t";
    // A result past max_log10p is printed at that cap unless uncapped p-values were asked for, and
    // a plog of 0 prints as 0.9999999 instead of 1.
    if (!valid)
      s += "NA";
    else if (plog > max_log10p && !params->uncapped_pvals)
      s += convert_logp_raw(max_log10p, max_log10p);
    else if (plog > 0)
      s += convert_logp_raw(plog, max_log10p);
    else
      s += "0.9999999";
    s += "\tNA\t" + std::to_string(params->pheno_counts(ph, 0)) + "\tNA\tNA\tNA\t" +
         (params->trait_mode == 1 ? std::to_string(params->pheno_counts(ph, 1)) : std::string("NA")) +
         "\tNA\tNA\tNA\t";
    if (gene) {
      s += valid ? "DF=" + std::to_string(df) : std::string("DF=0");
      if (!strongest.empty()) s += ";STRONGEST_MASK=" + strongest;
      s += valid ? ";LOG10P=" + num(plog) : std::string(";LOG10P=NA");
      s += ";NO_BETA";
    } else {
      s += valid ? "DF=" + std::to_string(df) + ";LOG10P=" + num(plog) + ";NO_BETA" : "DF=0;LOG10P=NA;NO_BETA";
    }
    s += "\n";
    reset_vals();
    return s;
  }
  const bool split = params->split_by_pheno;
  // With all traits on one line, only trait 1 writes the leading columns and only the last trait
  // ends the line. The pieces must therefore be joined in trait order, with none left out.
  if (split || trait == 1) {
    s = std::to_string(set.chrom) + " " + std::to_string(set.pos) + " " + set.ID + " NA NA NA";
    if (params->af_cc) s += " NA NA";
    if (params->dosage_mode && !params->build_masks) s += " NA";
    if (split) {
      s += " " + std::to_string(params->pheno_counts(ph, 0) + params->pheno_counts(ph, 1));
      if (params->af_cc)
        s += " " + std::to_string(params->pheno_counts(ph, 0)) + " " + std::to_string(params->pheno_counts(ph, 1));
    } else {
      s += " NA";
      if (params->af_cc) s += " NA NA";
      s += " NA NA NA";
    }
    s += " " + (gene ? test : test_prefix + test);
  }
  s += " NA NA";
  s += (chisq == -9 || !std::isfinite(chisq)) ? " NA" : " " + num(chisq);
  s += (plog == -9 || !std::isfinite(plog)) ? " NA" : " " + num(plog);
  if (split) {
    // reset_vals does not touch df, which may still belong to an earlier test, so it is printed
    // only beside a finite plog.
    s += present(plog) && std::isfinite(plog) ? " DF=" + std::to_string(df) : std::string(" DF=NA");
    if (gene && !strongest.empty()) s += ";STRONGEST_MASK=" + strongest;
    s += "\n";
  } else if (trait == params->n_pheno) {
    s += " DF=NA\n";
  }
  // Without this reset, a trait whose tests do not run would print the result of the line before
  // it.
  reset_vals();
  return s;
}
