// BGEN genotype blocks: the step-1 block readers (fast 8-bit path and
// BgenParser path), the raw chunk reader of step 2 on the fast path with its
// per-variant decoder, and the step-2 chunk reader through BgenParser.
//
// Every read checks that the record at a variant's offset is that variant
// (a stale index is an error, not another variant's genotypes) and every
// failure names the BGEN file.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "frame/param.h"
#include "frame/variant_block.h"
#include "geno/geno.h"

// Sets n_file_samples and n_file_variants of gblock once the BGEN file is open
// (from bgen_reader's header, or on the fast path from the exclusion flags and
// the header of the genotype input stream).
void set_bgen_file_counts(in_files* files, const param* params, const filter* filters,
                          geno_block* gblock);

// ----------------------------------------------------------------- step 1
// Fast path: raw reads on the calling thread, decoding in a parallel loop.
// Fills rows 0 .. bs-1 of gblock->genotypes (and allele_freqs with "--prior-alpha").
void readChunkFromBGENFileToG_fast(int bs, uint32_t first, const std::vector<snp>& snps,
                                   const param* params, in_files* files, geno_block* gblock,
                                   const filter* filters);
// Through gblock->bgen_reader, sequential.
void readChunkFromBGENFileToG(int bs, uint32_t first, const std::vector<snp>& snps,
                              const param* params, geno_block* gblock, const filter* filters);

// ----------------------------------------------------------------- step 2
// Raw read of the fast path: for each position i of `indices` (into snps) the
// compressed genotype block of the variant into raw_buffers[i] with its block
// length C and decompressed length D. The three lists are made exactly as
// long as the chunk. The file is read through a window of window_buffer (kept
// by the caller from chunk to chunk; a buffer of the call's own when null).
void readChunkFromBGEN(std::istream& stream, const std::string& file_name, uint32_t n_file_samples,
                       bool zlib, const std::vector<uint64_t>& indices, const std::vector<snp>& snps,
                       std::vector<std::vector<unsigned char>>& raw_buffers,
                       std::vector<uint32_t>& lengths_C, std::vector<uint32_t>& lengths_D,
                       std::vector<unsigned char>* window_buffer = nullptr);

// Decodes one fast-path variant (raw_buffer of readChunkFromBGEN) into column i
// of gblock->genotypes and fills snp_data. Runs inside the caller's parallel
// loop; throws a message on a malformed block.
void parseSnpfromBGEN(int i, int chrom, const std::vector<unsigned char>& raw_buffer, uint32_t C,
                      uint32_t D, const param* params, const filter* filters,
                      const Eigen::Ref<const MatrixXb>& masks,
                      const Eigen::Ref<const Eigen::MatrixXd>& phenotypes, const snp* infosnp,
                      geno_block* gblock, variant_block* snp_data);

// Lets the fast path's sample loop take four samples at a time on processors
// with AVX2 (the default) or not (the two-at-a-time loop; for tests, which
// check both against the parser path).
void bgen_allow_avx2(bool allow);

// Step-2 chunk through gblock->bgen_reader: every variant of the chunk decoded
// into its column of gblock->genotypes with its statistics, in chunk order,
// on the calling thread.
void readChunkFromBGENFileToG(const std::vector<uint64_t>& indices, int chrom,
                              const std::vector<snp>& snps, const param* params, geno_block* gblock,
                              const filter* filters, const Eigen::Ref<const MatrixXb>& masks,
                              const Eigen::Ref<const Eigen::MatrixXd>& phenotypes,
                              std::vector<variant_block>& variant_blocks);
