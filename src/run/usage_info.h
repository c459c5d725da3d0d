// The run's memory estimate, from the sizes of every subsystem's work.
#pragma once

#include "frame/log.h"
#include "frame/param.h"

// " * approximate memory usage : " (and the level-0 disk estimate in step 1).
// Throws "Starting block > number of blocks analyzed" in single-variant step 2
// when --starting-block lies past the last block.
// Sets loco_tmp_prefix to --out when level-0 files are written without --lowmem-prefix.
// Returns the memory estimate in bytes.
int64_t print_usage_info(const param& params, in_files& files, mstream& sout);
inline int64_t print_usage_info(const param* params, in_files* files, mstream& sout) {
  return print_usage_info(*params, *files, sout);
}
