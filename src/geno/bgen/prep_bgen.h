// Opening the BGEN genotype data of a run: the variant list (from a scan of
// the file or from its index), the sample keys and sex codes (from the
// ".sample" file or the file itself), the sample selections, and the genotype
// source left open for the block readers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "frame/log.h"
#include "frame/param.h"
#include "geno/bgen/bgen_parser.h"
#include "geno/geno.h"

// Opens the "--bgen" file: fills snpinfo, the per-chromosome counts and list,
// chr_map (through check_snps_include_exclude), the sample side of params, and
// opens either files->geno_ifstream (fast path) or bgen_reader.
void prep_bgen(in_files* files, param* params, filter* filters, std::vector<snp>& snpinfo,
               std::map<int, std::vector<int>>& chr_map, BgenParser& bgen_reader, mstream& sout);

// Variant list of the main BGEN file from its index (files->bgi_file).
// `parser` is open on the BGEN file; it probes the first admitted record.
void read_bgi_file(BgenParser& parser, in_files* files, param* params, filter* filters,
                   std::vector<snp>& snpinfo, mstream& sout);

// Offsets of the wanted variants of a separate BGEN file from "<file>.bgi"
// (kind "conditional" or "interaction"): on return `wanted` holds exactly the
// IDs found, each with its record's byte offset.
void read_bgi_file(const std::string& kind, BgenParser& parser, const geno_file_info& info,
                   std::map<std::string, uint64_t>& wanted, param* params, mstream& sout);

// Reads the "--sample" file: sample keys, sex codes into params (and the FID
// and IID pairs with "--write-samples" or "--write-mask"); the number of
// samples must equal params->n_geno_samples (the BGEN header's).
void read_bgen_sample(const std::string& sample_file, param* params, std::vector<std::string>& keys,
                      mstream& sout);

// Sample file of a separate BGEN file: keys only (the caller compares the count).
void read_bgen_sample(const std::string& sample_file, std::vector<std::string>& keys, mstream& sout);
