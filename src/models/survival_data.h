// One time-to-event trait in survival order, and the running sums that turn
// risk sets into one reverse cumulative sum.
#pragma once

#include <map>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Sparse>

// One flag per sample (true = the sample is analysed).
typedef Eigen::Array<bool, Eigen::Dynamic, 1> ArrayXb;
// Sparse matrices of the Cox code: compressed columns, int indices.
typedef Eigen::SparseMatrix<double, Eigen::ColMajor, int> SpMatCox;

// r[0] = v[0], r[i] = r[i-1] + v[i] (empty for an empty v).
Eigen::VectorXd cumulativeSum(const Eigen::Ref<const Eigen::VectorXd>& v);
// r[n-1] = v[n-1], r[i] = r[i+1] + v[i] (empty for an empty v).
Eigen::VectorXd cumulativeSum_reverse2(const Eigen::Ref<const Eigen::VectorXd>& v);

// Survival order: time ascending; at equal time events, then censorings, then
// excluded samples. The risk set of the k-th distinct event time is exactly the
// survival positions event_start[k] .. n-1.
class survival_data {
 public:
  Eigen::VectorXd status;            // sample order: input status where analysed, -999 elsewhere
  ArrayXb mask_order;                // survival order: the analysis mask
  int n_samples = 0;                 // n, samples including excluded ones
  int n_analysed = 0;                // samples with a true mask entry
  int n_events = 0;                  // positions whose status_order is exactly 1.0
  int n_event_times = 0;             // D, distinct event times
  SpMatCox perm;                     // n x n, (i, order[i]) = 1: perm * v is survival order
  Eigen::VectorXd status_order;      // perm * status (excluded keep -999)
  Eigen::VectorXd event_times;       // n_events, time of each event in survival order
  std::map<double, std::vector<int>> event_groups;  // event time -> survival positions of its events
  Eigen::VectorXd event_start;       // D, survival position of the first event of each time
  std::map<double, Eigen::VectorXi> ties;  // the event groups with two or more events
  Eigen::VectorXd weights_order;     // survival order: w where analysed, else 0
  Eigen::VectorXd weights;           // sample order: w where analysed, else 0
  Eigen::VectorXd weights_tie_order; // weights_order, tie groups collapsed onto their first position
  Eigen::VectorXd event_weights;     // D, total event weight of each distinct event time
  Eigen::VectorXd event_start_ind;   // survival order: 1 at the first event of each time, else 0
  SpMatCox risk_interval;            // n x D: (i, k) = 1 for event_start[k] <= i < event_start[k+1]
  Eigen::VectorXd event_index;       // survival order: number of event times starting at or before i

  survival_data() = default;

  // Fills every member from sample-order times, statuses and mask; w = 1, or
  // 1 / n_analysed when normalise is set. Throws std::runtime_error when the
  // times and statuses differ in length.
  void setup(const Eigen::Ref<const Eigen::VectorXd>& event_time,
             const Eigen::Ref<const Eigen::VectorXd>& event_status,
             const Eigen::Ref<const ArrayXb>& mask, bool normalise);

  // Sorting step: fills perm from the times and the masked statuses.
  void _getOrder(const Eigen::Ref<const Eigen::VectorXd>& event_time,
                 const Eigen::Ref<const Eigen::VectorXd>& status_masked);
  // Tie step: fills event_groups, event_start and ties.
  void _findTies(const Eigen::Ref<const Eigen::VectorXd>& event_times_in,
                 const std::vector<int>& event_positions);

  // Risk-set sums of a survival-order vector v: S_k = sum of v over event_start[k] .. n-1.
  Eigen::VectorXd risk_set_sum(const Eigen::Ref<const Eigen::VectorXd>& v) const;
  // Per-position value of a running per-time sum C: C[event_index[i] - 1], 0 before
  // the first event time.
  Eigen::VectorXd at_positions(const Eigen::Ref<const Eigen::VectorXd>& C) const;
};

// Throws std::runtime_error naming `who` unless X has n rows, the offset n entries
// and the mask n entries (a negative size is not checked).
void check_cox_sizes(const survival_data& data, Eigen::Index x_rows,
                     Eigen::Index offset_size, Eigen::Index mask_size, const char* who);
