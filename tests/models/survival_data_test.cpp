#include <gtest/gtest.h>

#include <string>

#include "models/cox_fixture.h"
#include "models/survival_data.h"

using Eigen::VectorXd;

namespace {

VectorXd vec(std::initializer_list<double> v) {
  VectorXd r(v.size());
  int i = 0;
  for (double x : v) r[i++] = x;
  return r;
}

ArrayXb all_true(int n) { return ArrayXb::Constant(n, true); }

// Sample-order index of the sample at each survival position.
std::vector<int> order_of(const survival_data& d) {
  VectorXd idx(d.n_samples);
  for (int i = 0; i < d.n_samples; ++i) idx[i] = i;
  const VectorXd o = d.perm * idx;
  return std::vector<int>(o.data(), o.data() + o.size());
}

// Columns of risk_interval as position ranges [first, last].
std::vector<std::pair<int, int>> columns_of(const survival_data& d) {
  std::vector<std::pair<int, int>> cols;
  const Eigen::MatrixXd R = Eigen::MatrixXd(d.risk_interval);
  for (int k = 0; k < R.cols(); ++k) {
    int first = -1, last = -1;
    for (int i = 0; i < R.rows(); ++i)
      if (R(i, k) == 1.0) {
        if (first < 0) first = i;
        last = i;
      }
    cols.emplace_back(first, last);
  }
  return cols;
}

}  // namespace

TEST(SurvivalData, WorkedOrderingTwoTimes) {
  survival_data d;
  d.setup(vec({5, 3, 5, 3}), vec({1, 0, 0, 1}), all_true(4), false);
  EXPECT_EQ(order_of(d), (std::vector<int>{3, 1, 0, 2}));
  EXPECT_EQ(d.n_event_times, 2);
  EXPECT_EQ(d.n_events, 2);
  EXPECT_EQ(d.event_start, vec({0, 2}));
  EXPECT_EQ(d.event_times, vec({3, 5}));
  EXPECT_EQ(columns_of(d), (std::vector<std::pair<int, int>>{{0, 1}, {2, 3}}));
  EXPECT_EQ(d.event_index, vec({1, 1, 2, 2}));
  EXPECT_EQ(d.status_order, vec({1, 0, 1, 0}));
  // perm^T brings a survival-order vector back to sample order
  EXPECT_EQ(VectorXd(d.perm.transpose() * d.status_order), d.status);
  EXPECT_TRUE(d.ties.empty());
}

TEST(SurvivalData, TieGroupsAndWeights) {
  // three events at time 2, a censoring at 2, a censoring at 1 (before every event)
  const VectorXd t = vec({2, 2, 1, 2, 2});
  const VectorXd s = vec({1, 0, 0, 1, 1});
  for (bool normalise : {false, true}) {
    SCOPED_TRACE(normalise);
    survival_data d;
    d.setup(t, s, all_true(5), normalise);
    const double w = normalise ? 1.0 / 5 : 1.0;
    const double w3 = normalise ? 3.0 / 5 : 3.0;  // m / n_analysed for the group of 3
    EXPECT_EQ(order_of(d)[0], 2);  // the early censoring
    EXPECT_EQ(order_of(d)[4], 1);  // the censoring at the event time follows the events
    EXPECT_EQ(d.n_event_times, 1);
    ASSERT_EQ(d.ties.size(), 1u);
    EXPECT_EQ(d.ties.at(2.0).size(), 3);
    EXPECT_EQ(d.event_start, vec({1}));
    EXPECT_EQ(d.event_start_ind, vec({0, 1, 0, 0, 0}));
    EXPECT_EQ(d.weights_tie_order, vec({w, w3, 0, 0, w}));
    EXPECT_EQ(d.event_weights, vec({w3}));
    EXPECT_EQ(d.weights, VectorXd::Constant(5, w));
    // the early censoring is in no risk interval and precedes every event time
    EXPECT_EQ(columns_of(d), (std::vector<std::pair<int, int>>{{1, 4}}));
    EXPECT_EQ(d.event_index, vec({0, 1, 1, 1, 1}));
  }
}

TEST(SurvivalData, ExcludedSampleIsNeverAnEvent) {
  // sample 1 is excluded although its status is 1; it ties with sample 0 in time
  ArrayXb mask = all_true(4);
  mask[1] = false;
  survival_data d;
  d.setup(vec({4, 4, 4, 6}), vec({1, 1, 0, 1}), mask, true);
  EXPECT_EQ(order_of(d), (std::vector<int>{0, 2, 1, 3}));
  EXPECT_EQ(d.status, vec({1, -999, 0, 1}));
  EXPECT_EQ(d.n_analysed, 3);
  EXPECT_EQ(d.n_events, 2);
  EXPECT_EQ(d.weights, vec({1.0 / 3, 0, 1.0 / 3, 1.0 / 3}));
  EXPECT_EQ(d.weights_order, vec({1.0 / 3, 1.0 / 3, 0, 1.0 / 3}));
  EXPECT_EQ(d.mask_order[2], false);
  EXPECT_EQ(d.event_weights, vec({1.0 / 3, 1.0 / 3}));
  EXPECT_EQ(columns_of(d), (std::vector<std::pair<int, int>>{{0, 2}, {3, 3}}));
}

TEST(SurvivalData, NoEvents) {
  survival_data d;
  d.setup(vec({1, 2, 3}), vec({0, 0, 0}), all_true(3), false);
  EXPECT_EQ(d.n_event_times, 0);
  EXPECT_EQ(d.event_start.size(), 0);
  EXPECT_EQ(d.event_weights.size(), 0);
  EXPECT_EQ(d.risk_interval.rows(), 3);
  EXPECT_EQ(d.risk_interval.cols(), 0);
  EXPECT_EQ(d.event_index, VectorXd::Zero(3));
  EXPECT_EQ(d.risk_set_sum(VectorXd::Ones(3)).size(), 0);
}

TEST(SurvivalData, RunningSums) {
  struct Case {
    VectorXd in, fwd, rev;
  };
  const std::vector<Case> cases = {
      {vec({1, 2, 3}), vec({1, 3, 6}), vec({6, 5, 3})},
      {vec({4}), vec({4}), vec({4})},
      {VectorXd(0), VectorXd(0), VectorXd(0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cumulativeSum(c.in), c.fwd);
    EXPECT_EQ(cumulativeSum_reverse2(c.in), c.rev);
  }
}

TEST(SurvivalData, LengthMismatchIsAnError) {
  survival_data d;
  try {
    d.setup(vec({1, 2, 3, 4}), vec({1, 0, 1, 0, 1}), all_true(4), false);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "event_time and event_status should have same length.");
  }
}

TEST(SurvivalData, SecondSetupDescribesTheSecondTrait) {
  survival_data d;
  d.setup(vec({1, 1, 2}), vec({1, 1, 1}), all_true(3), false);
  d.setup(vec({5, 3, 5, 3}), vec({1, 0, 0, 1}), all_true(4), false);
  survival_data fresh;
  fresh.setup(vec({5, 3, 5, 3}), vec({1, 0, 0, 1}), all_true(4), false);
  EXPECT_EQ(d.event_start, fresh.event_start);
  EXPECT_EQ(d.event_groups, fresh.event_groups);
  EXPECT_TRUE(d.ties.empty());
  EXPECT_EQ(d.event_weights, fresh.event_weights);
}

// On the fixture (ties, censorings at event times, excluded samples), every
// risk-set sum equals the direct sum over the analysed samples whose time is at
// least the event time, and the event weights count the analysed events.
TEST(SurvivalData, RiskSetsOfFixtureMatchDirectSums) {
  const coxtest::Fixture f = coxtest::load_fixture();
  survival_data d;
  d.setup(f.time, f.status, f.mask, false);
  const int n = d.n_samples;
  const VectorXd v = f.X.col(0).array().exp();  // any positive sample-order vector
  const VectorXd S = d.risk_set_sum(d.perm * VectorXd(d.weights.cwiseProduct(v)));
  const VectorXd times = coxtest::gvec("mle_event_times");
  const VectorXd counts = coxtest::gvec("mle_event_count");
  ASSERT_EQ(d.n_event_times, times.size());
  for (int k = 0; k < d.n_event_times; ++k) {
    double direct = 0;
    for (int i = 0; i < n; ++i)
      if (f.mask[i] && f.time[i] >= times[k]) direct += v[i];
    EXPECT_NEAR(S[k], direct, 1e-12 * direct);
    EXPECT_EQ(d.event_weights[k], counts[k]);
  }
  // events of a time come first among the samples of that time
  const VectorXd ts = d.perm * f.time;
  for (int i = 1; i < n; ++i) {
    EXPECT_LE(ts[i - 1], ts[i]);
    if (ts[i - 1] == ts[i]) EXPECT_GE(d.status_order[i - 1], d.status_order[i]);
  }
}
