// Sample and variant selections, the chromosome predicates, the conditioning
// list and variant-list output. Shared by every genotype kind.
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/files.h"
#include "frame/text_utils.h"
#include "geno/geno.h"
#include "ld/ld.h"

// ================================================================ samples

std::pair<bool, uint32_t> getIndivIndex(const std::string& FID, const std::string& IID,
                                        const param* params, mstream&) {
  // Keys are FID and IID joined by an underscore, the same form add_file_sample stores. A sample
  // not in the map gives {false, 0}; since 0 is also a real index, callers must test the flag
  // before using the number.
  auto it = params->sample_index.find(FID + "_" + IID);
  if (it == params->sample_index.end()) return {false, 0};
  return {true, it->second};
}

namespace {

// "incorrectly formatted file." and, on a line of its own, the file and line.
std::string badly_formatted_list(const std::string& file, uint64_t line, const char* what) {
  return "incorrectly formatted file.\nline " + std::to_string(line) + " of file " + file + " has " + what + ".";
}

}  // namespace

// The result has one flag per current sample, placed by the index in sample_index, so that map and
// n_geno_samples must agree when this runs. Several files act as a union, a sample listed twice is
// harmless, and a listed sample absent from the data is passed over without a message. Fields
// after the second are ignored.
ArrayXb check_in_map_from_files_IDs(const std::vector<std::string>& file_list, param* params,
                                    mstream& sout) {
  ArrayXb listed = ArrayXb::Constant(params->n_geno_samples, false);
  std::string line;
  for (const auto& name : file_list) {
    Files f;
    f.openForRead(name, sout);
    uint64_t lineno = 0;
    while (f.readLine(line)) {
      lineno++;
      std::vector<std::string> tokens = string_split(line, "\t ");
      if (tokens.size() < 2)
        throw badly_formatted_list(name, lineno, "fewer than 2 fields (FID and IID are needed)");
      auto found = getIndivIndex(tokens[0], tokens[1], params, sout);
      if (found.first) listed(found.second) = true;
    }
    f.closeFile();
  }
  return listed;
}

// Settles the sample set in three steps: the list filter, the sex filter, then a renumbering of
// everything indexed by sample. When both rm_samples and keep_samples are set, only the --remove
// list is read. Any sample index saved before this call may be out of date after it.
void check_samples_include_exclude(in_files* files, param* params, filter* filters, mstream& sout) {
  const uint32_t n = params->n_geno_samples;
  if (n == 0) throw std::string("no samples remaining in the analysis.");

  ArrayXb include;
  if (params->rm_samples) {
    sout << "   -removing individuals specified by --remove" << std::endl;
    include = !check_in_map_from_files_IDs(files->file_sample_exclude, params, sout);
  } else if (params->keep_samples) {
    sout << "   -keeping only individuals specified by --keep" << std::endl;
    include = check_in_map_from_files_IDs(files->file_sample_include, params, sout);
  } else {
    include = ArrayXb::Constant(n, true);
  }

  // The sex condition is combined by "and" with the list result, so it can only narrow the set: a
  // sample taken out by --remove does not come back for having the right code.
  if (params->sex_specific == 1 || params->sex_specific == 2) {
    for (uint32_t i = 0; i < n; i++)
      include(i) = include(i) && (params->sex_codes[i] == params->sex_specific);
    sout << "   -keeping only " << (params->sex_specific == 1 ? "male" : "female")
         << " individuals in the analysis" << std::endl;
  }

  // This mask keeps the length and order of the samples before filtering, whereas analysis_mask
  // below is sized to the kept samples. The two must not be indexed with the same number once a
  // sample has been dropped.
  filters->sample_excluded = !include;
  const uint32_t n_kept = static_cast<uint32_t>(include.count());
  if (n_kept < n) {
    if (n_kept == 0) throw std::string("no samples remaining in the analysis.");
    // Renumber the kept samples 0, 1, 2, ... in file order.
    std::vector<std::string> key_of(n);
    // The map goes from key to index, so it is inverted first: the loop below needs the key of
    // each old index in file order, and clear() would lose it. The old indices must lie in 0 to n
    // - 1.
    for (const auto& kv : params->sample_index) key_of[kv.second] = kv.first;
    params->sample_index.clear();
    std::vector<int32_t> sex;
    std::vector<std::pair<std::string, std::string>> ids;
    sex.reserve(n_kept);
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; i++) {
      if (!include(i)) continue;
      // For example, with five samples of which 1 and 3 are excluded, old indices 0, 2 and 4
      // become 0, 1 and 2. Sex codes and ID pairs are appended in the same pass, so position k
      // means the same sample in all of them.
      params->sample_index[key_of[i]] = k++;
      sex.push_back(params->sex_codes[i]);
      if (!params->sample_fid_iid.empty()) ids.push_back(params->sample_fid_iid[i]);
    }
    params->sex_codes.swap(sex);
    // An empty ID list means the IDs were not stored, and it stays empty.
    if (!params->sample_fid_iid.empty()) params->sample_fid_iid.swap(ids);
    filters->analysis_mask = ArrayXb::Constant(n_kept, true);
    sout << "   -number of genotyped individuals remaining in the analysis = " << n_kept << std::endl;
  } else {
    filters->analysis_mask = ArrayXb::Constant(n, true);
  }
  // The mask is all true here, so its count is the number of kept samples. From now on, new sample
  // masks are sized by this value and match the renumbered indices.
  params->n_geno_samples = static_cast<uint32_t>(filters->analysis_mask.count());
}

// ========================================================== chromosome predicates

bool in_chrList(int chrom, const filter* filters) {
  return filters->chrKeep_test.find(chrom) != filters->chrKeep_test.end();
}

// Both ends of the range are included. A double holds every 32-bit position exactly, so the
// conversion does not shift a boundary.
bool in_range(int chrom, uint32_t pos, const param* params) {
  double p = static_cast<double>(pos);
  return chrom == params->range_chr && p >= params->range_min && p <= params->range_max;
}

// Both ends are excluded here, unlike in in_range: a position equal to par_start or par_end gives
// false.
bool in_non_par(int chrom, uint32_t pos, const param* params) {
  return chrom == params->n_chrom && pos > params->par_start && pos < params->par_end;
}

// ================================================================ variants

namespace {

// Applies fn to the first field of every line of the files of the list.
template <class Fn>
void for_each_listed_id(const std::vector<std::string>& file_list, mstream& sout, Fn fn) {
  std::string line;
  for (const auto& name : file_list) {
    Files f;
    f.openForRead(name, sout);
    uint64_t lineno = 0;
    while (f.readLine(line)) {
      lineno++;
      std::vector<std::string> tokens = string_split(line, "\t ");
      // Just the first field is passed on, so a file with further columns also works as an ID
      // list.
      if (tokens.empty()) throw badly_formatted_list(name, lineno, "no field");
      fn(tokens[0]);
    }
    f.closeFile();
  }
}

// The set-based mode appends the masks being tested after the variants. A
// list filled to its capacity would be moved whole on the first append, the
// old copy and a new one of twice the size held together; the room kept for
// them (address space only until masks use it) avoids that.
uint64_t mask_record_room(const param* params) { return params->set_based_test ? (uint64_t{1} << 16) : 0; }

// Index values are positions in snpinfo, so any change that shifts the records makes the whole
// index stale. It is rebuilt from nothing rather than patched.
void refill_index(variant_id_index& index, const std::vector<snp>& snpinfo) {
  index.clear();
  index.reserve(snpinfo.size());
  for (size_t i = 0; i < snpinfo.size(); i++) index.emplace(snpinfo[i].id, static_cast<uint32_t>(i));
}

}  // namespace

// Gives one flag per position of the variant list. IDs that the index does not know are skipped
// silently, and files add up as a union. The index must describe the same list that n_variants was
// taken from, or the flags land on the wrong records.
ArrayXb check_in_map_from_files(const variant_id_index& index, size_t n_variants,
                                const std::vector<std::string>& file_list, mstream& sout) {
  ArrayXb listed = ArrayXb::Constant(n_variants, false);
  size_t near = variant_id_index::kStart;
  for_each_listed_id(file_list, sout, [&](const std::string& id) {
    if (const uint32_t* pos = index.find(id, near)) listed(*pos) = true;
  });
  return listed;
}

// Besides the flags, this form records in ld_order the rank at which each distinct ID first
// appears, which is why a single file is required. The rank advances even for IDs missing from the
// index: for the lines a, b, a, c with b unknown, the ranks are a = 0, b = 1, c = 2, and only a
// and c are flagged.
ArrayXb check_in_map_from_files(const variant_id_index& index, size_t n_variants,
                                const std::vector<std::string>& file_list, param* params,
                                mstream& sout) {
  if (file_list.size() > 1) throw std::string("cannot have multiple extract files");
  ArrayXb listed = ArrayXb::Constant(n_variants, false);
  uint32_t order = 0;
  for_each_listed_id(file_list, sout, [&](const std::string& id) {
    if (!params->ld_order.emplace(id, order).second) return;  // met earlier in the file
    order++;
    if (const uint32_t* pos = index.find(id)) listed(*pos) = true;
  });
  return listed;
}

// Replaces the placeholder values of the map by the records' offsets. A partial match is an error
// too: with three IDs requested and two found, n_dropped is 1 and the call throws. The map has
// already been reduced to the found IDs by then.
void get_snps_offset(std::map<std::string, uint64_t>& condition_map,
                     const variant_id_index& index, const std::vector<snp>& snpinfo,
                     mstream&) {
  std::map<std::string, uint64_t> found;
  for (const auto& kv : condition_map) {
    if (const uint32_t* pos = index.find(kv.first)) found[kv.first] = snpinfo[*pos].offset;
  }
  size_t n_dropped = condition_map.size() - found.size();
  condition_map.swap(found);
  if (condition_map.empty()) throw std::string("none of the variants were found in the genotype file");
  if (n_dropped > 0)
    throw std::to_string(n_dropped) + " of the variants could not be found in the genotype file";
}

// The order of the steps matters, because each one uses the state left by the one before: list
// filtering shifts the positions in snpinfo, and the later list checks look IDs up in the index as
// it stands after that filtering.
void check_snps_include_exclude(in_files* files, param* params, filter* filters,
                                std::vector<snp>& snpinfo, std::map<int, std::vector<int>>& chr_map,
                                mstream& sout) {
  params->n_variants = static_cast<uint32_t>(snpinfo.size());

  // This has to come before the filtering below. get_conditional_vars adds the conditioning list
  // to the --exclude files, so afterwards those variants may be gone from snpinfo and their
  // offsets could no longer be read.
  if (params->condition_on_snps && !params->condition_external)
    get_snps_offset(filters->condition_snp_map, filters->snp_id_index, snpinfo, sout);

  if (params->set_range)
    sout << "   -number of variants after filtering on range = " << params->n_variants << std::endl;

  if (params->keep_snps || params->rm_snps) {
    const size_t n = snpinfo.size();
    ArrayXb keep, drop_not;
    if (params->keep_snps) {
      sout << "   -keeping variants specified by --extract" << std::endl;
      // When correlations are computed with ld_forcein and no separate LD list, the --extract file
      // also sets the variant order, so the form that fills ld_order is used. It accepts one file,
      // while the plain form accepts several.
      bool ld_form = params->compute_corr && params->ld_forcein && params->ld_list_file.empty();
      keep = ld_form ? check_in_map_from_files(filters->snp_id_index, n, files->file_snps_include,
                                               params, sout)
                     : check_in_map_from_files(filters->snp_id_index, n, files->file_snps_include, sout);
    } else {
      keep = ArrayXb::Constant(n, true);
    }
    if (params->rm_snps) {
      sout << "   -removing variants specified by --exclude" << std::endl;
      drop_not = !check_in_map_from_files(filters->snp_id_index, n, files->file_snps_exclude, sout);
    } else {
      drop_not = ArrayXb::Constant(n, true);
    }
    // A variant must pass both lists: with a, b and c extracted and b excluded, a and c remain. A
    // list that is not in use contributes an all-true array.
    ArrayXb kept = keep && drop_not;
    const size_t n_kept = static_cast<size_t>(kept.count());

    // Nothing was dropped, so the flags are turned off and the records, index and chromosome
    // counts stay valid as they are.
    if (n_kept == n) {
      params->keep_snps = false;
      params->rm_snps = false;
    } else {
      // The old positions are wrong once records are dropped. The index is emptied here and
      // refilled after the swap only if snp_index_needed_or is set; otherwise lookups after this
      // point find nothing.
      filters->snp_id_index.clear();
      std::fill(files->chr_counts.begin(), files->chr_counts.end(), 0);
      std::vector<snp> kept_snps;
      kept_snps.reserve(n_kept + mask_record_room(params));
      for (size_t i = 0; i < n; i++) {
        if (!kept(i)) continue;
        files->chr_counts[snpinfo[i].chrom - 1]++;
        // The record is moved, not copied, so snpinfo holds emptied entries until the swap. Its
        // chromosome is counted just before that, at chrom - 1 because codes start at 1.
        kept_snps.push_back(std::move(snpinfo[i]));
      }
      snpinfo.swap(kept_snps);
      params->n_variants = static_cast<uint32_t>(snpinfo.size());
      if (params->snp_index_needed_or) refill_index(filters->snp_id_index, snpinfo);
    }
    if (params->n_variants == 0) throw std::string("no variant left to include in analysis.");
    if (n_kept < n)
      sout << "   -number of variants remaining in the analysis = " << params->n_variants << std::endl;
  } else if (params->n_variants == 0) {
    throw std::string("no variant left to include in analysis.");
  }

  // Each chromosome met in the file gets an entry, even when filtering has brought its count to 0.
  for (int c : files->chr_read) chr_map[c] = {files->chr_counts[c - 1], 0};

  // The LD-matrix mode checks its "--ld-extract" list here, against the final ID index.
  if (params->compute_corr) check_ld_list(filters->snp_id_index, files, params, sout);

  check_snps_include_exclude_or(files, params, filters, snpinfo, sout);
  if (params->forced_mac > 0) check_forced_MAC_file(filters->snp_id_index, snpinfo, params, sout);
}

// No record is removed here. The lists only decide which variants face the MAC threshold: with
// --exclude-or the listed ones do, with --extract-or the unlisted ones do. If both are set, the
// --exclude-or list is used and the other is not read.
void check_snps_include_exclude_or(in_files* files, param* params, filter* filters,
                                   std::vector<snp>& snpinfo, mstream& sout) {
  if (!params->rm_snps_or && !params->keep_snps_or) return;
  const size_t n = snpinfo.size();
  if (params->rm_snps_or) {
    sout << "   -removing variants specified by --exclude-or and with MAC below threshold" << std::endl;
    ArrayXb listed = check_in_map_from_files(filters->snp_id_index, n, files->file_snps_exclude_or, sout);
    for (size_t i = 0; i < n; i++) snpinfo[i].apply_mac_filter = listed(i);
  } else {
    sout << "   -keeping only variants specified by --extract-or or with MAC above threshold"
         << std::endl;
    ArrayXb listed = check_in_map_from_files(filters->snp_id_index, n, files->file_snps_include_or, sout);
    for (size_t i = 0; i < n; i++) snpinfo[i].apply_mac_filter = !listed(i);
  }
  // The forced-MAC list, when given, is matched next and still needs the index.
  if (!params->set_based_test && !(params->forced_mac > 0)) filters->snp_id_index.clear();
}

// A listed variant is marked for the forced_mac threshold in place of min_mac, the choice
// compute_mac makes from its force_mac_filter argument. Outside the set-based mode the index is
// then released, so no ID lookup may follow.
void check_forced_MAC_file(variant_id_index& index, std::vector<snp>& snpinfo,
                           param* params, mstream& sout) {
  ArrayXb listed = check_in_map_from_files(index, snpinfo.size(), {params->forced_mac_file}, sout);
  for (size_t i = 0; i < snpinfo.size(); i++) snpinfo[i].force_mac_filter = listed(i);
  if (!params->set_based_test) index.clear();
}

// Collects the IDs with offset 0 as a placeholder that get_snps_offset fills in later. An ID
// listed twice takes one entry, so the limit applies to distinct variants.
void get_conditional_vars(std::map<std::string, uint64_t>& condition_map, in_files* files,
                          param* params, mstream& sout) {
  const std::string& name = files->condition_snps_list;
  Files f;
  f.openForRead(name, sout);
  std::string line;
  while (f.readLine(line)) {
    std::vector<std::string> tokens = string_split(line, "\t ");
    if (tokens.empty()) throw "incorrectly formatted file (" + name + ")";
    condition_map.emplace(tokens[0], 0);
  }
  f.closeFile();
  if (condition_map.size() > params->max_condition_vars)
    throw "number of variants used for conditional analysis is greater than maximum of " +
        std::to_string(params->max_condition_vars) + " (otherwise use --max-condition-vars)";
  if (condition_map.empty()) throw "no variants for conditional analysis given in file " + name;
  // The conditioning variants are also put on the exclusion list, so that they are not tested
  // against themselves.
  files->file_snps_exclude.push_back(name);
}

// The range from first to first + count must lie inside snpinfo, as the loop does not check it. A
// count of 0 leaves a file without lines.
void writeSnplist(const std::string& prefix, uint32_t first, uint32_t count,
                  const std::vector<snp>& snpinfo, mstream& sout) {
  std::string name = prefix + ".snplist";
  std::ofstream out;
  openStream(out, name, std::ios::out, sout);
  for (uint32_t i = 0; i < count; i++) out << snpinfo[first + i].id << "\n";
  closeStream(out, name);
}

void reserve_variant_list(std::vector<snp>& snpinfo, const std::string& name, const param* params,
                          filter* filters) {
  // A hint only (0 for compressed data, pipes and unreadable files): without
  // it the list grows as records come.
  uint64_t n = 0;
  try {
    n = line_count_hint(name);
  } catch (const std::exception&) {
  }
  reserve_variant_list(snpinfo, n, params, filters);
}

void reserve_variant_list(std::vector<snp>& snpinfo, uint64_t n, const param* params, filter* filters) {
  if (n == 0) return;
  // A failed reservation is ignored because it only saves reallocations; the list can still grow
  // while records are read.
  try {
    snpinfo.reserve(n + mask_record_room(params));
    if (params->snp_index_needed) filters->snp_id_index.reserve(n);
  } catch (const std::exception&) {
  }
}

// The ID pair is appended at the end of sample_fid_iid, while index goes into the map. Samples
// must therefore be added in the order 0, 1, 2 and so on, or the two would point to different
// samples.
void add_file_sample(std::string_view fid, std::string_view iid, uint32_t index, bool keep_ids, param* params) {
  std::string key;
  key.reserve(fid.size() + 1 + iid.size());
  key.append(fid).append(1, '_').append(iid);
  // The message is rebuilt from fid and iid because key was given away by the move and its content
  // can no longer be relied on.
  if (!params->sample_index.emplace(std::move(key), index).second)
    throw "duplicate individual in fam file : FID_IID=" + std::string(fid) + "_" + std::string(iid);
  if (keep_ids) params->sample_fid_iid.emplace_back(std::string(fid), std::string(iid));
}

// Repeats of the current chromosome return at once, so only changes are checked. For the sequence
// 1, 1, 2, 1 the last record differs from 2 and is not above the maximum of 2, so it throws. This
// also keeps chr_read free of duplicates.
void list_chromosome(int chrom, variant_admission& st, in_files* files) {
  if (!files->chr_read.empty() && files->chr_read.back() == chrom) return;
  files->chr_read.push_back(chrom);
  if (chrom <= st.max_chrom) throw "chromosomes in " + std::string(st.kind) + " file are not in ascending order.";
  st.max_chrom = chrom;
}

namespace {

// The admission of one record, its kept copy made from rec (a const record)
// or moved out of it.
template <class Rec>
void admit_record(Rec&& rec, variant_admission& st, std::vector<snp>& snpinfo, in_files* files,
                  param* params, filter* filters) {
  // The comparison is with the last kept record, not the last one read, and runs before any
  // filter, so a record dropped below can still count. Equal positions are not out of order.
  if (!snpinfo.empty() && snpinfo.back().chrom == rec.chrom && rec.physpos < snpinfo.back().physpos)
    st.n_out_of_order++;
  // The interacting variant never enters the tested list. Its offset and chromosome are saved
  // instead, unless it comes from a separate file, in which case a record with the same ID is just
  // left out.
  if (params->interaction_snp && rec.id == filters->interaction_cov) {
    if (!params->interaction_file) {
      params->ltco_chr = rec.chrom;
      params->interaction_snp_offset = rec.offset;
      st.inter_found = true;
    }
    return;
  }
  if (params->select_chrs && st.by_chr_list && !in_chrList(rec.chrom, filters)) return;
  if (params->set_range && !in_range(rec.chrom, rec.physpos, params)) return;
  // The index is given the slot that push_back will fill, so this must follow every other filter;
  // otherwise an ID could point to a record that was never stored. With the index in use, a
  // repeated ID is refused and the first record stays.
  if (params->snp_index_needed &&
      !filters->snp_id_index.emplace(rec.id, static_cast<uint32_t>(snpinfo.size())))
    return;
  files->chr_counts[rec.chrom - 1]++;
  snpinfo.push_back(std::forward<Rec>(rec));
}

// Runs before the filters, so chr_read lists a chromosome even if none of its records is kept.
// Code -1 is stopped here, before it could serve as a subscript of chr_counts.
void check_chromosome(const snp& rec, uint64_t lineno, variant_admission& st, in_files* files) {
  if (rec.chrom == -1)
    throw "unknown chromosome code in " + std::string(st.kind) + " file at line " + std::to_string(lineno);
  list_chromosome(rec.chrom, st, files);
  st.n_records++;
}

}  // namespace

// Skips the chromosome check and leaves chr_read and n_records alone. The caller must supply a
// valid chromosome code of at least 1, since it indexes chr_counts.
void admit_selected(const snp& rec, variant_admission& st, std::vector<snp>& snpinfo, in_files* files,
                    param* params, filter* filters) {
  admit_record(rec, st, snpinfo, files, params, filters);
}

void admit_variant(const snp& rec, uint64_t lineno, variant_admission& st, std::vector<snp>& snpinfo,
                   in_files* files, param* params, filter* filters) {
  check_chromosome(rec, lineno, st, files);
  admit_record(rec, st, snpinfo, files, params, filters);
}

void admit_variant(snp&& rec, uint64_t lineno, variant_admission& st, std::vector<snp>& snpinfo,
                   in_files* files, param* params, filter* filters) {
  check_chromosome(rec, lineno, st, files);
  const size_t before = snpinfo.size();
  admit_record(std::move(rec), st, snpinfo, files, params, filters);
  if (snpinfo.size() == before) return;  // not kept: rec is untouched
  // Moved-from strings and containers are valid but may hold anything. Clearing them lets the
  // caller fill the same record again for the next line without leftovers.
  rec.id.clear();
  rec.allele1.clear();
  rec.allele2.clear();
  rec.anno.clear();
  rec.set_weights.clear();
}

// Call this after the last record, as st.inter_found and the out-of-order count are final only
// then.
void finish_admission(const variant_admission& st, const param* params, mstream& sout) {
  if (params->interaction_snp && !params->interaction_file && !st.inter_found)
    throw std::string("SNP specified for GxG interaction test was not found.");
  if (!params->test_mode && st.n_out_of_order > 0)
    sout << "WARNING: Total number of snps out-of-order in " << st.warn_kind << " file : " << st.n_out_of_order
         << std::endl;
}
