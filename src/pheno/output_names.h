// Names of the per-trait (and per-set) output files.
//
// Trait and set names come from input files and become part of file names,
// so a name that could leave the output folder is refused where it is read.
#pragma once

#include <string>

// Throws "<what> name '<name>' cannot be used in output file names ..." when
// the name is empty, "." or "..", or contains '/', '\\' or a control
// character (control characters are shown as \xNN).
void check_output_name(const std::string& name, const std::string& what);

// The one builder of every per-trait or per-set output file name:
// prefix + "_" + name + suffix, after check_output_name(name, what).
std::string trait_file_name(const std::string& prefix, const std::string& name,
                            const std::string& suffix, const std::string& what = "phenotype");
