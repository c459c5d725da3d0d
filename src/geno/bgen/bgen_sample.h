// BGEN sample files: two header lines ("ID_1 ID_2 ...", then "0 0 ..."), then
// one line per sample of the genotype data, in file order.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "frame/log.h"

// Reads the sample file `name` (or `name` with ".gz" appended when no file of
// that name exists), writing log_prefix and the name to the log. Fills keys
// with "<field 1>_<field 2>" per sample line; with sex set, the sex code of
// each sample from field 4 (0 unknown, 1 male, 2 female; a missing field, "0"
// or "NA" give 0); with fid_iid set, the two fields of each sample. Throws the
// messages of a malformed file.
void read_bgen_sample_file(const std::string& name, const std::string& log_prefix,
                           std::vector<std::string>* keys, std::vector<int32_t>* sex,
                           std::vector<std::pair<std::string, std::string>>* fid_iid, mstream& sout);
