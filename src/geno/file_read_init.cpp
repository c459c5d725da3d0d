// Genotype metadata set-up of a run and the step-2 chunk reader: the Data
// drivers of the genotype input.
#include <algorithm>
#include <string>

#include "run/data.h"
#include "geno/bgen/prep_bgen.h"
#include "geno/bgen_blocks.h"

void Data::file_read_initialization() {
  files.chr_counts.assign(params.n_chrom, 0);

  if (params.run_l0_only) prep_parallel_l0();
  if (params.condition_on_snps) get_conditional_vars(in_filters.condition_snp_map, &files, &params, sout);

  if (params.file_type == "bed")
    read_bed_bim_fam(&files, &params, &in_filters, snpinfo, chr_map, sout);
  else if (params.file_type == "pgen")
    read_pgen_pvar_psam(&files, &params, &in_filters, &Gblock, snpinfo, chr_map, sout);
  else {
    prep_bgen(&files, &params, &in_filters, snpinfo, chr_map, Gblock.bgen_reader, sout);
    set_bgen_file_counts(&files, &params, &in_filters, &Gblock);
  }

  params.n_variants = static_cast<uint32_t>(snpinfo.size());

  if (!params.test_mode && !params.force_run_step1 &&
      params.n_variants > static_cast<uint32_t>(params.max_variants_step1))
    throw "it is not recommened to use more than " + std::to_string(params.max_variants_step1) +
        " variants in step 1 (otherwise use '--force-step1'). " + params.web_help;
  if (params.set_min_info && !params.dosage_mode)
    sout << "WARNING: Dosages are not present in the genotype file. Option --minINFO is skipped.\n";
}

void Data::readChunk(const std::vector<uint64_t>& indices, int chrom,
                     std::vector<std::vector<unsigned char>>& raw_buffers,
                     std::vector<uint32_t>& lengths_C, std::vector<uint32_t>& lengths_D,
                     std::vector<variant_block>& variant_blocks) {
  const size_t n = indices.size();
  if (params.file_type == "bgen") {
    if (params.bgen_fast_path)  // raw blocks, decoded by parseSNP inside the caller's loop
      readChunkFromBGEN(files.geno_ifstream, files.bgen_file, Gblock.n_file_samples, params.bgen_zlib,
                        indices, snpinfo, raw_buffers, lengths_C, lengths_D, &Gblock.bgen_state->window);
    else  // decoded while read, on this thread
      readChunkFromBGENFileToG(indices, chrom, snpinfo, &params, &Gblock, &in_filters, pheno_data.masks,
                               pheno_data.phenotypes_raw, variant_blocks);
    return;
  } else if (params.file_type == "pgen") {
    // Read and decoded at once, in parallel.
    readChunkFromPGENFileToG(indices, chrom, &params, &in_filters, &Gblock, pheno_data.masks,
                             pheno_data.phenotypes_raw, snpinfo, variant_blocks);
    return;
  }
  // PLINK 1: raw records, decoded by parseSNP inside the caller's loop.
  // Records that follow each other in the file are read together (up to
  // about 8 MB at a time): one seek and one read instead of one per record.
  const uint64_t rb = files.bed_row_bytes;
  const size_t max_run = static_cast<size_t>(std::max<uint64_t>(1, (uint64_t{8} << 20) / std::max<uint64_t>(1, rb)));
  std::vector<unsigned char> run;
  raw_buffers.resize(n);
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && j - i < max_run && snpinfo[indices[j]].offset == snpinfo[indices[j - 1]].offset + 1) j++;
    jumpto_bed(snpinfo[indices[i]].offset, rb, files.geno_ifstream);
    if (j - i == 1) {
      raw_buffers[i].resize(rb);
      read_bed_record(files.geno_ifstream, raw_buffers[i].data(), rb, files);
    } else {
      run.resize((j - i) * rb);
      read_bed_record(files.geno_ifstream, run.data(), run.size(), files);
      for (size_t k = i; k < j; k++) {
        const unsigned char* src = run.data() + (k - i) * rb;
        raw_buffers[k].assign(src, src + rb);
      }
    }
    i = j;
  }
}
