// The set-list file and the selections of sets by name.
#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <string_view>

#include "frame/text_utils.h"
#include "masks/masks.h"

namespace {

// Set position: decimal digits only (a leading zero is not an octal prefix).
uint32_t parse_position(std::string_view s, size_t line) {
  // Ten characters are enough for 4294967295, the largest value accepted, and they keep v far
  // below the 64-bit limit. A longer field already fails here, even if it is only padded with
  // zeros, so a wrapped v can never let it through.
  bool ok = !s.empty() && s.size() <= 10;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<uint64_t>(ch - '0');
  }
  // A ten-digit field can still be too large: 4294967296 passes the length test and is stopped
  // only by this comparison, before the cast would wrap it to 0.
  if (!ok || v > 0xFFFFFFFFULL)
    throw "invalid set position on line " + std::to_string(line) + " of the set list file (='" + std::string(s) +
        "'): must be a decimal number below 2^32.";
  return static_cast<uint32_t>(v);
}

// A given "--bsize" above the largest set reads every set in one chunk, as
// the largest set size does: the chunk buffers are sized by it. (The LD-matrix
// mode also blocks its list of variants by it and keeps the value.)
void cap_set_chunk(param* params, uint64_t largest_set) {
  // Clamping to INT32_MAX first makes the later cast exact, and the floor of 1 keeps a largest set
  // of 0 from giving a zero block size. With a block size of 1000 and a largest set of 120 the
  // result is 120; a block size of 50 stays 50.
  const int64_t most = std::max<int64_t>(1, static_cast<int64_t>(std::min<uint64_t>(largest_set, INT32_MAX)));
  if (!params->compute_corr && params->block_size > most) params->block_size = static_cast<int32_t>(most);
}

}  // namespace

// Reads one set per line as name, chromosome, position and variants, turns the variant names into
// indices into snpinfo and files each set under its chromosome in setinfo. The block size and
// max_set_size are derived from the sets read, then derived again if a selection by name removes
// some. The variant index, and the annotations when masks are built, must be loaded beforehand,
// since variants are looked up in both. Errors are thrown as strings.
void read_setlist(const in_files* files, param* params, filter* filters, set_lists_t& setinfo,
                  std::vector<snp>& snpinfo, uint64_t all_masks, double max_aaf, mstream& sout) {
  const bool loo = params->mask_loo || params->mask_lodo;
  const bool selection = params->keep_sets || params->rm_sets;
  sout << burden_file_label(" * set file") << ": [" << files->set_file << "] " << std::flush;
  Files f;
  f.openForRead(files->set_file, sout);
  std::ofstream report;
  const std::string report_name = files->out_file + "_masks_report.txt";
  if (params->check_mask_files) {
    openStream(report, report_name, std::ios::out | std::ios::app, sout);
    report << "\n## set file: [" << files->set_file << "]\n## list of variants not in annotation or genetic data "
              "input files\n";
  }

  // Earlier contents are discarded. Chromosome c is stored at index c - 1.
  setinfo.assign(params->n_chrom, std::vector<vset>());
  // A block size of 1 or less (or none) is replaced by the largest set size.
  const bool bsize_given = params->block_size >= 1;
  if (!bsize_given) params->block_size = 0;
  uint64_t max_size = 0;
  // Maps a set name to three numbers: its chromosome, its index in that chromosome's list and a
  // keep flag. It is filled only when a selection by name will be applied.
  std::map<std::string, std::vector<int>> set_map;
  // When keeping, sets start unmarked and a listed name turns the flag to 1; when removing, they
  // start at 1 and a listed name turns it to 0. If both options are on, keeping wins here and at
  // the selection below.
  const int keep0 = params->keep_sets ? 0 : 1;

  std::string line;
  // The views die with the next readLine, so whatever outlives the line, such as the set name and
  // the report names, is copied into strings.
  std::vector<std::string_view> tmp;  // fields of the current line (views into line)
  size_t near = variant_id_index::kStart;  // entry of the last variant found
  size_t n = 0, n_sets = 0;
  int n_partial = 0, n_all_unknown = 0;
  std::map<std::string, size_t> first_line;  // set name -> its line
  // Sets dropped because none of their variants is annotated for them:
  // the first few by name and line, and their count.
  std::vector<std::string> unannotated;
  int n_unannotated = 0;
  bool multi_chrom = false, aaf_missing = false;
  while (f.readLine(line)) {
    n++;
    split_fields(line, "\t ,", tmp);
    if (tmp.size() < 4)
      throw "incorrectly formatted file at line " + std::to_string(n) + " (has " + std::to_string(tmp.size()) +
          " columns)";
    // This comes after the column check, so a malformed line ahead of the wanted set still stops
    // the run. It comes before the name is recorded, so first_line stays empty when the wanted set
    // is never met.
    if (loo && tmp[0] != params->mask_loo_set) continue;
    vset s;
    s.ID.assign(tmp[0]);
    // Annotations, selections and results are keyed by the set name.
    const auto seen = first_line.emplace(s.ID, n);
    if (!seen.second)
      throw "set '" + s.ID + "' is listed twice in the set list file " + files->set_file + " (lines " +
          std::to_string(seen.first->second) + " and " + std::to_string(n) + ").";
    s.chrom = chrom_code(tmp[1], params->n_chrom);
    if (s.chrom == -1) throw std::string("unknown chromosome code in set list file.");
    if (params->select_chrs && !in_chrList(s.chrom, filters)) continue;
    // Parsed after the chromosome filter, so a bad position on a chromosome left out goes
    // unreported.
    s.pos = parse_position(tmp[2], n);

    std::vector<std::string> report_ids;
    bool unknown = false, not_annotated = false, any_annotated = false;
    // Created at the first variant that needs it and then shared, so the entries added for this
    // set point to one copy of its name.
    set_name_ref name_ref;  // the set's name for the annotations given here
    s.snp_indices.reserve(tmp.size() - 3);
    for (size_t i = 3; i < tmp.size(); i++) {
      const uint32_t* pos = filters->snp_id_index.find(tmp[i], near);
      if (pos == nullptr) {
        unknown = true;
        if (params->check_mask_files) report_ids.emplace_back(tmp[i]);
        continue;
      }
      const uint32_t idx = *pos;
      snp& v = snpinfo[idx];
      // A variant on another chromosome stays in the set, which remains filed under the chromosome
      // given on its line; the user only gets a warning.
      if (v.chrom != s.chrom) multi_chrom = true;
      if (params->build_masks) {
        auto a = v.anno.find(s.ID);
        if (a == v.anno.end()) {
          if (params->check_mask_files) report_ids.emplace_back(tmp[i]);
          if (!name_ref) name_ref = std::make_shared<const std::string>(s.ID);
          a = v.anno.emplace(name_ref, annoinfo{~uint64_t{0}, 1}).first;
          not_annotated = true;
        } else {
          any_annotated = true;
        }
        // The variant's categories occur in none of the masks, so it is dropped without counting
        // as unknown or unannotated.
        if ((a->second.category_bits & all_masks) == 0) continue;
      }
      if (params->set_aaf) {
        // A negative frequency stands for one that was not supplied. The variant is left out and
        // one warning for the whole file follows at the end.
        if (v.aaf < 0) {
          aaf_missing = true;
          continue;
        }
        // A max_aaf of 0 or less switches this limit off.
        if (max_aaf > 0 && v.aaf > max_aaf) continue;
      }
      s.snp_indices.push_back(idx);
    }
    // Only noted here; the error is thrown after the whole file is read and the report closed, so
    // the report covers every set. Variants missing from the genetic data do not set this flag.
    if (not_annotated && params->strict_check_burden) params->mask_files_disagree = true;
    if (unknown || not_annotated) {
      if (params->check_mask_files) report << s.ID << " " << print_csv(report_ids) << "\n";
      // A set is dropped for being empty only if some variant was unknown or unannotated. One
      // emptied purely by the mask or frequency filters goes on and is stored with no variants,
      // which is why sizes of 0 must be handled below.
      if (s.snp_indices.empty()) {
        n_all_unknown++;
        if (params->build_masks && not_annotated && !any_annotated) {
          if (n_unannotated < 5)
            unannotated.push_back("set '" + s.ID + "' (line " + std::to_string(n) +
                                  ") has no variant annotated for it in the annotation file");
          n_unannotated++;
        }
        continue;
      }
      n_partial++;
    }
    // Sorting brings repeats together so that unique can remove them: indices 7, 3, 7 become 3, 7.
    // The size limit and max_size therefore count distinct variants.
    std::sort(s.snp_indices.begin(), s.snp_indices.end());
    s.snp_indices.erase(std::unique(s.snp_indices.begin(), s.snp_indices.end()), s.snp_indices.end());
    if (!params->build_masks && s.snp_indices.size() > params->max_set_size_nomask)
      throw "set '" + s.ID + "' is larger than maximum allowed (=" + std::to_string(params->max_set_size_nomask) +
          ").";
    max_size = std::max<uint64_t>(max_size, s.snp_indices.size());
    std::vector<vset>& list = setinfo[s.chrom - 1];
    // The index must be taken before the push_back, while list.size() is still the slot this set
    // will get, and the name must be read before s is moved from.
    if (selection && !loo) set_map[s.ID] = {s.chrom, static_cast<int>(list.size()), keep0};
    list.push_back(std::move(s));
    n_sets++;
    // The one wanted set has been stored, so the rest of the file is not read or checked.
    if (loo) break;
  }
  f.closeFile();
  if (n_sets == 0) {
    // An empty first_line means the name was never met. If it was met but its set was skipped, the
    // messages below apply instead.
    if (loo && first_line.empty())
      throw "no sets are left to be analyzed.\n(the set '" + params->mask_loo_set + "' named by " +
          (params->mask_loo ? "--mask-lovo" : "--mask-lodo") + " is not in the set list file " + files->set_file +
          ")";
    if (n_unannotated > 0) throw "no sets are left to be analyzed.\n(" + unannotated[0] + ")";
    throw std::string("no sets are left to be analyzed.");
  }

  sout << "n_sets = " << n_sets << "\n";
  if (multi_chrom) sout << "WARNING: Detected at least one set where variants are not all in the same chromosome.\n";
  if (n_partial > 0)
    sout << "WARNING: Detected " << n_partial << " sets with variants not in genetic data or annotation files.\n";
  if (n_all_unknown > 0) {
    sout << "WARNING: Detected " << n_all_unknown << " sets with only unknown variants (these are ignored).\n";
    for (const std::string& u : unannotated) sout << "   -" << u << "\n";
    // At most five sets are named. With 8 such sets, five are listed and this line reports 3 more.
    if (n_unannotated > static_cast<int>(unannotated.size()))
      sout << "   -and " << (n_unannotated - static_cast<int>(unannotated.size()))
           << " more sets without an annotated variant\n";
  }
  if (params->check_mask_files) {
    report << "->Detected " << n_partial << " sets with variants not in genetic data or annotation files.\n";
    report << "->Detected " << n_all_unknown << " sets with only unknown variants.\n";
    closeStream(report, report_name);
    sout << "     +report on burden input files written to [" << report_name << "]\n";
  }
  if (params->strict_check_burden && params->mask_files_disagree)
    throw std::string("Annotation/Set list/Mask definition files don't agree.") +
        (params->check_mask_files ? " Check report for details."
                                  : " For more details, re-run with '--check-burden-files'.");
  if (aaf_missing) sout << "WARNING: Variants in the set list file not in the AAF file will be ignored.\n";
  // Every set is read in one chunk unless the user set the size; a set list
  // of empty sets still gets chunks of one.
  if (!bsize_given) params->block_size = static_cast<int32_t>(std::max<uint64_t>(1, max_size));
  // Remains 0 when all stored sets are empty, unlike the block size, which is at least 1.
  params->max_set_size = static_cast<int32_t>(max_size);
  cap_set_chunk(params, max_size);

  if (selection && !loo) {
    // The selection works on the name map built above.
    const bool keep = params->keep_sets;
    sout << (keep ? "   -keeping only specified sets\n" : "   -removing specified sets\n");
    check_in_map_from_files_sets(keep, set_map, keep ? files->file_sets_include : files->file_sets_exclude,
                                 params->set_select_list, sout);
    // The chosen sets go to a fresh container because erasing from setinfo would shift the indices
    // held in set_map.
    set_lists_t kept(params->n_chrom);
    size_t n_kept = 0;
    uint64_t kept_max = 0;
    // The map is walked in name order, so the kept sets of a chromosome end up sorted by name
    // instead of in file order; GENE10 comes before GENE2.
    for (auto& kv : set_map) {
      if (!kv.second[2]) continue;
      vset& s = setinfo[kv.second[0] - 1][kv.second[1]];
      // The size has to be read before the set is moved out on the next line.
      kept_max = std::max<uint64_t>(kept_max, s.snp_indices.size());
      kept[kv.second[0] - 1].push_back(std::move(s));
      n_kept++;
    }
    if (n_kept == 0) throw std::string("no set left to include in analysis.");
    setinfo.swap(kept);
    // Sizes are worked out again because the largest set may be gone: if sets of 500 and 120
    // variants were read and the first is removed, both values fall to 120. A size given by the
    // user is only lowered by the cap.
    if (!bsize_given) params->block_size = static_cast<int32_t>(std::max<uint64_t>(1, kept_max));
    params->max_set_size = static_cast<int32_t>(kept_max);
    cap_set_chunk(params, kept_max);
    sout << "     +number of sets remaining in the analysis = " << n_kept << "\n";
  }
}

// Sets the third number of each named entry to 1 when keeping or 0 when removing, and leaves other
// entries at the value the caller gave them. Each source is a comma-separated list of names if
// are_lists is true, otherwise a file with one name per line.
void check_in_map_from_files_sets(bool keep, std::map<std::string, std::vector<int>>& set_map,
                                  const std::vector<std::string>& sources, bool are_lists, mstream& sout) {
  auto mark = [&](const std::string& name) {
    auto it = set_map.find(name);
    // A name not in the map is passed over silently, and repeating a name changes nothing.
    if (it != set_map.end()) it->second[2] = keep ? 1 : 0;
  };
  for (const std::string& src : sources) {
    if (are_lists) {
      for (const std::string& name : string_split(src, ",")) {
        if (name.find_first_of(" \t") != std::string::npos)
          throw "set name '" + name + "' given in --" + (keep ? "extract" : "exclude") +
              "-setlist contains a blank (a set name is one word, as in the set list file).";
        mark(name);
      }
      continue;
    }
    Files f;
    f.openForRead(src, sout);
    std::string line;
    size_t n = 0;
    while (f.readLine(line)) {
      n++;
      // The set list splits its fields at blanks, so a name holding one
      // would never be met.
      if (line.find_first_of(" \t") != std::string::npos)
        throw "set name '" + line + "' on line " + std::to_string(n) + " of file " + src +
            " contains a blank (a set name is one word, as in the set list file).";
      mark(line);
    }
    f.closeFile();
  }
}
