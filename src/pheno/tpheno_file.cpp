// The transposed phenotype file ("--tpheno-file"): one line per trait, one
// column per sample.
#include <map>

#include "frame/files.h"
#include "frame/text_utils.h"
#include "pheno/pheno.h"
#include "pheno/pheno_internal.h"

// Reads a phenotype file whose header names the samples and whose later lines each hold one trait.
// The header is matched against params->sample_index to map file columns to genotype rows, and
// each selected trait line is then parsed through that map into a value vector and a mask. Once
// the number of traits is known, these are assembled into the phenotype and mask matrices. Samples
// left without a usable trait are removed last, before finish_pheno_read. ind_in_pheno must be all
// false on entry, since it also serves to detect duplicate samples.
void tpheno_read(param* params, in_files* files, filter* filters, phenodt* pheno_data,
                 Eigen::Ref<ArrayXb> ind_in_pheno, mstream& sout) {
  const uint32_t n = params->n_geno_samples;
  const double miss = params->missing_value_double;
  if (params->trait_mode == 3)
    throw std::string("Option --tpheno-file is not supported with Time-to-Event traits");
  open_pheno_line(files, sout);

  Files fin;
  fin.openForRead(files->pheno_file, sout);
  std::string line;
  if (!fin.readLine(line)) line.clear();
  removeCarriageReturn(line);
  const std::vector<std::string> header = string_split(line, "\t ");
  const uint32_t index_col = filters->tpheno_indexCol;
  // The index is 1-based, and this check is what makes tok[index_col - 1] valid for the trait
  // lines below.
  if (index_col < 1 || index_col > header.size())
    throw "--tpheno-indexCol must be a column of the transposed phenotype file (1 to " +
        std::to_string(header.size()) + ").";

  // Columns holding samples of the genotype data (1-based column -> sample).
  std::map<uint32_t, uint32_t> sample_cols;
  size_t n_sample_cols = 0;  // columns read as samples
  for (uint32_t c = 1; c <= header.size(); c++) {
    if (c == index_col || filters->tpheno_colrm.count(static_cast<int>(c))) continue;
    n_sample_cols++;
    const std::string& field = header[c - 1];
    // sample_index is looked up by a joined FID_IID key, so a header holding only IIDs has each
    // one doubled: S1 becomes S1_S1.
    const std::string key = params->tpheno_iid_only ? field + "_" + field : field;
    const auto it = params->sample_index.find(key);
    // Samples without genotype data are skipped, not treated as an error.
    if (it == params->sample_index.end()) continue;
    // A flag that is already true means an earlier column mapped to the same genotype row.
    if (ind_in_pheno(it->second)) throw "individual appears more than once in phenotype file: ID=" + field;
    ind_in_pheno(it->second) = true;
    sample_cols[c] = it->second;
  }
  if (sample_cols.empty()) {
    throw "no individuals in phenotype file have genetic data.\nnone of the " + std::to_string(n_sample_cols) +
        " sample columns of " + files->pheno_file + " names a sample of the genotype data (" +
        (params->tpheno_iid_only ? "the header holds IIDs" : "the header holds FID_IID keys; with IIDs only use --tpheno-iid-only") +
        ").";
  }

  if (params->test_mode && !params->compute_corr) check_blup(files, params, sout);

  const bool drop = drop_missing_per_trait(params);
  // Traits are collected column by column, then assembled.
  files->pheno_names.clear();
  std::vector<Eigen::VectorXd> values;
  std::vector<ArrayXb> masks;
  uint64_t lineno = 1;  // line of the file (the header is line 1)
  while (fin.readLine(line)) {
    lineno++;
    removeCarriageReturn(line);
    const std::vector<std::string> tok = string_split(line, "\t ");
    // Fields are picked by header position, so a shorter line would be read out of bounds and a
    // longer one could be misaligned.
    if (tok.size() != header.size())
      throw "incorrectly formatted phenotype file." +
          field_count_text(files->pheno_file, lineno, tok.size(), header.size());
    const std::string& name = tok[index_col - 1];
    // Removal is tested first, so a trait on both lists is left out.
    if (params->select_phenos_rm && filters->pheno_colRm_names.count(name)) continue;
    if (params->select_phenos && !filters->pheno_colKeep_names.count(name)) continue;
    if (params->test_mode && !params->compute_corr && !has_blup(name, files->blup_files, params, sout))
      continue;
    // Pushed only after all the filters, in step with values and masks, so name j belongs to
    // matrix column j.
    files->pheno_names.push_back(name);
    Eigen::VectorXd y = Eigen::VectorXd::Zero(n);
    // Samples with no column in the file keep value 0 and a true mask for now; the last loop
    // clears them through ind_in_pheno.
    ArrayXb m = ArrayXb::Constant(n, true);
    for (const auto& sc : sample_cols) {
      const std::string& token = tok[sc.first - 1];
      const uint32_t i = sc.second;
      double v = 0;
      try {
        v = read_value(token, params, sout);
      } catch (const std::string& msg) {
        throw with_field_place(msg, files->pheno_file, lineno, header[sc.first - 1]);
      }
      // "--cc12": controls are coded 1 and cases 2, as in the phenotype file.
      if (params->trait_mode == 1 && !params->cc_zero_one && v != miss) v -= 1;
      y(i) = v;
      bool mask_i = true;
      check_bt_ct_value(v, token, "ID=" + header[sc.first - 1], params, mask_i);
      // When drop is false a missing value keeps its true mask and stays in the matrix as the
      // missing code.
      if (v == miss && drop) mask_i = false;
      m(i) = mask_i;
    }
    values.push_back(y);
    masks.push_back(m);
  }
  fin.closeFile();

  const int p = static_cast<int>(values.size());
  if (p == 0) throw std::string("need at least one phenotype.");
  check_trait_names(files->pheno_names);
  params->n_pheno = p;
  sout << "n_pheno = " << p << "\n";

  pheno_data->phenotypes.resize(n, p);
  pheno_data->masks.resize(n, p);
  for (int j = 0; j < p; j++) {
    pheno_data->phenotypes.col(j) = values[j];
    pheno_data->masks.col(j) = masks[j];
  }
  // The copy is taken after case/control recoding, so raw binary values are already on the 0/1
  // scale.
  if (params->trait_mode != 0) pheno_data->phenotypes_raw = pheno_data->phenotypes;

  write_missing_policy(params, sout);
  if (params->strict_mode) {
    for (const auto& sc : sample_cols) {
      const uint32_t i = sc.second;
      // Both tests are needed, since a missing value may still have a true mask. With two traits,
      // one missing value removes the sample from both.
      const bool complete = pheno_data->masks.row(i).all() && (pheno_data->phenotypes.row(i).array() != miss).all();
      if (!complete) pheno_data->masks.row(i).setConstant(false);
    }
  }

  // Keeps flags and masks consistent: a sample with no trait left loses its flag, and a sample
  // without a flag loses its whole mask row.
  for (uint32_t i = 0; i < n; i++) {
    ind_in_pheno(i) = ind_in_pheno(i) && pheno_data->masks.row(i).any();
    if (!ind_in_pheno(i)) pheno_data->masks.row(i).setConstant(false);
  }

  finish_pheno_read(params, files, pheno_data, ind_in_pheno, sout);
}
