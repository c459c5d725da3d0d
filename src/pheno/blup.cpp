// Step-1 prediction files in step 2: checked once (blup_read), then read one
// chromosome at a time (blup_read_chr).
//
// A prediction file has the header "FID_IID <key> <key> ..." and one line per
// chromosome ("1 <pred> <pred> ..."), or with "--use-prs" one line "0 ..."
// of whole-genome scores. Paths come from the "--pred" list and are only
// opened for reading.
#include <string>
#include <vector>

#include "frame/files.h"
#include "frame/text_utils.h"
#include "pheno/pheno_internal.h"
#include "pheno/prep.h"

namespace {

// Indexed by trait_mode, so the order of the words must follow the mode numbers 0 to 3.
const char* kModelWord[] = {"linear", "logistic", "poisson", "cox"};

// The prediction file listed for a trait.
const std::string& blup_file_of(const in_files& files, const std::string& name) {
  // An entry with an empty path is treated like a missing one. The result refers into
  // files.blup_files and is valid as long as that entry is.
  const auto it = files.blup_files.find(name);
  if (it == files.blup_files.end() || it->second.empty())
    throw "no step 1 prediction file is listed for phenotype '" + name + "' in [" + files.blup_list_file + "].";
  return it->second;
}

// Only builds the message; the callers throw it as a std::string.
std::string missing_prediction(const std::string& key, int chrom, const std::string& name,
                               const param& params) {
  return "individual has missing predictions (FID_IID=" + key + ";chr=" + std::to_string(chrom) +
         ";phenotype=" + name +
         "). Either ignore these individuals using option '--remove', or skip reading predictions with "
         "option '--ignore-pred'.\n" +
         params.err_help;
}

// Sample position of each header field (-1: not a genotype sample; field 0 is the label).
std::vector<int64_t> header_samples(const std::vector<std::string>& header, const param& params) {
  // The result runs parallel to the header, so pos[f] also serves field f of later lines. If a_a
  // is sample 4 and x_x is unknown, the header FID_IID a_a x_x gives -1, 4, -1.
  std::vector<int64_t> pos(header.size(), -1);
  for (size_t f = 1; f < header.size(); f++) {
    const auto it = params.sample_index.find(header[f]);
    if (it != params.sample_index.end()) pos[f] = it->second;
  }
  return pos;
}

// "--force-ltco": ltco_offset(., i) = G - P_L on the trait's samples, G the
// whole-genome prediction (sum of the chromosome lines / (C - 1)).
void read_ltco(const std::string& fname, int i, const std::string& name, const std::vector<std::string>& header,
               const std::vector<int64_t>& pos, param* params, phenodt* pheno_data, ests* m_ests,
               mstream& sout) {
  const Eigen::Index n = m_ests->blups.rows();
  const int C = params->n_chrom;
  Eigen::ArrayXd sum = Eigen::ArrayXd::Zero(n);
  Files fin;
  fin.openForRead(fname, sout);
  std::string line;
  // Skips the header, which the caller has already parsed into header and pos.
  fin.readLine(line);
  int n_lines = 0;
  while (fin.readLine(line)) {
    const std::vector<std::string> tok = string_split(line, "\t ");
    if (tok.size() != header.size())
      throw "number of entries for chromosome " + (tok.empty() ? std::string() : tok[0]) +
          " does not match with that in header (" + std::to_string(tok.size()) + " vs " +
          std::to_string(header.size()) + ")";
    n_lines++;
    const int c = chrStrToInt(tok[0], C);
    for (size_t f = 1; f < tok.size(); f++) {
      const int64_t s = pos[f];
      // The trait mask has by now been narrowed by blup_read to samples with a prediction on the
      // first data line, so a missing value met here is an error and not a reason to drop the
      // sample.
      if (s < 0 || !pheno_data->masks(s, i)) continue;
      const double v = read_value(tok[f], params, sout);
      // A missing entry would enter the whole-genome sum as the missing code.
      if (v == params->missing_value_double) throw missing_prediction(header[f], c, name, *params);
      // Stores -P_L now; G is added once every line has been summed.
      if (c == params->ltco_chr) m_ests->ltco_offset(s, i) = -v;
      sum(s) += v;
    }
  }
  fin.closeFile();
  // The divisor C - 1 below is right only if the sum runs over C lines.
  if (n_lines != C)
    throw "incorrectly formatted file.\nfile " + fname + " holds " + std::to_string(n_lines) +
        " chromosome lines after its header; " + std::to_string(C) + " are needed.";
  // Each chromosome's share is absent from one line and present in the other C - 1. With three
  // chromosomes contributing 1, 2 and 3, the lines hold 5, 4 and 3; their sum 12 / 2 gives G = 6.
  // If chromosome 1 is the extra one left out, the offset is 6 - 5 = 1, its own share. Samples
  // skipped above keep 0.
  m_ests->ltco_offset.col(i).array() += sum / (C - 1);
}

}  // namespace

// Checks each passing trait's file on its header and first data line and narrows the trait's mask
// to samples that have a prediction there. With PRS the scores are stored at once; otherwise only
// their presence is noted and blup_read_chr loads the values. Run this first, since blup_read_chr
// treats a missing prediction for a sample still in the mask as an error.
void blup_read(in_files* files, param* params, phenodt* pheno_data, ests* m_ests, filter* filters,
               mstream& sout) {
  const Eigen::Index n = params->n_geno_samples;
  const int np = params->n_pheno;
  m_ests->blups = Eigen::MatrixXd::Zero(n, np);

  // Both cases leave the predictions at the zeros set above and read no file.
  if (params->skip_blups || params->interaction_prs) {
    if (params->skip_blups && !params->interaction_prs)
      sout << " * no step 1 predictions given. Simple " << kModelWord[params->trait_mode]
           << " regression will be performed\n";
    return;
  }

  sout << " * " << (params->use_prs ? "PRS" : "LOCO") << " predictions : [" << files->blup_list_file << "]\n";
  // Collects the verdict per trait, so that check_phenos can report all affected traits at once
  // after the loop.
  ArrayXb all_missing = ArrayXb::Constant(np, false);
  if (params->ltco) m_ests->ltco_offset = Eigen::MatrixXd::Zero(n, np);

  for (int i = 0; i < np; i++) {
    if (!params->pheno_pass(i)) continue;
    const std::string& name = files->pheno_names[i];
    const std::string& fname = blup_file_of(*files, name);
    sout << "   -file [" << fname << "] for phenotype '" << name << "'\n";

    Files fin;
    fin.openForRead(fname, sout);
    // Starts false, so samples that the header does not name are dropped from the trait as well.
    ArrayXb keep = ArrayXb::Constant(n, false);
    const Eigen::Index n_before = pheno_data->masks.col(i).count();

    std::string line;
    // Clearing the line after a failed read makes an empty file fail the header check instead of
    // depending on what the buffer holds.
    if (!fin.readLine(line)) line.clear();
    const std::vector<std::string> header = string_split(line, "\t ");
    if (header.empty() || header[0] != "FID_IID")
      throw "header of blup file must start with FID_IID (=" + (header.empty() ? std::string() : header[0]) + ")";

    if (!fin.readLine(line)) line.clear();
    const std::vector<std::string> first = string_split(line, "\t ");
    if (params->use_prs && (first.empty() || first[0] != "0"))
      throw "second line must start with 0 (=" + (first.empty() ? std::string() : first[0]) + ").";
    // Every header sample needs its field on the line.
    if (first.size() != header.size())
      throw "blup file for phenotype '" + name + "' has different number of entries on line 2 compared to the header (=" +
          std::to_string(first.size()) + " vs " + std::to_string(header.size()) + ").";

    const std::vector<int64_t> pos = header_samples(header, *params);
    for (size_t f = 1; f < header.size(); f++) {
      const int64_t s = pos[f];
      if (s < 0) continue;
      double v = 0;
      try {
        v = read_value(first[f], params, sout);
      } catch (const std::string& msg) {
        // Adds the file, line and sample to the message, which read_value has no access to.
        throw with_field_place(msg, fname, 2, header[f]);
      }
      keep(s) = (v != params->missing_value_double);
      if (params->use_prs && keep(s)) m_ests->blups(s, i) = v;
    }
    fin.closeFile();

    // This is a view of the column, so the assignment below changes pheno_data->masks itself.
    auto mask = pheno_data->masks.col(i);
    mask = mask.array() && keep;
    const Eigen::Index n_after = mask.count();
    all_missing(i) = (n_after == 0);

    // If no sample was lost the existing lists still hold, and if none is left check_phenos stops
    // the run, so the lists are rebuilt only in between.
    if (n_after > 0 && n_after < n_before) {
      // Case (event) and control (censored) lists over the new mask.
      int col = -1;
      // In mode 1 the trait's own column holds the case status; in mode 3 it is in the event
      // column paired with the trait. If that column is not found, col stays -1 and the lists are
      // left alone.
      if (params->trait_mode == 1) {
        col = i;
      } else if (params->trait_mode == 3) {
        const auto ev = files->t2e_event_map.find(name);
        if (ev != files->t2e_event_map.end()) col = find_col(files->pheno_names, ev->second);
      }
      if (col >= 0) {
        const ArrayXb cases = (pheno_data->phenotypes_raw.col(col).array() == 1.0);
        std::vector<Eigen::ArrayXi> idx;
        get_both_indices(idx, cases, mask.array());
        // Grows the container when needed but keeps the lists already stored for other traits.
        if (static_cast<int>(filters->case_control_indices.size()) < np) filters->case_control_indices.resize(np);
        for (int c = 0; c < 2; c++)
          filters->case_control_indices[i][c].assign(idx[c].data(), idx[c].data() + idx[c].size());
        // The counts are updated only when the table has one row per trait; they must agree with
        // the lists just rebuilt.
        if (params->pheno_counts.rows() == np) {
          params->pheno_counts(i, 0) = static_cast<int>(idx[0].size());
          params->pheno_counts(i, 1) = static_cast<int>(idx[1].size());
        }
      }
      sout << "    + " << (n_before - n_after)
           << " individuals with missing LOCO predictions will be ignored for the trait\n";
    }

    // Has to follow the mask update, because read_ltco rejects a missing prediction for any sample
    // in the mask.
    if (params->ltco && n_after > 0)
      read_ltco(fname, i, name, header, pos, params, pheno_data, m_ests, sout);
  }

  check_phenos(all_missing, files->pheno_names, files->out_file + "_pheno_all_miss.txt", sout);
}

// Does nothing when every trait kept some sample. Otherwise it writes the names and closes the
// file before throwing, so the full list is on disk when the run stops.
void check_phenos(const Eigen::Ref<const ArrayXb>& all_missing, const std::vector<std::string>& names,
                  const std::string& out_name, mstream& sout) {
  if (!all_missing.any()) return;
  Files out;
  out.openForWrite(out_name, sout);
  for (Eigen::Index i = 0; i < all_missing.size(); i++)
    if (all_missing(i)) out << names[i] << "\n";
  out.closeFile();
  throw "Problematic phenotypes found (all individuals have missing step 1 predictions); names written to [" +
      out_name + "].\nYou can use `--phenoExcludeList` to ignore these traits.";
}

// Replaces m_ests.blups with the predictions of one chromosome for the passing traits. The files
// are reopened and their headers parsed on each call, so calls may come in any chromosome order.
// chrom counts from 1.
void blup_read_chr(bool quiet, int chrom, ests& m_ests, in_files& files, const filter& filters,
                   const phenodt& pheno_data, param& params, mstream& sout) {
  // Must come before blups is reset: PRS scores were stored by blup_read and hold for all
  // chromosomes, and without predictions the zeros stay.
  if (params.use_prs || params.skip_blups) return;
  const Eigen::Index n = params.n_geno_samples;
  const int np = params.n_pheno;
  m_ests.blups = Eigen::MatrixXd::Zero(n, np);
  const int64_t t0 = system_clock_ns();
  if (!quiet) sout << "   -reading loco predictions for the chromosome..." << std::flush;
  // On ltco_chr itself no offset is taken, because the prediction for that chromosome already
  // leaves it out.
  const bool ltco = params.ltco && chrom != params.ltco_chr && m_ests.ltco_offset.rows() == n;

  for (int i = 0; i < np; i++) {
    if (!params.pheno_pass(i)) continue;
    const std::string& name = files.pheno_names[i];
    const std::string& fname = blup_file_of(files, name);
    ArrayXb seen = ArrayXb::Constant(n, false);

    Files fin;
    fin.openForRead(fname, sout);
    std::string line;
    if (!fin.readLine(line)) line.clear();
    const std::vector<std::string> header = string_split(line, "\t ");
    if (header.empty() || header[0] != "FID_IID") throw std::string("header of blup file must start with FID_IID.");

    fin.ignoreLines(chrom - 1);
    if (!fin.readLine(line)) line.clear();
    const std::vector<std::string> tok = string_split(line, "\t ");
    if (tok.size() != header.size())
      throw "blup file for phenotype '" + name + "' has different number of entries on line " +
          std::to_string(chrom + 1) + " compared to the header (=" + std::to_string(tok.size()) + " vs " +
          std::to_string(header.size()) + ").";
    if (chrStrToInt(tok[0], params.n_chrom) != chrom)
      throw "blup file for phenotype '" + name + "' starts with `" + tok[0] +
          "`instead of chromosome number=" + std::to_string(chrom) + ".";

    for (size_t f = 1; f < header.size(); f++) {
      const auto it = params.sample_index.find(header[f]);
      if (it == params.sample_index.end()) continue;
      const Eigen::Index s = it->second;
      if (!filters.analysis_mask(s) || !pheno_data.masks(s, i)) continue;
      // A repeated sample would overwrite its first value and be counted once in seen, so it is
      // refused here.
      if (seen(s)) throw "individual appears more than once in blup file [" + fname + "]: FID_IID=" + header[f];
      seen(s) = true;
      double v = 0;
      try {
        v = read_value(tok[f], &params, sout);
      } catch (const std::string& msg) {
        throw with_field_place(msg, fname, static_cast<uint64_t>(chrom) + 1, header[f]);
      }
      // blup_read looked at the first data line only, so a gap on a later chromosome first shows
      // up here.
      if (v == params.missing_value_double) throw missing_prediction(header[f], chrom, name, params);
      // Continuing the example in read_ltco, chromosome 2 has v = 4 and offset 1, leaving 3, the
      // share of chromosome 3 alone.
      m_ests.blups(s, i) = ltco ? v - m_ests.ltco_offset(s, i) : v;
    }
    // seen counts samples that pass both masks, so a shortfall means that some sample of the trait
    // is not in the header or lies outside analysis_mask. Without this check it would keep a
    // prediction of 0.
    if (seen.count() < pheno_data.masks.col(i).count())
      throw "all samples included in the analysis (for phenotype " + name +
          ") must have LOCO predictions in file : " + fname;
    fin.closeFile();
  }

  if (!quiet) sout << MeasureTime::done_ms(system_clock_ns() - t0) << " " << std::endl;
}
