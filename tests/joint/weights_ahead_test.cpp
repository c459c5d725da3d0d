// The SBAT weights of groups of sets queued to the weight team, each group
// behind the one before and waited for after the next is queued: on teams
// of every size, every task is computed and the weights are the bits of
// computing each group's plans in place.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "frame/threads.h"
#include "joint/nnls.h"
#include "joint/weights_ahead.h"

namespace {

using Eigen::MatrixXd;

// Correlations rho^|i-j| of p masks: positive definite, wide from p = 3.
MatrixXd ar1(int p, double rho) {
  MatrixXd V(p, p);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) V(i, j) = std::pow(rho, std::abs(i - j));
  return V;
}

UniformSource seeded_uniform(unsigned seed) {
  auto eng = std::make_shared<std::mt19937>(seed);
  return [eng]() { return static_cast<double>((*eng)()) / 4294967295.0; };
}

// Three groups of sets, each with a set or two of pending weights (one
// group narrow: two masks, computed at once by start()).
std::vector<std::vector<JointSetWork>> make_groups(std::mt19937_64& engine, const UniformSource& unif) {
  const std::vector<std::vector<std::vector<int>>> sizes = {{{4, 3}, {5}}, {{2}}, {{6}, {3, 4}}};
  std::vector<std::vector<JointSetWork>> groups;
  double rho = 0.1;
  for (const auto& g : sizes) {
    std::vector<JointSetWork> works(g.size());
    for (size_t s = 0; s < g.size(); ++s) {
      works[s].sbat.resize(g[s].size());
      for (size_t k = 0; k < g[s].size(); ++k) {
        rho += 0.07;
        jburden_wts_plan(ar1(g[s][k], rho), engine, 3, unif, works[s].sbat[k].plan);
      }
    }
    groups.push_back(std::move(works));
  }
  return groups;
}

std::vector<double> task_values(const std::vector<std::vector<JointSetWork>>& groups) {
  std::vector<double> v;
  for (const auto& g : groups)
    for (const JointSetWork& w : g)
      for (const JointSetWork::PendingSbat& ps : w.sbat)
        for (const WeightPlan::Task& t : ps.plan.tasks) v.push_back(t.value);
  return v;
}

}  // namespace

TEST(WeightsAhead, GroupsQueuedOneBehindAnotherGiveTheWeightsComputedInPlace) {
  std::mt19937_64 e0(5);
  const UniformSource u0 = seeded_uniform(8);
  std::vector<std::vector<JointSetWork>> in_place = make_groups(e0, u0);
  for (auto& g : in_place) {
    std::vector<WeightPlan*> plans;
    for (JointSetWork& w : g)
      for (JointSetWork::PendingSbat& ps : w.sbat) plans.push_back(&ps.plan);
    jburden_wts_compute(plans);
  }
  const std::vector<double> want = task_values(in_place);
  ASSERT_GT(want.size(), 20u);

  for (int threads : {1, 2, 3, 8}) {
    std::mt19937_64 e(5);
    const UniformSource u = seeded_uniform(8);
    std::vector<std::vector<JointSetWork>> groups = make_groups(e, u);
    set_run_threads(threads);
    {
      WeightsAhead ahead;
      // Each group queued behind the one before, which is then waited for.
      std::vector<int> tickets;
      for (size_t g = 0; g < groups.size(); ++g) {
        tickets.push_back(ahead.start(groups[g]));
        if (g > 0) ahead.wait(tickets[g - 1]);
      }
      ahead.wait(tickets.back());
      EXPECT_EQ(tickets[1], -1) << "the narrow group is computed at once";
    }
    set_run_threads(1);
    EXPECT_EQ(task_values(groups), want) << threads << " threads";
  }
}
