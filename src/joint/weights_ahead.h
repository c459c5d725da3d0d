// SBAT weights of groups of sets computed on a team of their own while the
// driver goes on (building the next group's masks and beginning its joint
// tests), so that the team left idle there takes the weights. A group's
// tasks are queued behind those of the group before, so that the team goes
// on to them while the last long tasks of the group before still run. The
// plans were drawn on the calling thread before start(), so the random
// draws, the weights and the order of the results are those of computing
// them in place.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "joint/joint_tests.h"

class WeightsAhead {
 public:
  WeightsAhead() = default;
  WeightsAhead(const WeightsAhead&) = delete;
  WeightsAhead& operator=(const WeightsAhead&) = delete;
  ~WeightsAhead();

  // Queues the weights of every pending SBAT of `works` (which must outlive
  // wait() of the ticket returned, or stop()). Narrow work (no plan of more
  // than two masks: exact weights without lattice rules) is computed here at
  // once, and so is any work when no thread can be started.
  int start(std::vector<JointSetWork>& works);
  // Waits for the weights of `ticket` (and of the tickets before it); what
  // the computation threw outside the plans' own tasks (their errors stay
  // with their plans) is thrown here as the run's error. A negative ticket
  // waits for nothing.
  void wait(int ticket);
  // Drops the tasks not yet begun and waits for those running (before the
  // works queued are released early, as when the run stops at an error).
  void stop();

 private:
  struct Item {
    WeightPlan* plan;
    int task, ticket;
  };
  void serve();
  void serve_tasks();
  std::mutex lock_;
  std::condition_variable work_ready_, batch_done_;
  std::deque<Item> queue_;
  std::vector<int> remaining_;  // per ticket: tasks not finished
  bool closing_ = false;
  std::mutex failure_;  // guards the plans' errors
  std::thread worker_;
  std::exception_ptr error_;  // guarded by lock_
};
