// Chi-bar-square weights of the NNLS statistic from orthant probabilities
// of subsets of the covariance, exact or estimated from sampled subsets, and
// the chi-bar-square tail.
#include <algorithm>
#include <iostream>
#include <limits>

#include <boost/math/special_functions/binomial.hpp>
#include <boost/math/special_functions/gamma.hpp>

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
                      int napprox, bool normalize, int verbose, const UniformSource& unif) {
  const int p = static_cast<int>(V.cols());
  Eigen::VectorXd u = Eigen::VectorXd::Zero(p + 1);
  std::vector<bool> approximated(p + 1, false);

  double P = jburden_pnorm(V, kMaxpts, kAbseps, unif);
  if (P < 0) {
    std::cout << "ERROR: computing NNLS weight(n = " << p << ") failed; "
              << "pnorm(V) returned negative value (" << P << ")\n";
    return -1;
  }
  assign_wts(u, p, P, verbose);
  double P0 = jburden_pnorm(nnls_inverse(V), kMaxpts, kAbseps, unif);
  if (P0 < 0) {
    std::cout << "ERROR: computing NNLS weight(0) failed; "
              << "pnorm(Vinv) returned negative value (" << P0 << ")\n";
    return -1;
  }
  assign_wts(u, 0, P0, verbose);

  std::vector<std::vector<int>> list;
  std::vector<int> K;
  for (int i = 1; i < p; ++i) {
    const double c = jburden_choose(p, i);
    list.clear();
    const bool approx = napprox > 0 && c > napprox;
    if (approx)
      jburden_nchoosek_sample(p, i, napprox, list, engine);
    else
      jburden_nchoosek(p, i, list);
    approximated[i] = approx;
    const int m = static_cast<int>(list.size());
    if (verbose)
      std::cout << " w[" << i << "]" << "; #sets = " << c << "; approx. = " << approx << "; #set to compute = " << m
                << std::endl;
    double sum = 0;
    for (int j = 0; j < m; ++j) {
      const std::vector<int>& S = list[j];
      K.clear();
      for (int v = 0, s = 0; v < p; ++v) {
        if (s < static_cast<int>(S.size()) && S[s] == v)
          ++s;
        else
          K.push_back(v);
      }
      Eigen::MatrixXd A = nnls_inverse(submatrix(V, K, K));
      Eigen::MatrixXd VSK = submatrix(V, S, K);
      double t1 = jburden_pnorm(A, kMaxpts, kAbseps, unif);
      Eigen::MatrixXd cond = submatrix(V, S, S) - VSK * A * VSK.transpose();
      double t2 = jburden_pnorm(cond, kMaxpts, kAbseps, unif);
      double t = t1 * t2;
      // A failure of either probability is a failure of the term, whatever the
      // sign of the other (two negative codes would multiply to a positive value).
      if (t1 < 0 || t2 < 0) t = t1 < 0 ? t1 : t2;
      if (t < 0) {
        std::cout << "ERROR: computing NNLS weight(i =" << i << ")"
                  << " & component(j = " << j << " out of " << m << ") failed; "
                  << "pnorm(V11inv)*pnorm(V220) returned negative value (" << t << ")\n";
        return -1;
      }
      sum += t;
    }
    assign_wts(u, i, approx ? sum / m * c : sum, verbose);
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
