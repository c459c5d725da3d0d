// SBAT weights of groups computed beside the driver (see weights_ahead.h).
#include "joint/weights_ahead.h"

#include <omp.h>

#include <system_error>

#include "frame/parallel_errors.h"
#include "frame/threads.h"

WeightsAhead::~WeightsAhead() { stop(); }

void WeightsAhead::stop() {
  {
    std::lock_guard<std::mutex> lk(lock_);
    queue_.clear();
    closing_ = true;
  }
  work_ready_.notify_all();
  if (worker_.joinable()) worker_.join();
  std::lock_guard<std::mutex> lk(lock_);
  for (int& r : remaining_) r = 0;
  closing_ = false;
}

// One thread of the team: tasks in queue order until the queue is closed.
// The tasks keep their own errors; anything else thrown here ends the
// service (every ticket counts as done, the error goes to wait()).
void WeightsAhead::serve() {
  try {
    serve_tasks();
  } catch (...) {
    {
      std::lock_guard<std::mutex> lk(lock_);
      if (!error_) error_ = std::current_exception();
      queue_.clear();
      closing_ = true;
      for (int& r : remaining_) r = 0;
    }
    work_ready_.notify_all();
    batch_done_.notify_all();
  }
}

void WeightsAhead::serve_tasks() {
  for (;;) {
    Item it;
    {
      std::unique_lock<std::mutex> lk(lock_);
      work_ready_.wait(lk, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      it = queue_.front();
      queue_.pop_front();
    }
    compute_weight_task(*it.plan, it.task, failure_);
    bool done;
    {
      std::lock_guard<std::mutex> lk(lock_);
      done = --remaining_[it.ticket] == 0;
    }
    if (done) batch_done_.notify_all();
  }
}

int WeightsAhead::start(std::vector<JointSetWork>& works) {
  std::vector<WeightPlan*> plans;
  for (JointSetWork& w : works)
    for (JointSetWork::PendingSbat& ps : w.sbat) plans.push_back(&ps.plan);
  if (!wide_weights(plans)) {
    JTests::compute_deferred_weights(works);
    return -1;
  }
  if (!worker_.joinable()) {
    // The team serves every later group too (its threads sleep while the
    // queue is empty): the run's thread count.
    const int team = run_threads();
    try {
      worker_ = std::thread([this, team] {
        // Like the main thread, the helper works on one thread outside its
        // parallel region (a new thread starts from OpenMP's default team).
        omp_set_num_threads(1);
#pragma omp parallel num_threads(team)
        serve();
      });
    } catch (const std::system_error&) {
      JTests::compute_deferred_weights(works);
      return -1;
    }
  }
  int ticket;
  const std::vector<std::pair<int, int>> items = weight_tasks(plans);
  {
    std::lock_guard<std::mutex> lk(lock_);
    ticket = static_cast<int>(remaining_.size());
    remaining_.push_back(static_cast<int>(items.size()));
    for (const auto& item : items) queue_.push_back({plans[static_cast<size_t>(item.first)], item.second, ticket});
  }
  work_ready_.notify_all();
  return ticket;
}

void WeightsAhead::wait(int ticket) {
  if (ticket >= 0) {
    std::unique_lock<std::mutex> lk(lock_);
    batch_done_.wait(lk, [this, ticket] {
      for (int t = 0; t <= ticket; ++t)
        if (remaining_[t] > 0) return false;
      return true;
    });
  }
  std::exception_ptr e;
  {
    std::lock_guard<std::mutex> lk(lock_);
    e = error_;
    error_ = nullptr;
  }
  rethrow_carried(e, "computing chi-bar-square weights");
}
