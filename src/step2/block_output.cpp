// Counting and writing the results of one block, shared by the step-2
// drivers: the run counters, the per-file text buffers in variant order, and
// the writer thread that writes one block while the next one is tested.
#include "frame/files.h"
#include "step2/step2.h"

#include "frame/parallel_errors.h"

void count_block(const std::vector<variant_block>& blocks, int n, const param& params, tally& counts,
                 int32_t& n_corrected) {
  const int P = params.n_pheno;
  for (int k = 0; k < n; k++) {
    const variant_block& vb = blocks[k];
    if (vb.ignored) {
      counts.n_ignored_snps++;
      continue;
    }
    counts.n_ignored_tests += static_cast<uint32_t>(vb.ignored_trait.count());
    if (!(params.firth || params.use_spa)) continue;
    for (int j = 0; j < P; j++) {
      if (vb.ignored_trait(j)) continue;
      if (vb.is_corrected(j)) n_corrected++;
      if (vb.test_fail(j)) counts.n_failed_tests++;
    }
  }
}

void collect_block_texts(const std::vector<variant_block>& blocks, int n, const param& params,
                         std::vector<std::string>& buf, text_channel channel) {
  const int P = params.n_pheno;
  for (int k = 0; k < n; k++) {
    const variant_block& vb = blocks[k];
    if (vb.ignored) continue;
    // The modes of one line per variant write it to the single file.
    if (channel != text_channel::per_trait) {
      const std::vector<std::string>& line =
          channel == text_channel::multitrait ? vb.sum_stats_mt : vb.sum_stats_multiphen;
      if (!line.empty()) buf[0] += line[0];
      continue;
    }
    for (int j = 0; j < P && j < static_cast<int>(vb.sum_stats.size()); j++) {
      if (params.split_by_pheno) {
        // Untested traits have no text here; a trait found untestable for
        // this variant has its TEST_FAIL line.
        if (params.pheno_pass(j) && !vb.sum_stats[j].empty()) buf[j] += vb.sum_stats[j];
      } else {
        buf[0] += vb.sum_stats[j];
      }
    }
  }
}

void write_side_files(const std::vector<variant_block>& blocks, int n, mstream& sout) {
  for (int k = 0; k < n; k++) {
    const variant_block& vb = blocks[k];
    if (vb.ignored) continue;
    for (const side_file& f : vb.side_files) {
      Files out;
      out.openForWrite(f.first, sout);
      out << f.second;
      out.closeFile();
    }
  }
}

void write_block_texts(const std::vector<std::string>& buf, const param& params, step2_outputs& out) {
  if (params.split_by_pheno) {
    for (size_t j = 0; j < buf.size() && j < out.split.size(); j++)
      if (out.split[j] && !buf[j].empty()) (*out.split[j]) << buf[j];
  } else if (!buf.empty() && !buf[0].empty()) {
    out.single << buf[0];
  }
}

block_writer::~block_writer() {
  if (worker_.joinable()) worker_.join();
}

void block_writer::wait() {
  if (worker_.joinable()) worker_.join();
  if (error_) {
    std::exception_ptr e = error_;
    error_ = nullptr;
    rethrow_carried(e, "writing results");
  }
}

void block_writer::start(std::function<void()> f) {
  wait();
  worker_ = std::thread([this, f = std::move(f)]() {
    try {
      inject_fault("writing results", 0);
      f();
    } catch (...) {
      error_ = std::current_exception();
    }
  });
}
