// SBAT weights of one group of sets computed on a thread of their own while
// the driver goes on (building the next group's masks and beginning its
// joint tests on one thread), so that the team left idle there takes the
// weights. The plans were drawn on
// the calling thread before start(), so the random draws, the weights and
// the order of the results are those of computing them in place.
#pragma once

#include <exception>
#include <thread>
#include <vector>

#include "joint/joint_tests.h"

class WeightsAhead {
 public:
  WeightsAhead() = default;
  WeightsAhead(const WeightsAhead&) = delete;
  WeightsAhead& operator=(const WeightsAhead&) = delete;
  ~WeightsAhead();

  // Starts the weights of every pending SBAT of `works` (which must outlive
  // wait()). Narrow work (no plan of more than two masks: exact weights
  // without lattice rules) is computed here at once, and so is any work when
  // no thread can be started.
  void start(std::vector<JointSetWork>& works);
  // Waits for the weights started last; what the computation threw outside
  // the plans' own tasks (their errors stay with their plans) is thrown here
  // as the run's error.
  void wait();

 private:
  std::thread worker_;
  std::exception_ptr error_;
};
