// Conditioning variants, the interacting variant, and the whole-genome score
// of the single trait computed from its step-1 prediction file.
#include <algorithm>
#include <iostream>
#include <set>

#include "frame/files.h"
#include "frame/text_utils.h"
#include "geno/named_variants.h"
#include "pheno/pheno.h"
#include "pheno/pheno_internal.h"

// Brings genetic data into the covariate structures: conditioning variants become extra columns of
// the covariate matrix, while an interacting variant or score fills interaction_cov. The covariate
// matrix must already exist and agree in length with its mask before variants are appended. The
// interaction paths also take samples without data out of ind_in_cov and leave 0 in the rows
// outside it. The score path reads the step 1 file through read_prs, whose course depends on
// use_prs.
void extract_condition_snps(param* params, in_files* files, filter* filters, phenodt* pheno_data,
                            geno_block* gblock, Eigen::Ref<ArrayXb> ind_in_cov, mstream& sout) {
  Eigen::MatrixXd& X = pheno_data->covariates;
  const Eigen::Index k = X.cols();
  const Eigen::Index m = static_cast<Eigen::Index>(filters->condition_snp_map.size());
  if (X.rows() != ind_in_cov.size()) throw std::string("covariate matrix and covariate mask differ in length");
  // The existing columns are kept and the new ones are uninitialised until the reads below fill
  // them. G has to be taken after the resize, which can move the storage.
  X.conservativeResize(Eigen::NoChange, k + m);
  auto G = X.rightCols(m);  // one column per conditioning variant, in ID order

  sout << "    +conditioning on variants in [" << files->condition_snps_list;
  if (params->condition_external) {
    sout << "]\n";
    extract_from_genofile("conditional", G, true, ind_in_cov, filters, files, params, sout);
  } else {
    sout << "] n_used = " << m << "\n";
    Eigen::Index c = 0;
    for (const auto& kv : filters->condition_snp_map)
      read_snp(true, kv.second, G.col(c++), ind_in_cov, filters->sample_excluded, files, gblock->pgen_reader,
               params, true, kv.first);
  }

  // Walks the map in the same order as the variant reads above, so names and columns stay paired.
  if (params->write_cov_betas)
    for (const auto& kv : filters->condition_snp_map) params->covar_names.push_back(kv.first);
  params->n_cov = static_cast<int32_t>(X.cols()) - 1;
}

void extract_interaction_snp(param* params, in_files* files, filter* filters, phenodt* pheno_data,
                             geno_block* gblock, Eigen::Ref<ArrayXb> ind_in_cov, mstream& sout) {
  const Eigen::Index n = ind_in_cov.size();
  Eigen::MatrixXd& Gi = pheno_data->interaction_cov;
  Gi = Eigen::MatrixXd::Zero(n, 1);

  // Samples in the covariate mask whose genotype is missing leave it.
  if (params->interaction_file)
    extract_from_genofile("interaction", Gi, false, ind_in_cov, filters, files, params, sout);
  else
    read_snp(false, params->interaction_snp_offset, Gi.col(0), ind_in_cov, filters->sample_excluded, files,
             gblock->pgen_reader, params, true, filters->interaction_cov);

  // Receives the whole matrix rather than one column, and the clearing below works on rows, so it
  // also holds when Gi has more than one column.
  code_snp(Gi, ind_in_cov, params->interaction_snp_offset, filters, files, params, sout);
  // The main-file read leaves -3 in the rows of the samples that just left
  // the mask; no row outside the mask may carry a value.
  for (Eigen::Index i = 0; i < n; i++)
    if (!ind_in_cov(i)) Gi.row(i).setZero();

  if (params->debug) std::cerr << Gi.topRows(std::min<Eigen::Index>(5, n)) << "\n";
}

// Fills interaction_cov with the score of the single trait. The two flags change only after
// read_prs, which picks its way of reading the file from use_prs.
void extract_interaction_prs(param* params, in_files* files, filter* filters, phenodt* pheno_data,
                             Eigen::Ref<ArrayXb> ind_in_cov, mstream& sout) {
  const uint32_t n = params->n_geno_samples;
  pheno_data->interaction_cov = Eigen::MatrixXd::Zero(n, 1);
  read_prs(pheno_data->interaction_cov.col(0), files, params, ind_in_cov, sout);
  if (params->debug) {
    std::cerr << "full PRS head:";
    for (uint32_t i = 0; i < std::min<uint32_t>(5, n); i++) std::cerr << " " << pheno_data->interaction_cov(i, 0);
    std::cerr << "\n";
  }
  params->use_prs = false;
  params->skip_blups = true;
}

// Checks availability on the first data row, then obtains the score in one of two ways. With
// use_prs that row, labelled 0, is the score itself; otherwise the file is opened again and its
// chromosome rows are summed and rescaled. Samples without a value in the first row leave
// ind_in_cov, and the score is 0 outside the mask.
void read_prs(Eigen::Ref<Eigen::VectorXd> score, in_files* files, param* params,
              Eigen::Ref<ArrayXb> ind_in_cov, mstream& sout) {
  const double miss = params->missing_value_double;
  sout << "    + extracting full PRS using " << (params->use_prs ? "PRS" : "LOCO") << " predictions : ["
       << files->blup_list_file << "]\n";
  if (params->n_pheno > 1) throw std::string("option '--interaction-prs' only works with a single phenotype");
  // A trait that did not pass leaves both score and mask as they came in.
  if (params->n_pheno < 1 || !params->pheno_pass(0)) return;

  const std::string& trait = files->pheno_names[0];
  const auto entry = files->blup_files.find(trait);
  if (entry == files->blup_files.end())
    throw "no step 1 prediction file given for phenotype '" + trait + "' in " + files->blup_list_file;
  const std::string& file = entry->second;
  sout << "    -file [" << file << "] for phenotype '" << trait << "'\n";

  Files fin;
  fin.openForRead(file, sout);
  const Eigen::Index c0 = ind_in_cov.count();
  ArrayXb has_pred = ArrayXb::Constant(ind_in_cov.size(), false);
  score.setZero();

  std::string line;
  if (!fin.readLine(line)) line.clear();
  removeCarriageReturn(line);
  const std::vector<std::string> header = string_split(line, "\t ");
  if (header.empty() || header[0] != "FID_IID")
    throw "header of blup file must start with FID_IID (=" + (header.empty() ? std::string() : header[0]) + ")";

  // Sample of each header column (-1: not a sample of the genotype data); a
  // sample named twice would have its score counted twice.
  std::vector<int64_t> sample_of(header.size(), -1);
  std::set<uint32_t> named;
  for (size_t j = 1; j < header.size(); j++) {
    const auto it = params->sample_index.find(header[j]);
    if (it == params->sample_index.end()) continue;
    if (!named.insert(it->second).second)
      throw "sample " + header[j] + " appears more than once in the header of file " + file;
    sample_of[j] = it->second;
  }

  // Every row must have one value per header field.
  auto split_row = [&](const std::string& row) {
    std::vector<std::string> tok = string_split(row, "\t ");
    if (tok.size() != header.size())
      throw "number of entries for chromosome " + (tok.empty() ? std::string() : tok[0]) +
          " does not match with that in header (" + std::to_string(header.size()) + " vs " +
          std::to_string(tok.size()) + ")";
    return tok;
  };

  if (!fin.readLine(line)) throw std::string("incorrectly formatted file (not enough chromosomes).");
  removeCarriageReturn(line);
  {
    const std::vector<std::string> tok = split_row(line);
    if (params->use_prs && tok[0] != "0") throw "second line must start with 0 (=" + tok[0] + ").";
    for (size_t j = 1; j < header.size(); j++) {
      if (sample_of[j] < 0) continue;
      const double v = read_value(tok[j], params, sout);
      if (v == miss) continue;
      // In the LOCO case this pass only records who has a prediction; score stays 0 so that the
      // summing pass can count this row like the others.
      has_pred(sample_of[j]) = true;
      if (params->use_prs) score(sample_of[j]) = v;
    }
  }
  fin.closeFile();

  // Can only remove samples; one that is absent from the header has no prediction and is dropped
  // too.
  ind_in_cov = ind_in_cov && has_pred;
  if (!ind_in_cov.any()) throw std::string("none of the samples have step 1 predictions in file.");
  const Eigen::Index c = ind_in_cov.count();
  if (c < c0) sout << "     * " << (c0 - c) << " individuals with missing LOCO predictions will be ignored for the trait\n";

  if (params->use_prs) {
    // Clears the scores of samples that have a prediction but were already outside the mask.
    score.array() *= ind_in_cov.cast<double>();
    return;
  }

  // Whole-genome score: each chromosome row leaves that chromosome out, so
  // the sum of the R rows counts every chromosome R - 1 times.
  Files rows;
  // A fresh read from the top, as the first chromosome row has to enter the sum as well; only the
  // header is skipped.
  rows.openForRead(file, sout);
  rows.ignoreLines(1);
  int R = 0;
  while (rows.readLine(line)) {
    removeCarriageReturn(line);
    const std::vector<std::string> tok = split_row(line);
    R++;
    for (size_t j = 1; j < header.size(); j++) {
      if (sample_of[j] < 0 || !ind_in_cov(sample_of[j])) continue;
      const double v = read_value(tok[j], params, sout);
      // A gap in a later row is an error rather than an exclusion, since the mask was settled from
      // the first row and a partial sum would be wrong.
      if (v == miss)
        throw "missing step 1 prediction for sample " + header[j] + " on chromosome " + tok[0] + " in file " + file;
      score(sample_of[j]) += v;
    }
  }
  rows.closeFile();
  if (R != params->n_chrom) throw std::string("incorrectly formatted file (not enough chromosomes).");
  // With chromosome contributions 1, 2 and 4 the rows hold 6, 5 and 3; their sum 14 divided by 2
  // gives the full score 7.
  score *= 1.0 / (R - 1);
}
