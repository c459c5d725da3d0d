// Chi-bar-square weights of the NNLS statistic from orthant probabilities
// of subsets of the covariance, exact or estimated from sampled subsets, and
// the chi-bar-square tail.
#include <algorithm>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>

#include <boost/math/special_functions/binomial.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include "frame/parallel_errors.h"
#include "frame/threads.h"
#include "joint/nnls.h"

namespace {

constexpr int kMaxpts = 25000;
constexpr double kAbseps = 0.001;

void nchoosek_rec(int n, int k, int next, std::vector<int>& prefix, std::vector<std::vector<int>>& list) {
  if (static_cast<int>(prefix.size()) == k) {
    list.push_back(prefix);
    return;
  }
  for (int v = next; v < n; ++v) {
    prefix.push_back(v);
    nchoosek_rec(n, k, v + 1, prefix, list);
    prefix.pop_back();
  }
}

Eigen::MatrixXd submatrix(const Eigen::Ref<const Eigen::MatrixXd>& V, const std::vector<int>& rows,
                          const std::vector<int>& cols) {
  Eigen::MatrixXd M(rows.size(), cols.size());
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = 0; j < cols.size(); ++j) M(i, j) = V(rows[i], cols[j]);
  return M;
}

void assign_wts(Eigen::VectorXd& u, int i, double value, int verbose) {
  u[i] = value;
  if (verbose > 1) std::cout << " w[" << i << "] = " << value << " (equal to zero = " << (value == 0) << ")" << std::endl;
}

}  // namespace

Eigen::MatrixXd nnls_inverse(const Eigen::Ref<const Eigen::MatrixXd>& M) {
  const Eigen::Index n = M.rows();
  return Eigen::MatrixXd(M).llt().solve(Eigen::MatrixXd::Identity(n, n));
}

uint64_t uniform_upto(uint64_t r, std::mt19937_64& engine) {
  const uint64_t range = r + 1;  // r < 2^64 - 1 in every use here
  const uint64_t d = std::numeric_limits<uint64_t>::max() / range;
  const uint64_t limit = range * d;
  uint64_t x;
  do {
    x = engine();
  } while (x >= limit);
  return x / d;
}

void floyd_sample(int n, int k, std::vector<int>& out, std::mt19937_64& engine) {
  std::vector<int> chosen;
  chosen.reserve(k);
  for (int r = n - k; r < n; ++r) {
    int v = static_cast<int>(uniform_upto(static_cast<uint64_t>(r), engine));
    if (std::find(chosen.begin(), chosen.end(), v) != chosen.end()) v = r;
    chosen.push_back(v);
  }
  std::sort(chosen.begin(), chosen.end());
  out = chosen;
}

void jburden_nchoosek(int n, int k, std::vector<std::vector<int>>& list) {
  std::vector<int> prefix;
  nchoosek_rec(n, k, 0, prefix, list);
}

void jburden_nchoosek_sample(int n, int k, int count, std::vector<std::vector<int>>& list, std::mt19937_64& engine) {
  std::vector<int> s;
  for (int i = 0; i < count; ++i) {
    floyd_sample(n, k, s, engine);
    list.push_back(s);
  }
}

double jburden_choose(int n, int k) { return boost::math::binomial_coefficient<double>(n, k); }

double jburden_pchisq(double x, int df, bool lower) {
  return lower ? boost::math::gamma_p(df / 2.0, x / 2.0) : boost::math::gamma_q(df / 2.0, x / 2.0);
}

double jburden_pchisq_bar(double x, const Eigen::Ref<const Eigen::VectorXd>& w) {
  if (!(x > 0)) x = 0;  // rounding can leave b'V^-1 b a hair below 0
  const int p = static_cast<int>(w.size()) - 1;
  double s = 0;
  for (int k = 0; k < p; ++k) s += w[k] * jburden_pchisq(x, p - k, false);
  return s;
}

namespace {
constexpr const char* kWeightsWork = "computing chi-bar-square weights";
}  // namespace

void jburden_wts_plan(const Eigen::Ref<const Eigen::MatrixXd>& V, std::mt19937_64& engine, int napprox,
                      const UniformSource& unif_in, WeightPlan& plan) {
  const int p = static_cast<int>(V.cols());
  const UniformSource unif = unif_in ? unif_in : UniformSource(c_rand_uniform);
  plan = WeightPlan();
  plan.p = p;
  plan.V = V;
  plan.approximated.assign(p + 1, false);
  // The subsets of every size, drawn in size order (the only use of the engine).
  plan.lists.resize(std::max(p, 1));
  plan.counts.assign(std::max(p, 1), 0.0);
  for (int i = 1; i < p; ++i) {
    plan.counts[i] = jburden_choose(p, i);
    plan.approximated[i] = napprox > 0 && plan.counts[i] > napprox;
    if (plan.approximated[i])
      jburden_nchoosek_sample(p, i, napprox, plan.lists[i], engine);
    else
      jburden_nchoosek(p, i, plan.lists[i]);
  }
  // Tasks: P(V), P(V^-1), then one term per subset in size and list order.
  // Each takes a seed of its own from the uniform source, drawn here in task
  // order, so the terms can be computed side by side with the same results
  // whatever the team.
  std::vector<WeightPlan::Task>& tasks = plan.tasks;
  tasks.push_back({-1, 0, 0, 0});
  tasks.push_back({-2, 0, 0, 0});
  for (int i = 1; i < p; ++i)
    for (int j = 0; j < static_cast<int>(plan.lists[i].size()); ++j) tasks.push_back({i, j, 0, 0});
  for (WeightPlan::Task& t : tasks) {
    const uint64_t hi = static_cast<uint64_t>(unif() * 2147483647.0);
    const uint64_t lo = static_cast<uint64_t>(unif() * 2147483647.0);
    t.seed = (hi << 32) ^ lo;
  }
}

namespace {

// The value of task k of a plan (one orthant probability, or the product of two).
void compute_task(WeightPlan& plan, int k) {
  WeightPlan::Task& t = plan.tasks[k];
  const Eigen::MatrixXd& Vm = plan.V;
  const int p = plan.p;
  auto gen = std::make_shared<std::mt19937_64>(t.seed);
  const UniformSource src = [gen]() { return static_cast<double>((*gen)() >> 11) * 0x1.0p-53; };
  if (t.size == -1) {
    t.value = jburden_pnorm(Vm, kMaxpts, kAbseps, src);
    return;
  }
  if (t.size == -2) {
    t.value = jburden_pnorm(nnls_inverse(Vm), kMaxpts, kAbseps, src);
    return;
  }
  const std::vector<int>& S = plan.lists[t.size][t.j];
  std::vector<int> K;
  for (int v = 0, s = 0; v < p; ++v) {
    if (s < static_cast<int>(S.size()) && S[s] == v)
      ++s;
    else
      K.push_back(v);
  }
  const Eigen::MatrixXd A = nnls_inverse(submatrix(Vm, K, K));
  const Eigen::MatrixXd VSK = submatrix(Vm, S, K);
  const double t1 = jburden_pnorm(A, kMaxpts, kAbseps, src);
  const Eigen::MatrixXd cond = submatrix(Vm, S, S) - VSK * A * VSK.transpose();
  const double t2 = jburden_pnorm(cond, kMaxpts, kAbseps, src);
  // A failure of either probability is a failure of the term, whatever the
  // sign of the other (two negative codes would multiply to a positive value).
  t.value = (t1 < 0 || t2 < 0) ? (t1 < 0 ? t1 : t2) : t1 * t2;
}

// Relative cost of task k: one or two orthant probabilities, exact (and
// cheap) up to two dimensions, by lattice rules whose points grow with the
// dimension beyond.
double task_cost(const WeightPlan& plan, int k) {
  const WeightPlan::Task& t = plan.tasks[k];
  auto one = [](int d) { return d <= 2 ? 1.0 : 100.0 * d * d; };
  if (t.size < 0) return one(plan.p);
  return one(plan.p - t.size) + one(t.size);
}

}  // namespace

std::vector<std::pair<int, int>> weight_tasks(const std::vector<WeightPlan*>& plans) {
  std::vector<std::pair<int, int>> items;
  for (size_t q = 0; q < plans.size(); ++q) {
    plans[q]->error = nullptr;
    plans[q]->error_task = -1;
    for (int k = 0; k < static_cast<int>(plans[q]->tasks.size()); ++k) items.emplace_back(static_cast<int>(q), k);
  }
  // The costliest tasks first (the lattice rules of the most dimensions), so
  // that the team does not wait at the end for one long task: each task
  // draws from its own seed, so the order changes no value.
  std::stable_sort(items.begin(), items.end(), [&plans](const auto& a, const auto& b) {
    return task_cost(*plans[a.first], a.second) > task_cost(*plans[b.first], b.second);
  });
  return items;
}

bool wide_weights(const std::vector<WeightPlan*>& plans) {
  for (const WeightPlan* p : plans)
    if (p->p > 2) return true;
  return false;
}

void compute_weight_task(WeightPlan& plan, int k, std::mutex& failure) {
  try {
    inject_fault(kWeightsWork, k);
    compute_task(plan, k);
  } catch (...) {
    std::lock_guard<std::mutex> lock(failure);
    if (plan.error_task < 0 || k < plan.error_task) {
      plan.error_task = k;
      plan.error = std::current_exception();
    }
  }
}

void jburden_wts_compute(const std::vector<WeightPlan*>& plans) {
  // Every task of every plan in one loop; an error stays with its plan (its
  // lowest failing task) and is thrown when the plan is finished.
  const std::vector<std::pair<int, int>> items = weight_tasks(plans);
  const int n_items = static_cast<int>(items.size());
  const int team = wide_weights(plans) ? team_size(static_cast<double>(n_items), 2.0) : 1;
  std::mutex failure;
#pragma omp parallel for schedule(dynamic) num_threads(team)
  for (int it = 0; it < n_items; ++it) compute_weight_task(*plans[items[it].first], items[it].second, failure);
}

int jburden_wts_finish(const WeightPlan& plan, Eigen::VectorXd& w, bool normalize, int verbose) {
  rethrow_carried(plan.error, kWeightsWork);
  const int p = plan.p;
  const std::vector<WeightPlan::Task>& tasks = plan.tasks;
  const std::vector<std::vector<std::vector<int>>>& lists = plan.lists;
  const std::vector<double>& counts = plan.counts;
  const std::vector<bool>& approximated = plan.approximated;
  Eigen::VectorXd u = Eigen::VectorXd::Zero(p + 1);
  if (tasks[0].value < 0) {
    std::cout << "ERROR: computing NNLS weight(n = " << p << ") failed; "
              << "pnorm(V) returned negative value (" << tasks[0].value << ")\n";
    return -1;
  }
  assign_wts(u, p, tasks[0].value, verbose);
  if (tasks[1].value < 0) {
    std::cout << "ERROR: computing NNLS weight(0) failed; "
              << "pnorm(Vinv) returned negative value (" << tasks[1].value << ")\n";
    return -1;
  }
  assign_wts(u, 0, tasks[1].value, verbose);
  size_t next = 2;
  for (int i = 1; i < p; ++i) {
    const int m = static_cast<int>(lists[i].size());
    if (verbose)
      std::cout << " w[" << i << "]" << "; #sets = " << counts[i] << "; approx. = " << approximated[i]
                << "; #set to compute = " << m << std::endl;
    double sum = 0;
    for (int j = 0; j < m; ++j) {
      const double t = tasks[next++].value;
      if (t < 0) {
        std::cout << "ERROR: computing NNLS weight(i =" << i << ")"
                  << " & component(j = " << j << " out of " << m << ") failed; "
                  << "pnorm(V11inv)*pnorm(V220) returned negative value (" << t << ")\n";
        return -1;
      }
      sum += t;
    }
    assign_wts(u, i, approximated[i] ? sum / m * counts[i] : sum, verbose);
  }
  if (verbose > 2) {
    std::cout << "jburden_wts_adapt: wts (before norm.) = ";
    for (int i = 0; i <= p; ++i)
      if (approximated[i]) std::cout << " " << u[i] << "; ";
    std::cout << std::endl;
  }
  if (normalize) {
    bool any_approx = false;
    double e = 0, s = 0;
    for (int i = 0; i <= p; ++i) {
      if (approximated[i]) {
        any_approx = true;
        s += u[i];
      } else {
        e += u[i];
      }
    }
    if (any_approx)
      for (int i = 0; i <= p; ++i)
        if (approximated[i]) u[i] *= (1 - e) / s;
    int imax = 0;
    for (int i = 1; i <= p; ++i)
      if (u[i] > u[imax]) imax = i;
    double others = 0;
    for (int i = 0; i <= p; ++i)
      if (i != imax) others += u[i];
    u[imax] = 1 - others;
  }
  if (verbose > 2) {
    std::cout << "jburden_wts_adapt: wts (after norm.) = ";
    for (int i = 0; i <= p; ++i)
      if (approximated[i]) std::cout << " " << u[i] << "; ";
    std::cout << std::endl;
    std::cout << "jburden_wts_adapt: sum_wts = " << u.sum() << std::endl;
  }
  w.resize(p + 1);
  for (int k = 0; k <= p; ++k) w[k] = u[p - k];
  return 0;
}

int jburden_wts_adapt(const Eigen::Ref<const Eigen::MatrixXd>& V, Eigen::VectorXd& w, std::mt19937_64& engine,
                      int napprox, bool normalize, int verbose, const UniformSource& unif) {
  WeightPlan plan;
  jburden_wts_plan(V, engine, napprox, unif, plan);
  jburden_wts_compute({&plan});
  return jburden_wts_finish(plan, w, normalize, verbose);
}
