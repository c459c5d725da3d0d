// Run-wide set-up shared by the option reader and the run object: the run
// seed, the thread counts, absolute paths and the text of a failed run.
#include "frame/run.h"

#include <cblas.h>
#include <omp.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>

#include <Eigen/Core>

#include "frame/parallel_errors.h"
#include "frame/threads.h"

void check_seed(uint32_t& seed, bool seed_given) {
  if (!seed_given) {
    std::random_device rd("default");
    seed = static_cast<uint32_t>(rd());
  }
  std::srand(seed);
}

void set_threads(param* params) {
  // The option checks leave threads >= 1; keep a sane count regardless.
  const int n = params->threads > 0 ? params->threads : 1;
  params->neff_threads = n;
  set_run_threads(n);
  // Outside the parallel loops the run works on one thread, the linear-
  // algebra library included: most of its products and decompositions are
  // too small to share, and a team of threads spinning through each of them
  // is what stalls a busy node. The loops size their own teams, and the
  // large products take the run's threads for their own duration
  // (thread_team). The library's OpenMP build follows OpenMP's default team,
  // which this sets as well; Eigen, which would split even small products
  // over a team of its own, hands its products to the library.
  openblas_set_num_threads(1);
  Eigen::setNbThreads(1);
}

std::string get_fullpath(const std::string& name) {
  // No environment change: std::filesystem does not depend on the locale, and
  // realpath allocates its own buffer.
  try {
    if (!name.empty()) return std::filesystem::absolute(name).string();
  } catch (...) {
  }
  try {
    char* resolved = ::realpath(name.c_str(), nullptr);
    if (resolved != nullptr) {
      std::string out(resolved);
      std::free(resolved);
      return out;
    }
  } catch (...) {
  }
  return name;
}

std::string run_error_text(std::exception_ptr error) {
  std::string text;
  if (error_message(error, text)) return "ERROR: " + text + "\n";
  return "No diagnostic information available.\n";
}
