// Coverage-guided fuzzing of the master-file readers of parallel level-0 jobs:
// the input is one option byte and the master file. It is read as
// "--run-l0" reads it (job 1 to 4, from the option byte) and as "--run-l1"
// does, for a run of 29 variants in 6 blocks of 5. A refusal is fine; a
// crash, a sanitizer report (an overflowing total among them), another
// exception, or jobs whose counts do not add up to the run's are not.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "step1/l0_master.h"

#include "fuzz/target_util.h"

using fuzztarget::check;
using fuzztarget::refused;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzztarget::input in(data, size);
  const uint8_t opt = in.byte();
  const std::string text = in.parts(1)[0];
  const int32_t block_size = 5, k = 1 + opt % 4;
  const int64_t B = 6, M = 29;

  refused([&] {
    std::istringstream is(text);
    read_l0_master_header(is, block_size);
    const l0_master_job job = read_l0_master_job(is, k);
    check(job.n_blocks >= 0 && job.n_variants >= 0, "negative job count");
  });
  refused([&] {
    std::istringstream is(text);
    read_l0_master_header(is, block_size);
    const std::vector<l0_master_job> jobs = read_l0_master_jobs(is, B, M, "m.master");
    int64_t blocks = 0, variants = 0;
    for (const auto& j : jobs) {
      check(j.n_blocks >= 0 && j.n_variants >= 0, "negative job count");
      blocks += j.n_blocks;
      variants += j.n_variants;
    }
    check(blocks == B && variants == M, "jobs do not add up to the run's blocks and variants");
  });
  return 0;
}
