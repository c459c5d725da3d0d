// Chi-bar-square weights of the NNLS statistic from orthant probabilities
// of subsets of the covariance, exact or estimated from sampled subsets, and
// the chi-bar-square tail.
#include <algorithm>
#include <iostream>
#include <limits>
#include <memory>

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

int jburden_wts_adapt(const Eigen::Ref<const Eigen::MatrixXd>& V, Eigen::VectorXd& w, std::mt19937_64& engine,
                      int napprox, bool normalize, int verbose, const UniformSource& unif_in) {
  const int p = static_cast<int>(V.cols());
  const UniformSource unif = unif_in ? unif_in : UniformSource(c_rand_uniform);
  Eigen::VectorXd u = Eigen::VectorXd::Zero(p + 1);
  std::vector<bool> approximated(p + 1, false);

  // The subsets of every size, drawn in size order (the only use of the engine).
  std::vector<std::vector<std::vector<int>>> lists(std::max(p, 1));
  std::vector<double> counts(std::max(p, 1), 0.0);
  for (int i = 1; i < p; ++i) {
    counts[i] = jburden_choose(p, i);
    approximated[i] = napprox > 0 && counts[i] > napprox;
    if (approximated[i])
      jburden_nchoosek_sample(p, i, napprox, lists[i], engine);
    else
      jburden_nchoosek(p, i, lists[i]);
  }
  // Tasks: P(V), P(V^-1), then one term per subset in size and list order.
  // Each takes a seed of its own from the uniform source, drawn here in task
  // order, so the terms can be computed side by side with the same results
  // whatever the team.
  struct Task {
    int size = 0, j = 0;  // subset size (-1: P(V), -2: P(V^-1)) and position in its list
    uint64_t seed = 0;
    double value = 0;
  };
  std::vector<Task> tasks;
  tasks.push_back({-1, 0, 0, 0});
  tasks.push_back({-2, 0, 0, 0});
  for (int i = 1; i < p; ++i)
    for (int j = 0; j < static_cast<int>(lists[i].size()); ++j) tasks.push_back({i, j, 0, 0});
  for (Task& t : tasks) {
    const uint64_t hi = static_cast<uint64_t>(unif() * 2147483647.0);
    const uint64_t lo = static_cast<uint64_t>(unif() * 2147483647.0);
    t.seed = (hi << 32) ^ lo;
  }
  const Eigen::MatrixXd Vm = V;
  error_carry carry("computing chi-bar-square weights");
  const int n_tasks = static_cast<int>(tasks.size());
  const int team = p > 2 ? team_size(static_cast<double>(n_tasks), 2.0) : 1;
#pragma omp parallel for schedule(dynamic) num_threads(team)
  for (int k = 0; k < n_tasks; ++k) {
    carry.run(k, [&] {
      Task& t = tasks[k];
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
      const std::vector<int>& S = lists[t.size][t.j];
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
    });
  }
  carry.rethrow();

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
