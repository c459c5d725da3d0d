// The block engine of step 2: what its per-variant stages are handed (a
// dense column when a stage needs one, the covariate-adjusted column, the
// sparse flag), on every genotype format and team size, and the column each
// record keeps after the loop in a set-based run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "run/data.h"
#include "frame/options.h"
#include "frame/run.h"
#include "geno/bgen/bgen_fast.h"
#include "pheno/prep.h"
#include "step2/engine.h"
#include "step2/step2.h"
#include "support/read_options.h"
#include "support/run_binary.h"

namespace {

const std::string D = std::string(QUORVEL_TEST_DATA) + "/step2/";
constexpr int kVariants = 240;  // of the step-2 fixture

// What the test stages saw of each variant of a run (index = position in
// the run's variant list; each slot written by the thread of its variant).
struct seen {
  std::vector<char> tested, held_sparse, had_block_column;
  std::vector<Eigen::VectorXd> raw;
  std::vector<double> adjusted_error;  // largest |adjusted() - (I - XX')g / s|
  seen() : tested(kVariants, 0), held_sparse(kVariants, 0), had_block_column(kVariants, 0), raw(kVariants),
           adjusted_error(kVariants, -1) {}
};

// Registers the test stages for the run of its lifetime.
class test_stages {
 public:
  test_stages(seen& s, bool dense_only) {
    set_stage_hook([&s, dense_only](std::vector<variant_stage>& stages) {
      variant_stage look;
      look.name = "test: dense column";
      look.needs_dense = dense_only;
      look.run = [&s](stage_context& c, variant_view& g, variant_block& vb) {
        s.tested[c.v] = 1;
        s.held_sparse[c.v] = g.held_sparse() == vb.held_sparse ? g.held_sparse() : 2;
        s.had_block_column[c.v] = g.dense != nullptr;
        s.raw[c.v] = g.raw();
      };
      stages.push_back(look);
      variant_stage adj;
      adj.name = "test: adjusted column";
      adj.needs_adjusted = true;
      adj.run = [&s](stage_context& c, variant_view& g, variant_block&) {
        // (I - XX')g / s by hand, X the run's orthonormal covariate basis.
        const Eigen::MatrixXd& X = c.data->pheno_data.covariates;
        const Eigen::VectorXd raw = g.raw();
        const Eigen::VectorXd r = raw - X * (X.transpose() * raw);
        const double scale = std::sqrt(r.squaredNorm() / (c.data->params.n_analyzed - X.cols()));
        const Eigen::VectorXd& a = g.adjusted();
        s.adjusted_error[c.v] = (a - r / scale).cwiseAbs().maxCoeff() + std::fabs(g.scale() - scale);
        // Built once: a second call hands the same column.
        if (&g.adjusted() != &a) s.adjusted_error[c.v] = 1e9;
      };
      stages.push_back(adj);
    });
  }
  ~test_stages() { set_stage_hook(nullptr); }
  test_stages(const test_stages&) = delete;
  test_stages& operator=(const test_stages&) = delete;
};

std::vector<std::string> input_args(const std::string& format) {
  if (format == "bed") return {"--bed", D + "geno"};
  if (format == "pgen") return {"--pgen", D + "geno"};
  if (format == "bgen8") return {"--bgen", D + "geno8.bgen", "--sample", D + "geno8.sample"};
  return {"--bgen", D + "geno16.bgen", "--sample", D + "geno16.sample"};
}

// A whole single-variant run of the program in this process.
std::string run_step2(const std::vector<std::string>& extra, const std::string& out) {
  Data d;
  std::vector<std::string> args = {"--step", "2", "--covarFile", D + "covar.txt", "--ignore-pred", "--bsize", "100",
                                   "--out", out};
  args.insert(args.end(), extra.begin(), extra.end());
  if (std::find(extra.begin(), extra.end(), "--phenoFile") == extra.end())
    args.insert(args.end(), {"--phenoFile", D + "pheno.txt"});
  std::string error = qtest::read_options(d, args);
  if (!error.empty()) return error;
  try {
    d.run();
  } catch (...) {
    return run_error_text(std::current_exception());
  }
  return "";
}

struct stage_case {
  std::string format;
  std::string threads;
  std::vector<std::string> traits;  // trait options (empty: quantitative)
};

}  // namespace

// A stage that needs dense columns gets one for every variant, also for the
// variants the loop would otherwise hold sparse (PLINK 1 and fast BGEN
// decode those straight into the sparse form); its column is the raw
// genotype the sparse form stands for; the adjusted column is (I - XX')g / s
// for sparse and dense variants.
TEST(Step2Engine, StagesGetTheDenseAndAdjustedColumnsOnEveryFormat) {
  const std::vector<stage_case> cases = {
      {"bed", "1", {}},    {"bed", "8", {}},    {"pgen", "1", {}},  {"pgen", "8", {}},
      {"bgen8", "1", {}},  {"bgen8", "8", {}},  {"bgen16", "8", {}},
      {"bed", "8", {"--bt", "--phenoFile", std::string(QUORVEL_TEST_DATA) + "/step2_nonqt/pheno_bt.txt"}},
  };
  for (const stage_case& c : cases) {
    SCOPED_TRACE(c.format + " threads " + c.threads + (c.traits.empty() ? "" : " binary"));
    const std::string dir = qtest::scratch_dir("engine_stages");
    std::vector<std::string> extra = input_args(c.format);
    extra.insert(extra.end(), {"--threads", c.threads});
    extra.insert(extra.end(), c.traits.begin(), c.traits.end());

    seen plain;
    {
      const test_stages hook(plain, false);
      ASSERT_EQ(run_step2(extra, dir + "/plain"), "");
    }
    seen dense;
    {
      const test_stages hook(dense, true);
      ASSERT_EQ(run_step2(extra, dir + "/dense"), "");
    }
    int n_sparse = 0, n_tested = 0;
    for (int v = 0; v < kVariants; v++) {
      ASSERT_EQ(plain.tested[v], dense.tested[v]) << v;
      if (!plain.tested[v]) continue;
      n_tested++;
      ASSERT_NE(plain.held_sparse[v], 2) << "record and view disagree, variant " << v;
      n_sparse += plain.held_sparse[v];
      EXPECT_EQ(dense.held_sparse[v], 0) << v;
      EXPECT_TRUE(dense.had_block_column[v]) << v;
      // The dense column is the genotype the sparse form held.
      EXPECT_EQ(dense.raw[v], plain.raw[v]) << v;
      EXPECT_LT(plain.adjusted_error[v], 1e-9) << v;
      EXPECT_LT(dense.adjusted_error[v], 1e-9) << v;
      EXPECT_GE(plain.adjusted_error[v], 0) << v;
    }
    EXPECT_GT(n_tested, kVariants / 2);
    // The fixture has variants the loop holds sparse.
    EXPECT_GT(n_sparse, 5);
    // Switching the sparse form off costs speed only.
    const std::string trait = c.traits.empty() ? "y1" : "b1";
    const std::string a = qtest::read_file(dir + "/plain_" + trait + ".quorvel");
    EXPECT_GT(a.size(), 1000u);
    EXPECT_EQ(a, qtest::read_file(dir + "/dense_" + trait + ".quorvel"));
  }
}

// In a set-based run without masks (the sets' variants tested as they are,
// as "--joint" does), the column of every record of a set is its variant's
// genotype after the loop, on PLINK 1 and fast-BGEN input too, where the
// loop otherwise decodes into the thread's columns and leaves the columns of
// sparse variants unwritten.
TEST(Step2Engine, SetRecordsKeepTheirColumnsAfterTheLoop) {
  const std::string dir = qtest::scratch_dir("engine_sets");
  {
    // Two sets of chromosome 1 (110 and 40 variants), in file order.
    std::ofstream sets(dir + "/sets.txt");
    sets << "SETA 1 1000 ";
    for (int v = 1; v <= 110; v++) sets << (v > 1 ? "," : "") << "snp" << v;
    sets << "\nSETB 1 5000 ";
    for (int v = 61; v <= 100; v++) sets << (v > 61 ? "," : "") << "snp" << v;
    sets << "\n";
  }
  // The set's columns after the loop, per format.
  auto columns = [&](const std::string& format, int set_index, std::vector<variant_block>& recs) {
    Data d;
    std::vector<std::string> args = {"--step", "2", "--phenoFile", D + "pheno.txt", "--covarFile", D + "covar.txt",
                                     "--ignore-pred", "--bsize", "200", "--threads", "4", "--set-list",
                                     dir + "/sets.txt", "--joint", "minp", "--out", dir + "/o_" + format};
    const std::vector<std::string> in = input_args(format);
    args.insert(args.end(), in.begin(), in.end());
    EXPECT_EQ(qtest::read_options(d, args), "");
    set_threads(&d.params);
    if (d.params.bgen_fast_path)
      check_bgen(d.files.bgen_file, d.params.file_type, d.params.bgen_zlib, d.params.bgen_fast_path,
                 d.params.bgen_bits, d.params.n_chrom);
    EXPECT_TRUE(d.params.set_based_test);
    EXPECT_FALSE(d.params.build_masks);
    EXPECT_EQ(d.params.bgen_fast_path, format != "bgen16");
    d.Gblock.thread_scratch.resize(d.params.neff_threads);
    d.file_read_initialization();
    d.bm.n_geno_snps = d.snpinfo.size();
    read_pheno_and_cov(&d.files, &d.params, &d.in_filters, &d.pheno_data, &d.m_ests, &d.Gblock, d.sout);
    prep_run(&d.files, &d.in_filters, &d.params, &d.pheno_data, &d.m_ests, d.sout);
    d.set_groups_for_testing();
    d.genetic_model = "ADD";
    initialize_thread_data(d.Gblock.thread_scratch, d.params);
    d.prep_step2_tests();
    d.prep_chromosome_tests(1);
    const int m = static_cast<int>(d.bm.setinfo[0][set_index].snp_indices.size());
    recs.assign(m, variant_block());
    d.get_sum_stats(1, set_index, recs);
    return Eigen::MatrixXd(d.Gblock.genotypes.leftCols(m));
  };
  for (int set_index : {0, 1}) {
    SCOPED_TRACE("set " + std::to_string(set_index));
    // PLINK 2 input is decoded while the set is read: one column per record.
    std::vector<variant_block> ref_recs;
    const Eigen::MatrixXd ref = columns("pgen", set_index, ref_recs);
    int n_sparse = 0;
    for (const variant_block& vb : ref_recs) n_sparse += vb.held_sparse;
    EXPECT_GT(n_sparse, 0);
    for (const char* format : {"bed", "bgen8", "bgen16"}) {
      SCOPED_TRACE(format);
      std::vector<variant_block> recs;
      const Eigen::MatrixXd G = columns(format, set_index, recs);
      ASSERT_EQ(G.cols(), ref.cols());
      ASSERT_EQ(recs.size(), ref_recs.size());
      for (Eigen::Index k = 0; k < G.cols(); k++) {
        EXPECT_EQ(recs[k].held_sparse, ref_recs[k].held_sparse) << k;
        EXPECT_LT((G.col(k) - ref.col(k)).cwiseAbs().maxCoeff(), 1e-4) << "record " << k;
      }
    }
  }
}

// A stage's per-variant files are written by the writer thread after the
// block, in variant order: a name given by two variants holds the later
// variant's text; an ignored variant's files are not written.
TEST(Step2Engine, PerVariantFilesAreWrittenInVariantOrder) {
  const std::string dir = qtest::scratch_dir("engine_side_files");
  set_stage_hook([&dir](std::vector<variant_stage>& stages) {
    variant_stage s;
    s.name = "test: side files";
    s.run = [&dir](stage_context& c, variant_view&, variant_block& vb) {
      const std::string id = c.data->snpinfo[c.v].id;
      vb.side_files.push_back({dir + "/" + id + ".txt", id + "\n"});
      vb.side_files.push_back({dir + "/shared.txt", id + "\n"});
    };
    stages.push_back(s);
  });
  const std::string error = run_step2({"--bed", D + "geno", "--threads", "8", "--chr", "2"}, dir + "/o");
  set_stage_hook(nullptr);
  ASSERT_EQ(error, "");
  EXPECT_EQ(qtest::read_file(dir + "/snp121.txt"), "snp121\n");
  EXPECT_EQ(qtest::read_file(dir + "/snp200.txt"), "snp200\n");
  // The last tested variant of chromosome 2 (variants 121..240).
  std::string last;
  for (int v = 240; v > 120 && last.empty(); v--)
    if (!qtest::read_file(dir + "/snp" + std::to_string(v) + ".txt").empty()) last = "snp" + std::to_string(v);
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(qtest::read_file(dir + "/shared.txt"), last + "\n");
  EXPECT_EQ(qtest::read_file(dir + "/snp5.txt"), "");  // chromosome 1 is not tested
}

