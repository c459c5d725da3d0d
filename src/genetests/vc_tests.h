// Gene-based variance-component tests of the set-based mode: the entry
// points that the set driver and the per-variant loop call, and the user
// weights of a set's variants ("--weights-col").
//
// The tests themselves are not part of this version: every entry point but
// get_custom_weights refuses to run. The set driver stops a run that asks for
// them before any data is read.
#pragma once

#include <cstdint>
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
// empty, and an ultra-rare variant's row of Jmat is cleared.
void update_vc_gmat(Eigen::SparseMatrix<double>& Gsparse, Eigen::ArrayXd& w, Eigen::ArrayXd& w_a,
                    const ArrayXb& ultra_rare, int start, int n, const param& params, const ArrayXb& analysis_mask,
                    Eigen::Ref<Eigen::MatrixXd> G, const variant_block* records, MatrixXb& Jmat);
// Leave-one-out form: the weighted genotype matrix of the set's qualifying
// variants (G: their values as read, -3 = missing) from their ultra-rare
// flags, flip flags and minor allele frequencies.
void update_vc_gmat(Eigen::SparseMatrix<double>& Gsparse, Eigen::ArrayXd& w, Eigen::ArrayXd& w_a,
                    const Eigen::SparseMatrix<double>& G, const ArrayXb& ultra_rare, const ArrayXb& flip,
                    const Eigen::ArrayXd& maf, const ArrayXb& analysis_mask, const param& params);

// -------------------------------------------------------------------- tests
// Runs the requested gene-based tests on every mask column of Jmat (columns x
// masks) and stores their results in the masks' records; throws on failure
// (the set driver reports it and goes on with the burden tests).
void compute_vc_masks(Eigen::SparseMatrix<double>& Gsparse, Eigen::ArrayXd& w, Eigen::ArrayXd& w_a,
                      Eigen::SparseMatrix<double>& Gmat_sp_ur, MatrixXb& ur_non_miss,
                      const Eigen::Ref<const Eigen::MatrixXd>& X, ests& m_ests, f_ests& fest,
                      const Eigen::Ref<const Eigen::MatrixXd>& res, const Eigen::Ref<const Eigen::MatrixXd>& Y,
                      const Eigen::Ref<const MatrixXb>& trait_masks, MatrixXb& Jmat,
                      std::vector<variant_block>& records, const ArrayXb& analysis_mask, param& params,
                      vantor_sumstat_writer& writer);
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
