// Result lines of the MultiPhen test: the header of its result file, the
// regular line and the body of the QLB line of one variant.
#include <cmath>
#include <sstream>

#include "frame/variant_block.h"
#include "geno/geno.h"
#include "ordinal/multiphen.h"
#include "step2/step2.h"

namespace {

// The smallest p-value a line shows: an underflowed tail probability is
// floored here rather than printed as 0 (-log10 infinite).
constexpr double kPvalueFloor = 2.2250738585072014e-307;

bool has_pvalue(double p) { return !(p == -1.0 || std::isnan(p)); }

double shown_pvalue(double p) { return p < kPvalueFloor ? kPvalueFloor : p; }

}  // namespace

std::string print_header_output_all_multiphen(const param* /*params*/) {
  return "CHROM GENPOS ID ALLELE0 ALLELE1 MAC A1FREQ N LOG10P MULTINOM IT UP FIRTH\n";
}

std::string MultiPhen::print_sumstats(int snp_index, const variant_block& block, const std::vector<snp>& snps) const {
  std::ostringstream out;
  out << print_sum_stats_head(snp_index, snps) << block.mac << " " << block.af << " " << block.ns << " ";
  if (has_pvalue(pval_test))
    out << -std::log10(shown_pvalue(pval_test));
  else
    out << "NA";
  const bool binom = response == "binom";
  out << " " << (binom ? 0 : 1) << " " << iterations_total << " " << updates_total << " "
      << (binom && firth_binom ? 1 : 0) << "\n";
  return out.str();
}

std::string MultiPhen::print_sum_stats_qlb(const variant_block& block) const {
  std::ostringstream out;
  const bool tested = has_pvalue(pval_test);
  out << "NA\tNA\tNA\t";
  if (tested)
    out << shown_pvalue(pval_test);
  else
    out << "NA";
  const int c0 = block.genocounts(0, 0), c1 = block.genocounts(1, 0), c2 = block.genocounts(2, 0);
  out << "\t" << block.af_trait(0) << "\t" << (c0 + c1 + c2) << "\t" << c0 << "\t" << c1 << "\t" << c2
      << "\tNA\tNA\tNA\tNA\t";
  out << "DF=" << (tested ? Ny : 0) << ";NO_BETA;IT=" << iterations_total << ";UP=" << updates_total
      << ";BIN=" << (response == "binom" ? 1 : 0);
  if (!bhat.empty()) {
    out << ";BHAT=";
    for (size_t i = 0; i < bhat.size(); ++i) out << (i ? "," : "") << bhat[i];
  }
  out << "\n";
  return out.str();
}
