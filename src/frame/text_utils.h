// Numbers and chromosome codes from text, and small index and matrix helpers.
// Stateless; the only settings read are the missing-value text and codes of param.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Dense>

#include "frame/log.h"
#include "frame/param.h"

// The number the text holds ("NA", "nan" and "inf" give the missing code
// -999; other special spellings such as "-inf" or "NaN" are read as such).
// Leading and trailing blanks are allowed; anything else after the number, or
// a number beyond the double range, throws
// "could not convert value to double: '<text>'".
double convertDouble(const std::string& val, const param* params, mstream& sout);
inline double convertDouble(const std::string& val, const param& params, mstream& sout) {
  return convertDouble(val, &params, sout);
}
// A message of convertDouble / convertFloat with the place of the field on a
// line of its own: "<msg>\n(file <file>, line <line>, column '<column>')".
// Any other message is returned as it is.
std::string with_field_place(const std::string& msg, const std::string& file, uint64_t line,
                             const std::string& column);
// Single-precision form ("could not convert value to float: '<text>'").
float convertFloat(const std::string& val, const param* params, mstream& sout);
inline float convertFloat(const std::string& val, const param& params, mstream& sout) {
  return convertFloat(val, &params, sout);
}

// Chromosome code: 1..nChrom-1 for autosomes, nChrom for X ("X", "XY", "Y",
// "PAR1", "PAR2"); one leading "chr" is ignored; -1 for anything else.
int32_t chrStrToInt(const std::string& chrom, int32_t nChrom);
// The same for a view (a field of split_fields).
int32_t chrom_code(std::string_view chrom, int32_t nChrom);

// ---------------------------------------------------- fast reading of text lines
// The fields string_split(s, delims) gives, as views into s, written to out
// (cleared first; its storage is reused from line to line). Same rules: the
// search stops at a NUL character, the first character never ends a field,
// a run of delimiters gives empty fields, a trailing delimiter gives none.
// The views are valid while s is neither changed nor destroyed.
void split_fields(const std::string& s, const char* delims, std::vector<std::string_view>& out);

// A variant position: decimal digits only (no sign, blank or base prefix,
// so "0100" is one hundred), at most 4294967295. False for anything else.
bool read_position(std::string_view text, uint32_t& value);
// The message of a position read_position refuses: "stoul", then a line
// naming the file, the line number and the text.
std::string bad_position_text(const std::string& file, uint64_t line, std::string_view text);
// A position "-" followed by decimal digits, not all 0: PLINK 1's mark of a
// variant to leave out (plink1.9 and plink2 skip such variants; "-0" is 0).
bool is_negative_position(std::string_view text);

// convertDouble(std::string(val), params, sout): same value, same error;
// plain decimal numbers are read without building a string.
double field_to_double(std::string_view val, const param* params, mstream& sout);

// Number of lines of a regular, uncompressed file (a last line without '\n'
// counts), to size a vector before the file is read; 0 when unknown (not a
// regular file, gzip or zstd data, unreadable). A pipe is never read here.
uint64_t line_count_hint(const std::string& name);

// Drops one trailing carriage return.
void removeCarriageReturn(std::string& str);

// True unless x is a normal floating-point number (so 0, subnormals, NaN and
// infinities all count).
bool is_nan(double x);

// Positions (ascending) of the true entries of a mask.
Eigen::ArrayXi get_true_indices(const Eigen::Ref<const ArrayXb>& mask);
// out[0]: positions true in both mask and keep; out[1]: positions true in keep only.
void get_both_indices(std::vector<Eigen::ArrayXi>& out, const Eigen::Ref<const ArrayXb>& mask,
                      const Eigen::Ref<const ArrayXb>& keep);
// out[0]: positions with mask true; out[1]: positions with mask false.
void get_both_indices(std::vector<Eigen::ArrayXi>& out, const Eigen::Ref<const ArrayXb>& mask);

// Resizes M to rows x cols without setting its entries (storage kept when the
// entry count is unchanged). Throws std::bad_alloc for a size that cannot exist.
void allocate_mat(Eigen::MatrixXd& M, int32_t rows, int32_t cols);

// "#rows=<r> | #cols=<c>" (debugging aid).
std::string print_mat_dims(const Eigen::MatrixXd& M);
// Writes M to a file, one row per line, entries separated by one blank, full
// double precision (debugging aid; writes nothing if the file cannot be opened).
void print_obj(const Eigen::MatrixXd& M, const std::string& fname);
