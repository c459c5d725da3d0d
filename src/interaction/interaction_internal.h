// Shared pieces of the interaction tests: the run's read-only inputs, the
// per-thread scratch, and the writer of a trait's interaction lines.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "frame/variant_block.h"

class Data;

namespace interaction {

// The Firth fits of a variant put off until its block's tasks are done
// (they are slow, and a task holding several would hold up the block's end):
// its design and G x E scales as the standard test left them, and the
// traits that need the fits, in order.
struct firth_later {
  int k = 0;        // block position of the variant
  int v = 0;        // its index in the run's variant list
  double sG = 1;    // the scale of its G column
  std::vector<int> traits;
  Eigen::MatrixXd H;
  Eigen::ArrayXd gscale;
};

// Per-thread working storage, sized once per run.
struct scratch {
  Eigen::MatrixXd gxe;    // N x q: G x E before and after adjustment
  Eigen::MatrixXd proj;   // K x q: X' (G x E)
  Eigen::VectorXd g;      // N: the variant column of the design (binary: adjusted unflipped dosage)
  Eigen::VectorXd gu;     // N: the unflipped dosage (binary)
  Eigen::MatrixXd HA;     // N x p: H A^-1, or the weighted design
  Eigen::MatrixXd Hs;     // N x p: weighted, projected design (HLM), or scaled rows
  Eigen::ArrayXd h;       // N: leverages
  Eigen::ArrayXd d;       // N: sandwich weights
  Eigen::ArrayXd pr;      // N: fitted probabilities
  Eigen::ArrayXd eta;     // N: linear predictor
  Eigen::ArrayXd pr2;     // N: fitted probabilities of the restricted Firth fits
  Eigen::ArrayXd eta2;    // N: their linear predictor
  Eigen::VectorXd V;      // per trait: p x p sandwich sums (lower triangle)
  Eigen::ArrayXd rss;     // per trait: residual sum of squares
  Eigen::MatrixXd null_offset;     // N x P (binary): offsets the probabilities below belong to
  Eigen::MatrixXd null_pr;         // N x P (binary): probabilities of the offset alone
  std::vector<char> have_null_pr;  // per trait: the two above are set
  std::vector<firth_later> later;  // Firth fits put off (storage kept from block to block)
  int n_later = 0;                 // of them, the items of the current block
};

// What every test of a run reads.
struct run_inputs {
  Data* d = nullptr;
  int N = 0, P = 0, q = 0, m = 0, p = 0;
  std::string ename;               // name of the interaction variable
  Eigen::MatrixXd ybin;            // N x P: binary traits as 0/1 (0 off the mask)
  Eigen::MatrixXd mw;              // N x P: the trait masks as 1/0
  Eigen::Index kbin = 0;           // covariate-basis columns adjusted for in binary designs
  std::vector<scratch> threads;    // per thread
  int later_cap = 0;               // Firth items a thread may put off per block (0: none)
  std::vector<std::pair<int, int>> later_at;  // the block's items put off: (thread, item), by block position
  std::vector<int> later_k;                   // and their block positions
};

// The interaction lines of one trait of one variant, in one text.
struct trait_lines {
  const run_inputs& in;
  int v;  // variant index
  int t;  // trait
  const variant_block& vb;
  std::string text;
  trait_lines(const run_inputs& r, int variant, int trait, const variant_block& b)
      : in(r), v(variant), t(trait), vb(b) {}
  // One line; -1 for beta/se or chisq/logp prints them as not available.
  void add(const std::string& suffix, double beta, double se, double chisq, double logp, int df);
};


// Line suffixes.
std::string main_suffix(const run_inputs& in, int j);
std::string gxe_suffix(const run_inputs& in, int c);
std::string gxe_all_suffix(const run_inputs& in);
std::string joint_suffix(const run_inputs& in);

// -log10 of the upper chi-square tail with df degrees of freedom, the
// p-value first floored at 2.2250738585072014e-307 (-1: not finite).
double floored_logp(double chisq, int df);
// |b' W^-1 b| (-1 when not finite).
double wald(const Eigen::Ref<const Eigen::VectorXd>& b, const Eigen::Ref<const Eigen::MatrixXd>& W);

// Every Wald line of a trait from coefficients b, covariance V and the
// reporting factors c of the columns.
void wald_lines(trait_lines& out, const Eigen::Ref<const Eigen::VectorXd>& b,
                const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::VectorXd>& c);
// Reporting factors of the design columns: s over each column's scale
// factor (E's main effects, G with sG, G x E with the thread's scales).
Eigen::VectorXd column_factors(const run_inputs& in, int thread, double s, double sG);
// The ".vcov" record of trait t: entries c_i c_j V_ij.
void add_vcov(const run_inputs& in, int v, int t, const Eigen::Ref<const Eigen::MatrixXd>& V,
              const Eigen::Ref<const Eigen::VectorXd>& c, variant_block& vb);

// The tests, on the design held in the thread's slot.
void test_qt(run_inputs& in, int thread, int v, variant_block& vb, double sG);
void test_hlm(run_inputs& in, int thread, int v, variant_block& vb);
// k: the variant's block position (its Firth fits may be put off).
void test_bt(run_inputs& in, int thread, int v, int k, variant_block& vb, double sG);
// The Firth fallback of trait t (empty text on failure).
std::string test_bt_firth(run_inputs& in, int thread, int v, int t, variant_block& vb, double sG);
// The block's Firth items put off, by block position (clears the threads' lists).
const std::vector<int>& gather_later(run_inputs& in);
// Item i of them on the given thread.
void run_later(run_inputs& in, int thread, int i, variant_block& vb);

}  // namespace interaction
