// Result lines of step 2: the separate-file line, the all-traits piece and the
// tab-separated QLB line of one variant (or mask) and one trait.
//
// Numbers are written as a default-formatted output stream writes them
// ("%g": six significant digits); "NA" replaces every missing or undefined
// value, so no "nan" or "inf" ever reaches a result file.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "frame/pvalues.h"
#include "frame/text_utils.h"
#include "step2/step2.h"

namespace {

// Default stream formatting of a double (a negative zero prints as 0).
// std::to_chars with the general format and precision 6 writes exactly what
// printf's "%g" writes, without the locale and format-string overhead.
std::string num(double x) {
  // Adding 0.0 turns a negative zero into a positive one. 1234567 becomes "1.23457e+06" and
  // 0.0001234567 becomes "0.000123457". A NaN would come out as "nan", so the callers must screen
  // their values first. to_chars writes no terminator, hence the explicit end pointer.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof(buf), x + 0.0, std::chars_format::general, 6);
  return std::string(buf, res.ptr);
}

// Appends " " and the number (or the text) to s, without temporaries.
void add_num(std::string& s, double x) {
  // The digits start one place behind the space, so a single append copies separator and number
  // together.
  char buf[64];
  buf[0] = ' ';
  const auto res = std::to_chars(buf + 1, buf + sizeof(buf), x + 0.0, std::chars_format::general, 6);
  s.append(buf, res.ptr);
}
// The wide argument type lets print_sum_stats_all pass a difference of counts without int
// overflow; the buffer holds the space and any 64-bit value with its sign.
void add_int(std::string& s, long long v) {
  char buf[32];
  buf[0] = ' ';
  const auto res = std::to_chars(buf + 1, buf + sizeof(buf), v);
  s.append(buf, res.ptr);
}

// "%f" never switches to an exponent, so the largest double needs 309 digits before the point,
// plus sign and decimals; a buffer the size of the one in num would cut it off.
std::string num_f(double x) {
  char buf[512];
  std::snprintf(buf, sizeof(buf), "%f", x);
  return buf;
}

// The standard error can be printed: not negative and a normal number.
bool se_ok(double se) { return se >= 0 && !is_nan(se); }

// The statistic and its log10 p can be printed. A chi-square of 0 has log10 p
// 0 (p = 1), which is a valid result.
bool pval_ok(double chisq, double logp, bool is_valid) {
  // Comparisons with NaN are false, so NaN fails here, as do infinities and the -1 placeholders
  // that print_na_sumstats passes.
  return is_valid && chisq >= 0 && std::isfinite(chisq) && logp >= 0 && std::isfinite(logp);
}

// Must stay the same condition as the one for INFO in header_common.
bool print_info_col(const param* params) { return params->dosage_mode && !params->build_masks; }

// The frequency fields of a line: A1FREQ (with the case and control
// frequencies under --af-cc), INFO when printed, and N.
void add_frequency_fields(std::string& s, double af, double af_case, double af_control, double info, int n,
                          const param* params) {
  // A negative frequency stands for a missing one. No space precedes this field, since the variant
  // prefix already ends in one.
  if (af < 0)
    s += "NA";
  else
    s += num(af);
  if (params->af_cc) {
    if (af < 0) {
      s += " NA NA";
    } else {
      add_num(s, af_case);
      add_num(s, af_control);
    }
  }
  if (print_info_col(params)) {
    if (info < 0)
      s += " NA";
    else
      add_num(s, info);
  }
  add_int(s, n);
}

// BETA SE and CHISQ LOG10P, each pair "NA NA" when it cannot be printed.
void add_effect_fields(std::string& s, double beta, double se, double chisq, double logp, bool is_valid) {
  // The two pairs are judged separately: a negative standard error blanks BETA and SE but leaves a
  // valid statistic in place. A failed test blanks only CHISQ and LOG10P, because is_valid is not
  // consulted for the first pair.
  if (se_ok(se)) {
    add_num(s, beta);
    add_num(s, se);
  } else {
    s += " NA NA";
  }
  if (pval_ok(chisq, logp, is_valid)) {
    add_num(s, chisq);
    add_num(s, logp);
  } else {
    s += " NA NA";
  }
}

}  // namespace

std::string print_sum_stats_line(int snp_index, int ph, const std::string& prefix,
                                 const std::string& test_string, const std::string& model_type,
                                 const variant_block* block_info, const data_thread* dt_thr,
                                 const std::vector<snp>& snpinfo, const in_files& files,
                                 const param& params) {
  if (params.qlb_out) {
    std::string name = files.pheno_names.at(ph);
    // With qlb_with_event the trait name is replaced by its entry in the event map; a name without
    // an entry is kept.
    if (params.qlb_with_event) {
      auto it = files.t2e_event_map.find(name);
      if (it != files.t2e_event_map.end()) name = it->second;
    }
    return print_sum_stats_head_qlb(snp_index, name, model_type, snpinfo, &params) +
           print_sum_stats_qlb(dt_thr->beta(ph), dt_thr->beta_se(ph), dt_thr->chisq(ph),
                               dt_thr->log10p(ph), block_info->af_trait(ph), block_info->info_trait(ph),
                               block_info->mac_trait(ph), block_info->genocounts, ph,
                               !block_info->test_fail(ph), 1, &params, dt_thr->score(ph),
                               dt_thr->correction_factor(ph), -1, dt_thr->score_variance_out(ph));
  }

  std::string out;
  // In the one-file layout only trait 0 brings the variant prefix, so the pieces of a variant must
  // be joined in trait order to form one line. With split files every trait's line needs its own
  // prefix.
  if (params.split_by_pheno || ph == 0) out = prefix;
  const bool split = params.split_by_pheno;
  // A separate file reports the frequency, info score and sample size of its own trait. The shared
  // line has one set of these columns and takes the variant-wide values.
  const double af = split ? block_info->af_trait(ph) : block_info->af;
  const double info = split ? block_info->info_trait(ph) : block_info->info;
  const int n = split ? block_info->ns_trait(ph) : static_cast<int>(block_info->ns);
  // The size check keeps the case and control arrays from being read when they hold no entry for
  // this trait.
  const bool cc = params.af_cc && block_info->af_case.size() > ph;
  // ph counts from 0 here but from 1 in the callee, hence ph + 1.
  out += print_sum_stats(af, cc ? block_info->af_case(ph) : -1, cc ? block_info->af_control(ph) : -1,
                         block_info->n_hom_ref, block_info->n_hom_alt, info, n,
                         cc ? block_info->ns_case(ph) : 0, cc ? block_info->ns_control(ph) : 0,
                         test_string, dt_thr->beta(ph), dt_thr->beta_se(ph), dt_thr->chisq(ph),
                         dt_thr->log10p(ph), !block_info->test_fail(ph), 1, &params, ph + 1);
  return out;
}

// ph counts from 1 and matters only for the one-file layout; the split layout also drops the
// homozygote counts, for which its header has no columns.
std::string print_sum_stats(double af, double af_case, double af_control, int n_hom_ref, int n_hom_alt,
                            double info, int n, int n_case, int n_control, const std::string& test,
                            double beta, double se, double chisq, double logp, bool is_valid, int df,
                            const param* params, int ph) {
  if (params->split_by_pheno)
    return print_sum_stats_single(af, af_case, af_control, info, n, n_case, n_control, test, beta, se,
                                  chisq, logp, is_valid, df, params);
  return print_sum_stats_all(af, af_case, af_control, n_hom_ref, n_hom_alt, info, n, n_case, n_control,
                             test, beta, se, chisq, logp, is_valid, df, params, ph);
}

std::string print_sum_stats_single(double af, double af_case, double af_control, double info, int n,
                                   int n_case, int n_control, const std::string& test, double beta,
                                   double se, double chisq, double logp, bool is_valid, int df,
                                   const param* params) {
  std::string s;
  s.reserve(128);
  add_frequency_fields(s, af, af_case, af_control, info, n, params);
  if (params->af_cc) {
    add_int(s, n_case);
    add_int(s, n_control);
  }
  s += ' ';
  s += test;
  add_effect_fields(s, beta, se, chisq, logp, is_valid);

  s += ' ';
  // Remembers where EXTRA starts, so later steps can tell whether it already holds something. A
  // failed joint test with df 2 gives "TEST_FAIL;DF=2"; if nothing was added the field becomes
  // "NA", which keeps the column count fixed.
  const size_t extra_at = s.size();
  if (!is_valid) s += "TEST_FAIL";
  if (params->joint_test) {
    if (s.size() > extra_at) s += ";";
    if (df < 0) {
      s += "DF=NA";
    } else {
      s += "DF=";
      s += std::to_string(df);
    }
  }
  if (s.size() == extra_at) s += "NA";
  s += '\n';
  return s;
}

// Returns one trait's piece of a shared line: the first trait adds the common columns, the last
// adds EXTRA and the newline, and those between add only their four values. With a single trait,
// one call does both.
std::string print_sum_stats_all(double af, double af_case, double af_control, int n_hom_ref,
                                int n_hom_alt, double info, int n, int /*n_case*/, int /*n_control*/,
                                const std::string& test, double beta, double se, double chisq,
                                double logp, bool is_valid, int df, const param* params, int ph) {
  std::string s;
  s.reserve(96);
  if (ph == 1) {
    add_frequency_fields(s, af, af_case, af_control, info, n, params);
    // N_CASES and N_CONTROLS are filled with NA in this layout, which keeps the later columns
    // aligned with the header.
    if (params->af_cc) s += " NA NA";
    if (n_hom_ref < 0) {
      s += " NA NA NA";
    } else {
      add_int(s, n_hom_ref);
      // Heterozygotes are what remains of N: 100 samples with 60 and 10 homozygotes leave 30.
      add_int(s, static_cast<long long>(n) - n_hom_ref - n_hom_alt);
      add_int(s, n_hom_alt);
    }
    s += ' ';
    s += test;
  }
  add_effect_fields(s, beta, se, chisq, logp, is_valid);
  // The last trait's piece must be written even when that trait is not tested, or the line would
  // lack EXTRA and its newline. EXTRA carries only DF here, so a failed test shows just as NA
  // values.
  if (ph == params->n_pheno) {
    if (params->joint_test) {
      if (df < 0) {
        s += " DF=NA";
      } else {
        s += " DF=";
        s += std::to_string(df);
      }
    } else {
      s += " NA";
    }
    s += "\n";
  }
  return s;
}

std::string print_sum_stats_qlb(double beta, double se, double chisq, double logp, double af, double info,
                                double mac, const Eigen::MatrixXi& genocounts, int ph, bool is_valid,
                                int df, const param* params, double score, double cf,
                                double cf_burden, double score_variance) {
  const double z = params->zcrit;
  const int type = params->trait_mode;
  std::string s;
  s.reserve(256);

  // Beyond the log10 limit the text is the fixed numerical_zero, unless uncapped p-values are
  // requested. A logp of 0 (p = 1) prints as 0.9999999. NaN and negative values also reach the
  // last branch, but their text is not used because valid_p is then false.
  std::string ptext;
  if (logp > params->log10_nl_dbl_dmin && !params->uncapped_pvals)
    ptext = num(params->numerical_zero);
  else if (logp > 0)
    ptext = convert_logp_raw(logp, params->log10_nl_dbl_dmin);
  else
    ptext = "0.9999999";

  const bool valid_p = pval_ok(chisq, logp, is_valid);
  const bool valid_se = se_ok(se);
  // Records that the effect columns were filled from a usable standard error; the Info items below
  // depend on it.
  bool effect_from_se = false;
  bool or_printed = false;
  double or_se = 0;
  if (!is_valid || (!valid_se && !valid_p)) {
    s += "NA\tNA\tNA\tNA";
  } else if (!valid_se) {
    s += "NA\tNA\tNA\t" + ptext;
  } else {
    effect_from_se = true;
    // Quantitative effects stay on the trait's scale: beta 0.5 with se 0.1 and z = 2 prints 0.5,
    // 0.3 and 0.7.
    if (type == 0) {
      s += num(beta) + "\t" + num(beta - z * se) + "\t" + num(beta + z * se);
    } else if (type == 1 && !params->firth && valid_p) {
      // Rows 0 to 2 of genocounts hold cases by genotype and rows 3 to 5 controls; a1 and b1 count
      // alternate alleles, a0 and b0 reference alleles. Cases 50, 40, 10 and controls 60, 35, 5
      // give a1 = 60, a0 = 140, b1 = 45, b0 = 155, so OR = 60.5 * 155.5 / (45.5 * 140.5), about
      // 1.47. The added 0.5 keeps an empty cell from causing a division by zero or a log of zero.
      const double a1 = genocounts(1, ph) + 2.0 * genocounts(2, ph);
      const double a0 = genocounts(1, ph) + 2.0 * genocounts(0, ph);
      const double b1 = genocounts(4, ph) + 2.0 * genocounts(5, ph);
      const double b0 = genocounts(4, ph) + 2.0 * genocounts(3, ph);
      const double OR = (a1 + 0.5) * (b0 + 0.5) / ((b1 + 0.5) * (a0 + 0.5));
      // The standard error is derived backwards so that (log OR / or_se)^2 equals the chi-square,
      // which ties the interval to the reported test: |log OR| = 0.4 with chi-square 4 gives 0.2.
      or_se = std::fabs(std::log(OR)) / std::sqrt(chisq);
      or_printed = true;
      s += num(OR) + "\t" + num(OR * std::exp(-z * or_se)) + "\t" + num(OR * std::exp(z * or_se));
    } else {
      // Firth runs, count and time-to-event traits, and binary traits without a printable p-value
      // exponentiate the model's own beta and its limits.
      s += num(std::exp(beta)) + "\t" + num(std::exp(beta - z * se)) + "\t" + num(std::exp(beta + z * se));
    }
    s += "\t" + (valid_p ? ptext : std::string("NA"));
  }

  s += "\t" + (af < 0 ? std::string("NA") : num(af));

  // Without a positive allele count the genotype counts are not used: only the totals from
  // pheno_counts are printed. Each branch must write eight fields, NA included, to keep Info in
  // its column.
  if (mac <= 0) {
    s += "\t" + std::to_string(params->pheno_counts(ph, 0)) + "\tNA\tNA\tNA";
    if (type == 1)
      s += "\t" + std::to_string(params->pheno_counts(ph, 1)) + "\tNA\tNA\tNA";
    else
      s += "\tNA\tNA\tNA\tNA";
  } else {
    const int c0 = genocounts(0, ph), c1 = genocounts(1, ph), c2 = genocounts(2, ph);
    s += "\t" + std::to_string(c0 + c1 + c2) + "\t" + std::to_string(c0) + "\t" + std::to_string(c1) +
         "\t" + std::to_string(c2);
    // Only binary and time-to-event traits have a second group; for the others the case columns
    // hold all counted samples.
    if (type == 1 || type == 3) {
      const int d0 = genocounts(3, ph), d1 = genocounts(4, ph), d2 = genocounts(5, ph);
      s += "\t" + std::to_string(d0 + d1 + d2) + "\t" + std::to_string(d0) + "\t" + std::to_string(d1) +
           "\t" + std::to_string(d2);
    } else {
      s += "\tNA\tNA\tNA\tNA";
    }
  }

  std::string items;
  // Puts the separator before every item but the first, so optional items can be skipped freely.
  auto add = [&items](const std::string& item) {
    if (!items.empty()) items += ";";
    items += item;
  };
  if (effect_from_se) {
    // The Effect column holds a ratio for these traits, so beta and its standard error are kept
    // here on the log scale. SE is added only when the ratio came from allele counts, because its
    // error then differs from the model's. Quantitative traits need just the standard error.
    if (type != 0) {
      add("QUORVEL_BETA=" + convert_double_to_str(beta));
      add("QUORVEL_SE=" + convert_double_to_str(se));
      if (or_printed) add("SE=" + convert_double_to_str(or_se));
    } else {
      add("QUORVEL_SE=" + num_f(se));
    }
  }
  if (print_info_col(params) && info >= 0) add("INFO=" + convert_double_to_str(info));
  if (mac >= 0) add("MAC=" + num_f(mac));
  // The missing value is recognised by exact comparison, so callers must pass missing_value_double
  // itself and not a computed value.
  if (score != params->missing_value_double) add("SCORE=" + convert_double_to_str(score));
  if (score_variance != params->missing_value_double)
    add("SKATV=" + convert_double_to_str(std::fabs(cf) * score_variance));
  // -1 means that there is no burden factor, as print_sum_stats_line passes it.
  if (cf_burden != -1) add("CF_BURDEN=" + num_f(cf_burden));
  if (params->joint_test) add("DF=" + std::to_string(df));
  // This item is written in both cases, so Info is never empty.
  add(valid_p ? "LOG10P=" + convert_double_to_str(logp) : std::string("LOG10P=NA"));
  if (se < 0) add("NO_BETA");
  s += "\t" + items + "\n";
  return s;
}

// Keeps an untested trait's place in the line: the four -1 values and the false flag make every
// statistic print as NA. The prefix goes only to trait 0, as the one-file layout requires.
std::string print_na_sumstats(int ph, int df, const std::string& prefix, const std::string& test,
                              const variant_block* block_info, const param& params) {
  const bool cc = params.af_cc && block_info->af_case.size() > ph;
  std::string out = ph == 0 ? prefix : std::string();
  out += print_sum_stats(block_info->af, cc ? block_info->af_case(ph) : -1,
                         cc ? block_info->af_control(ph) : -1, block_info->n_hom_ref,
                         block_info->n_hom_alt, block_info->info, static_cast<int>(block_info->ns),
                         cc ? block_info->ns_case(ph) : 0, cc ? block_info->ns_control(ph) : 0, test, -1,
                         -1, -1, -1, false, df, &params, ph + 1);
  return out;
}
