// The set-based step-2 mode: reads the burden inputs and the set list, then
// walks the sets chromosome by chromosome, builds each set's burden masks
// (or takes the set's own variants) and tests them through the per-variant
// loop of step 2; the records of a set are counted and written like a block
// of variants.
#include <omp.h>

#include <chrono>
#include <exception>
#include <cmath>
#include <iomanip>
#include <set>
#include <sstream>

#include "run/data.h"
#include "frame/files.h"
#include "frame/threads.h"
#include "frame/text_utils.h"
#include "genetests/vc_tests.h"
#include "joint/weights_ahead.h"
#include "pheno/output_names.h"
#include "pheno/prep.h"
#include "step2/step2.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Variants of a set decoded at a time by a build of the grouped road (each
// thread owns as many columns of the block).
constexpr int group_decode_chunk = 16;

long long ms_since(clock_type::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
}

// The values of chunk variants 0..n-1 for the gene-based tests, as the
// builder left them after updating its masks: in the decoder's entries
// where it took their storage, else in its own lists.
std::vector<vc_variant_entries> chunk_vc_entries(const GenoMask& b, int n, const mask_variant_entries* entries) {
  std::vector<vc_variant_entries> out(static_cast<size_t>(n));
  for (int j = 0; j < n; j++) {
    vc_variant_entries& e = out[static_cast<size_t>(j)];
    if (entries && j < static_cast<int>(b.nz_taken.size()) && b.nz_taken[j])
      e = {&entries[j].index, &entries[j].value, &entries[j].missing};
    else if (j < static_cast<int>(b.nz_index.size()))
      e = {&b.nz_index[j], &b.nz_value[j], &b.nz_missing[j]};
  }
  return out;
}

}  // namespace

std::vector<long long> group_time_shares(long long total_ms, const std::vector<double>& weights) {
  const size_t n = weights.size();
  std::vector<long long> share(n, 0);
  if (n == 0) return share;
  double sum = 0;
  for (double w : weights) sum += std::max(0.0, w);
  // Whole milliseconds whose running sum follows the exact shares, so that
  // they add up to the total.
  double cum = 0;
  long long given = 0;
  for (size_t i = 0; i < n; i++) {
    cum += sum > 0 ? std::max(0.0, weights[i]) : 1.0;
    const double denom = sum > 0 ? sum : static_cast<double>(n);
    const long long upto = std::llround(static_cast<double>(total_ms) * (cum / denom));
    share[i] = upto - given;
    given = upto;
  }
  return share;
}

namespace {


// While it lives, the PLINK 1 decoder hands the first n columns of the block
// to the mask builder as entries (see geno_block::mask_entries) instead of
// writing them, when `on`.
class mask_entry_decoding {
 public:
  // aaf_limit: see geno_block::mask_entries_aaf_limit.
  mask_entry_decoding(geno_block& gb, int n, bool on, double aaf_limit) : gb_(gb), on_(on) {
    if (!on) return;
    if (static_cast<int>(gb.mask_entries.size()) < n) gb.mask_entries.resize(n);
    for (int k = 0; k < n; k++) gb.mask_entries[k].filled = false;
    gb.decode_to_mask_entries = true;
    gb.mask_entries_aaf_limit = aaf_limit;
  }
  ~mask_entry_decoding() {
    gb_.decode_to_mask_entries = false;
    gb_.mask_entries_aaf_limit = -1;
  }
  mask_entry_decoding(const mask_entry_decoding&) = delete;
  mask_entry_decoding& operator=(const mask_entry_decoding&) = delete;
  // Entries of the block's columns from k on (nullptr when not on: the
  // variants are in their columns).
  mask_variant_entries* from(int k) const { return on_ ? gb_.mask_entries.data() + k : nullptr; }

 private:
  geno_block& gb_;
  bool on_;
};

// While it lives, the tests of step 2 run on a team sized to n_tests tests
// (the run's team is sized to one block of --bsize variants, and a group of
// small sets holds many more masks than one set).
class group_test_team {
 public:
  group_test_team(step2_state& st, size_t n_scratch, const param& p, int64_t n_tests, int64_t n_covariates)
      : st_(st), before_(st.team) {
    st.team = step2_test_team(st, n_scratch, p, n_tests, n_covariates);
  }
  ~group_test_team() { st_.team = before_; }
  group_test_team(const group_test_team&) = delete;
  group_test_team& operator=(const group_test_team&) = delete;

 private:
  step2_state& st_;
  int before_;
};

// One writer of saved LD matrices per trait, in trait order: an opened one
// for an analysed trait (its first count in the file header), an unopened
// one otherwise, so that positions are trait indices.
void open_ld_writers(Data& d) {
  vantor_sumstat_writer& vw = d.vc_writer;
  vw.writers.clear();
  for (int i = 0; i < d.params.n_pheno; i++) {
    if (d.params.pheno_pass(i))
      vw.writers.emplace_back(trait_file_name(d.files.out_file, d.files.pheno_names[i], ""),
                              d.params.pheno_counts(i, 0));
    else
      vw.writers.emplace_back();
  }
  vw.threshold = d.params.vantor_ld_spr;
}

// Gene-based tests of a set's masks (after computeMasks), with the writer
// of saved LD matrices pointed at the set; the set's storage is released
// whatever their outcome.
void test_set_vc(Data& d, vset& set, vc_set_matrices& vc, std::vector<variant_block>& recs) {
  d.vc_writer.ids = &d.bm.list_masks_ld;
  d.vc_writer.name = &set.ID;
  run_vc_tests(d, set, vc, recs);
  if (d.params.debug) d.sout << "(4)" << print_mem() << "..." << std::flush;
  GenoMask::release_vc_storage(set);
  vc = vc_set_matrices();
}

// The variants of a set's records that are not ignored (those the joint tests take).
int tested_variant_count(const std::vector<variant_block>& recs) {
  int n = 0;
  for (const variant_block& vb : recs) n += vb.ignored ? 0 : 1;
  return n;
}

// The joint tests of set set_index of chromosome chrom over its records,
// whose columns start at column first_col of the genotype block: text t to
// trait t's file when results are split by trait, all texts to the single
// file otherwise.
void write_joint_tests(Data& d, int chrom, int set_index, std::vector<variant_block>& recs, int first_col,
                       step2_outputs& outputs, JointSetWork* begun = nullptr) {
  const auto t0 = clock_type::now();
  d.sout << "     -computing joint association tests..." << std::flush;
  d.jt.get_variant_names(chrom, set_index, d.snpinfo);
  if (begun && begun->error) std::rethrow_exception(begun->error);
  std::vector<std::string> texts =
      begun && begun->started
          ? d.jt.finish_joint_test(*begun, d.files, &d.params)
          : d.jt.apply_joint_test(chrom, set_index, &d.pheno_data, d.res, &d.Gblock, first_col, recs, d.files,
                                  &d.params);
  if (!d.params.split_by_pheno) {
    std::string all;
    for (const std::string& t : texts) all += t;
    texts.assign(1, all);
  }
  write_block_texts(texts, d.params, outputs);
  d.sout << "done (" << ms_since(t0) << "ms) \n";
}

// The joint tests of the n sets of a group from set first on, begun side by
// side with the random draws in set order (JTests::begin_joint_tests),
// leaving the SBAT weights of all of them to one parallel loop
// (JTests::compute_deferred_weights); each set's lines are finished when the
// set is written. A set whose tests throw keeps the error for its turn, and
// the sets after it are not begun.
void begin_group_joint_tests(Data& d, int chrom, int first, int n, std::vector<std::vector<variant_block>>& recs,
                             const std::vector<int>& cols, std::vector<JointSetWork>& work) {
  std::vector<int> usable(static_cast<size_t>(n));
  for (int s = 0; s < n; s++) usable[s] = tested_variant_count(recs[s]);
  d.jt.begin_joint_tests(chrom, first, n, usable, &d.pheno_data, d.res, &d.Gblock, cols, recs, d.files, &d.params,
                         work);
}

}  // namespace

// Gene-based tests of a set whose masks are built (or of a batch of
// leave-one-out masks): a failure gives the warning returned, and the masks
// are still tested.
// With `later`, the masks' own tests may be left to the team as tasks: their
// warning is later->finish() after the team's barrier.
static std::string vc_tests_warning(Data& d, vset& set, vc_set_matrices& vc, std::vector<variant_block>& recs,
                                    vc_mask_tasks* later = nullptr) {
  try {
    compute_vc_masks(vc.Gsparse, vc.w, vc.w_a, set.Gmat_sp_ur, set.ur_non_miss, d.pheno_data.covariates, d.m_ests,
                     d.firth_est, d.res, d.pheno_data.phenotypes_raw, d.pheno_data.masks, set.Jmat, recs,
                     d.in_filters.analysis_mask, d.params, d.vc_writer, later);
  } catch (const internal_error&) {
    throw;  // a fault of the program, not of the set
  } catch (const std::exception& e) {
    return std::string("WARNING: ") + e.what();
  } catch (...) {
    return "WARNING: error in gene-based tests. Skipping set...";
  }
  return std::string();
}

void run_vc_tests(Data& d, vset& set, vc_set_matrices& vc, std::vector<variant_block>& recs) {
  d.sout << vc_tests_warning(d, set, vc, recs);
}

// After the team's barrier: the warnings of the masks' tests left as tasks,
// after those of their sets; an internal error is the set's error.
static void finish_vc_tasks(std::vector<vc_mask_tasks>& later, std::vector<std::string>& vc_log,
                            error_carry& errors) {
  for (size_t s = 0; s < later.size(); s++) {
    try {
      vc_log[s] += later[s].finish();
    } catch (...) {
      errors.record(static_cast<int64_t>(s), std::current_exception());
    }
  }
}

std::string set_test_settings(param& params) {
  std::ostringstream os;
  if (params.vc_test != 0) {
    Eigen::ArrayXd& rho = params.skat_rho;
    const bool skat = (params.vc_test >> params.vc_test_index.at("skat")) & 1u;
    if (rho.size() == 0) {
      rho = Eigen::ArrayXd::Zero(1);
      os << " * computing gene-based tests for each set of variants included in a mask\n";
    } else {
      if (skat && rho(0) != 0) {
        Eigen::ArrayXd r(rho.size() + 1);
        r << 0, rho;
        rho = r;
      }
      os << " * computing gene-based tests for each set of variants included in a mask (rho=[";
      for (Eigen::Index i = 0; i < rho.size(); i++) os << (i ? "," : "") << rho(i);
      os << "])\n";
    }
    os << "  -variants with MAC <= " << params.skat_collapse_mac << " are collapsed into a mask\n";
    if (params.vc_multiply_weights)
      os << "  -user-provided weights will be multiplied by default weights [from Beta(MAF," << params.skat_a1 << ","
         << params.skat_a2 << ")] for SKAT/ACAT tests\n";
    else if (params.vc_with_weights)
      os << "  -user-provided weights will be used for gene-based tests\n";
    else
      os << "  -weights are obtained from Beta(MAF," << params.skat_a1 << "," << params.skat_a2 << ")\n";
    os << "  -list of gene-based tests run: " << get_test_list(params.vc_test, params.vc_test_index) << "\n";
    if (rho.size() > 1) rho = rho.min(0.999);
    if (params.gene_p_mode) os << " * applying ACAT to output overall gene p-value\n";
  }
  if (params.vantor_save_ld) os << " * saving SKAT LD matrices for VANTOR\n";
  return os.str();
}

void Data::test_joint() {
  sout << "Association testing mode (joint tests)";
  if (params.build_masks) bm.prep_run(params, files);
  sout << " with " << (params.bgen_fast_path ? "fast " : "") << "multithreading using OpenMP\n";

  step2_outputs outputs;

  file_read_initialization();
  bm.n_geno_snps = snpinfo.size();
  read_pheno_and_cov(&files, &params, &in_filters, &pheno_data, &m_ests, &Gblock, sout);
  prep_run(&files, &in_filters, &params, &pheno_data, &m_ests, sout);
  if (params.trait_mode < 0 || params.trait_mode > 3) throw std::string("unrecognized trait type");
  set_groups_for_testing();
  if (params.build_masks) {
    params.n_mask_columns = bm.nmasks_total;
    params.n_set_variants = 0;
    for (const std::vector<vset>& chrom_sets : bm.setinfo)
      for (const vset& set : chrom_sets) params.n_set_variants += static_cast<int64_t>(set.snp_indices.size());
  }
  print_usage_info(params, files, sout);
  print_test_info();
  if (params.interaction_test && params.trait_mode == 0 && !params.no_robust && !params.rare_mac_robust)
    nullHLM.prep_run(&pheno_data, &params);
  if (!params.skip_test) setup_output(&outputs.single, outputs.single_name, outputs.split, outputs.split_names);
  if (params.trait_mode != 0) set_nullreg_mat();
  sout << "\n";
  if (params.vantor_save_ld) open_ld_writers(*this);
  if (params.joint_test) jt.resid_df = static_cast<double>(params.n_analyzed) - params.ncov_analyzed;

  tally snp_tally;
  initialize_thread_data(Gblock.thread_scratch, params);
  prep_step2_tests();

  std::vector<variant_block> block_info;
  int sets_passed = 0;
  bool started = false;
  for (int chrom : chromosome_order(files.chr_read)) {
    auto it = chr_map.find(chrom);
    if (it == chr_map.end()) continue;
    const int k = it->second[1];
    if (k == 0) continue;
    std::vector<vset>& sets = bm.setinfo[chrom - 1];
    if (!started && sets_passed + k < params.start_block) {
      for (int i = 0; i < k; i++) snp_tally.snp_count += static_cast<uint32_t>(sets[i].snp_indices.size());
      sets_passed += k;
      continue;
    }
    sout << "Chromosome " << chrom << " [" << k << " sets in total]\n";
    prep_chromosome_tests(chrom);

    // Writes the records of set i (counted as a block of variants), then its
    // joint-test lines (from the set's columns, from first_col on).
    auto write_set = [&](int i, std::vector<variant_block>& recs, int first_col, JointSetWork* begun) {
      const int nr = static_cast<int>(recs.size());
      jt.nvars = nr;
      if (!params.skip_test) {
        jt.nvars = tested_variant_count(recs);
        count_block(recs, nr, params, snp_tally, n_corrected);
        std::vector<std::string>& buf = step2_work->out_text;
        for (std::string& t : buf) t.clear();
        collect_block_texts(recs, nr, params, buf);
        write_block_texts(buf, params, outputs);
        write_side_files(recs, nr, sout);
        if (params.joint_test && nr > 0) write_joint_tests(*this, chrom, i, recs, first_col, outputs, begun);
      }
      snp_tally.snp_count += static_cast<uint32_t>(nr);
      started = true;
    };
    // Records of the last group of sets, kept until the next group releases
    // them side by side.
    std::vector<std::vector<variant_block>> group_recs;
    std::vector<int> group_cols;
    // A group whose SBAT weights are computed while the next group is built
    // and its joint tests begun: its records, columns and joint tests are
    // held until then, and its sets are written (with the next group's log
    // after them) before anything of the next group.
    std::vector<std::vector<variant_block>> held_recs;
    std::vector<int> held_cols;
    std::vector<JointSetWork> held_work;
    int held_first = 0, held_n = 0, held_ticket = -1;
    WeightsAhead weights_ahead;
    auto write_held = [&] {
      if (held_n == 0) return;
      const int n_held = held_n;
      held_n = 0;
      weights_ahead.wait(held_ticket);
      for (int s = 0; s < n_held; s++) write_set(held_first + s, held_recs[s], held_cols[s], &held_work[s]);
    };
    // With more than one thread and without mask files (written while a
    // group is built), a group's weights may wait for the next group: nothing
    // of that group is seen before the held group is written.
    const bool hold_groups = params.neff_threads > 1 && !(bm.write_masks || bm.write_snplist || bm.write_setlist);
    for (int i = 0; i < k;) {
      const int n = sets_passed + 1;
      const int m = static_cast<int>(sets[i].snp_indices.size());
      if (!started && n < params.start_block) {
        sets_passed++;
        snp_tally.snp_count += static_cast<uint32_t>(m);
        i++;
        continue;
      }
      // Small sets that follow each other are built side by side and tested together.
      const int last = grouped_sets_end(chrom, i, k);
      if (last - i > 1) {
        // The sets' records and joint tests in set order.
        std::string group_log;
        try {
          test_set_group(chrom, i, last, sets_passed + 1, group_recs, group_cols, &group_log);
        } catch (...) {
          write_held();  // what came before the failing group is written first
          throw;
        }
        // The group's joint tests are begun while the held group's weights
        // are still being computed (they write nothing and draw after the
        // held group's draws), then the held group is written.
        std::vector<JointSetWork> joint_work;
        if (params.joint_test && !params.skip_test && jt.sbat_deferrable())
          begin_group_joint_tests(*this, chrom, i, last - i, group_recs, group_cols, joint_work);
        // A group with a failed set is written at once (up to its error);
        // a group held has its weights queued behind the held group's
        // (the vectors swapped below keep their elements in place).
        bool hold = hold_groups && !joint_work.empty();
        for (const JointSetWork& w : joint_work) hold = hold && !w.error;
        const int ticket = hold ? weights_ahead.start(joint_work) : -1;
        try {
          write_held();
        } catch (...) {
          weights_ahead.stop();  // before the group's work is released
          throw;
        }
        sout << group_log;
        if (hold) {
          held_recs.swap(group_recs);
          held_cols.swap(group_cols);
          held_work.swap(joint_work);
          held_first = i;
          held_n = last - i;
          held_ticket = ticket;
        } else {
          JTests::compute_deferred_weights(joint_work);
          for (int s = 0; s < last - i; s++)
            write_set(i + s, group_recs[s], group_cols[s], joint_work.empty() ? nullptr : &joint_work[s]);
        }
        sets_passed += last - i;
        i = last;
        continue;
      }
      write_held();
      sets_passed++;
      sout << " set [" << n << "/" << params.n_tested_sets << "] : " << sets[i].ID << " - " << m << " variants..."
           << std::flush;
      block_info.resize(m);
      get_sum_stats(chrom, i, block_info);
      write_set(i, block_info, 0, nullptr);
      i++;
    }
    write_held();
  }

  // The LD files are complete once closed; a close that fails ends the run.
  for (QuorvelLDMatrixWriter& w : vc_writer.writers)
    if (w.is_open()) w.close();
  sout << print_summary(&outputs.single, outputs.single_name, outputs.split, outputs.split_names, n_corrected,
                       &snp_tally, &files, &params);
  if (params.build_masks) sout << bm.no_mask_warning(params);
  if (params.write_masks || params.write_mask_snplist) bm.closeFiles();
}

void Data::set_groups_for_testing() {
  params.n_tested_sets = 0;
  if (params.build_masks) {
    get_masks_info(&files, &params, &in_filters, bm.annotations, bm.regions, bm.masks, bm.mask_out, bm.all_masks,
                   snpinfo, sout);
    bm.setBins(&params, sout);
  }
  read_setlist(&files, &params, &in_filters, bm.setinfo, snpinfo, bm.all_masks, bm.max_aaf, sout);
  in_filters.snp_id_index.clear();  // all its memory returned

  // --nb sets are handed out in the order the chromosomes are tested.
  int budget = params.n_block;
  for (int chrom : chromosome_order(files.chr_read)) {
    auto it = chr_map.find(chrom);
    if (it == chr_map.end()) continue;
    if (it->second.size() < 2) it->second.resize(2, 0);
    const int nc = chrom <= static_cast<int>(bm.setinfo.size()) ? static_cast<int>(bm.setinfo[chrom - 1].size()) : 0;
    int use = nc;
    if (params.n_block > 0) {
      use = std::min(nc, std::max(0, budget));
      budget -= use;
    }
    it->second[1] = use;
    params.n_tested_sets += use;
  }

  // The sets take the place of the blocks of variants.
  params.total_n_block = params.n_tested_sets;

  sout << std::left << std::setw(20) << " * # threads" << ": [" << params.neff_threads << "]\n";
  sout << std::left << std::setw(20) << " * # tested sets" << ": [" << params.n_tested_sets << "]\n";
  if (params.start_block > params.n_tested_sets) throw std::string("Starting set > number of sets analyzed");
  if (params.start_block > 1) sout << "    + skipping to set #" << params.start_block << "\n";
  sout << std::left << std::setw(20) << " * max block size" << ": [" << params.block_size << "]\n";
  if (params.build_masks) sout << " * rule used to build masks : " << params.mask_rule << "\n";
  sout << set_test_settings(params);
}

void Data::get_sum_stats(int chrom, int set_index, std::vector<variant_block>& all_snps_info) {
  std::vector<std::vector<unsigned char>>& raw = step2_work->raw;
  std::vector<uint32_t>& insize = step2_work->insize;
  std::vector<uint32_t>& outsize = step2_work->outsize;
  if (params.mask_loo) {
    getMask_loo(chrom, set_index, raw, insize, outsize, all_snps_info);
    return;
  }
  vset& set = bm.setinfo[chrom - 1][set_index];
  auto t0 = clock_type::now();
  if (params.build_masks) {
    getMask(chrom, set_index, raw, insize, outsize, all_snps_info);
    if (set.snp_indices.empty() || params.skip_test) return;
    t0 = clock_type::now();
    sout << "     -computing association tests..." << std::flush;
  } else {
    allocate_mat(Gblock.genotypes, static_cast<int32_t>(params.n_geno_samples),
                 static_cast<int32_t>(set.snp_indices.size()));
    readChunk(set.snp_indices, chrom, raw, insize, outsize, all_snps_info);
  }
  compute_tests_mt(chrom, set.snp_indices, raw, insize, outsize, all_snps_info);
  sout << "done (" << ms_since(t0) << "ms) \n";
}

void Data::getMask(int chrom, int set_index, std::vector<std::vector<unsigned char>>& snp_data,
                   std::vector<uint32_t>& insize, std::vector<uint32_t>& outsize,
                   std::vector<variant_block>& all_snps_info) {
  const auto t0 = clock_type::now();
  vset& set = bm.setinfo[chrom - 1][set_index];
  const int m = static_cast<int>(set.snp_indices.size());
  const int bs = std::max(1, params.block_size);
  const int n_chunks = static_cast<int>(std::ceil(static_cast<double>(m) / bs));
  const int32_t N = static_cast<int32_t>(params.n_geno_samples);

  Eigen::ArrayXd weights = Eigen::ArrayXd::Ones(m);
  if (params.vc_with_weights && !get_custom_weights(set.ID, weights, snpinfo, set.snp_indices)) {
    sout << "\n     -WARNING: all variants have 0 weights (set will be skipped)\n";
    set.snp_indices.clear();
    all_snps_info.clear();
    return;
  }
  // Gene-based tests (not in the LD-matrix mode, which only builds masks).
  const bool vc = params.vc_test != 0 && !params.compute_corr;
  if (params.verbose) sout << n_chunks << " chunks";
  sout << "\n     -reading in genotypes" << (vc ? ", computing gene-based tests" : "") << " and building masks..."
       << std::flush;
  if (params.debug) sout << "(1)" << print_mem() << "..." << std::flush;

  bm.prepMasks(N, set.ID);
  vc_set_matrices vcm;
  if (vc) bm.prep_set_vc_storage(set, weights, N, vcm);
  allocate_mat(Gblock.genotypes, N, bs);
  const bool decode = params.file_type == "bed" || (params.file_type == "bgen" && params.bgen_fast_path);
  for (int j = 0; j < n_chunks; j++) {
    const int o = bs * j;
    const int size = j + 1 == n_chunks ? m - bs * (n_chunks - 1) : bs;
    if (j + 1 == n_chunks) allocate_mat(Gblock.genotypes, N, size);
    const std::vector<uint64_t> idx(set.snp_indices.begin() + o, set.snp_indices.begin() + o + size);
    all_snps_info.resize(size);
    readChunk(idx, chrom, snp_data, insize, outsize, all_snps_info);
    // Gene-based tests take the chunk's values from the builder's entries.
    const mask_entry_decoding as_entries(Gblock, size, decode, bm.entries_aaf_limit(params));
    if (decode) {
      error_carry errors("reading a variant");
#pragma omp parallel for schedule(dynamic, 1) num_threads(params.neff_threads) if (mask_loop_parallel(N, size))
      for (int k = 0; k < size; k++)
        errors.run(k, [&] {
          parseSNP(k, chrom, &snp_data[k], insize.empty() ? 0 : insize[k], outsize.empty() ? 0 : outsize[k],
                   &params, &in_filters, pheno_data.masks, pheno_data.phenotypes_raw, &snpinfo[idx[k]], &Gblock,
                   &all_snps_info[k], sout);
        });
      errors.rethrow();
    }
    bm.updateMasks(o, size, &params, &in_filters, pheno_data.masks, Gblock.genotypes, weights, all_snps_info.data(), set,
                   snpinfo, sout, as_entries.from(0));
    if (vc)
      update_vc_gmat(vcm.Gsparse, vcm.w, vcm.w_a, set.ultra_rare_ind, o, size, params, in_filters.analysis_mask, N,
                     chunk_vc_entries(bm, size, as_entries.from(0)).data(), all_snps_info.data(), set.Jmat);
  }
  if (params.debug) sout << "(2)" << print_mem() << "..." << std::flush;
  bm.computeMasks(&params, &in_filters, pheno_data.masks, pheno_data.phenotypes_raw, &Gblock, all_snps_info, set,
                  snpinfo, sout);
  if (params.debug) sout << "(3)" << print_mem() << "..." << std::flush;
  if (vc) test_set_vc(*this, set, vcm, all_snps_info);
  sout << "done (" << ms_since(t0) << "ms) \n";
}

int Data::grouped_sets_end(int chrom, int first, int n_sets) {
  // Saved LD matrices take one set at a time.
  if (!params.build_masks || params.mask_loo || params.vantor_save_ld) return first + 1;
  const std::vector<vset>& sets = bm.setinfo[chrom - 1];
  // The genotype block holds at most --bsize variants, or about 16 million
  // values when that is more.
  const int64_t N = std::max<int64_t>(1, params.n_geno_samples);
  const int64_t cap = std::max<int64_t>(params.block_size, (int64_t{1} << 24) / N);
  const int max_sets = 8 * std::max(1, params.neff_threads);
  int64_t total = 0;
  int last = first;
  while (last < n_sets && last - first < max_sets) {
    const int64_t m = static_cast<int64_t>(sets[last].snp_indices.size());
    if (m > params.block_size || total + m > cap) break;
    total += m;
    last++;
  }
  return std::max(last, first + 1);
}

void Data::test_set_group(int chrom, int first, int last, int set_number,
                          std::vector<std::vector<variant_block>>& results, std::vector<int>& first_cols,
                          std::string* log_text) {
  const auto t0 = clock_type::now();
  std::vector<vset>& sets = bm.setinfo[chrom - 1];
  const int g = last - first;
  const int32_t N = static_cast<int32_t>(params.n_geno_samples);
  std::vector<int> offset(g + 1, 0);
  for (int s = 0; s < g; s++) offset[s + 1] = offset[s] + static_cast<int>(sets[first + s].snp_indices.size());
  const int V = offset[g];

  // All variants of the group in one read.
  std::vector<uint64_t> idx;
  idx.reserve(V);
  for (int s = 0; s < g; s++) idx.insert(idx.end(), sets[first + s].snp_indices.begin(), sets[first + s].snp_indices.end());
  std::vector<std::vector<unsigned char>>& raw = step2_work->raw;
  std::vector<uint32_t>& insize = step2_work->insize;
  std::vector<uint32_t>& outsize = step2_work->outsize;
  std::vector<variant_block>& recs = bm.group_recs;
  recs.resize(V);
  const bool plink1 = params.file_type == "bed";
  const bool decode = plink1 || (params.file_type == "bgen" && params.bgen_fast_path);
  // Gene-based tests (not in the LD-matrix mode).
  const bool vc = params.vc_test != 0 && !params.compute_corr;
  // Variants decoded in the builds reach the masks chunk by chunk through
  // their thread's own columns (entries, which the gene-based tests take
  // chunk by chunk too) of the block; otherwise the block
  // holds all the group's variants. The masks take the block's columns
  // afterwards. The block only grows, so that its pages are not given back
  // and touched anew per group.
  const bool by_chunks = decode;
  const int n_team = std::max(1, params.neff_threads);
  const int64_t variant_cols = by_chunks ? static_cast<int64_t>(n_team) * group_decode_chunk : V;
  const int64_t need = std::max<int64_t>({1, variant_cols, static_cast<int64_t>(g) * bm.nmasks_total});
  if (Gblock.genotypes.rows() != N || Gblock.genotypes.cols() < need)
    allocate_mat(Gblock.genotypes, N, static_cast<int32_t>(need));
  // PLINK 1 records come as raw bytes only: those of the next group are read
  // while this group is built.
  if (plink1 && bm.ahead_chrom == chrom && bm.ahead_first == first && bm.ahead_last == last) {
    raw.swap(bm.ahead_raw);
  } else if (V > 0) {
    readChunk(idx, chrom, raw, insize, outsize, recs);
  }
  bm.ahead_chrom = -1;
  std::vector<uint64_t> next_idx;
  int next_last = last;
  if (plink1) {
    auto it = chr_map.find(chrom);
    const int n_sets = it != chr_map.end() && it->second.size() > 1 ? it->second[1] : 0;
    if (last < n_sets) next_last = grouped_sets_end(chrom, last, n_sets);
    if (next_last - last > 1)  // a group (a single set is read by getMask)
      for (int s = last; s < next_last; s++)
        next_idx.insert(next_idx.end(), sets[s].snp_indices.begin(), sets[s].snp_indices.end());
  }
  error_carry errors("building the masks of a set");

  // One builder per set of the group.
  if (static_cast<int>(bm.workers.size()) < g) {
    const size_t old = bm.workers.size();
    bm.workers.resize(g);
    for (size_t w = old; w < bm.workers.size(); w++) {
      bm.workers[w] = std::make_unique<GenoMask>();
      bm.workers[w]->copy_definitions(bm);
    }
  }
  // The records of the previous group are released by the builds (one set
  // each), not here on one thread.
  if (static_cast<int>(results.size()) < g) results.resize(g);
  std::vector<char> zero_weights(g, 0);
  std::vector<std::string> vc_log(g);
  std::vector<vc_mask_tasks> vc_later(vc ? g : 0);  // masks' tests left to the team
  std::vector<double> build_time(g, 0.0);  // seconds each set's build took on its thread
  const mask_entry_decoding as_entries(Gblock, by_chunks ? static_cast<int>(variant_cols) : V, decode,
                                       bm.entries_aaf_limit(params));

  // Filled between the two loops below: the masks of the group, set after
  // set, after the genotyped variants.
  int P = 0;
  std::vector<int> first_rec(g + 1, 0);
  std::vector<std::string> build_log(g);
  std::vector<uint64_t> all_indices;
  std::vector<variant_block> all_recs;
  error_carry layout_error("laying out the masks of a group of sets");
  bool built = false;
  // Each set has its own records and columns, so the sets are placed side by
  // side unless mask files are written (in set order).
  const bool to_files = bm.write_masks || bm.write_snplist || bm.write_setlist;
  error_carry place_errors("placing the masks of a set");
  auto place = [&](int s) {
    if (zero_weights[s]) return;
    place_errors.run(s, [&] {
      vset& set = sets[first + s];
      std::vector<variant_block>& r = results[s];
      bm.place_masks(*bm.workers[s], r, set, snpinfo, bm.n_geno_snps + first_rec[s], Gblock.genotypes, first_rec[s]);
      std::copy(set.snp_indices.begin(), set.snp_indices.end(), all_indices.begin() + first_rec[s]);
      std::move(r.begin(), r.end(), all_recs.begin() + first_rec[s]);
      r.clear();
    });
  };

  // Build and placement in one team: the builds, the layout of the group's
  // masks on one thread, then the placement (the group's variants are no
  // longer needed there: the masks take their columns).
#pragma omp parallel num_threads(params.neff_threads)
  {
#pragma omp master
  if (!next_idx.empty()) {
    // The read only fills the read-ahead buffer; a failure leaves it unused
    // (the next group then reads its records itself and reports the error).
    try {
      std::vector<uint32_t> no_sizes_in, no_sizes_out;
      std::vector<variant_block> no_recs;
      readChunk(next_idx, chrom, bm.ahead_raw, no_sizes_in, no_sizes_out, no_recs);
      bm.ahead_chrom = chrom;
      bm.ahead_first = last;
      bm.ahead_last = next_last;
    } catch (...) {
      bm.ahead_chrom = -1;
    }
  }
#pragma omp for schedule(dynamic, 1)
  for (int s = 0; s < g; s++) {
    results[s].clear();
    const auto ts = clock_type::now();
    errors.run(s, [&] {
      vset& set = sets[first + s];
      const int m = offset[s + 1] - offset[s];
      // Decodes variants k0 .. k0 + n - 1 of the group into columns c0 ...
      auto decode_into = [&](int k0, int n, int c0) {
        for (int j = 0; j < n; j++) {
          const int k = k0 + j;
          parseSNP(c0 + j, chrom, &raw[k], insize.empty() ? 0 : insize[k], outsize.empty() ? 0 : outsize[k], &params,
                   &in_filters, pheno_data.masks, pheno_data.phenotypes_raw, &snpinfo[idx[k]], &Gblock, &recs[k],
                   sout);
        }
      };
      if (decode && !by_chunks) decode_into(offset[s], m, offset[s]);
      Eigen::ArrayXd weights = Eigen::ArrayXd::Ones(m);
      if (params.vc_with_weights && !get_custom_weights(set.ID, weights, snpinfo, set.snp_indices)) {
        zero_weights[s] = 1;
        return;
      }
      GenoMask& w = *bm.workers[s];
      std::vector<variant_block>& r = results[s];  // the set's mask records
      w.prepMasks(N, set.ID);
      vc_set_matrices vcm;
      if (vc) w.prep_set_vc_storage(set, weights, N, vcm);
      if (by_chunks) {
        const int c0 = omp_get_thread_num() * group_decode_chunk;
        for (int o = 0; o < m; o += group_decode_chunk) {
          const int n = std::min(group_decode_chunk, m - o);
          decode_into(offset[s] + o, n, c0);
          w.updateMasks(o, n, &params, &in_filters, pheno_data.masks, Gblock.genotypes.middleCols(c0, n), weights,
                        recs.data() + offset[s] + o, set, snpinfo, sout, as_entries.from(c0));
          if (vc)  // the chunk's values are the next chunk's: taken sparse now
            update_vc_gmat(vcm.Gsparse, vcm.w, vcm.w_a, set.ultra_rare_ind, o, n, params, in_filters.analysis_mask,
                           N, chunk_vc_entries(w, n, as_entries.from(c0)).data(), recs.data() + offset[s] + o,
                           set.Jmat);
        }
      } else {
        w.updateMasks(0, m, &params, &in_filters, pheno_data.masks, Gblock.genotypes.middleCols(offset[s], m),
                      weights, recs.data() + offset[s], set, snpinfo, sout, as_entries.from(offset[s]));
      }
      if (vc && !by_chunks)
        update_vc_gmat(vcm.Gsparse, vcm.w, vcm.w_a, set.ultra_rare_ind, 0, m, params, in_filters.analysis_mask,
                       Gblock.genotypes.middleCols(offset[s], m), recs.data() + offset[s], set.Jmat);
      w.finish_masks(&params, &in_filters, pheno_data.masks, pheno_data.phenotypes_raw, r, set);
      if (vc) {
        // Each set's own matrices and tests, side by side with the others.
        w.store_vc_columns(set);
        w.mark_vc_records(r);
        vc_log[s] = vc_tests_warning(*this, set, vcm, r, &vc_later[s]);
        GenoMask::release_vc_storage(set);
      }
    });
    build_time[s] = std::chrono::duration<double>(clock_type::now() - ts).count();
  }
#pragma omp single
  {
    finish_vc_tasks(vc_later, vc_log, errors);
    results.resize(g);
    if (!errors.failed()) layout_error.run(0, [&] {
      for (int s = 0; s < g; s++) {
        first_rec[s + 1] = first_rec[s];
        if (zero_weights[s]) {
          build_log[s] = "\n     -WARNING: all variants have 0 weights (set will be skipped)\n";
          sets[first + s].snp_indices.clear();
          continue;
        }
        const GenoMask& w = *bm.workers[s];
        first_rec[s + 1] += w.n_used_masks;
        if (w.verbose && w.n_used_masks < w.nmasks_total)
          build_log[s] = "WARNING: " + std::to_string(w.nmasks_total - w.n_used_masks) + "/" +
                         std::to_string(w.nmasks_total) + " masks fail MAC filter and will be skipped...";
      }
      P = first_rec[g];
      // Records of the masks past the genotyped variants: the list only
      // grows (shrinking and growing it per group costs more than the
      // group's tests).
      if (snpinfo.size() < bm.n_geno_snps + P) snpinfo.resize(bm.n_geno_snps + P);
      if (Gblock.genotypes.cols() < P) Gblock.genotypes.conservativeResize(Eigen::NoChange, P);
      all_indices.resize(P);
      all_recs.resize(P);
      built = true;
      if (to_files || g == 1)
        for (int s = 0; s < g; s++) place(s);
    });
  }
  if (built && !to_files && g > 1) {
#pragma omp for schedule(dynamic, 1) nowait
    for (int s = 0; s < g; s++) place(s);
  }
  }
  errors.rethrow();
  layout_error.rethrow();
  place_errors.rethrow();
  const long long build_ms = ms_since(t0);
  first_cols.assign(first_rec.begin(), first_rec.begin() + g);

  const auto t1 = clock_type::now();
  if (P > 0 && !params.skip_test) {
    const group_test_team team(*step2_work, Gblock.thread_scratch.size(), params, P, pheno_data.covariates.cols());
    compute_tests_mt(chrom, all_indices, raw, insize, outsize, all_recs);
  }
  const long long test_ms = ms_since(t1);

  // The group's log, written at once. The sets were built side by side and
  // tested together: each set is given its share of the group's times (of
  // the build by its own build time, of the tests by its masks), so that
  // the sets' times add up to the group's.
  std::string text;
  const std::string n_sets_text = "/" + std::to_string(params.n_tested_sets) + "] : ";
  const std::vector<long long> build_share = group_time_shares(build_ms, build_time);
  std::vector<double> n_masks(g);
  for (int s = 0; s < g; s++) n_masks[s] = first_rec[s + 1] - first_rec[s];
  const std::vector<long long> test_share = group_time_shares(test_ms, n_masks);
  for (int s = 0; s < g; s++) {
    const std::string build_text = "done (" + std::to_string(build_share[s]) + "ms) \n";
    const std::string test_text =
        "     -computing association tests...done (" + std::to_string(test_share[s]) + "ms) \n";
    vset& set = sets[first + s];
    text += " set [" + std::to_string(set_number + s) + n_sets_text + set.ID + " - " +
            std::to_string(offset[s + 1] - offset[s]) + " variants...";
    if (zero_weights[s]) {
      text += build_log[s];
      results[s].clear();
      continue;
    }
    text += std::string("\n     -reading in genotypes") + (vc ? ", computing gene-based tests" : "") +
            " and building masks..." + build_log[s] + vc_log[s] + build_text;
    results[s].assign(std::make_move_iterator(all_recs.begin() + first_rec[s]),
                      std::make_move_iterator(all_recs.begin() + first_rec[s + 1]));
    if (results[s].empty() || params.skip_test) continue;
    text += test_text;
  }
  if (log_text)
    *log_text = std::move(text);
  else
    sout << text;
}
