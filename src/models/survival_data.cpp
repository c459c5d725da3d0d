/*
 * Turns one trait's times, statuses and mask into survival order, then precomputes what makes a
 * risk-set sum a single backward pass. Sorting yields perm, and the events found in that order are
 * grouped by time. The groups give the first position of each distinct time, from which the
 * tie-collapsed weights, the position-to-time index and the interval matrix follow. The two query
 * methods read only these stored results, so setup must have run before them.
 */
#include "models/survival_data.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

using Eigen::VectorXd;

VectorXd cumulativeSum(const Eigen::Ref<const VectorXd>& v) {
  VectorXd r(v.size());
  double s = 0;
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    s += v[i];
    r[i] = s;
  }
  return r;
}

VectorXd cumulativeSum_reverse2(const Eigen::Ref<const VectorXd>& v) {
  VectorXd r(v.size());
  double s = 0;
  for (Eigen::Index i = v.size() - 1; i >= 0; --i) {
    s += v[i];
    r[i] = s;
  }
  return r;
}

// The steps depend on each other: _getOrder reads n_samples, _findTies needs the sorted events,
// and the tie weights and intervals need its groups. Example used below: times 2, 3, 3, 5,
// statuses 1, 1, 1, 0, all analysed, not normalised.
void survival_data::setup(const Eigen::Ref<const VectorXd>& event_time,
                          const Eigen::Ref<const VectorXd>& event_status,
                          const Eigen::Ref<const ArrayXb>& mask, bool normalise) {
  if (event_time.size() != event_status.size())
    throw std::runtime_error("event_time and event_status should have same length.");
  if (mask.size() != event_time.size())
    throw std::runtime_error("survival data: the mask and the times differ in length.");

  // A record set up twice describes the second trait only.
  event_groups.clear();
  // _findTies appends to event_groups, so positions left from an earlier trait would mix with the
  // new ones.
  ties.clear();
  event_start.resize(0);

  const int n = static_cast<int>(event_time.size());
  status.resize(n);
  for (int i = 0; i < n; ++i) status[i] = mask[i] ? event_status[i] : -999.0;
  n_samples = n;
  n_analysed = static_cast<int>(mask.count());

  // The unmasked times are passed, so an excluded sample keeps its place by time and can lie
  // between analysed ones; its zero weight keeps it out of weighted sums.
  _getOrder(event_time, status);

  VectorXd t_masked(n), m(n);
  for (int i = 0; i < n; ++i) {
    t_masked[i] = mask[i] ? event_time[i] : -999.0;
    m[i] = mask[i] ? 1.0 : 0.0;
  }
  const VectorXd time_sorted = perm * t_masked;
  status_order = perm * status;
  mask_order = (perm * m).array() != 0.0;

  // With an empty mask this division gives infinity, but w is then never stored, since every entry
  // takes the 0 branch.
  const double w = normalise ? 1.0 / n_analysed : 1.0;
  weights.resize(n);
  weights_order.resize(n);
  for (int i = 0; i < n; ++i) {
    weights[i] = mask[i] ? w : 0.0;
    weights_order[i] = mask_order[i] ? w : 0.0;
  }

  std::vector<int> event_positions;
  std::vector<double> times;
  for (int i = 0; i < n; ++i)
    if (status_order[i] == 1.0) {
      times.push_back(time_sorted[i]);
      event_positions.push_back(i);
    }
  n_events = static_cast<int>(times.size());
  event_times = Eigen::Map<const VectorXd>(times.data(), n_events);
  _findTies(event_times, event_positions);

  // Only the exact status 1.0 marks an event, here as in the event list above.
  event_start_ind.resize(n);
  for (int i = 0; i < n; ++i)
    event_start_ind[i] = (mask_order[i] && status_order[i] == 1.0) ? 1.0 : 0.0;
  weights_tie_order = weights_order;
  // Each tie group's weight moves to its first position, leaving the total unchanged. In the
  // example weights_tie_order becomes 1, 2, 0, 1 and event_start_ind 1, 1, 0, 0.
  for (const auto& tg : ties) {
    const Eigen::VectorXi& pos = tg.second;
    for (Eigen::Index j = 0; j < pos.size(); ++j) {
      event_start_ind[pos[j]] = 0.0;
      weights_tie_order[pos[j]] = 0.0;
    }
    const double m_size = static_cast<double>(pos.size());
    event_start_ind[pos[0]] = 1.0;
    weights_tie_order[pos[0]] = normalise ? m_size / n_analysed : m_size;
  }

  // Example: 1, 2, 2, 2. Positions before the first event get 0.
  event_index = cumulativeSum(event_start_ind);

  const int D = static_cast<int>(event_start.size());
  n_event_times = D;
  risk_interval.resize(n, D);
  std::vector<Eigen::Triplet<double, int>> trip;
  // Positions before the first event belong to no interval; each later one belongs to exactly one,
  // hence this count.
  trip.reserve(D > 0 ? n - static_cast<int>(event_start[0]) : 0);
  for (int k = 0; k < D; ++k) {
    const int first = static_cast<int>(event_start[k]);
    const int last = (k + 1 < D) ? static_cast<int>(event_start[k + 1]) : n;
    for (int i = first; i < last; ++i) trip.emplace_back(i, k, 1.0);
  }
  risk_interval.setFromTriplets(trip.begin(), trip.end());
  risk_interval.makeCompressed();

  event_weights.resize(D);
  // The flags are met in ascending position, so k runs in step with the columns of risk_interval.
  // Example: 1, 2.
  for (int i = 0, k = 0; i < n; ++i)
    if (event_start_ind[i] == 1.0) event_weights[k++] = weights_tie_order[i];
}

void survival_data::_getOrder(const Eigen::Ref<const VectorXd>& t,
                              const Eigen::Ref<const VectorXd>& s) {
  std::vector<int> order(n_samples);
  std::iota(order.begin(), order.end(), 0);
  // Time ascending, status descending at equal time. A NaN time sorts after every
  // number, so that the comparison stays a strict weak order.
  auto before = [&](int a, int b) {
    const bool na = std::isnan(t[a]), nb = std::isnan(t[b]);
    if (na != nb) return nb;
    if (!na) {
      if (t[a] < t[b]) return true;
      if (t[b] < t[a]) return false;
    }
    return s[a] > s[b];
  };
  std::sort(order.begin(), order.end(), before);

  perm.resize(n_samples, n_samples);
  // order is a permutation, so each column receives exactly one entry.
  perm.reserve(Eigen::VectorXi::Constant(n_samples, 1));
  for (int i = 0; i < n_samples; ++i) perm.insert(i, order[i]) = 1.0;
  perm.makeCompressed();
}

void survival_data::_findTies(const Eigen::Ref<const VectorXd>& t,
                              const std::vector<int>& event_positions) {
  for (Eigen::Index j = 0; j < t.size(); ++j) event_groups[t[j]].push_back(event_positions[j]);
  event_start.resize(static_cast<Eigen::Index>(event_groups.size()));
  Eigen::Index k = 0;
  // The map iterates in ascending time, so k numbers the event times as the risk sets do;
  // positions were appended in ascending order, so front() is the earliest.
  for (const auto& eg : event_groups) {
    event_start[k++] = static_cast<double>(eg.second.front());
    if (eg.second.size() >= 2)
      ties[eg.first] = Eigen::Map<const Eigen::VectorXi>(eg.second.data(), eg.second.size());
  }
}

VectorXd survival_data::risk_set_sum(const Eigen::Ref<const VectorXd>& v) const {
  // The product sums v within each interval, and the reverse sum adds all later intervals. In the
  // example, v = 1, 2, 3, 4 gives 1, 9 and then 10, 9. Excluded positions contribute whatever v
  // holds there.
  return cumulativeSum_reverse2(risk_interval.transpose() * v);
}

VectorXd survival_data::at_positions(const Eigen::Ref<const VectorXd>& C) const {
  VectorXd c(n_samples);
  for (int i = 0; i < n_samples; ++i) {
    // event_index counts from 1, with 0 meaning no event time yet, so C is read one lower.
    const int k = static_cast<int>(event_index[i]);
    c[i] = k == 0 ? 0.0 : C[k - 1];
  }
  return c;
}

void check_cox_sizes(const survival_data& data, Eigen::Index x_rows, Eigen::Index offset_size,
                     Eigen::Index mask_size, const char* who) {
  const Eigen::Index n = data.n_samples;
  if ((x_rows >= 0 && x_rows != n) || (offset_size >= 0 && offset_size != n) ||
      (mask_size >= 0 && mask_size != n))
    throw std::runtime_error(std::string(who) +
                             ": design, offset and mask must have one row per sample.");
}
