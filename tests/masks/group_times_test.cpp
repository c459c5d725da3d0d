// The per-set times of the log of a group of sets: each set's share of the
// group's time, in whole milliseconds that add up to the group's.
#include <gtest/gtest.h>

#include <omp.h>

#include <numeric>
#include <vector>

#include "masks/masks.h"

TEST(GroupTimeShares, SharesFollowTheWeightsAndAddUpToTheTotal) {
  struct Case {
    long long total;
    std::vector<double> weights;
    std::vector<long long> want;
  };
  const std::vector<Case> cases = {
      {100, {1, 1, 2}, {25, 25, 50}},
      {10, {1, 1, 1}, {3, 4, 3}},          // rounded running sums: 3.33, 6.67, 10
      {7, {0, 0}, {4, 3}},                 // no weight: equal shares (3.5 rounds up)
      {0, {0.2, 0.5}, {0, 0}},
      {5, {3, -1, 0}, {5, 0, 0}},          // a negative weight counts as none
      {1234, {0.001}, {1234}},
      {9, {}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<long long> got = group_time_shares(c.total, c.weights);
    EXPECT_EQ(got, c.want) << "total " << c.total;
    if (!c.weights.empty()) EXPECT_EQ(std::accumulate(got.begin(), got.end(), 0LL), c.total);
  }
  // Sixty-four sets of one group: never the group's time for each set.
  const std::vector<long long> many = group_time_shares(640, std::vector<double>(64, 0.01));
  EXPECT_EQ(std::accumulate(many.begin(), many.end(), 0LL), 640);
  for (long long v : many) EXPECT_EQ(v, 10);
}

// The builder's loops take a team only outside one: inside the team that
// builds sets side by side they run on the calling thread even where the
// OpenMP settings allow nested teams.
TEST(MaskLoopParallel, NoTeamInsideATeam) {
  EXPECT_TRUE(mask_loop_parallel(5000, 1000));
  EXPECT_FALSE(mask_loop_parallel(5000, 10));  // too little work
  const int levels = omp_get_max_active_levels();
  omp_set_max_active_levels(4);
  int inside[2] = {-1, -1};
  int nested_team[2] = {0, 0};
#pragma omp parallel num_threads(2)
  {
    const int t = omp_get_thread_num();
    inside[t] = mask_loop_parallel(5000, 1000) ? 1 : 0;
    // As the builder's loops use it: the region stays on one thread.
#pragma omp parallel num_threads(4) if (mask_loop_parallel(5000, 1000))
    {
#pragma omp atomic
      nested_team[t] += 1;
    }
  }
  omp_set_max_active_levels(levels);
  for (int t = 0; t < 2; ++t) {
    if (inside[t] < 0) continue;  // a team of one: nothing ran on thread 1
    EXPECT_EQ(inside[t], 0) << "thread " << t;
    EXPECT_EQ(nested_team[t], 1) << "thread " << t;
  }
  EXPECT_TRUE(mask_loop_parallel(5000, 1000));
}
