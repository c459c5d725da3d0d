// The phenotype file ("--phenoFile"): trait selection, value checks by trait
// type, removal of binary traits with too few cases, per-trait pass flags and
// the step-1 prediction list of step 2.
#include <cmath>
#include <iomanip>
#include <set>
#include <string_view>

#include "frame/files.h"
#include "frame/text_utils.h"
#include "pheno/output_names.h"
#include "pheno/pheno.h"
#include "pheno/pheno_internal.h"

namespace {

// "0/1/NA", or "1/2/NA" with --cc12.
std::string binary_codes(const param* params) { return params->cc_zero_one ? "0/1/NA" : "1/2/NA"; }

// A 2 where 0/1 is read: the trait is most likely coded 1/2.
std::string cc12_hint(double v, const param* params) {
  // With --cc12 the value arriving here has already been lowered by 1, so a 2 then means 3 in the
  // file and gets no hint.
  return params->cc_zero_one && v == 2 ? "\n(values coded 1/2 instead of 0/1 are read with --cc12)" : "";
}

}  // namespace

// " * phenotypes      : [<file>] " (the trait count follows on the same line).
void open_pheno_line(const in_files* files, mstream& sout) {
  // The flush shows the file name before the slow reading starts, and no newline is sent because
  // the caller completes the line with "n_pheno = ...".
  sout << std::left << std::setw(20) << " * phenotypes" << ": [" << files->pheno_file << "] " << std::flush;
}

// Trait names that are kept must be usable in output file names and distinct.
void check_trait_names(const std::vector<std::string>& names) {
  std::set<std::string> seen;
  for (const auto& name : names) {
    check_output_name(name, "phenotype");
    if (!seen.insert(name).second)
      throw "phenotype '" + name + "' appears more than once in phenotype file.";
  }
}

std::string field_count_text(const std::string& file, uint64_t lineno, size_t n_found, size_t n_fields) {
  return "\nline " + std::to_string(lineno) + " of file " + file + " has " + std::to_string(n_found) +
         " field" + (n_found == 1 ? "" : "s") + "; its header line has " + std::to_string(n_fields) + ".";
}

// The field count is tested before the sample is looked up, so a malformed line stops the run even
// when its sample is not in the genotype data. On a false return i is left untouched, while fid
// and iid are filled and can be used for a second lookup.
bool read_sample_line(std::string& line, size_t n_fields, const char* kind, const std::string& file,
                      uint64_t lineno, std::vector<std::string_view>& tok, std::string& fid, std::string& iid,
                      Eigen::Ref<ArrayXb> seen, uint32_t& i, const param* params, mstream& sout) {
  removeCarriageReturn(line);
  // The carriage return has to go first, or it would stay attached to the last field. From here on
  // tok points into line, so line must not change while the fields are in use.
  split_fields(line, "\t ", tok);
  if (tok.size() != n_fields)
    throw "incorrectly formatted " + std::string(kind) + " file." + field_count_text(file, lineno, tok.size(), n_fields);
  fid.assign(tok[0]);
  iid.assign(tok[1]);
  const auto found = getIndivIndex(fid, iid, params, sout);
  if (!found.first) return false;
  i = found.second;
  // seen is indexed by genotype sample, so repeated lines are detected only for samples that were
  // found there.
  if (seen(i))
    throw "individual appears more than once in " + std::string(kind) + " file: FID=" + fid + " IID=" + iid;
  seen(i) = true;
  return true;
}

double read_value(const std::string& token, const param* params, mstream& sout) {
  const double v = convertDouble(token, params, sout);
  // A NaN compares unequal to the missing code and would pass for an observed value, and +inf
  // would pass the ">= 0" test of counts. Mapping both to the missing code leaves later code a
  // single value to test.
  return std::isfinite(v) ? v : params->missing_value_double;
}

namespace {

// read_value for a field of split_fields.
double read_field(std::string_view token, const param* params, mstream& sout) {
  const double v = field_to_double(token, params, sout);
  return std::isfinite(v) ? v : params->missing_value_double;
}

}  // namespace

// The answer depends on strict_mode, which write_missing_policy may still turn on, so ask only
// after that call when the result is to be kept.
bool drop_missing_per_trait(const param* params) {
  return params->rm_missing_qt && params->test_mode && params->trait_mode == 0 && !params->strict_mode;
}

// The "--strict" and missing-value lines written after the trait count.
void write_missing_policy(param* params, mstream& sout) {
  // With a single column, dropping samples with a missing value at any trait is the same as
  // dropping them for that trait. n_pheno must be set by now; it counts both columns of a
  // time-to-event pair, so one pair gives 2 and does not trigger this.
  if (params->n_pheno == 1) params->strict_mode = true;
  if (params->strict_mode)
    sout << "   -dropping observations with missing values at any of the phenotypes\n";
  else if (params->trait_mode == 0 && !drop_missing_per_trait(params))
    sout << "   -keeping and mean-imputing missing observations (done for each trait)\n";
}

// End of both phenotype readers: traits with no analysed sample stop the run,
// binary traits with too few cases are removed, the count line is written.
void finish_pheno_read(param* params, in_files* files, phenodt* pheno_data,
                       Eigen::Ref<ArrayXb> ind_in_pheno, mstream& sout) {
  const int p = params->n_pheno;
  Eigen::ArrayXi counts(p);
  for (int j = 0; j < p; j++) counts(j) = pheno_data->masks.col(j).count();
  // The maximum is tested first so that a run with no usable sample at all gets the general
  // message instead of one blaming the first trait.
  if (counts.maxCoeff() == 0)
    throw std::string("all individuals have missing/invalid values for all traits.");
  if (counts.minCoeff() == 0) {
    int j = 0;
    while (counts(j) != 0) j++;
    throw "all individuals have missing/invalid values for phenotype '" + files->pheno_names[j] + "'.";
  }

  // This comes before the count line because removing traits can also clear entries of
  // ind_in_pheno, and it changes params->n_pheno, so p and counts above are out of date
  // afterwards.
  if (params->trait_mode == 1) rm_phenoCols(ind_in_pheno, files, params, pheno_data, sout);

  sout << "   -number of phenotyped individuals " << (params->strict_mode ? "with no missing data" : "")
       << " = " << ind_in_pheno.count() << "\n";
}

// Value rules of binary and count traits shared by both readers: v is stored
// first; a value outside the type's range stops the run (ident names the
// sample in the message), a missing one clears the mask entry.
void check_bt_ct_value(double v, const std::string& token, const std::string& ident, const param* params,
                       bool& mask) {
  // The mask is only ever cleared here, never set, so the caller must start it as true. For binary
  // traits v must already be on the 0/1 scale, that is, lowered by 1 under --cc12.
  const double miss = params->missing_value_double;
  if (params->trait_mode == 1) {
    if (v == 0 || v == 1) return;
    if (params->within_sample_l0)
      throw std::string("no missing value allowed in phenotype file with option -within");
    if (v != miss)
      throw "a phenotype value is not " + binary_codes(params) + " for individual: " + ident + " Y=" + token +
          cc12_hint(v, params);
    mask = false;
  } else if (params->trait_mode == 2) {
    // Only the sign is checked, so a fractional value such as 2.5 is accepted. The missing code is
    // negative and therefore falls through to the tests below.
    if (v >= 0) return;
    if (params->within_sample_l0)
      throw std::string("no missing value allowed in phenotype file with option -within");
    if (v != miss) throw "a phenotype value is <0 for individual: " + ident + " Y=" + token;
    mask = false;
  }
}

// Works in two stages: the header decides which columns become traits, then each sample line fills
// one row of the matrices. Masks start true and are cleared for missing or rejected entries, and
// finish_pheno_read makes the last checks on the result.
void pheno_read(param* params, in_files* files, filter* filters, phenodt* pheno_data,
                Eigen::Ref<ArrayXb> ind_in_pheno, mstream& sout) {
  const uint32_t n = params->n_geno_samples;
  const double miss = params->missing_value_double;
  const bool t2e = params->trait_mode == 3;
  open_pheno_line(files, sout);

  Files fin;
  fin.openForRead(files->pheno_file, sout);
  std::string line;
  // An empty file leaves an empty header line, which the column-count test below turns into an
  // error.
  if (!fin.readLine(line)) line.clear();
  removeCarriageReturn(line);
  const std::vector<std::string> header = string_split(line, "\t ");
  if (header.size() < 2) throw std::string("header of phenotype file has too few columns.");
  if (header[0] != "FID" || header[1] != "IID")
    throw std::string("header of phenotype file must start with: FID IID.");

  // Must run before the trait selection, because has_blup looks each trait up in the list loaded
  // here.
  if (params->test_mode && !params->compute_corr) check_blup(files, params, sout);

  // Trait selection, in header order.
  files->pheno_names.clear();
  // Runs parallel to files->pheno_names. For the header "FID IID A B C" with B excluded, the names
  // are A, C and cols is {2, 4}, so trait 1 is read from field 4.
  std::vector<int> cols;  // header position of each kept trait
  for (size_t c = 2; c < header.size(); c++) {
    const std::string& name = header[c];
    // Exclusion is tested first, so a name that is both excluded and asked for is left out.
    if (params->select_phenos_rm && filters->pheno_colRm_names.count(name)) continue;
    if (params->select_phenos && !filters->pheno_colKeep_names.count(name)) continue;
    // Time-to-event columns are not looked up here, so they are kept without regard to the step-1
    // list.
    if (params->test_mode && !params->skip_blups && !t2e &&
        !has_blup(name, files->blup_files, params, sout))
      continue;
    files->pheno_names.push_back(name);
    cols.push_back(static_cast<int>(c));
  }
  const int p = static_cast<int>(cols.size());
  // Time-to-event pairs: both columns of every pair must be kept traits.
  std::vector<std::pair<int, int>> pairs;  // (time trait, event trait), map order
  // Pairs hold trait indices, not header positions; cols turns them into fields of the line. A
  // pair with one column left out stops the run, since neither column can be analysed alone.
  if (t2e) {
    for (const auto& te : files->t2e_event_map) {
      const int jt = find_col(files->pheno_names, te.first);
      const int je = find_col(files->pheno_names, te.second);
      if (jt < 0 || je < 0) {
        const std::string& name = jt < 0 ? te.first : te.second;
        // Positions 0 and 1 are FID and IID, so only a position from 2 on counts as a trait
        // column. This separates a column that the selections removed from one the file does not
        // have.
        const bool in_header = find_col(header, name) >= 2;
        throw "time-to-event column '" + name + "' is not among the phenotype columns read from the phenotype file." +
            "\n(" + (jt < 0 ? "time" : "event") + " column of the pair " + te.first + "/" + te.second + ": " +
            (in_header ? "it was left out by the trait selections"
                       : "the header (line 1) of file " + files->pheno_file + " has no such column") +
            ")";
      }
      pairs.emplace_back(jt, je);
    }
  }
  // Names asked for that the header does not hold.
  std::vector<std::string> unmatched;
  if (params->select_phenos)
    for (const auto& kv : filters->pheno_colKeep_names)
      if (find_col(header, kv.first) < 2) unmatched.push_back("'" + kv.first + "'");
  if (p == 0 || (t2e && p < 2)) {
    if (!unmatched.empty())
      throw "need at least one phenotype.\n(the header (line 1) of phenotype file " + files->pheno_file +
          " has none of the columns named by --phenoCol/--phenoColList: " + print_csv(unmatched) + ")";
    throw std::string("need at least one phenotype.");
  }
  check_trait_names(files->pheno_names);

  params->n_pheno = p;
  // The log counts time-to-event pairs while n_pheno counts columns: with p = 4 it prints 2.
  sout << "n_pheno = " << (t2e ? p / 2 : p) << "\n";
  for (const std::string& u : unmatched)
    sout << "WARNING: phenotype " << u << " named by --phenoCol/--phenoColList/--eventColList is not in the header "
         << "(line 1) of phenotype file " << files->pheno_file << "; it is ignored.\n";
  write_missing_policy(params, sout);

  // The zeros matter for samples that never appear in the file: their rows keep them, and their
  // all-true mask rows are cleared after the reading loop.
  pheno_data->phenotypes = Eigen::MatrixXd::Zero(n, p);
  pheno_data->masks = MatrixXb::Constant(n, p, true);
  // Quantitative traits get no raw copy, so phenotypes_raw may only be touched here when
  // trait_mode is not 0.
  if (params->trait_mode != 0) pheno_data->phenotypes_raw = Eigen::MatrixXd::Zero(n, p);
  if (t2e) pheno_data->cox_lambda_max = Eigen::ArrayXd::Zero(p);

  // Evaluated after write_missing_policy, which may have switched strict mode on for a single
  // trait.
  const bool drop = drop_missing_per_trait(params);
  // A sample is refused a second line even when its first one left it
  // unphenotyped (the mask alone would forget it).
  ArrayXb seen = ArrayXb::Constant(n, false);
  std::vector<std::string_view> tok;  // fields of the current line (views into line)
  std::string fid, iid;               // sample of the current line
  uint64_t lineno = 1;                // line of the file (the header is line 1)
  size_t at_col = 0;                  // column of the value being read (for messages)
  uint64_t n_sample_lines = 0;        // sample lines read
  uint64_t n_matched = 0;             // of them, samples of the genotype data
  uint64_t n_swapped = 0;             // unmatched lines that match with FID and IID swapped
  while (fin.readLine(line)) {
    lineno++;
    uint32_t i = 0;
    n_sample_lines++;
    if (!read_sample_line(line, header.size(), "phenotype", files->pheno_file, lineno, tok, fid, iid, seen, i,
                          params, sout)) {
      // The swapped lookup does not rescue the line; its count only serves the error message given
      // when no sample matches.
      if (getIndivIndex(iid, fid, params, sout).first) n_swapped++;
      continue;
    }
    n_matched++;
    // Errors thrown inside get the file, line and column name added below, for which at_col must
    // be set before each field is read.
    try {
      // Names the sample in messages (built only where a message may need it).
      auto ident = [&] { return "FID=" + fid + " IID=" + iid; };
      // Provisional: it is taken back when strict mode rejects the sample or when no trait has a
      // value.
      ind_in_pheno(i) = true;

      bool any_value = false;
      if (!t2e) {
        const std::string id_text = params->trait_mode != 0 ? ident() : std::string();
        for (int j = 0; j < p; j++) {
          const std::string_view token = tok[cols[j]];
          at_col = cols[j];
          double v = read_field(token, params, sout);
          // Codes 1/2 become 0/1, and a 0 becomes -1, which the value check then rejects. The
          // missing code must not be shifted, or the comparisons with miss would no longer
          // recognise it.
          if (params->trait_mode == 1 && !params->cc_zero_one && v != miss) v -= 1;
          pheno_data->phenotypes(i, j) = v;
          if (params->trait_mode != 0) {
            pheno_data->phenotypes_raw(i, j) = v;
            check_bt_ct_value(v, std::string(token), id_text, params, pheno_data->masks(i, j));
          }
          // When neither the per-trait drop nor strict mode applies, a missing quantitative value
          // keeps its mask true and stays stored as the missing code, to be mean-imputed for that
          // trait.
          if (v == miss) {
            if (drop) pheno_data->masks(i, j) = false;
            // One missing value rejects the whole sample. The remaining traits of the line are not
            // read, so their entries stay 0 under a false mask.
            if (params->strict_mode) {
              pheno_data->masks.row(i).setConstant(false);
              ind_in_pheno(i) = false;
              break;
            }
          } else {
            any_value = true;
          }
        }
      } else {
        // Each pair is judged by itself: a missing time clears only that pair's two mask entries,
        // and strict_mode plays no part in this branch.
        for (const auto& te : pairs) {
          const int jt = te.first, je = te.second;
          const std::string_view ttok = tok[cols[jt]];
          const std::string_view etok = tok[cols[je]];
          at_col = cols[jt];
          const double x = read_field(ttok, params, sout);
          at_col = cols[je];
          double d = read_field(etok, params, sout);
          if (!params->cc_zero_one && d != miss) d -= 1;
          pheno_data->phenotypes(i, jt) = x;
          pheno_data->phenotypes_raw(i, jt) = x;
          pheno_data->phenotypes(i, je) = d;
          pheno_data->phenotypes_raw(i, je) = d;
          const bool d_ok = (d == 0 || d == 1 || d == miss);
          // The only negative time allowed is the missing code. Its event may then be 0, 1 or
          // missing, but a bad code is still an error.
          if (x < 0) {
            if (x != miss)
              throw "a phenotype time value is <0 for individual: " + ident() + " Y=" + std::string(ttok);
            if (!d_ok)
              throw "a phenotype censor value is invalid for individual: " + ident() + " Y=" + std::string(etok) +
                  cc12_hint(d, params);
          } else {
            if (!d_ok)
              throw "a phenotype censor value is invalid for individual: " + ident() + " Y=" + std::string(etok) +
                  cc12_hint(d, params);
            // An observed time cannot be used without knowing whether it ended in an event or in
            // censoring, so this combination stops the run instead of being masked.
            if (d == miss)
              throw "a phenotype has missing censor with non-missing time for individual: " + ident();
          }
          // Time and event are masked together so that both columns describe the same samples.
          // With time NA and event 1, the raw event is also overwritten with the missing code, so
          // it no longer reads as an event there.
          if (x == miss) {
            pheno_data->masks(i, jt) = false;
            pheno_data->masks(i, je) = false;
            pheno_data->phenotypes_raw(i, je) = miss;
          } else {
            any_value = true;
          }
        }
      }
      // One observed value is enough to keep a sample: with "NA 3.1" it stays phenotyped, with "NA
      // NA" it does not.
      if (!any_value) ind_in_pheno(i) = false;
    } catch (const std::string& msg) {
      throw with_field_place(msg, files->pheno_file, lineno, header[at_col]);
    }
  }
  fin.closeFile();

  // Covers samples without a line in the file as well as those rejected above. Afterwards a true
  // mask entry implies that ind_in_pheno is true for that sample.
  for (uint32_t i = 0; i < n; i++)
    if (!ind_in_pheno(i)) pheno_data->masks.row(i).setConstant(false);

  // Tested ahead of finish_pheno_read, whose general message could not tell a mismatch of sample
  // IDs from a file full of missing values.
  if (n_matched == 0) {
    std::string detail = "\nnone of the " + std::to_string(n_sample_lines) + " samples of phenotype file " +
                         files->pheno_file + " is a sample of the genotype data (matched by FID and IID)";
    if (n_swapped > 0)
      detail += "; " + std::to_string(n_swapped) + " would match with FID and IID swapped";
    else
      detail += "; check the FID and IID columns (they may be swapped)";
    throw "all individuals have missing/invalid values for all traits." + detail + ".";
  }

  finish_pheno_read(params, files, pheno_data, ind_in_pheno, sout);
}

// Names, values, masks and n_pheno share one column numbering, so they are all rebuilt together
// from keep. If nothing is dropped, the function returns without changing any of them.
void rm_phenoCols(Eigen::Ref<ArrayXb> ind_in_pheno, in_files* files, param* params,
                  phenodt* pheno_data, mstream& sout) {
  const int p = params->n_pheno;
  const int thr = params->min_case_count;
  std::vector<int> keep;
  std::vector<int> dropped;
  for (int j = 0; j < p; j++) {
    // Cases are entries equal to 1 on the 0/1 scale, so the --cc12 shift must already be done.
    // With min_case_count 10, a trait with 9 cases is dropped and one with 10 is kept.
    const int cases = (pheno_data->phenotypes_raw.col(j).array() == 1).count();
    if (cases < thr) dropped.push_back(j);
    else keep.push_back(j);
  }
  if (keep.empty()) throw "all phenotypes have less than " + std::to_string(thr) + " cases.";
  if (dropped.empty()) return;

  sout << "   -removing phenotypes with fewer than " << thr << " cases\n";
  for (int j : dropped)
    sout << "    +WARNING: Phenotype '" << files->pheno_names[j] << "' has too few cases so it will be ignored.\n";

  const int nk = static_cast<int>(keep.size());
  const Eigen::Index n = pheno_data->phenotypes_raw.rows();
  std::vector<std::string> names(nk);
  Eigen::MatrixXd raw(n, nk);
  MatrixXb masks(n, nk);
  for (int c = 0; c < nk; c++) {
    names[c] = files->pheno_names[keep[c]];
    raw.col(c) = pheno_data->phenotypes_raw.col(keep[c]);
    masks.col(c) = pheno_data->masks.col(keep[c]);
  }
  files->pheno_names = names;
  // The raw values can serve for both matrices because the reader stores the same number in each
  // for a binary trait.
  pheno_data->phenotypes = raw;
  pheno_data->phenotypes_raw = raw;
  pheno_data->masks = masks;
  params->n_pheno = nk;

  // A sample whose only values belonged to dropped traits has no true mask entry left and stops
  // counting as phenotyped.
  for (Eigen::Index i = 0; i < n; i++)
    if (!masks.row(i).any()) ind_in_pheno(i) = false;
  sout << "    + n_pheno = " << nk << "\n";
}

// Uses the final trait list, so it must run after rm_phenoCols has settled pheno_names and
// n_pheno. Without a level-1 selection every trait starts as passing.
void set_pheno_pass(const in_files* files, param* params) {
  const int p = params->n_pheno;
  params->pheno_pass = ArrayXb::Constant(p, false);
  params->pheno_fail_nullreg = ArrayXb::Constant(p, false);
  for (int j = 0; j < p; j++)
    params->pheno_pass(j) =
        params->select_pheno_l1.empty() || params->select_pheno_l1.count(files->pheno_names[j]) > 0;
  // Unless event columns are wanted at level 0, only the time column of a pair stays on and stands
  // for the pair.
  if (params->trait_mode == 3 && !params->t2e_event_l0) {
    for (const auto& te : files->t2e_event_map) {
      const int je = find_col(files->pheno_names, te.second);
      if (je >= 0) params->pheno_pass(je) = false;
    }
  }
  // Checked after the event columns are switched off, so a selection naming nothing but event
  // columns also ends here.
  if (!params->pheno_pass.any()) throw std::string("none of the specified phenotypes for level 1 were found.\n");
  if (params->test_l0 && !params->use_loocv && p > 1)
    throw std::string("--test-l0 with k-fold CV is not allowed for multi-trait runs.\n");
}

void check_blup(in_files* files, param* params, mstream& sout) {
  // The list is still needed with skip_blups when the interaction variable is a whole-genome
  // score, since that is taken from the same files.
  if (params->skip_blups && !params->interaction_prs) return;
  files->blup_files.clear();
  Files fin;
  fin.openForRead(files->blup_list_file, sout);
  std::string line;
  while (fin.readLine(line)) {
    removeCarriageReturn(line);
    const std::vector<std::string> tok = string_split(line, "\t ");
    if (tok.size() != 2)
      throw "step 1 list file is not in the right format : " + files->blup_list_file;
    // Without this test, the assignment below would silently replace the first file by the second.
    if (files->blup_files.count(tok[0]))
      throw "phenotype '" + tok[0] + "' appears more than once in step 1 list file.";
    files->blup_files[tok[0]] = tok[1];
    note_input_file(tok[1]);
  }
  fin.closeFile();
}

bool has_blup(const std::string& name, const std::map<std::string, std::string>& blup_files,
              const param* params, mstream& sout) {
  // When no predictions are used, no trait may be lost for lacking a file, so the lookup is
  // bypassed.
  if (params->skip_blups && !params->interaction_prs) return true;
  if (blup_files.count(name)) return true;
  sout << "WARNING: No step 1 file provided for phenotype '" << name << "' so it will be ignored.\n";
  return false;
}
