// The covariate file ("--covarFile"): column selection, missing values, and
// the indicator coding of categorical covariates (and of a categorical
// interacting covariate).
#include <algorithm>
#include <cmath>
#include <string_view>

#include "frame/files.h"
#include "frame/parsers.h"
#include "frame/text_utils.h"
#include "pheno/pheno.h"
#include "pheno/pheno_internal.h"

namespace {

// The interacting covariate comes from this file (GxE test).
bool gxe_mode(const param* params) {
  return params->interaction_test && !params->interaction_snp && !params->interaction_prs;
}

// True for a categorical name of the covariate-kind map.
bool is_categorical(const std::string& name, const filter* filters) {
  // The map value is true for a quantitative covariate and false for a categorical one; a name
  // that is absent counts as not categorical.
  const auto it = filters->cov_colKeep_names.find(name);
  return it != filters->cov_colKeep_names.end() && !it->second;
}

// Writes the interaction lines after the covariate count.
void write_interaction_lines(const param* params, const filter* filters, mstream& sout) {
  if (!params->interaction_test) return;
  sout << "   -testing for interaction with " << (params->interaction_snp ? "variant " : "") << "'"
       << filters->interaction_cov << "'\n";
  if (params->trait_mode == 0 && !params->no_robust) {
    const char* how = params->force_hc4 ? "HC4 robust SE" : (params->rare_mac_robust ? "HC3 robust SE" : "HLM model");
    sout << "    +using " << how << " when testing variants with MAC below " << params->rare_mac << "\n";
    if (!params->rare_mac_robust && !params->rint)
      sout << "    +WARNING: HLM should be used with RINTed traits (otherwise use option --apply-rint)\n";
  }
}

}  // namespace

// Checks the level count of each categorical name and returns how many indicator columns the
// non-interacting ones need, L - 1 for L levels because the baseline gets none. The entries of
// levels must follow the order of the categorical names, as icat advances only on those. With 3
// and 4 levels the result is 2 + 3 = 5.
int check_categories(const std::vector<std::string>& names,
                     const std::vector<std::map<std::string, int32_t>>& levels, param* params,
                     filter* filters, mstream& sout) {
  int total = 0;
  size_t icat = 0;
  for (const auto& name : names) {
    if (!is_categorical(name, filters)) continue;
    const int L = static_cast<int>(levels.at(icat++).size());
    if (L > params->max_cat_levels)
      throw "too many categories for covariate: " + name + " (=" + std::to_string(L) +
          "). Either use '--maxCatLevels' or combine categories.";
    if (L == 1) sout << "WARNING: covariate ' " << name << "' only has a single category so it will be ignored\n";
    if (!(gxe_mode(params) && name == filters->interaction_cov)) total += std::max(L - 1, 0);
  }
  return total;
}

// Expands level codes into indicator columns, code c setting column c - 1. Code 0, the baseline,
// leaves its row all zero. The width is the largest code present, so x = (0, 2, 1) gives two
// columns with rows (0,0), (0,1), (1,0), and an empty or all-zero x gives none.
Eigen::MatrixXd get_dummies(const Eigen::Ref<const Eigen::ArrayXd>& x) {
  const int K = x.size() > 0 ? std::max(static_cast<int>(x.maxCoeff()), 0) : 0;
  Eigen::MatrixXd D = Eigen::MatrixXd::Zero(x.size(), K);
  for (Eigen::Index i = 0; i < x.size(); i++) {
    const int code = static_cast<int>(x(i));
    if (code >= 1 && code <= K) D(i, code - 1) = 1.0;
  }
  return D;
}

// Lists the non-baseline level names by code, so that entry j names column j of get_dummies. The
// map iterates in name order, hence the placement by code: {A:2, B:0, C:1} gives C, A.
void extract_names(std::vector<std::string>& out, const std::map<std::string, int32_t>& levels) {
  out.assign(levels.empty() ? 0 : levels.size() - 1, std::string());
  for (const auto& lv : levels)
    if (lv.second >= 1 && static_cast<size_t>(lv.second) <= out.size()) out[lv.second - 1] = lv.first;
}

// Reads the file in one pass into a matrix with the intercept first and one column per selected
// covariate, categorical ones held as level codes, then widens those codes into indicators once
// all levels are known. The interacting covariate goes to a separate column and ends up in
// interaction_cov. Samples without a line keep the mask value they came in with, so ind_in_cov has
// to come in all false for them to be left out.
void covariate_read(param* params, in_files* files, filter* filters, phenodt* pheno_data,
                    Eigen::Ref<ArrayXb> ind_in_cov, mstream& sout) {
  const uint32_t n = params->n_geno_samples;
  const double miss = params->missing_value_double;
  const bool gxe = gxe_mode(params);
  sout << " * covariates" << ": [" << files->cov_file << "] " << std::flush;

  Files fin;
  fin.openForRead(files->cov_file, sout);
  std::string line;
  // An empty file ends up as an empty header and is refused by the check below.
  if (!fin.readLine(line)) line.clear();
  removeCarriageReturn(line);
  const std::vector<std::string> header = string_split(line, "\t ");
  if (header.size() < 2 || header[0] != "FID" || header[1] != "IID")
    throw std::string("header of covariate file must start with: FID IID.");

  // Selected columns, in header order.
  struct column {
    int field;         // position in the line
    std::string name;  // header name
    bool categorical;  // coded as indicator columns
    bool interaction;  // the interacting covariate (GxE)
  };
  std::vector<column> selected;
  for (size_t c = 2; c < header.size(); c++) {
    const std::string& name = header[c];
    bool keep = !(params->select_covs_rm && filters->cov_colRm_names.count(name));
    if (params->select_covs) {
      keep = keep && filters->cov_colKeep_names.count(name) > 0;
    } else if (keep && !filters->cov_colKeep_names.count(name)) {
      // Without an explicit selection the map is filled here, as quantitative, so that its size
      // can be compared with n_cov later.
      filters->cov_colKeep_names[name] = true;
    }
    if (find_col(files->pheno_names, name) >= 0) {
      keep = false;
      // A column that is also a phenotype is not used as a covariate; its name leaves the map too,
      // or the count check below would fail.
      filters->cov_colKeep_names.erase(name);
    }
    if (keep) selected.push_back({static_cast<int>(c), name, is_categorical(name, filters), false});
  }

  bool inter_found = false;
  int n_categorical = 0;
  std::vector<std::string> selected_names;
  for (auto& col : selected) {
    selected_names.push_back(col.name);
    if (col.categorical) n_categorical++;
    if (gxe && col.name == filters->interaction_cov) {
      col.interaction = true;
      inter_found = true;
      params->interaction_categorical = col.categorical;
    } else if (params->write_cov_betas) {
      // The interacting covariate gets no name here because it has no column in the covariate
      // matrix.
      params->covar_names.push_back(col.name);
    }
  }
  params->n_cov = static_cast<int>(selected.size());

  if (gxe && !inter_found)
    throw std::string("cannot find the interaction covariate specified in the covariate file.");
  if (params->n_cov != static_cast<int>(filters->cov_colKeep_names.size())) {
    // A column name given twice in the header is counted once by the names.
    std::string detail;
    for (size_t a = 0; a < selected.size() && detail.empty(); a++)
      for (size_t b = a + 1; b < selected.size(); b++)
        if (selected[a].name == selected[b].name) {
          detail = "\ncolumn '" + selected[a].name + "' appears more than once in covariate file " + files->cov_file +
                   " (columns " + std::to_string(selected[a].field + 1) + " and " +
                   std::to_string(selected[b].field + 1) + ").";
          break;
        }
    throw "not all covariates specified are found in the covariate file." + detail;
  }

  if (params->n_cov == 0) {
    sout << "n_cov = " << 0 << " (+ intercept)" << "\n";
    // With no covariates nobody can lack one, so all samples stay in; the covariate matrix is not
    // touched.
    ind_in_cov.setConstant(true);
    fin.closeFile();
    return;
  }
  sout << "n_cov = " << params->n_cov << "\n";

  Eigen::MatrixXd& X = pheno_data->covariates;
  X = Eigen::MatrixXd::Zero(n, params->n_cov + 1 - (inter_found ? 1 : 0));
  X.col(0).setOnes();
  Eigen::ArrayXd inter_col;
  if (gxe) inter_col = Eigen::ArrayXd::Zero(n);

  // One level table per categorical column (the interacting one included).
  std::vector<std::map<std::string, int32_t>> levels(n_categorical);
  ArrayXb seen = ArrayXb::Constant(n, false);
  std::vector<std::string_view> tok;  // fields of the current line (views into line)
  std::string fid, iid;               // sample of the current line
  uint64_t lineno = 1;                // line of the file (the header is line 1)
  while (fin.readLine(line)) {
    lineno++;
    // A separate flag (seen): the covariate mask is cleared again by missing values.
    uint32_t i = 0;
    if (!read_sample_line(line, header.size(), "covariate", files->cov_file, lineno, tok, fid, iid, seen, i, params,
                          sout))
      continue;
    ind_in_cov(i) = true;

    int c = 1;
    size_t icat = 0;
    for (const auto& col : selected) {
      const std::string_view token = tok[col.field];
      double v;
      if (col.categorical) {
        auto& table = levels[icat++];
        // Giving the requested baseline level code 0 before any value is converted keeps it the
        // reference, wherever it first occurs in the file.
        if (col.interaction && !filters->interaction_cov_level.empty() && table.empty())
          table[filters->interaction_cov_level] = 0;
        v = convertNumLevel(std::string(token), table, params, sout);
      } else {
        try {
          v = field_to_double(token, params, sout);
        } catch (const std::string& msg) {
          throw with_field_place(msg, files->cov_file, lineno, col.name);
        }
      }
      // c moves only for columns stored in X, whereas icat counts the interacting column as well,
      // matching the size of levels.
      if (col.interaction) inter_col(i) = v;
      else X(i, c++) = v;
      if (v == miss || !std::isfinite(v)) {
        // One missing or non-finite value drops the whole sample; the rest of the line is not
        // converted, so its levels are not registered.
        ind_in_cov(i) = false;
        break;
      }
    }
  }

  if (!ind_in_cov.any())
    throw std::string("none of the individuals have covariate data (check sample IDs across files)");

  // Rows of samples without complete covariates hold 0. Setting them (rather
  // than multiplying by the mask) also clears an overflowing value such as
  // "1e999", which would otherwise turn into NaN.
  for (Eigen::Index r = 0; r < X.rows(); r++)
    if (!ind_in_cov(r)) {
      X.row(r).setZero();
      if (gxe) inter_col(r) = 0;
    }

  Eigen::MatrixXd inter_dummies;
  if (n_categorical > 0) {
    // Net change in columns: each non-interacting categorical covariate gives up its code column
    // for its indicators. One with 3 levels adds 2 - 1 = 1, one with a single level adds 0 - 1 =
    // -1 and vanishes. The last term adds back the interacting one, which n_categorical counts but
    // X does not hold.
    const int E = check_categories(selected_names, levels, params, filters, sout) - n_categorical +
                  (inter_found && params->interaction_categorical ? 1 : 0);
    Eigen::MatrixXd Xnew = Eigen::MatrixXd::Zero(n, X.cols() + E);
    const bool names = params->write_cov_betas;
    std::vector<std::string> new_names;
    if (names) new_names.assign(params->covar_names.size() + E, std::string());
    Xnew.col(0) = X.col(0);
    // Entry 0 belongs to the intercept, so covar_names needs one entry before this method appends
    // its own.
    if (names) new_names[0] = params->covar_names[0];

    // s walks the columns as read, d the widened ones; icat must advance on the same columns as
    // during reading to pick the right level table.
    int s = 1, d = 1;
    size_t icat = 0;
    for (const auto& col : selected) {
      if (!col.categorical) {
        if (col.interaction) continue;
        Xnew.col(d) = X.col(s);
        if (names) new_names[d] = params->covar_names[s];
        s++;
        d++;
        continue;
      }
      const auto& table = levels[icat++];
      std::vector<std::string> level_names;
      extract_names(level_names, table);
      if (col.interaction) {
        const int K = static_cast<int>(inter_col.maxCoeff());
        if (K == 0) throw "interacting covariate '" + col.name + "' only has a single category.";
        // Excluded rows were set to 0 above, which is also the baseline code, so the mask is
        // needed to find a real baseline sample.
        if (!((inter_col <= 0) && ind_in_cov).any())
          throw "no individual has baseline level specified for the interacting covariate (=" +
              filters->interaction_cov_level + ")";
        inter_dummies = get_dummies(inter_col);
        // Levels met only on incomplete lines have no column, and no name.
        level_names.resize(K);
        params->interaction_categories = level_names;
        continue;
      }
      // Width from the level table; levels seen only on incomplete lines
      // keep an all-zero column (dropped later by the basis).
      const int width = static_cast<int>(level_names.size());
      const int K = static_cast<int>(X.col(s).maxCoeff());
      if (K > 0) Xnew.block(0, d, n, K) = get_dummies(X.col(s).array());
      if (names)
        for (int j = 0; j < width; j++) new_names[d + j] = params->covar_names[s] + "=" + level_names[j];
      s++;
      d += width;
    }
    X = Xnew;
    if (names) params->covar_names = new_names;
  }
  // Columns besides the intercept (the interacting covariate is not one).
  params->n_cov = static_cast<int>(X.cols()) - 1;

  if (gxe) {
    // A categorical interacting covariate gives one column per non-baseline level, a quantitative
    // one a single column.
    if (params->interaction_categorical) pheno_data->interaction_cov = inter_dummies;
    else pheno_data->interaction_cov = inter_col.matrix();
  }

  sout << "   -number of individuals with covariate data = " << ind_in_cov.count() << "\n";
  write_interaction_lines(params, filters, sout);
  fin.closeFile();
}
