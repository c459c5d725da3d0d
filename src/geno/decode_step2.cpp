// Step-2 per-variant decoding of raw chunks (PLINK 1 in plink1_decode.cpp;
// fast BGEN in bgen_blocks.cpp): one variant per call,
// inside the caller's parallel loop over the variants of a chunk.
#include <cmath>
#include <iostream>
#include <string>

#include "geno/bgen_blocks.h"
#include "geno/geno.h"

void parseSNP(int i, int chrom, std::vector<unsigned char>* raw_buffer, uint32_t C, uint32_t D,
              const param* params, const filter* filters, const Eigen::Ref<const MatrixXb>& masks,
              const Eigen::Ref<const Eigen::MatrixXd>& phenotypes, const snp* infosnp,
              geno_block* gblock, variant_block* snp_data, mstream& /*sout*/) {
  if (params->file_type == "bed") {
    parseSnpfromBed(i, chrom, *raw_buffer, params, filters, masks, phenotypes, infosnp, gblock, snp_data);
  } else if (params->file_type == "bgen" && params->bgen_fast_path) {
    parseSnpfromBGEN(i, chrom, *raw_buffer, C, D, params, filters, masks, phenotypes, infosnp, gblock,
                     snp_data);
  }
  // PLINK 2 and BGEN through the parser: decoded while the chunk was read.
}
