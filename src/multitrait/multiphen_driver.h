// The MultiPhen mode of the step-2 block loop: its run-wide state (one
// configured MultiPhen per thread, the debug texts of the fits) and its
// per-variant stage.
#pragma once

#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "ordinal/multiphen.h"

class Data;
struct variant_stage;

struct multiphen_state {
  // One configured test object per thread of the loop, made once per run
  // and reset by every variant's run.
  std::vector<MultiPhen> threads;
  // "--multiphen-verbose" above 2: each thread's per-evaluation debug lines,
  // then (variant index, text) records written in variant order after the
  // block by the main thread.
  std::vector<std::ostringstream> debug_streams;
  std::vector<std::vector<std::pair<int, std::string>>> debug_texts;
  std::string debug_file;  // "<out>_ordinal.txt"
  // "--multiphen-verbose" above 3: the first fit to get there dumps its data
  // and ends the run; later ones only stop.
  std::mutex dump_lock;
  bool dumped = false;
};

// The per-variant stage of the mode.
void multiphen_stages(Data& d, std::vector<variant_stage>& stages);
// After a block: appends the block's debug lines to "<out>_ordinal.txt".
void write_multiphen_debug(Data& d);

// Columns of the covariate basis Q (samples x ncov, orthonormal, spanning
// the constant over the analysed samples) that, with a constant column,
// span the same space: every column but the one most aligned with the
// constant (the basis is ordered by eigenvalue, so its constant direction
// is not always the last column). Column indices in basis order.
std::vector<Eigen::Index> multiphen_covariate_columns(const Eigen::Ref<const Eigen::MatrixXd>& Q,
                                                      const ArrayXb& mask);
