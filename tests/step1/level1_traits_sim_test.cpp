// Step 1 of the program, run as a user runs it, on simulated binary
// (liability, about 10% cases), count (Poisson) and time-to-event (Weibull)
// traits of heritability 0.5 on 5,000 samples and 3 chromosomes: each
// chromosome's LOCO prediction must follow the true genetic value of the
// other chromosomes, in K-fold and leave-one-out forms; level-0 predictions in
// memory, in files (--lowmem) and from split jobs (--run-l1) give the same
// bytes; ADAM repeats whatever --seed is; runs that level 1 cannot finish
// stop before level 0.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <random>
#include <sstream>

#include <Eigen/Dense>

#include "support/run_binary.h"

using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

const int kN = 5000, kChrom = 3, kPerChrom = 400, kGroup = 20;

// A .bed file of m variants: copies(v, i) copies of the first allele, called
// variant by variant, sample by sample.
template <class Copies>
void write_bed(const std::string& name, int m, Copies copies) {
  std::ofstream bed(name, std::ios::binary);
  const unsigned char magic[3] = {0x6C, 0x1B, 0x01};
  bed.write(reinterpret_cast<const char*>(magic), 3);
  const unsigned char code[3] = {0b11, 0b10, 0b00};
  std::vector<unsigned char> row((kN + 3) / 4);
  for (int v = 0; v < m; v++) {
    std::fill(row.begin(), row.end(), 0);
    for (int i = 0; i < kN; i++) row[i / 4] |= code[copies(v, i)] << (2 * (i % 4));
    bed.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
  }
}

struct Sim {
  std::string dir;
  MatrixXd g;  // samples x chromosomes: true genetic value of each chromosome
};

// Genotypes in LD groups (as in level1_sim_test), 150 causal variants; the
// genetic value has variance 1 on the liability, log-rate and log-hazard
// scales, the rest of each trait variance 1 (heritability 0.5 on the
// liability scale).
const Sim& simulation() {
  static Sim sim = [] {
    Sim s;
    s.dir = qtest::scratch_dir("l1_traits_sim");
    std::mt19937_64 rng(20261227);
    std::uniform_real_distribution<double> unif(0, 1);
    std::normal_distribution<double> norm(0, 1);
    const int M = kChrom * kPerChrom;
    MatrixXd G(M, kN);
    for (int g0 = 0; g0 < M; g0 += kGroup) {
      const double f = 0.1 + 0.4 * unif(rng);
      for (int i = 0; i < kN; i++) {
        const int h1 = unif(rng) < f, h2 = unif(rng) < f;
        for (int v = g0; v < g0 + kGroup; v++)
          G(v, i) = (unif(rng) < 0.95 ? h1 : unif(rng) < f) + (unif(rng) < 0.95 ? h2 : unif(rng) < f);
      }
    }
    {
      std::ofstream fam(s.dir + "/sim.fam"), bim(s.dir + "/sim.bim");
      for (int i = 0; i < kN; i++) fam << "f" << i << " i" << i << " 0 0 0 -9\n";
      for (int v = 0; v < M; v++) bim << v / kPerChrom + 1 << "\tv" << v << "\t0\t" << 100 + v << "\tA\tG\n";
      write_bed(s.dir + "/sim.bed", M, [&](int v, int i) { return static_cast<int>(G(v, i)); });
    }
    {
      // 20,000 independent variants without effect, for step 2
      const int Mn = 20000;
      std::ofstream bim(s.dir + "/null.bim");
      for (int v = 0; v < Mn; v++) bim << v * kChrom / Mn + 1 << "\tn" << v << "\t0\t" << 100000 + v << "\tA\tG\n";
      double f = 0;
      write_bed(s.dir + "/null.bed", Mn, [&](int, int i) {
        if (i == 0) f = 0.05 + 0.45 * unif(rng);
        return (unif(rng) < f) + (unif(rng) < f);
      });
      std::filesystem::copy_file(s.dir + "/sim.fam", s.dir + "/null.fam");
    }
    VectorXd beta = VectorXd::Zero(M);
    std::uniform_int_distribution<int> pick(0, M - 1);
    for (int k = 0; k < 150; k++) beta(pick(rng)) = norm(rng);
    s.g.resize(kN, kChrom);
    for (int c = 0; c < kChrom; c++)
      s.g.col(c) = G.middleRows(c * kPerChrom, kPerChrom).transpose() * beta.segment(c * kPerChrom, kPerChrom);
    const VectorXd gt = s.g.rowwise().sum();
    const double sd = std::sqrt((gt.array() - gt.mean()).square().sum() / (kN - 1));
    s.g = (s.g.rowwise() - s.g.colwise().mean()) / sd;

    std::ofstream ph(s.dir + "/pheno.txt"), cv(s.dir + "/covar.txt"), keep(s.dir + "/keep.txt");
    ph << "FID IID B C T E\n";
    cv << "FID IID x1\n";
    std::vector<double> liab(kN);
    for (int i = 0; i < kN; i++) liab[i] = s.g.row(i).sum() + norm(rng);
    std::vector<double> sorted = liab;
    std::sort(sorted.begin(), sorted.end());
    const double thr = sorted[static_cast<size_t>(0.9 * kN)];
    for (int i = 0; i < kN; i++) {
      const double x1 = norm(rng), gi = s.g.row(i).sum();
      const double lin = gi + 0.2 * x1;
      std::poisson_distribution<int> pois(std::exp(0.3 + 0.5 * lin));
      // Weibull (shape 1.5) with log-hazard lin, censored at an exponential time.
      const double t = std::pow(-std::log(unif(rng)) / std::exp(lin), 1 / 1.5);
      const double c = -std::log(unif(rng)) / 0.3;
      ph << "f" << i << " i" << i << " " << (liab[i] + 0.2 * x1 > thr ? 1 : 0) << " " << pois(rng) << " "
         << std::min(t, c) << " " << (t <= c ? 1 : 0) << "\n";
      cv << "f" << i << " i" << i << " " << x1 << "\n";
      if (i < 4000) keep << "f" << i << " i" << i << "\n";
    }
    return s;
  }();
  return sim;
}

// Tag and options of a step-1 run of every trait type: binary (K-fold and
// leave-one-out), count, time-to-event.
std::vector<std::pair<std::string, std::vector<std::string>>> trait_runs() {
  return {{"B", {"--bt", "--phenoCol", "B"}},
          {"Bl", {"--bt", "--phenoCol", "B", "--loocv"}},
          {"C", {"--ct", "--phenoCol", "C"}},
          {"T", {"--t2e", "--phenoColList", "T", "--eventColList", "E"}}};
}

// Step 1 with the common options; returns the run's output (status checked).
std::string step1(const std::string& out, const std::vector<std::string>& extra, int expect_status = 0) {
  const Sim& s = simulation();
  std::vector<std::string> args = {"--step", "1", "--bed", s.dir + "/sim", "--phenoFile", s.dir + "/pheno.txt",
                                   "--covarFile", s.dir + "/covar.txt", "--bsize", "100", "--threads", "2",
                                   "--out", s.dir + "/" + out};
  args.insert(args.end(), extra.begin(), extra.end());
  const qtest::RunResult r = qtest::run_quorvel(args, s.dir);
  EXPECT_EQ(r.status, expect_status) << r.output.substr(r.output.size() > 4000 ? r.output.size() - 4000 : 0);
  return r.output;
}

// The LOCO file of trait 1 as samples x chromosomes (NaN for "NA").
MatrixXd read_loco(const std::string& name) {
  std::ifstream in(name);
  std::string line, tok;
  std::getline(in, line);
  std::istringstream hs(line);
  hs >> tok;
  std::vector<int> order;
  while (hs >> tok) order.push_back(std::stoi(tok.substr(1, tok.find('_') - 1)));
  MatrixXd out = MatrixXd::Constant(kN, kChrom, NAN);
  for (int c = 0; c < kChrom && std::getline(in, line); c++) {
    std::istringstream rs(line);
    rs >> tok;
    for (int s : order) {
      rs >> tok;
      out(s, c) = tok == "NA" ? NAN : std::stod(tok);
    }
  }
  return out;
}

double corr_present(const VectorXd& a, const VectorXd& b) {
  std::vector<double> x, y;
  for (Eigen::Index i = 0; i < a.size(); i++)
    if (!std::isnan(a(i))) x.push_back(a(i)), y.push_back(b(i));
  const Eigen::Map<VectorXd> X(x.data(), x.size()), Y(y.data(), y.size());
  const VectorXd xc = X.array() - X.mean(), yc = Y.array() - Y.mean();
  return xc.dot(yc) / std::sqrt(xc.squaredNorm() * yc.squaredNorm());
}

void expect_follows_other_chromosomes(const std::string& out, const char* what) {
  const Sim& s = simulation();
  const MatrixXd loco = read_loco(s.dir + "/" + out + "_1.loco");
  const VectorXd gt = s.g.rowwise().sum();
  for (int c = 0; c < kChrom; c++) {
    const double r = corr_present(loco.col(c), gt - s.g.col(c));
    EXPECT_GT(r, 0.5) << what << ", chromosome " << c + 1;
  }
}

}  // namespace

TEST(Level1TraitsSim, LocoFollowsTheOtherChromosomes) {
  struct Case {
    const char* out;
    std::vector<std::string> args;
    const char* expect;  // a line the run must print
  };
  const std::vector<Case> cases = {
      {"bt_kf", {"--bt", "--phenoCol", "B"}, "Level 1 ridge with logistic regression"},
      {"bt_auto", {"--bt", "--phenoCol", "B", "--keep", simulation().dir + "/keep.txt"},
       "Sample size is less than 5,000 so using LOOCV"},
      {"bt_full", {"--bt", "--phenoCol", "B", "--loocv", "--l1-full"}, "making predictions (using all samples)"},
      {"ct_kf", {"--ct", "--phenoCol", "C"}, "Level 1 ridge with poisson regression"},
      {"ct_loo", {"--ct", "--phenoCol", "C", "--loocv"}, "-logLik/N = "},
      {"t2e_kf", {"--t2e", "--phenoColList", "T", "--eventColList", "E"}, "Deviance = "},
  };
  for (const Case& c : cases) {
    const std::string log = step1(c.out, c.args);
    EXPECT_NE(log.find(c.expect), std::string::npos) << c.out;
    expect_follows_other_chromosomes(c.out, c.out);
  }
}

// Binary (K-fold and leave-one-out), count and time-to-event traits: in
// memory, --lowmem and split jobs give the same LOCO bytes; ADAM runs repeat
// byte for byte whatever the seed.
TEST(Level1TraitsSim, StorageModesAndAdamRepeat) {
  const std::string& dir = simulation().dir;
  const std::vector<std::pair<std::string, std::vector<std::string>>> traits = trait_runs();
  for (const auto& tr : traits) {
    const std::string& t = tr.first;
    const std::vector<std::string>& base = tr.second;
    auto with = [&](std::vector<std::string> more) {
      std::vector<std::string> a = base;
      a.insert(a.end(), more.begin(), more.end());
      return a;
    };
    step1(t + "_mem", base);
    step1(t + "_low", with({"--lowmem", "--lowmem-prefix", dir + "/" + t + "_tmp"}));
    step1(t + "_split", with({"--split-l0", dir + "/" + t + "_job,2"}));
    for (const char* k : {"1", "2"}) step1(t + "_run" + k, with({"--run-l0", dir + "/" + t + "_job.master," + k}));
    step1(t + "_l1", with({"--run-l1", dir + "/" + t + "_job.master"}));
    const std::string mem = qtest::read_file(dir + "/" + t + "_mem_1.loco");
    ASSERT_FALSE(mem.empty()) << t;
    EXPECT_TRUE(mem == qtest::read_file(dir + "/" + t + "_low_1.loco")) << t << " --lowmem";
    EXPECT_TRUE(mem == qtest::read_file(dir + "/" + t + "_l1_1.loco")) << t << " --run-l1";
  }
  step1("adam1", {"--bt", "--phenoCol", "B", "--loocv", "--use-adam", "--adam-mini", "--seed", "1"});
  step1("adam2", {"--bt", "--phenoCol", "B", "--loocv", "--use-adam", "--seed", "777"});
  const std::string a1 = qtest::read_file(dir + "/adam1_1.loco");
  EXPECT_FALSE(a1.empty());
  EXPECT_TRUE(a1 == qtest::read_file(dir + "/adam2_1.loco"));
}

// Blocks of 12 variants: 100 blocks, 500 level-1 predictors, whose weighted
// Grams over 4,000 samples take teams of several threads. One thread or
// eight give the same LOCO files for every trait type, K-fold and
// leave-one-out.
TEST(Level1TraitsSim, ThreadCountLeavesLocoFilesUnchanged) {
  const Sim& s = simulation();
  const std::vector<std::pair<std::string, std::vector<std::string>>> traits = trait_runs();
  for (const auto& tr : traits) {
    std::string first;
    for (const char* t : {"1", "8"}) {
      const std::string out = s.dir + "/thr_" + tr.first + t;
      std::vector<std::string> args = {"--step", "1", "--bed", s.dir + "/sim", "--phenoFile", s.dir + "/pheno.txt",
                                       "--covarFile", s.dir + "/covar.txt", "--bsize", "12", "--threads", t,
                                       "--out", out};
      args.insert(args.end(), tr.second.begin(), tr.second.end());
      const qtest::RunResult r = qtest::run_quorvel(args, s.dir);
      ASSERT_EQ(r.status, 0) << r.output.substr(r.output.size() > 3000 ? r.output.size() - 3000 : 0);
      const std::string loco = qtest::read_file(out + "_1.loco");
      ASSERT_FALSE(loco.empty()) << tr.first;
      if (first.empty())
        first = loco;
      else
        EXPECT_TRUE(loco == first) << tr.first << ": 8 threads differ from 1";
    }
  }
}

// A run that level 1 cannot carry out ends before level 0 reads a block; the
// null Firth estimates of --write-null-firth: one line per chromosome code
// with the intercept and the covariate, listed in "<out>_firth.list".
TEST(Level1TraitsSim, RefusalAndNullFirthFiles) {
  const std::string a = step1("no1", {"--ct", "--phenoCol", "C", "--loocv", "--use-adam"}, 1);
  EXPECT_NE(a.find("ERROR: --use-adam cannot be used with --ct --loocv"), std::string::npos) << a;
  EXPECT_EQ(a.find("Chromosome 1"), std::string::npos) << a;

  const std::string& dir = simulation().dir;
  const std::string log = step1("firth", {"--bt", "--phenoCol", "B", "--loocv", "--write-null-firth"});
  EXPECT_NE(log.find("writing null approximate Firth estimates..."), std::string::npos) << log;
  std::ifstream in(dir + "/firth_1.firth");
  std::string line;
  std::vector<std::string> fits;
  while (std::getline(in, line)) {
    std::istringstream is(line);
    int code;
    double b0, b1;
    ASSERT_TRUE(static_cast<bool>(is >> code >> b0 >> b1)) << line;
    EXPECT_EQ(code, static_cast<int>(fits.size()) + 1);
    EXPECT_TRUE(is.eof()) << line;  // no trailing space
    EXPECT_TRUE(std::isfinite(b0) && std::isfinite(b1)) << line;
    fits.push_back(line.substr(line.find(' ')));
  }
  ASSERT_EQ(fits.size(), 23u);
  // Each chromosome with variants has its own offset; the codes without
  // variants share the whole-genome prediction, so their fits agree.
  EXPECT_NE(fits[0], fits[1]);
  EXPECT_NE(fits[1], fits[2]);
  for (int c = 4; c < 23; c++) EXPECT_EQ(fits[c], fits[3]) << c + 1;
  EXPECT_EQ(qtest::read_file(dir + "/firth_firth.list"), "B " + dir + "/firth_1.firth\n");
}

// Step 2 on variants without effect, with the K-fold predictions of each
// trait type as offsets: the genomic-control lambda (median chi-square over
// its null median 0.4549) of the binary and time-to-event traits lies within
// 0.95 .. 1.05. The count trait's genetic part that the prediction misses
// makes its counts overdispersed for the Poisson score test (about 1.2 here,
// 1.4 without predictions): the offsets must bring it down.
double gc_lambda(const std::string& out, const std::string& trait, const std::vector<std::string>& extra) {
  const Sim& s = simulation();
  std::vector<std::string> args = {"--step", "2", "--bed", s.dir + "/null", "--phenoFile", s.dir + "/pheno.txt",
                                   "--covarFile", s.dir + "/covar.txt", "--bsize", "1000", "--threads", "2",
                                   "--out", s.dir + "/" + out};
  args.insert(args.end(), extra.begin(), extra.end());
  const qtest::RunResult r = qtest::run_quorvel(args, s.dir);
  EXPECT_EQ(r.status, 0) << r.output.substr(r.output.size() > 3000 ? r.output.size() - 3000 : 0);
  std::ifstream in(s.dir + "/" + out + "_" + trait + ".quorvel");
  std::string line, tok;
  std::getline(in, line);
  std::istringstream hs(line);
  int col = -1;
  for (int k = 0; hs >> tok; k++)
    if (tok == "CHISQ") col = k;
  EXPECT_GE(col, 0) << line;
  std::vector<double> chisq;
  while (col >= 0 && std::getline(in, line)) {
    std::istringstream is(line);
    for (int k = 0; k <= col; k++) is >> tok;
    if (tok != "NA") chisq.push_back(std::stod(tok));
  }
  EXPECT_GT(chisq.size(), 19000u) << out;
  if (chisq.empty()) return NAN;
  std::nth_element(chisq.begin(), chisq.begin() + chisq.size() / 2, chisq.end());
  const double lambda = chisq[chisq.size() / 2] / 0.4549364231195724;
  std::cout << out << ": genomic-control lambda " << lambda << "\n";
  return lambda;
}

TEST(Level1TraitsSim, Step2OnNullVariants) {
  const std::string& dir = simulation().dir;
  struct Case {
    const char* out;
    std::vector<std::string> args;
    const char* trait;
  };
  const std::vector<Case> cases = {
      {"gc_bt", {"--bt", "--phenoCol", "B"}, "B"},
      {"gc_t2e", {"--t2e", "--phenoColList", "T", "--eventColList", "E"}, "T"},
      {"gc_ct", {"--ct", "--phenoCol", "C"}, "C"},
  };
  for (const Case& c : cases) {
    step1(std::string(c.out) + "_s1", c.args);
    std::vector<std::string> with_pred = c.args;
    with_pred.push_back("--pred");
    with_pred.push_back(dir + "/" + c.out + "_s1_pred.list");
    const double lambda = gc_lambda(c.out, c.trait, with_pred);
    if (std::string(c.trait) != "C") {
      EXPECT_GT(lambda, 0.95) << c.out;
      EXPECT_LT(lambda, 1.05) << c.out;
      continue;
    }
    std::vector<std::string> no_pred = c.args;
    no_pred.push_back("--ignore-pred");
    EXPECT_LT(lambda, gc_lambda(std::string(c.out) + "_nopred", c.trait, no_pred) - 0.1);
    EXPECT_GT(lambda, 0.95);
  }
}
