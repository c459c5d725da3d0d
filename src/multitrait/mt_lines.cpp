// The result file of the multi-trait tests: its header and one line per
// variant. Numbers are written as printf's %g (six significant digits);
// what a test could not give is written "NA".
#include <charconv>
#include <cmath>
#include <string>

#include "frame/variant_block.h"
#include "geno/geno.h"
#include "multitrait/mtests.h"
#include "step2/step2.h"

namespace {

constexpr double kLog10Two = 0.3010299956639812;

void put(std::string& out, double x, bool valid = true) {
  out += ' ';
  if (!valid || !std::isfinite(x)) {
    out += "NA";
    return;
  }
  // printf's %g: six significant digits, the shorter of the fixed and the
  // exponent form, no trailing zeros.
  char buf[32];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 6);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

}  // namespace

std::string print_header_output_all_multitrait(const param* params) {
  std::string s = "CHROM GENPOS ID ALLELE0 ALLELE1 MAC A1FREQ N";
  s += " LOG10P.MINP0 LOG10Q.MINP0";
  s += " LOG10P.MANOVA LOG10P.OMNIBUS0 LOG10BF.BAYES LOG10P.NNLS0 LOG10P.SUMZ0 LOG10P.NPMANOVA LOG10P.HOMNIBUS0 "
       "LOG10P.CPC0";
  s += " LOG10P.RCPC0SUMCHI2 LOG10P.RCPC0FISHER LOG10P.RCPC0ACAT";
  s += " LOG10P.ACPC0SUMCHI2 LOG10P.ACPC0FISHER LOG10P.ACPC0ACAT";
  s += " LOG10Q.NNLS0";
  for (const char* name : {" Z.Y0", " Z.PC0", " Z.RPC0", " Z.APC0"})
    for (int j = 1; j <= params->n_pheno; j++) s += name + std::to_string(j);
  return s + "\n";
}

void MTests::print_sumstats(const MTestsResults& r, int snp_index, const variant_block& vb,
                            const std::vector<snp>& snpinfo, std::string& out) const {
  check_setup_data();
  // "CHROM GENPOS ID ALLELE0 ALLELE1", then each value after a space.
  out.clear();
  append_sum_stats_head(out, snp_index, snpinfo);
  out.pop_back();
  put(out, vb.mac_trait.size() > 0 ? vb.mac_trait(0) : vb.mac);
  put(out, vb.af_trait.size() > 0 ? vb.af_trait(0) : vb.af);
  put(out, Neff0);
  const bool d = r.defined;
  // MINP0: the smallest per-trait p-value, then corrected for the q traits.
  double minp = -1;
  for (uint32_t i = 0; i < n_traits; i++) minp = std::max(minp, r.logp_univar(i));
  const bool minp_ok = d && minp >= 0;
  put(out, minp, minp_ok);
  put(out, std::max(0.0, minp - std::log10(static_cast<double>(n_traits))), minp_ok);
  for (int t = 0; t < n_tests; t++) put(out, r.logp_mt(t), d && r.valid(t));
  // NNLS0 corrected for the two signs: -log10 min(1, 2p).
  const double v = r.logp_mt(MT_NNLS0);
  put(out, v > kLog10Two ? v - kLog10Two : 0.0, d && r.valid(MT_NNLS0));
  for (const Eigen::VectorXd* z : {&r.bhat, &r.bhat_pc, &r.bhat_rpc, &r.bhat_apc})
    for (uint32_t i = 0; i < n_traits; i++) put(out, (*z)(i), d);
  out += '\n';
}
