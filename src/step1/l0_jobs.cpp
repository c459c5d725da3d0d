// Parallel level-0 jobs: the master file "<prefix>.master" (line 1: variants
// and block size; then "<prefix>_job<t> blocks variants" per job), the job
// variant lists, and the readers of "--run-l0" and "--run-l1".
#include <fstream>
#include <sstream>
#include <string>

#include "run/data.h"
#include "frame/files.h"
#include "step1/l0_master.h"
#include "step1/level0.h"

void Data::set_parallel_l0() {
  set_blocks();
  write_l0_master();
  exit_early();
}

// Walks the blocks in run order and closes a job each time its quota from job_block_counts is
// filled, so a job is one contiguous run of blocks and of variants. With quotas 2 and 1 and blocks
// of 1000, 1000 and 400 variants, the job lines end in "2 2000" and "1 400", and the variant lists
// start at variants 0 and 2000.
void Data::write_l0_master() {
  const std::string& prefix = files.split_file;
  const int32_t B = params.total_n_block;
  int32_t n_jobs = params.njobs;

  sout << " * running level 0 in parallel across " << B << " genotype blocks\n";
  if (n_jobs < 2) throw std::string("number of jobs must be >1.");
  // Three blocks and ten requested jobs give three jobs. Only the local count is lowered;
  // params.njobs keeps the requested number.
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
      // The job < n_jobs test comes first so that job_blocks is not indexed past its end once the
      // last job is closed.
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
  // Catches a block map that disagrees with B and a last job left short of its quota. The master
  // file is already partly written when this throws.
  if (blocks_seen != B || job != n_jobs) throw std::string("could not create master file.");
  closeStream(out, master);
}

void Data::prep_parallel_l0() {
  const int32_t K = params.job_num;
  sout << " * running jobs in parallel (job #" << K << ")\n";
  std::ifstream in;
  openStream(in, files.split_file, std::ios::in, sout);
  // Must precede the job read, which counts its lines from where the header ends.
  params.master_n_variants = read_l0_master_header(in, params.block_size);
  const l0_master_job job = read_l0_master_job(in, K);
  const std::string& name = job.name;
  files.loco_tmp_prefix = name;
  params.job_n_blocks_mf = job.n_blocks;
  params.job_n_variants_mf = job.n_variants;
  // Replaces the whole include list, so the job is restricted to its own variant list.
  files.file_snps_include.assign(1, name + ".snplist");
  params.keep_snps = true;
}

void Data::prep_parallel_l1() {
  std::ifstream in;
  openStream(in, files.split_file, std::ios::in, sout);
  params.master_n_variants = read_l0_master_header(in, params.block_size);
  // The run's block and variant totals must already be set here, as the job lines are checked
  // against them.
  const std::vector<l0_master_job> jobs =
      read_l0_master_jobs(in, params.total_n_block, params.n_variants, files.split_file);

  files.job_first_block.clear();
  files.job_n_blocks.clear();
  files.job_names.clear();
  int32_t blocks = 0;
  for (const l0_master_job& job : jobs) {
    // Blocks before this job: jobs of 3, 0 and 2 blocks start at 0, 3 and 3. The sum fits 32 bits
    // because the reader has matched it to total_n_block.
    files.job_first_block.push_back(blocks);
    files.job_n_blocks.push_back(job.n_blocks);
    files.job_names.push_back(job.name);
    blocks += job.n_blocks;
  }
  params.njobs = static_cast<int32_t>(files.job_names.size());
  sout << " * using results from running " << params.njobs << " parallel jobs at level 0\n";
}
