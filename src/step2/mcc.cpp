// The MCC test: permutation moments of F = (g'y)^2 from power sums of the
// normalised genotype g and the normalised residual trait y, and the tail of
// the matched shifted gamma distribution.
#include "step2/mcc.h"

#include <cmath>
#include <stdexcept>

#include <boost/math/distributions/gamma.hpp>

// The upper tail is computed through complement rather than as 1 - cdf, so a very small p-value
// keeps its digits: 1 - cdf would round a tail of 1e-20 to 0.
double boost_pgamma(double x, double shape, double scale, bool lower) {
  boost::math::gamma_distribution<double> dist(shape, scale);
  if (x < 0) return 0.99999;
  return lower ? boost::math::cdf(dist, x) : boost::math::cdf(boost::math::complement(dist, x));
}

// Has to run before run(). The trait is centred, masked and scaled once here, so the same set-up
// can serve several genotype matrices. The row order of res fixes the sample order that G must
// follow later.
void MCC::setup_y(const MatrixXb& masked_indivs, const Eigen::Ref<const Eigen::MatrixXd>& res, unsigned nc) {
  if (masked_indivs.rows() == 0) throw std::runtime_error("setup_y: masked_indivs.rows() == 0");
  if (masked_indivs.cols() == 0) throw std::runtime_error("setup_y: masked_indivs.cols() == 0");
  if (res.rows() == 0) throw std::runtime_error("setup_y: res.rows() == 0");
  if (res.cols() == 0) throw std::runtime_error("setup_y: res.cols() == 0");
  if (masked_indivs.rows() != res.rows()) throw std::runtime_error("setup_y: masked_indivs.rows() != res.rows()");
  if (masked_indivs.cols() != res.cols()) throw std::runtime_error("setup_y: masked_indivs.cols() != res.cols()");
  N = static_cast<unsigned>(res.rows());
  n_traits = static_cast<unsigned>(masked_indivs.cols());
  ncov = nc;
  Mask = masked_indivs;
  Neff = Mask.cast<double>().colwise().sum().transpose();
  Yres = res;
  const Eigen::MatrixXd m01 = Mask.cast<double>().matrix();
  for (unsigned t = 0; t < n_traits; t++) {
    // The mean is taken over analysed samples only. With residuals (1, 3, 5, 9) and the last
    // sample masked out it is 9 / 3 = 3, and the two steps below turn the column into (-2, 0, 2,
    // 0).
    const double mean = Yres.col(t).dot(m01.col(t)) / Neff(t);
    Yres.col(t).array() -= mean;
    Yres.col(t).array() *= m01.col(t).array();
  }
  // Yres keeps the centred scale and Ynorm gets unit length: (-2, 0, 2, 0) has norm sqrt(8) and
  // becomes about (-0.707, 0, 0.707, 0).
  Ynorm = Yres;
  for (unsigned t = 0; t < n_traits; t++) {
    Ynorm.col(t) /= Yres.col(t).norm();
    Ynorm.col(t).array() *= m01.col(t).array();
  }
  // Comes last because it reads both finished matrices, and it fills sum_y, which
  // check_setup_data() takes as the sign of a completed set-up.
  precomp_sumy();
}

// The moment formulas use traces of the matrix yy'. As that matrix has rank one, the traces of its
// square and cube are powers of Ts, so no samples x samples matrix is formed.
void MCC::precomp_sumy() {
  sum_y = Yres.colwise().sum().transpose().array();
  const Eigen::ArrayXXd y = Ynorm.array();
  Ts = y.square().colwise().sum().transpose();
  T2s = Ts.square();
  T3s = Ts.cube();
  Y3s = y.cube().colwise().sum().transpose();
  S2s = y.square().square().colwise().sum().transpose();
  S3s = y.square().cube().colwise().sum().transpose();
}

void MCC::check_setup_data() const {
  if (n_traits == 0) throw std::runtime_error("check_setup_data: n_traits == 0");
  if (Mask.cols() == 0) throw std::runtime_error("check_setup_data: Mask.cols() == 0");
  if (Mask.cols() != n_traits) throw std::runtime_error("check_setup_data: Mask.cols() != n_traits");
  if (Neff.size() == 0) throw std::runtime_error("check_setup_data: Neff.size() == 0");
  if (Neff.size() != n_traits) throw std::runtime_error("check_setup_data: Neff.size() != n_traits");
  if (Yres.cols() == 0) throw std::runtime_error("check_setup_data: Yres.cols() == 0");
  if (Yres.cols() != Neff.size()) throw std::runtime_error("check_setup_data: Yres.cols() != n_traits");
  if (sum_y.size() == 0) throw std::runtime_error("check_setup_data: sum_y.size() == 0");
}

// G needs one row per row of the mask, in the same sample order. The method is const and returns
// its results by value, leaving the trait set-up unchanged.
MCCResults MCC::run(const Eigen::Ref<const Eigen::MatrixXd>& G) const {
  check_setup_data();
  MCCResults r(N, ncov, n_traits, static_cast<unsigned>(G.cols()), Neff);
  r.dkat(Mask, G, Ynorm, Ts, T2s, T3s, Y3s, S2s, S3s);
  return r;
}

MCCResults::MCCResults(unsigned N_, unsigned ncov_, unsigned P, unsigned M, const Eigen::ArrayXd& Neff)
    : N(N_), ncov(ncov_), n_traits(P), n_variants(M) {
  n = Neff - static_cast<double>(ncov);
  for (Eigen::ArrayXXd* a : {&T, &T2, &T3, &G3, &S2, &S3, &stat, &mean, &var, &skew, &shape, &scale, &location,
                             &pval})
    a->setZero(P, M);
  // Entries start as failed, and dkat() clears each flag only after its p-value is stored.
  fail = MatrixXb::Constant(P, M, true);
}

void MCCResults::dkat(const MatrixXb& Mask, const Eigen::Ref<const Eigen::MatrixXd>& G,
                      const Eigen::MatrixXd& Ynorm, const Eigen::ArrayXd& Ts_, const Eigen::ArrayXd& T2s_,
                      const Eigen::ArrayXd& T3s_, const Eigen::ArrayXd& Y3s_, const Eigen::ArrayXd& S2s_,
                      const Eigen::ArrayXd& S3s_) {
  const Eigen::Index M = G.cols();
  // The genotypes are normalised anew for each trait, because the set of analysed samples can
  // differ between traits.
  for (unsigned t = 0; t < n_traits; t++) {
    const double nn = n(t);
    const Eigen::ArrayXd m01 = Mask.col(t).cast<double>();
    // Normalised genotype of every variant for this trait.
    Eigen::ArrayXXd g = G.array();
    for (Eigen::Index j = 0; j < M; j++) {
      const double mu = (g.col(j) * m01).sum() / nn;
      g.col(j) -= mu;
      const double s = std::sqrt((g.col(j).square() * m01).sum());
      g.col(j) /= s;
      // Masking has to follow the centring, which shifts excluded samples too. The power sums
      // below run over whole columns and would otherwise count them.
      g.col(j) *= m01;
    }
    const Eigen::ArrayXd Tg = g.square().colwise().sum().transpose();
    T.row(t) = Tg.transpose();
    T2.row(t) = Tg.square().transpose();
    T3.row(t) = Tg.cube().transpose();
    G3.row(t) = g.cube().colwise().sum();
    S2.row(t) = g.square().square().colwise().sum();
    S3.row(t) = g.square().cube().colwise().sum();
    // Both vectors have unit length, so apart from rounding F lies between 0 and 1.
    stat.row(t) = (g.matrix().transpose() * Ynorm.col(t)).array().square().transpose();

    const double Ts = Ts_(t), T2s = T2s_(t), T3s = T3s_(t), S2s = S2s_(t), S3s = S3s_(t);
    // For yy' the sum over i, j of (y_i y_j)^3 and that of y_i^2 (y_i y_j) y_j^2 are both Y3s^2,
    // hence Bs = Us. The genotype terms B and U coincide likewise.
    const double Us = Y3s_(t) * Y3s_(t), Bs = Us, Rs = Ts * S2s;
    const double Ts3 = Ts * Ts * Ts;
    for (Eigen::Index j = 0; j < M; j++) {
      const double Tv = T(t, j), T2v = T2(t, j), T3v = T3(t, j), S2v = S2(t, j), S3v = S3(t, j);
      const double U = G3(t, j) * G3(t, j), B = U, R = Tv * S2v;
      const double Tc = Tv * Tv * Tv;
      // The powers stay in double: for nn = 100000, n4 is 1e20, beyond a 64-bit integer.
      const double n2 = nn * nn, n3 = n2 * nn, n4 = n3 * nn;
      // Permutation mean of F: T Ts / (n - 1), the same n as in the
      // variance and third moment below (with T Ts / n the three moments
      // would not be those of one permutation distribution).
      const double m = Tv * Ts / (nn - 1);
      // With unit vectors this part reduces to 2(nn - 2) / ((nn - 1)^2 (nn + 1)), for example 16 /
      // 891 = 0.018 at nn = 10.
      const double v1 = 2 * ((nn - 1) * T2v - Tv * Tv) * ((nn - 1) * T2s - Ts * Ts) /
                        ((nn - 1) * (nn - 1) * (nn + 1) * (nn - 2));
      // Adjusts the variance for the fourth powers. It vanishes when either vector has S2 = 3(nn -
      // 1) / (nn(nn + 1)), about 0.245 at nn = 10.
      const double v2 = (nn * (nn + 1) * S2v - (nn - 1) * (Tv * Tv + 2 * T2v)) *
                        (nn * (nn + 1) * S2s - (nn - 1) * (Ts * Ts + 2 * T2s)) /
                        ((nn + 1) * nn * (nn - 1) * (nn - 2) * (nn - 3));
      const double v = v1 + v2;
      double s = 0;
      // From here to t20, s collects the numerator of the raw third moment E[F^3]. The whole sum
      // is unchanged when genotype and trait quantities swap roles, which any edit to a
      // coefficient must preserve.
      s += n2 * (nn + 1) * (n2 + 15 * nn - 4) * S3v * S3s;                                       // t1
      s += 4 * (n4 - 8 * n3 + 19 * n2 - 4 * nn - 16) * U * Us;                                   // t2
      s += 24 * (n2 - nn - 4) * (U * Bs + B * Us);                                               // t3
      s += 6 * (n4 - 8 * n3 + 21 * n2 - 6 * nn - 24) * B * Bs;                                   // t4
      s += 12 * (n4 - n3 - 8 * n2 + 36 * nn - 48) * R * Rs;                                      // t5
      s += 12 * (n3 - 2 * n2 + 9 * nn - 12) * (Tv * S2v * Rs + R * Ts * S2s);                    // t6
      s += 3 * (n4 - 4 * n3 - 2 * n2 + 9 * nn - 12) * Tv * Ts * S2v * S2s;                       // t7
      s += 24 * ((n3 - 3 * n2 - 2 * nn + 8) * (R * Us + U * Rs) +
                 (n3 - 2 * n2 - 3 * nn + 12) * (R * Bs + B * Rs));                               // t8
      s += 12 * (n2 - nn + 4) * (Tv * S2v * Us + U * Ts * S2s);                                  // t9
      s += 6 * (2 * n3 - 7 * n2 - 3 * nn + 12) * (Tv * S2v * Bs + B * Ts * S2s);                 // t10
      s += -2 * nn * (nn - 1) * (n2 - nn + 4) * ((2 * U + 3 * B) * S3s + (2 * Us + 3 * Bs) * S3v);  // t11
      s += -3 * nn * (nn - 1) * (nn - 1) * (nn + 4) *
           ((Tv * S2v + 4 * R) * S3s + (Ts * S2s + 4 * Rs) * S3v);                               // t12
      s += 2 * nn * (nn - 1) * (nn - 2) *
           ((Tc + 6 * Tv * T2v + 8 * T3v) * S3s + (Ts3 + 6 * Ts * T2s + 8 * T3s) * S3v);         // t13
      // With unit vectors the n3 parts of t14 to t16 add up to 1 + 6 + 8 = 15. Over a divisor of
      // order nn^6 that is about 15 / nn^3, as for a chi-square variable with one degree of
      // freedom divided by nn.
      s += Ts3 * ((n3 - 9 * n2 + 23 * nn - 14) * Tc + 6 * (nn - 4) * Tv * T2v + 8 * T3v);        // t14
      s += 6 * Ts * T2s * ((nn - 4) * Tc + (n3 - 9 * n2 + 24 * nn - 14) * Tv * T2v + 4 * (nn - 3) * T3v);  // t15
      s += 8 * T3s * (Tc + 3 * (nn - 3) * Tv * T2v + (n3 - 9 * n2 + 26 * nn - 22) * T3v);        // t16
      s += -16 * (Tc * Us + U * Ts3) - 6 * (2 * n2 - 10 * nn + 16) * (Tv * T2v * Us + U * Ts * T2s);  // t17
      s += -8 * (3 * n2 - 15 * nn + 16) * (T3v * Us + U * T3s) -
           (6 * n2 - 30 * nn + 24) * (Tc * Bs + B * Ts3);                                        // t18
      s += -6 * (4 * n2 - 20 * nn + 24) * (Tv * T2v * Bs + B * Ts * T2s) -
           8 * (3 * n2 - 15 * nn + 24) * (T3v * Bs + B * T3s);                                   // t19
      s += -(nn - 2) * (24 * (Tc * Rs + R * Ts3) + 6 * (2 * n2 - 10 * nn + 24) * (Tv * T2v * Rs + R * Ts * T2s) +
                        8 * (3 * n2 - 15 * nn + 24) * (T3v * Rs + R * T3s) +
                        (3 * n2 - 15 * nn + 6) * (Tc * Ts * S2s + Tv * S2v * Ts3) +
                        6 * (n2 - 5 * nn + 6) * (Tv * T2v * Ts * S2s + Ts * T2s * Tv * S2v) +
                        48 * (T3v * Ts * S2s + T3s * Tv * S2v));                                 // t20
      // The divisor requires nn above 5; at nn = 6 it is 720.
      const double mu3 = s / (nn * (nn - 1) * (nn - 2) * (nn - 3) * (nn - 4) * (nn - 5));
      // Turns the raw third moment into a central one, E[(F - m)^3] = mu3 - 3mv - m^3, then
      // standardises it.
      const double gam = (mu3 - 3 * m * v - m * m * m) / std::pow(v, 1.5);
      mean(t, j) = m;
      var(t, j) = v;
      skew(t, j) = gam;
      // A gamma distribution has skewness 2 / sqrt(shape) and variance shape * scale^2, which
      // gives these formulas for a positive skew. With m = 0.1, v = 0.01 and gam = 2.5, shape is
      // 0.64, scale 0.125 and location 0.1 - 0.08 = 0.02.
      shape(t, j) = 4 / (gam * gam);
      scale(t, j) = std::sqrt(v) * gam / 2;
      location(t, j) = m - 2 * std::sqrt(v) / gam;
      // Subtracting the location moves F onto the unshifted gamma. An F below the location gives a
      // negative argument, and so the fixed value 0.99999.
      pval(t, j) = boost_pgamma(stat(t, j) - location(t, j), shape(t, j), scale(t, j), false);
      fail(t, j) = false;
    }
  }
}
