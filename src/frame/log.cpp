#include "frame/log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>

#include "frame/files.h"
#include "frame/options.h"
#include "frame/param.h"

#include "step1/level0.h"

int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t system_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string MeasureTime::done_ms(int64_t elapsed_ns) {
  return "done (" + std::to_string(elapsed_ns / 1000000) + "ms)";
}

std::string MeasureTime::stop_ms() const { return done_ms(system_clock_ns() - block_start_ns); }

void MeasureTime::start_block() { block_start_ns = system_clock_ns(); }

void print_header(std::ostream& o, const std::string& version) {
  const std::string title = "QUORVEL v" + version;
  const size_t width = title.size() + 12;
  o << std::left << std::setw(14) << " " << "|" << std::string(width, '=') << "|\n";
  o << std::left << std::setw(14) << " " << "|" << std::setw(6) << " " << title
    << std::setw(6) << " " << "|\n";
  o << std::left << std::setw(14) << " " << "|" << std::string(width, '=') << "|\n\n";
  o << "Quorvel: whole-genome regression for genome-wide association studies.\n";
  o << "This program comes with no warranty; see its documentation for the terms of use.\n";
  o << "Compiled with Boost Iostream library.\n";
  o << "Compiled with HTSlib.\n";
  o << "Using OpenBLAS with Eigen.\n\n";
}

void start_log(const std::string& out_prefix, MeasureTime& mt, mstream& sout) {
  begin_log(out_prefix, mt, sout);
  open_log(out_prefix, sout);
}

void begin_log(const std::string& out_prefix, MeasureTime& mt, mstream& sout) {
  const std::string name = out_prefix + ".log";
  // A log that cannot be created is reported first, as by start_log; opened
  // for appending, an existing file is left as it is.
  if (!std::ofstream(name, std::ios::out | std::ios::app).is_open()) {
    print_header(std::cout);
    std::cout << "ERROR: Cannot write log file '" << name << "'\n" << std::flush;
    throw quorvel_exit{1};
  }
  sout.holding = true;
  sout.held.str(std::string());

  mt.start_time = std::time(nullptr);
  mt.start_ns = monotonic_ns();

  sout << "Start time: " << std::ctime(&mt.start_time) << std::endl;
  print_header(sout.held);
  print_header(std::cout);
  sout << "Log of output saved in file : " << name << std::endl << std::endl;
}

void open_log(const std::string& out_prefix, mstream& sout) {
  const std::string name = out_prefix + ".log";
  check_not_input(name);
  sout.log_file.open(name, std::ios::out | std::ios::trunc);
  if (!sout.log_file.is_open()) {
    std::cout << "ERROR: Cannot write log file '" << name << "'\n" << std::flush;
    throw quorvel_exit{1};
  }
  sout.holding = false;
  sout.log_file << sout.held.str();
  sout.held.str(std::string());
}

void write_end_lines(MeasureTime& mt, mstream& sout) {
  mt.end_time = std::time(nullptr);
  mt.end_ns = monotonic_ns();
  double secs = static_cast<double>(mt.end_ns - mt.start_ns) * 1e-9;
  sout << "\nElapsed time : " << secs << "s" << std::endl;
  sout << "End time: " << std::ctime(&mt.end_time) << std::endl;
  sout << std::flush;
}

int64_t print_usage_info(const param& params, in_files& files, mstream& sout) {
  // All sizes in 64 bits: sample-by-feature byte counts overflow 32 bits.
  const int64_t n = params.n_analyzed;
  const int64_t P = params.n_pheno;
  const int64_t C = params.n_cov;
  // No block holds more variants than the run has (a step-1 "--bsize" past
  // them gives one block per chromosome).
  const int64_t B = params.test_mode || params.n_variants <= 0
                        ? params.block_size
                        : std::min<int64_t>(params.block_size, params.n_variants);
  const int64_t K = params.n_ridge_l0;
  const int64_t NB = params.total_n_block;
  const int64_t Q = params.n_chrom;
  const int64_t V = params.n_variants;
  const int64_t T = params.threads;

  int64_t F = 0;
  if (!params.test_mode) {
    int64_t a, b;
    if (params.write_l0_pred) {
      a = B + P * K;
      b = K * NB;
    } else {
      a = B + P * K * NB;
      b = K * P * NB;
    }
    F = std::max(a, b) + C + Q + 4 * P;
  } else {
    if (params.trait_mode == 0) {
      F = 2 * B + 3 * P + 2 * C;
    } else {
      F = (B + 3 * P + 2 * C) + (P * C + 3 * P + B);
      if (params.use_spa) F += B / 2;
      if (params.firth_approx) F += P;
    }
    // Every trait type of the single-variant road (the set-based road counts
    // sets): a start past the last block would write header-only files.
    if (!params.set_based_test && !params.compute_corr && params.start_block > 1 && params.start_block > NB)
      throw "Starting block > number of blocks analyzed\n(--starting-block " + std::to_string(params.start_block) +
          "; the run has " + std::to_string(NB) + " block" + (NB == 1 ? "" : "s") + " of at most " +
          std::to_string(B) + " variants)";
    if (params.file_type == "bed") F += B / 32;
    if (params.interaction_test) {
      const int64_t m = params.gwas_condtl ? 1 : 2;
      F += (m * params.ncov_interaction + 1) * T;
    }
  }

  int64_t M = 8 * n * F + 232 * V;
  if (!params.test_mode) M += step1_square_bytes(params);
  if (params.compute_corr) {
    const int64_t R = static_cast<int64_t>(params.ld_order.size());
    const int64_t k = (params.cor_out_txt && params.ld_sparse_thr == 0) ? 2 : 1;
    M += 8 * n * B + 8 * R * R * k;
  }
  if (params.use_loocv) M += 1000000000LL;
  if (params.mask_loo) M += 1000000000LL;
  if (params.vc_test != 0) {
    const int64_t S = params.max_set_size;
    M += 16 * S * S;
  }

  const bool in_gb = M > 1000000000LL;
  const double value = in_gb ? static_cast<double>(M) / 1e9 : static_cast<double>(M) / 1e6;
  sout << " * approximate memory usage : " << static_cast<int64_t>(std::ceil(value))
       << (in_gb ? "GB" : "MB") << std::endl;
  sout << std::flush;

  if (!params.test_mode && !params.run_l1_only && params.write_l0_pred) {
    in_files& f = files;  // the level-0 prefix defaults to --out
    if (f.loco_tmp_prefix.empty()) f.loco_tmp_prefix = f.out_file;
    sout << " * writing level 0 predictions to disk" << std::endl;
    sout << "   -" << (params.rm_l0_pred ? "temporary " : "") << "files will have prefix ["
         << f.loco_tmp_prefix << "_l0_Y]" << std::endl;
    const int64_t D = 8 * n * (P * NB * K);
    const bool d_gb = D > 1048576000LL;
    const double dv = d_gb ? static_cast<double>(D) / 1048576.0 / 1024.0
                           : static_cast<double>(D) / 1048576.0;
    sout << "   -approximate disk space needed : " << static_cast<int64_t>(std::ceil(dv))
         << (d_gb ? "GB" : "MB") << std::endl;
  }

  if (params.debug) sout << " * rng seed : " << params.rng_seed << "\n";
  return M;
}

long parseLine(const std::string& line) {
  if (line.size() < 3) return 0;
  const std::string s = line.substr(0, line.size() - 3);  // drop "kB" and the line feed
  size_t i = s.find_first_of("0123456789");
  if (i == std::string::npos) return 0;
  return std::strtol(s.c_str() + i, nullptr, 10);
}

int32_t get_mem() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char buf[128];
  long kb = -1;
  while (std::fgets(buf, sizeof(buf), f) != nullptr) {
    if (std::strncmp(buf, "VmRSS:", 6) == 0) {
      kb = parseLine(buf);
      break;
    }
  }
  std::fclose(f);
  if (kb < 0) return -1;
  return static_cast<int32_t>(kb / 1024);
}

std::string print_mem() { return "memory usage=" + std::to_string(get_mem()) + "MB"; }

std::string print_sv(const std::vector<std::string>& list, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); i++) {
    if (i > 0) out += sep;
    out += list[i];
  }
  return out;
}

std::string print_csv(const std::vector<std::string>& list) { return print_sv(list, ","); }

std::string print_scsv(const std::vector<std::string>& list) { return print_sv(list, ";"); }
