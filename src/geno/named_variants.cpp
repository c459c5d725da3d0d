// Conditioning and interacting variants read by name: single variants of the
// main genotype file by their location, the variants of a separate genotype
// file, and the coding of the interacting variant in a gene-by-gene test.
#include "geno/named_variants.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <string>

#include "geno/geno.h"

namespace {

// Message of a variant none of whose analysed samples has an observed
// genotype: its missing values cannot be imputed (the mean would be NaN) and
// every sample would leave the analysis.
std::string no_observed_genotype(const std::string& id, uint64_t location = 0) {
  // An empty id falls back to the location, which is printed as the caller gave it: a record index
  // for a PLINK file, a byte offset for BGEN.
  const std::string name = id.empty() ? "at location " + std::to_string(location) : "'" + id + "'";
  return "variant " + name + " has no observed genotype among the analyzed samples";
}

}  // namespace

// ------------------------------------------------------------ main genotype file

void read_snp_bed(uint64_t location, Eigen::Ref<Eigen::VectorXd> g, const Eigen::Ref<const ArrayXb>& mask,
                  const Eigen::Ref<const ArrayXb>& ignore, in_files* files, const param* params) {
  const uint64_t row_bytes = files->bed_row_bytes;
  // Slot 0 of the shared buffers is reused between calls and only ever grows, so two calls on the
  // same `files` must not overlap. The stream position is shared state too, which is why the jump
  // comes directly before the read.
  if (files->bed_buffers.empty()) files->bed_buffers.resize(1);
  std::vector<unsigned char>& buf = files->bed_buffers[0];
  if (buf.size() < row_bytes) buf.resize(row_bytes);
  jumpto_bed(location, row_bytes, files->geno_ifstream);
  read_bed_record(files->geno_ifstream, buf.data(), row_bytes, *files);

  const auto& table = params->bed_lookup_table;
  const uint64_t n_file_samples = static_cast<uint64_t>(ignore.size());
  const Eigen::Index N = g.size();
  Eigen::Index k = 0;
  for (uint64_t t = 0; t < row_bytes; t++) {
    // One byte packs four genotypes, and the table turns it into their four values at once. Entry
    // j of byte t belongs to file sample 4t + j, so byte 2, entry 1 is sample 9.
    const std::array<double, 4>& vals = table[buf[t]];
    for (uint64_t j = 0; j < 4; j++) {
      const uint64_t fs = 4 * t + j;
      // The last byte may be padded: with 10 samples in the file, entries 2 and 3 of the third
      // byte belong to nobody.
      if (fs >= n_file_samples) break;
      // Two indices run here: fs counts the samples of the file, k the kept ones. An excluded
      // sample advances only fs.
      if (ignore(fs)) continue;
      if (k >= N) throw std::string("sample count of the genotype data does not match the kept samples");
      if (mask(k)) {
        double x = static_cast<int>(vals[j]);
        // The missing code must escape the flip, since 2 - (-3) would give 5 and no longer be
        // recognised as missing.
        if (params->ref_first && x != -3) x = 2 - x;
        g(k) = x;
      }
      // Advances for kept samples outside the mask as well; otherwise all later genotypes would
      // land in the wrong rows.
      k++;
    }
  }
}

void read_snp_pgen(uint64_t location, Eigen::Ref<Eigen::VectorXd> g, const Eigen::Ref<const ArrayXb>& mask,
                   PgenReader& pgen_reader, bool dosages) {
  // The reader takes an int index, so a larger location is rejected before the narrowing cast can
  // change it.
  if (location > static_cast<uint64_t>(std::numeric_limits<int>::max()))
    throw "variant index out of range in pgen file (" + std::to_string(location) + ")";
  const int v = static_cast<int>(location);
  if (dosages)
    pgen_reader.Read(g.data(), static_cast<size_t>(g.size()), 0, v, 1);
  else
    pgen_reader.ReadHardcalls(g.data(), static_cast<size_t>(g.size()), 0, v, 1);
  // The reader is handed the whole column without the mask, so rows outside the analysis are
  // cleared afterwards.
  g.array() = mask.select(g.array(), 0.0);
}

void read_snp(bool mean_impute, uint64_t location, Eigen::Ref<Eigen::VectorXd> g, Eigen::Ref<ArrayXb> mask,
              const Eigen::Ref<const ArrayXb>& ignore, in_files* files, PgenReader& pgen_reader,
              param* params, bool post, const std::string& id) {
  if (mask.size() != g.size()) throw std::string("analysis mask and genotype column differ in length");
  // The BED and BGEN readers leave non-analysed rows unwritten; clearing first keeps old contents
  // of g out of them.
  g.setZero();
  if (params->file_type == "bed")
    read_snp_bed(location, g, mask, ignore, files, params);
  else if (params->file_type == "pgen")
    read_snp_pgen(location, g, mask, pgen_reader, params->dosage_mode);
  else
    read_snp_bgen(location, g, mask, ignore, files->bgen_file, params->ref_first, 0);
  // With post off the caller gets the raw column: missing values stay -3 and the mask is
  // unchanged.
  if (!post) return;

  // A variant without any observed analysed genotype can be neither imputed
  // nor used: stop instead of filling the column with NaN or emptying the mask.
  const ArrayXb observed = mask && (g.array() != -3);
  if (!observed.any()) throw no_observed_genotype(id, location);

  if (!mean_impute) {
    mask = mask && (g.array() != -3);
    return;
  }
  // Missing entries add 0 to the sum and nothing to the count: analysed values 0, 2, 1, -3 give 3
  // / 3 = 1, which then replaces the -3. The check above guarantees a nonzero count.
  const double m = observed.select(g.array(), 0.0).sum() / static_cast<double>(observed.count());
  g.array() = (mask && (g.array() == -3)).select(m, g.array());
}

// -------------------------------------------------------- separate genotype file

void finish_named_column(Eigen::Ref<Eigen::VectorXd> g, double sum, uint64_t count, bool mean_impute,
                         const Eigen::Ref<const ArrayXb>& mask) {
  // Returning here avoids a division by zero, and the constant -3 column is what
  // extract_from_genofile later recognises as a variant without observed genotypes.
  if (count == 0) {
    g.setConstant(-3);
    return;
  }
  if (mean_impute) mean_impute_g(g, sum / static_cast<double>(count), mask);
}

// Works in a fixed order: set up the file and match its samples, resolve the IDs to locations,
// check the counts, read the columns, and only then adjust mask and rows. Errors are thrown as
// strings, and one thrown late can leave G and the request map already changed.
void extract_from_genofile(const std::string& kind, Eigen::Ref<Eigen::MatrixXd> G, bool mean_impute,
                           Eigen::Ref<ArrayXb> mask, filter* filters, in_files* files, param* params,
                           mstream& sout) {
  ext_geno_info ext;
  ext_variant_map variants;
  std::map<std::string, uint64_t> interaction_request;
  std::map<std::string, uint64_t>* requested = nullptr;
  const geno_file_info* info = nullptr;
  size_t n_expected = 0;

  if (kind == "interaction") {
    interaction_request[filters->interaction_cov] = 0;
    requested = &interaction_request;
    n_expected = 1;
    info = &files->interaction_snp_info;
  } else if (kind == "conditional") {
    // This points at the map in filters, not at a copy, so locations filled in and IDs dropped
    // below persist there. The expected count is therefore taken before the lookup.
    requested = &filters->condition_snp_map;
    n_expected = requested->size();
    info = &files->condition_snps_info;
  } else {
    throw std::string("unrecognized input to extract from external genotype file");
  }
  if (mask.size() != G.rows()) throw std::string("analysis mask and genotype matrix differ in length");

  const bool is_bgen = info->type == "bgen";
  if (is_bgen)
    setup_bgen(kind, ext, *info, *requested, variants, mask, files, params, filters, sout);
  else if (info->type == "pgen")
    setup_pgen(ext, *info, variants, mask, params, sout);
  else if (info->type == "bed")
    setup_bed(ext, *info, variants, mask, params, sout);
  else
    throw "unrecognized genotype file format (=" + info->type + ")";

  if (params->debug) {
    size_t n_used = 0;
    for (bool kept : ext.sample_kept) n_used += kept;
    std::cerr << n_used << " " << variants.size() << "\n\n";
    for (size_t i = 0; i < ext.sample_pos.size() && i < 10; i++) std::cerr << ext.sample_pos[i] << "\n";
    std::cerr << "\n\n";
  }

  // For a BGEN file with an index, setup_bgen has already resolved the locations and reduced the
  // request, so the lookup is skipped.
  if (!(is_bgen && info->with_bgi)) {
    get_snps_offset(*requested, variants, sout);
    if (kind == "interaction") {
      auto it = variants.find(filters->interaction_cov);
      if (it != variants.end()) params->ltco_chr = static_cast<int32_t>(it->second[1]);
    }
  }

  if (requested->size() > params->max_condition_vars)
    throw "number of variants used for conditional analysis is greater than maximum of " +
        std::to_string(params->max_condition_vars) + " (otherwise use --max-condition-vars)";
  // IDs that were not found have been dropped from the map by now: 5 requested and 3 left reports
  // 2 missing variants.
  if (requested->size() < n_expected)
    throw std::to_string(n_expected - requested->size()) +
        " of the variants could not be found in the genotype file";
  if (kind == "conditional") sout << "      -n_used = " << requested->size() << std::endl;
  if (static_cast<size_t>(G.cols()) != requested->size())
    throw "genotype matrix has " + std::to_string(G.cols()) + " columns for " +
        std::to_string(requested->size()) + " variants";

  // Samples absent from the separate file are never filled in by a record, so starting from -3
  // makes them count as missing.
  G.setConstant(-3);
  if (is_bgen) {
    // The two overloads differ only in the trailing params argument, which selects the fast 8-bit
    // decoder.
    if (ext.fast_path)
      read_snps_bgen(mean_impute, *requested, G, ext, mask, info->file, params);
    else
      read_snps_bgen(mean_impute, *requested, G, ext, mask, info->file);
  } else if (info->type == "pgen") {
    read_snps_pgen(mean_impute, *requested, G, ext, mask);
  } else {
    read_snps_bed(mean_impute, *requested, G, ext, mask, info->file, params, sout);
  }

  // A column without any observed analysed genotype would be a constant -3
  // covariate (or take every sample out of the analysis): stop, naming it.
  {
    // Columns follow the map's sorted ID order, so c stays in step with the iteration and the
    // error names the right variant.
    Eigen::Index c = 0;
    for (const auto& kv : *requested) {
      if (!(mask && (G.col(c).array() != -3)).any()) throw no_observed_genotype(kv.first);
      c++;
    }
  }

  if (!mean_impute) {
    // One missing value in any column removes the sample from the analysis. The second loop then
    // clears these rows together with those that were already outside the mask.
    for (Eigen::Index i = 0; i < G.rows(); i++)
      if (mask(i) && (G.row(i).array() == -3).any()) mask(i) = false;
    for (Eigen::Index i = 0; i < G.rows(); i++)
      if (!mask(i)) G.row(i).setZero();
  }
  // The allele flip waits until missing values are dealt with, as a -3 would become 5. Imputed
  // means stay correct: 0 and 1 average 0.5, flipped they are 2 and 1 with average 1.5 = 2 - 0.5.
  if (kind == "interaction" && info->ref_first) {
    for (Eigen::Index i = 0; i < G.rows(); i++) {
      if (mask(i))
        G.row(i).array() = 2.0 - G.row(i).array();
      else
        G.row(i).setZero();
    }
  }
}

// ------------------------------------------------------------------- GxG coding

void code_snp(Eigen::MatrixXd& Gi, const Eigen::Ref<const ArrayXb>& mask, uint64_t location, filter* filters,
              in_files* files, param* params, mstream& sout) {
  const std::string& coding = filters->interaction_cov_level;
  const Eigen::Index N = static_cast<Eigen::Index>(params->n_geno_samples);
  if (Gi.cols() < 1 || Gi.rows() < N || mask.size() < N)
    throw std::string("interaction matrix does not hold the interacting variant");

  // The additive codings leave Gi as it was read; "add-homdev" only sets a flag. That flag is
  // written in this branch alone, so the other codings keep its earlier value.
  if (coding.empty() || coding == "add" || coding == "add-homdev") {
    params->interaction_add_homdev = (coding == "add-homdev");
    if (params->interaction_add_homdev && params->gwas_condtl)
      throw std::string("'add-homdev' coding cannot be used with --force-condtl");
    return;
  }

  const bool dom = coding == "dom", rec = coding == "rec", cat = coding == "cat";
  if (!dom && !rec && !cat)
    throw std::string("unrecognized coding for GxG variant (can be either add/dom/rec/cat/add-homdev).");

  auto g = Gi.col(0).head(N);
  // A main BGEN file holds genotype probabilities: read them again in the
  // dominant or recessive form instead of rounding the dosage.
  if ((dom || rec) && params->file_type == "bgen" && !params->interaction_file) {
    read_snp_bgen(location, g, mask.head(N), filters->sample_excluded, files->bgen_file, params->ref_first,
                  dom ? 1 : 2);
    // Rows outside the mask were not written by the reader and still hold the earlier dosage, so
    // they are cleared here.
    g.array() = mask.head(N).select(g.array(), 0.0);
    return;
  }

  // Hard calls from dosages (halves away from zero).
  bool has_dosages;
  if (params->interaction_file) {
    has_dosages = false;
    for (Eigen::Index i = 0; i < N; i++)
      if (mask(i) && g(i) != std::round(g(i))) has_dosages = true;
  } else {
    has_dosages = params->file_type == "pgen" && params->dosage_mode;
  }
  if (has_dosages) sout << "     +converting dosages to hardcalls for the variant\n";
  // Runs even when no dosages were detected, because imputed means can be fractional too: 0.5
  // becomes 1, 1.4 becomes 1 and 1.5 becomes 2.
  g = g.array().round().matrix();

  if (dom || rec) {
    // Hard calls 0, 1, 2 become 0, 1, 1 under "dom" and 0, 0, 1 under "rec"; non-analysed rows get
    // 0.
    for (Eigen::Index i = 0; i < N; i++)
      g(i) = (mask(i) && (dom ? g(i) >= 1 : g(i) == 2)) ? 1.0 : 0.0;
    return;
  }

  // Genotype 0 is the baseline with both indicators 0, so 0, 1, 2 map to (0,0), (1,0), (0,1).
  // Non-analysed rows look the same as the baseline and are told apart only by the mask.
  Eigen::MatrixXd categories(N, 2);
  for (Eigen::Index i = 0; i < N; i++) {
    categories(i, 0) = (mask(i) && g(i) == 1) ? 1.0 : 0.0;
    categories(i, 1) = (mask(i) && g(i) == 2) ? 1.0 : 0.0;
  }
  // The assignment resizes Gi to N rows and two columns. g is a view into the old storage and must
  // not be used after this point.
  Gi = categories;
  params->interaction_categorical = true;
  params->interaction_categories = {"1", "2"};
}
