// SBAT weights of a group computed beside the driver (see weights_ahead.h).
#include "joint/weights_ahead.h"

#include <omp.h>

#include <system_error>

#include "frame/parallel_errors.h"

WeightsAhead::~WeightsAhead() {
  if (worker_.joinable()) worker_.join();
}

void WeightsAhead::start(std::vector<JointSetWork>& works) {
  wait();
  bool wide = false;
  for (const JointSetWork& w : works)
    for (const JointSetWork::PendingSbat& ps : w.sbat) wide = wide || ps.plan.p > 2;
  if (!wide) {
    JTests::compute_deferred_weights(works);
    return;
  }
  std::vector<JointSetWork>* target = &works;
  try {
    worker_ = std::thread([this, target] {
      try {
        // Like the main thread, the helper works on one thread outside its
        // parallel loop (a new thread starts from OpenMP's default team).
        omp_set_num_threads(1);
        JTests::compute_deferred_weights(*target);
      } catch (...) {
        error_ = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    JTests::compute_deferred_weights(works);
  }
}

void WeightsAhead::wait() {
  if (worker_.joinable()) worker_.join();
  if (error_) {
    std::exception_ptr e = error_;
    error_ = nullptr;
    rethrow_carried(e, "computing chi-bar-square weights");
  }
}
