// Pieces shared by the phenotype readers (not used outside src/pheno/).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pheno/pheno.h"

// Kept trait names are usable in output file names and distinct; throws otherwise.
void check_trait_names(const std::vector<std::string>& names);
// A value of a phenotype or prediction file: convertDouble, with every value
// that is not a finite number ("-inf", "NaN", ...) taken as missing.
double read_value(const std::string& token, const param* params, mstream& sout);
// The per-trait drop of missing values: step 2, quantitative traits, not
// "--strict", not "--force-impute".
bool drop_missing_per_trait(const param* params);
// Turns "--strict" on for a single trait and writes the missing-value policy line.
void write_missing_policy(param* params, mstream& sout);
// Value checks of binary and count traits (ident names the sample in messages);
// a missing value clears mask.
void check_bt_ct_value(double v, const std::string& token, const std::string& ident, const param* params,
                       bool& mask);
// End of both readers: empty traits stop the run, binary traits with too few
// cases are removed, the phenotyped-sample count is written.
void finish_pheno_read(param* params, in_files* files, phenodt* pheno_data,
                       Eigen::Ref<ArrayXb> ind_in_pheno, mstream& sout);
// " * phenotypes      : [<file>] ".
void open_pheno_line(const in_files* files, mstream& sout);

// One sample line of a phenotype or covariate file (`kind`: "phenotype" or
// "covariate"): its fields into tok (views into line), its FID and IID, and
// its sample index i. False when the sample is not analysed. A line with
// other than n_fields fields, or a second line of a sample (seen), is an
// error naming the file kind (and for a short or long line, the file, the
// line number `lineno` and both field counts).
bool read_sample_line(std::string& line, size_t n_fields, const char* kind, const std::string& file,
                      uint64_t lineno, std::vector<std::string_view>& tok, std::string& fid, std::string& iid,
                      Eigen::Ref<ArrayXb> seen, uint32_t& i, const param* params, mstream& sout);
// The second line of the field-count error: "\nline <n> of file <f> has <k>
// fields; its header line has <m>."
std::string field_count_text(const std::string& file, uint64_t lineno, size_t n_found, size_t n_fields);
