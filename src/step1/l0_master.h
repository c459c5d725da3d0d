// Reading the master file of parallel level-0 jobs ("<prefix>.master": line 1
// the variant total and the block size, then one line "<name> <blocks>
// <variants>" per job). The file is outside input: every count is checked
// before a run relies on it.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

// One job line.
struct l0_master_job {
  std::string name;        // file prefix of the job's level-0 outputs
  int32_t n_blocks = 0;    // blocks of the job (0 to INT32_MAX)
  int32_t n_variants = 0;  // variants of the job (0 to INT32_MAX)
};

// Line 1; returns the variant total. Throws when it is missing, malformed or
// names another block size than block_size.
int64_t read_l0_master_header(std::istream& in, int32_t block_size);

// Line k + 1 (job k, 1-based) of a master file whose header was read
// ("--run-l0"). Throws "could not read line ..." when it is missing or
// malformed.
l0_master_job read_l0_master_job(std::istream& in, int32_t k);

// Every job line after the header ("--run-l1"), checked against the run's
// block and variant totals. Throws on a malformed line, a count out of range,
// or totals other than the run's.
std::vector<l0_master_job> read_l0_master_jobs(std::istream& in, int64_t total_blocks, int64_t n_variants,
                                               const std::string& file_name);
