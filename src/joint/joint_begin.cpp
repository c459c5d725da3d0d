// The joint tests of a group of sets begun side by side (see
// JTests::begin_joint_tests).
#include <omp.h>

#include <algorithm>

#include "frame/threads.h"
#include "joint/joint_tests.h"

void JTests::begin_joint_tests(int chrom, int first, int n, const std::vector<int>& usable,
                               const phenodt* pheno_data, const Eigen::Ref<const Eigen::MatrixXd>& res,
                               const geno_block* gblock, const std::vector<int>& cols,
                               std::vector<std::vector<variant_block>>& recs, const in_files& files,
                               const param* params, std::vector<JointSetWork>& work) {
  work.assign(static_cast<size_t>(std::max(n, 0)), JointSetWork());
  std::vector<int> todo;
  for (int s = 0; s < n; ++s)
    if (!recs[s].empty()) todo.push_back(s);
  const int n_todo = static_cast<int>(todo.size());
  if (n_todo == 0) return;
  // At most two threads: the weights of the groups before are computed
  // beside on a team of their own, each thread more holds one more set's
  // working matrices (samples x masks, a few times over), and more than two
  // gained little in the runs measured.
  const int team = team_size(static_cast<double>(n_todo), 1.0, 2);
  // One copy of the settings per thread, without the working matrices of
  // the last set (each copy builds its own, and this object's are dropped).
  mask_matrix = Eigen::MatrixXd();
  adjusted_cols_ = Eigen::MatrixXd();
  adjusted_ready_ = false;
  std::vector<JTests> copies;
  copies.reserve(static_cast<size_t>(team));
  for (int t = 0; t < team; ++t) copies.emplace_back(*this);
  for (JTests& c : copies) {
    c.draws_later_ = true;
    c.deferring_ = nullptr;
  }
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
  for (int q = 0; q < n_todo; ++q) {
    const int s = todo[q];
    JTests& jt = copies[static_cast<size_t>(omp_get_thread_num())];
    try {
      jt.nvars = usable[s];
      jt.begin_joint_test(chrom, first + s, pheno_data, res, gblock, cols[s], recs[s], files, params, true, work[s]);
    } catch (...) {
      work[s].error = std::current_exception();
    }
  }
  // Sets past the first failing one count as not begun; the others draw
  // their plans in set order (and, within a set, in the order of its traits).
  int failed = n;
  for (int s = 0; s < n && failed == n; ++s)
    if (work[s].error) failed = s;
  for (int s = failed + 1; s < n; ++s) work[s] = JointSetWork();
  for (int s = 0; s < failed; ++s)
    for (JointSetWork::PendingSbat& ps : work[s].sbat) ps.nnls.draw_plan(ps.plan);
}
