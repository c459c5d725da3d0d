// Gene-based variance-component tests of the set-based mode (SKAT, SKAT-O,
// ACAT-V, ACAT-O and their variants): the entry points that the set driver
// and the per-variant loop call, the set's genotype matrix and weights, and
// the statistics the tests are made of.
//
// Notation: G the set's sparse genotype matrix (samples x (variants + mask
// columns): minor-allele dosages, then one collapsed ultra-rare column per
// mask column), w and w_a the weights of each column (SKAT family, ACAT-V),
// J the membership (columns of G x mask columns).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/SparseCore>

#include "frame/param.h"
#include "frame/variant_block.h"
#include "genetests/vantor_writer.h"
#include "geno/geno.h"

struct ests;
struct f_ests;
class vc_mask_tasks;

// ------------------------------------------------------------- user weights
// The user weights of the set's variants at `indices` (positions in snpinfo),
// divided by their sum. A variant without a weight for the set is an error.
// Returns false, leaving w unchanged, when there is nothing to weigh or the
// weights sum to 0.
bool get_custom_weights(const std::string& set_name, Eigen::ArrayXd& w, const std::vector<snp>& snpinfo,
                        const std::vector<uint64_t>& indices);
// The same for the variants at `positions` within the set's list `indices`:
// weight i is that of the variant at positions[i].
bool get_custom_weights(const std::string& set_name, Eigen::ArrayXd& w, const std::vector<snp>& snpinfo,
                        const std::vector<int>& positions, const std::vector<uint64_t>& indices);

// ------------------------------------------------------ set genotype matrix
// Adds chunk variants start..start+n-1 of the set (genotype columns of G, one
// record each) to the set's sparse genotype matrix Gsparse (samples x
// (variants + mask columns)) and their weights w (SKAT family) and w_a
// (ACAT-V); an ultra-rare variant or one in no tested mask leaves its column
// empty, and an ultra-rare variant's row of Jmat is cleared. G is only read.
void update_vc_gmat(Eigen::SparseMatrix<double>& Gsparse, Eigen::ArrayXd& w, Eigen::ArrayXd& w_a,
                    const ArrayXb& ultra_rare, int start, int n, const param& params, const ArrayXb& analysis_mask,
                    const Eigen::Ref<const Eigen::MatrixXd>& G, const variant_block* records, MatrixXb& Jmat);
// One variant's values as the mask builder holds them: the samples with a
// value above 0 and those values, the samples missing (-3), both ascending;
// every other sample 0.
struct vc_variant_entries {
  const std::vector<int>* index = nullptr;
  const std::vector<double>* value = nullptr;
  const std::vector<int>* missing = nullptr;
};
// The same from the entries of the chunk's variants (entries[i] of variant
// start + i; a missing list counts as empty) on n_samples samples: the same
// columns and weights as from their dense columns.
void update_vc_gmat(Eigen::SparseMatrix<double>& Gsparse, Eigen::ArrayXd& w, Eigen::ArrayXd& w_a,
                    const ArrayXb& ultra_rare, int start, int n, const param& params, const ArrayXb& analysis_mask,
                    Eigen::Index n_samples, const vc_variant_entries* entries, const variant_block* records,
                    MatrixXb& Jmat);
// Leave-one-out form: the weighted genotype matrix of the set's qualifying
// variants (G: their values as read, -3 = missing) from their ultra-rare
// flags, flip flags and minor allele frequencies.
void update_vc_gmat(Eigen::SparseMatrix<double>& Gsparse, Eigen::ArrayXd& w, Eigen::ArrayXd& w_a,
                    const Eigen::SparseMatrix<double>& G, const ArrayXb& ultra_rare, const ArrayXb& flip,
                    const Eigen::ArrayXd& maf, const ArrayXb& analysis_mask, const param& params);

// Completes the ultra-rare column of each mask column (G's last columns):
// the collapsed dosages of Gmat_sp_ur, missing samples imputed at their mean,
// with Beta weights of that mean (or 1 with user weights alone), and marks it
// in J; a column without a carrier stays out.
void prep_ultra_rare_mask(Eigen::SparseMatrix<double>& Gsparse, Eigen::ArrayXd& w, Eigen::ArrayXd& w_a,
                          const Eigen::SparseMatrix<double>& Gmat_sp_ur, MatrixXb& ur_non_miss, MatrixXb& Jmat,
                          const ArrayXb& analysis_mask, const param& params);

// ------------------------------------------------------------- statistics
// Quantitative traits: U = r'(I - XX')Gw (traits x variants) and
// K = Gw'(I - XX')Gw, X orthonormal.
void compute_vc_mats_qt(Eigen::MatrixXd& U, Eigen::MatrixXd& K, const Eigen::Ref<const Eigen::MatrixXd>& X,
                        const Eigen::Ref<const Eigen::MatrixXd>& r, const Eigen::SparseMatrix<double>& Gw);
// Binary trait: Gs = diag(m) Gw, P = B'Gs, U = Gs'r and K = Gs'Gs - P'P
// (B the trait's weighted orthonormal covariate basis, m = mask * sqrt(w)).
void compute_vc_mats_bt(Eigen::VectorXd& U, Eigen::MatrixXd& K, const Eigen::Ref<const Eigen::MatrixXd>& B,
                        const Eigen::Ref<const Eigen::ArrayXd>& m, const Eigen::Ref<const Eigen::VectorXd>& r,
                        const Eigen::SparseMatrix<double>& Gw, Eigen::SparseMatrix<double>& Gs, Eigen::MatrixXd& P);
// Per trait (rows of U) and mask (columns of Jk, 0/1): Q_SKAT = sum of U^2
// over the mask's variants, Q_burden = (sum of U)^2.
void compute_skat_q(Eigen::MatrixXd& Q_skat, Eigen::MatrixXd& Q_burden, const Eigen::MatrixXd& U,
                    const Eigen::MatrixXd& Jk);

// -------------------------------------------------------------------- tests
// The tests of one trait type on the set's matrices (G is released).
void compute_vc_masks_qt(Eigen::SparseMatrix<double>& G, Eigen::ArrayXd& w, Eigen::ArrayXd& w_a,
                         const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const Eigen::MatrixXd>& res,
                         const MatrixXb& J, std::vector<variant_block>& records, const param& params,
                         vantor_sumstat_writer& writer, vc_mask_tasks* later = nullptr);
void compute_vc_masks_bt(Eigen::SparseMatrix<double>& G, Eigen::ArrayXd& w, Eigen::ArrayXd& w_a, ests& m_ests,
                         f_ests& fest, const Eigen::Ref<const Eigen::MatrixXd>& res,
                         const Eigen::Ref<const Eigen::MatrixXd>& Y, const Eigen::Ref<const MatrixXb>& trait_masks,
                         const MatrixXb& J, std::vector<variant_block>& records, const param& params,
                         vantor_sumstat_writer& writer);
// The masks' tests of one set left to the team of the enclosing parallel
// region: each mask's tests are a task, run by whichever thread of the team
// is free and complete at the region's next barrier (the records and this
// object must live until then). Quantitative traits only: other sets test
// their masks in place.
class vc_mask_tasks {
 public:
  struct state;
  vc_mask_tasks();
  ~vc_mask_tasks();
  vc_mask_tasks(vc_mask_tasks&&) noexcept;
  vc_mask_tasks& operator=(vc_mask_tasks&&) noexcept;
  // After the barrier: "" or the warning of the lowest failing mask, as when
  // the masks are tested in place; an internal error is thrown as it was.
  // Releases the set's matrices.
  std::string finish();

 private:
  friend void start_mask_tasks(vc_mask_tasks&, std::unique_ptr<state>);
  std::unique_ptr<state> st_;
};

// Runs the requested gene-based tests on every mask column of Jmat (columns x
// masks) and stores their results in the masks' records; throws on failure
// (the set driver reports it and goes on with the burden tests). With
// `later` (inside a parallel region of more than one thread), the masks' own
// tests may be left to the team as tasks (see vc_mask_tasks).
void compute_vc_masks(Eigen::SparseMatrix<double>& Gsparse, Eigen::ArrayXd& w, Eigen::ArrayXd& w_a,
                      Eigen::SparseMatrix<double>& Gmat_sp_ur, MatrixXb& ur_non_miss,
                      const Eigen::Ref<const Eigen::MatrixXd>& X, ests& m_ests, f_ests& fest,
                      const Eigen::Ref<const Eigen::MatrixXd>& res, const Eigen::Ref<const Eigen::MatrixXd>& Y,
                      const Eigen::Ref<const MatrixXb>& trait_masks, MatrixXb& Jmat,
                      std::vector<variant_block>& records, const ArrayXb& analysis_mask, param& params,
                      vantor_sumstat_writer& writer, vc_mask_tasks* later = nullptr);
// Leave-one-out path, binary traits: with "--firth" or "--spa", the
// case-control correction factors of the set's variants, computed once per
// set; does nothing otherwise.
void check_cc_correction(const Eigen::SparseMatrix<double>& Gsparse, const Eigen::ArrayXd& w,
                         const Eigen::Ref<const Eigen::MatrixXd>& X, ests& m_ests, f_ests& fest,
                         const Eigen::Ref<const Eigen::MatrixXd>& res, const Eigen::Ref<const Eigen::MatrixXd>& Y,
                         const Eigen::Ref<const MatrixXb>& trait_masks, const param& params);
// Appends the result texts of a mask's gene-based tests to its per-trait texts.
void print_vc_sumstats(int variant_index, const std::string& model, const std::string& wgr_suffix,
                       variant_block* record, const std::vector<snp>& snpinfo, const in_files& files,
                       const param* params);
