// Parallel level-0 jobs: the master file "<prefix>.master" (line 1: variants
// and block size; then "<prefix>_job<t> blocks variants" per job), the job
// variant lists, and the readers of "--run-l0" and "--run-l1".
#include <fstream>
#include <sstream>
#include <string>

#include "frame/data.h"
#include "frame/files.h"
#include "step1/level0.h"

void Data::set_parallel_l0() {
  set_blocks();
  write_l0_master();
  exit_early();
}

void Data::write_l0_master() {
  const std::string& prefix = files.split_file;
  const int32_t B = params.total_n_block;
  int32_t n_jobs = params.njobs;

  sout << " * running level 0 in parallel across " << B << " genotype blocks\n";
  if (n_jobs < 2) throw std::string("number of jobs must be >1.");
  if (B < n_jobs) {
    sout << "   -WARNING: Number of jobs cannot be greater than number of blocks.\n";
    n_jobs = B;
  }
  const std::string master = prefix + ".master";
  sout << "   -using " << n_jobs << " jobs\n";
  sout << "   -master file written to [" << master << "]\n";
  sout << "   -variant list files written to [" << prefix << "_job*.snplist]\n";

  std::ofstream out;
  openStream(out, master, std::ios::out, sout);
  out << params.n_variants << " " << params.block_size << "\n";

  const std::vector<int32_t> job_blocks = job_block_counts(B, n_jobs);
  int32_t blocks_seen = 0, job = 0, in_job = 0;
  uint32_t first_variant = 0, job_variants = 0;
  for (const auto& kv : chr_map) {  // the run's block order (ascending chromosomes)
    const std::vector<int>& v = kv.second;
    for (int j = 0; j < v[1]; j++) {
      int32_t bs = 0;
      get_block_size(params.block_size, v[0], j, bs);
      blocks_seen++;
      in_job++;
      job_variants += bs;
      if (job < n_jobs && in_job == job_blocks[job]) {
        const std::string name = prefix + "_job" + std::to_string(job + 1);
        out << name << " " << in_job << " " << job_variants << "\n";
        writeSnplist(name, first_variant, job_variants, snpinfo, sout);
        first_variant += job_variants;
        job_variants = 0;
        in_job = 0;
        job++;
      }
    }
  }
  if (blocks_seen != B || job != n_jobs) throw std::string("could not create master file.");
  closeStream(out, master);
}

// Reads line 1 of an open master file; returns its variant total.
static int64_t read_master_header(std::ifstream& in, int32_t block_size) {
  std::string line;
  if (!std::getline(in, line)) throw std::string("cannot read header line in master file.");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::istringstream is(line);
  int64_t n_variants = 0, bsize = 0;
  if (!(is >> n_variants >> bsize) || bsize != block_size)
    throw std::string("invalid header line in master file.");
  return n_variants;
}

// Name and two counts of one job line.
static bool parse_job_line(std::string line, std::string& name, int64_t& nb, int64_t& nv) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::istringstream is(line);
  return static_cast<bool>(is >> name >> nb >> nv);
}

void Data::prep_parallel_l0() {
  const int32_t K = params.job_num;
  sout << " * running jobs in parallel (job #" << K << ")\n";
  std::ifstream in;
  openStream(in, files.split_file, std::ios::in, sout);
  params.master_n_variants = read_master_header(in, params.block_size);

  const std::string where = "could not read line " + std::to_string(static_cast<int64_t>(K) + 1);
  std::string line;
  for (int32_t t = 0; t < K - 1; t++)
    if (!std::getline(in, line)) throw where + " (check number of lines in file).";
  if (!std::getline(in, line)) throw where + " (check number of lines in file).";
  std::string name;
  int64_t nb = 0, nv = 0;
  if (!parse_job_line(line, name, nb, nv)) throw where + " (check number of lines and format in file).";

  files.loco_tmp_prefix = name;
  params.job_n_blocks_mf = static_cast<int32_t>(nb);
  params.job_n_variants_mf = static_cast<int32_t>(nv);
  files.file_snps_include.assign(1, name + ".snplist");
  params.keep_snps = true;
}

void Data::prep_parallel_l1() {
  std::ifstream in;
  openStream(in, files.split_file, std::ios::in, sout);
  params.master_n_variants = read_master_header(in, params.block_size);

  files.job_first_block.clear();
  files.job_n_blocks.clear();
  files.job_names.clear();
  const int64_t B = params.total_n_block;
  int64_t blocks = 0, variants = 0;
  std::string line;
  for (int64_t j = 0; std::getline(in, line); j++) {
    std::string name;
    int64_t nb = 0, nv = 0;
    if (!parse_job_line(line, name, nb, nv))
      throw "could not read line " + std::to_string(j + 2) + " (check number of lines and format in file).";
    files.job_first_block.push_back(static_cast<int32_t>(blocks));
    files.job_n_blocks.push_back(static_cast<int32_t>(nb));
    files.job_names.push_back(name);
    if (blocks < 0 || blocks > B || nb < 0)
      throw "invalid block information in master file at line " + std::to_string(j + 2) + ".";
    blocks += nb;
    variants += nv;
  }
  if (blocks != B || variants != static_cast<int64_t>(params.n_variants))
    throw "number of blocks/variants in master file '" + files.split_file +
        "' doesn't match that in the analysis.";
  params.njobs = static_cast<int32_t>(files.job_names.size());
  sout << " * using results from running " << params.njobs << " parallel jobs at level 0\n";
}
