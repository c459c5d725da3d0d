// The run's memory estimate, from the sizes of every subsystem's work.
#pragma once

#include "frame/log.h"
#include "frame/param.h"

#include <cstdint>
#include <string>

// " * approximate memory usage : " (and the level-0 disk estimate in step 1).
// Throws "Starting block > number of blocks analyzed" in single-variant step 2
// when --starting-block lies past the last block.
// Sets loco_tmp_prefix to --out when level-0 files are written without --lowmem-prefix.
// Returns the memory estimate in bytes.
int64_t print_usage_info(const param& params, in_files& files, mstream& sout);
// The estimate itself, in bytes: what the run will hold, component by
// component (the program and its libraries, per-thread buffers, the variant
// list, and the data and work of the step and mode).
int64_t usage_estimate_bytes(const param& params, const in_files& files);
// " * approximate memory usage : " and the amount, rounded up, in decimal
// megabytes, or gigabytes above 1,000,000,000 bytes.
std::string memory_usage_line(int64_t bytes);
inline int64_t print_usage_info(const param* params, in_files* files, mstream& sout) {
  return print_usage_info(*params, *files, sout);
}
