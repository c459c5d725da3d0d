// The per-variant Firth correction of the correction gate. The option checks
// of the step-2 driver stop a "--firth" run before any test, so this is
// reached only when that correction is built.
#include "step2/step2.h"

void run_firth_correction_snp(int /*chrom*/, int ph, const variant_geno& /*g*/, variant_block* block_info,
                              data_thread* /*dt*/, const phenodt& /*pheno*/, const ests& /*e*/, f_ests& /*fe*/,
                              const param& /*params*/, mstream& /*sout*/) {
  block_info->test_fail(ph) = true;
}
