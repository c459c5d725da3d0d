/*
 * Parses the master file from an open stream, one line at a time, and turns job lines into
 * l0_master_job records. The stream position is the only state shared between calls, so the header
 * has to be read before either job reader. Counts are parsed as 64-bit values and range-checked
 * before they are narrowed to the record's 32-bit fields. Failures are thrown as std::string
 * messages.
 */
#include "step1/l0_master.h"

#include <limits>
#include <sstream>

namespace {

// Reads one line without its trailing "\r".
bool read_line(std::istream& in, std::string& line) {
  // A last line without a newline still counts, and an empty line is returned as a success.
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// Name and two counts of a job line; false when malformed.
bool parse_job_line(const std::string& line, std::string& name, int64_t& nb, int64_t& nv) {
  // The name ends at the first white space, and text after the third field is ignored.
  std::istringstream is(line);
  return static_cast<bool>(is >> name >> nb >> nv);
}

// Keeps the narrowing casts in job_of lossless.
bool count_ok(int64_t c) { return c >= 0 && c <= std::numeric_limits<int32_t>::max(); }

l0_master_job job_of(const std::string& name, int64_t nb, int64_t nv) {
  l0_master_job job;
  job.name = name;
  job.n_blocks = static_cast<int32_t>(nb);
  job.n_variants = static_cast<int32_t>(nv);
  return job;
}

}  // namespace

int64_t read_l0_master_header(std::istream& in, int32_t block_size) {
  std::string line;
  if (!read_line(in, line)) throw std::string("cannot read header line in master file.");
  std::istringstream is(line);
  int64_t n_variants = 0, bsize = 0;
  if (!(is >> n_variants >> bsize) || bsize != block_size)
    throw std::string("invalid header line in master file.");
  return n_variants;
}

l0_master_job read_l0_master_job(std::istream& in, int32_t k) {
  const std::string where = "could not read line " + std::to_string(static_cast<int64_t>(k) + 1);
  std::string line;
  for (int32_t t = 0; t < k; t++)
    if (!read_line(in, line)) throw where + " (check number of lines in file).";
  std::string name;
  int64_t nb = 0, nv = 0;
  if (k < 1 || !parse_job_line(line, name, nb, nv) || !count_ok(nb) || !count_ok(nv))
    throw where + " (check number of lines and format in file).";
  return job_of(name, nb, nv);
}

std::vector<l0_master_job> read_l0_master_jobs(std::istream& in, int64_t total_blocks, int64_t n_variants,
                                               const std::string& file_name) {
  std::vector<l0_master_job> jobs;
  int64_t blocks = 0, variants = 0;
  std::string line;
  // A blank line, even at the end of the file, fails the parse and throws.
  for (int64_t j = 0; read_line(in, line); j++) {
    const std::string at = std::to_string(j + 2);
    std::string name;
    int64_t nb = 0, nv = 0;
    if (!parse_job_line(line, name, nb, nv))
      throw "could not read line " + at + " (check number of lines and format in file).";
    // Running totals past the run's are refused before they can grow further.
    if (!count_ok(nb) || !count_ok(nv) || blocks > total_blocks || variants > n_variants)
      throw "invalid block information in master file at line " + at + ".";
    // An overshoot by this line is seen at the next line or by the final comparison: with a total
    // of 10, counts 8 and 5 reach 13 and are refused there.
    blocks += nb;
    variants += nv;
    jobs.push_back(job_of(name, nb, nv));
  }
  if (blocks != total_blocks || variants != n_variants)
    throw "number of blocks/variants in master file '" + file_name + "' doesn't match that in the analysis.";
  return jobs;
}
