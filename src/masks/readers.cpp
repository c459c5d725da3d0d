// Readers of the burden-test inputs: annotation labels, annotations,
// allele frequencies and mask definitions. Fields are split at tabs, spaces
// and commas; files may be gzip-compressed; variants are named by their ID in
// the genotype data and IDs absent from it are passed over.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <sstream>
#include <unordered_map>

#include "frame/option_values.h"
#include "frame/text_utils.h"
#include "masks/masks.h"

namespace {

// Loads the inputs of the burden masks and ties them together through category bits. Labels, when
// given, fix the bits first; the annotation reader then records on each matched variant, per set,
// its category bit and domain bits, adding categories as it meets them when there was no label
// file. Frequencies go onto the same variant records, and mask definitions become ORs of the bits
// found in the shared category map, so they are read after the annotations. Bad input stops the
// readers with a thrown std::string, while variants missing from the ID index are skipped.
const char* const kDelims = "\t ,";

// Builds the text only; the callers throw it, as a std::string.
std::string line_error(size_t n) { return "incorrectly formatted file at line " + std::to_string(n); }

}  // namespace

// setw pads but does not cut, so a label longer than 20 characters comes out whole.
std::string burden_file_label(const std::string& label) {
  std::ostringstream os;
  os << std::left << std::setw(20) << label;
  return os.str();
}

// read_masks must stay behind the two readers that fill anno_map: a category not yet in the map
// would count as unknown and could drop its mask.
void get_masks_info(const in_files* files, param* params, filter* filters, std::map<std::string, anno_name>& anno_map,
                    std::map<std::string, std::map<std::string, uint64_t>>& regions, std::vector<maskinfo>& minfo,
                    std::vector<std::vector<std::string>>& mask_out, uint64_t& all_masks, std::vector<snp>& snpinfo,
                    mstream& sout) {
  if (params->w_anno_lab) read_anno_cat(files, params, anno_map, sout);
  read_anno(params, files, filters, anno_map, regions, snpinfo, sout);
  if (params->set_aaf) read_aafs(params->numerical_tolerance, files, filters, snpinfo,
                                 params->singleton_carriers_from_aaf, sout);
  read_masks(files, params, anno_map, minfo, mask_out, all_masks, sout);
}

// Turns each "number label" line into a map entry whose bit position is the number: "3 LoF" gives
// bit 1 << 3 = 8. Numbers may come in any order and leave gaps.
void read_anno_cat(const in_files* files, param* params, std::map<std::string, anno_name>& anno_map, mstream& sout) {
  sout << burden_file_label(" * annotation labels") << ": [" << files->anno_labs_file << "] " << std::flush;
  Files f;
  f.openForRead(files->anno_labs_file, sout);
  std::string line;
  size_t n = 0;
  // Needed beside anno_map, which is keyed by text and would take "1" and "01" as two categories
  // sharing one bit.
  std::map<long long, std::string> by_value;  // number -> key as written
  while (f.readLine(line)) {
    n++;
    const std::vector<std::string> tmp = string_split(line, kDelims);
    if (tmp.size() != 2) throw line_error(n);
    long long v = 0;
    // This range check also guards the shift below: a negative v, or one of 64 and more, would be
    // undefined for a 64-bit value.
    if (!option_values::whole_number(tmp[0], v) || v < 0 || v >= params->max_cat)
      throw "category must be <= " + std::to_string(params->max_cat - 1) + " on line " + std::to_string(n) + " (=" +
          tmp[0] + ").";
    // Keys are compared by value: "01" and "1" name the same category bit.
    if (anno_map.count(tmp[0]) || by_value.count(v))
      throw "duplicate category on line " + std::to_string(n) + " (=" + tmp[0] + ").";
    by_value[v] = tmp[0];
    // The key keeps its spelling and later lookups compare text, so a category entered here as
    // "02" has to be written "02" in the annotation and mask files too.
    anno_map[tmp[0]] = anno_name{tmp[1], uint64_t{1} << v};
  }
  f.closeFile();
  // Bit 1 belongs to category 0, which gets the label NULL unless the file names it. Testing by
  // value means that "00" counts as naming it.
  if (!by_value.count(0)) anno_map["0"] = anno_name{"NULL", 1};
  sout << "n_categories = " << anno_map.size() << "\n";
}

// Works line by line: check the field count, find the variant, apply the leave-one-out filters,
// then settle the domain bit and the category bit and store both under the set name. Field counts
// are checked before the lookup, so a malformed line is an error even when its variant is not in
// the data.
void read_anno(param* params, const in_files* files, filter* filters, std::map<std::string, anno_name>& anno_map,
               std::map<std::string, std::map<std::string, uint64_t>>& regions, std::vector<snp>& snpinfo,
               mstream& sout) {
  const bool loo = params->mask_loo || params->mask_lodo;
  // NULL occupies bit 0, so from here on the map size is the position of the next free bit.
  if (!params->w_anno_lab) anno_map["NULL"] = anno_name{"NULL", 1};
  sout << burden_file_label(" * annotations ") << ": [" << files->anno_file << "] \n";
  // The column number is 1-based, and the first three columns hold the variant, set and category.
  if (params->vc_with_weights && params->vc_weight_col < 4)
    throw "invalid column index specified for user-defined weights (=" + std::to_string(params->vc_weight_col) + ")";

  Files f;
  f.openForRead(files->anno_file, sout);
  std::string line, set_name, key;
  // The views die with the next readLine, so whatever outlives the line is copied into a string
  // first.
  std::vector<std::string_view> tmp;  // fields of the current line (views into line)
  // One copy of each set name, shared by the annotations of its variants.
  std::unordered_map<std::string, set_name_ref> names;
  set_name_ref name_ref;
  size_t near = variant_id_index::kStart;  // entry of the last variant found
  size_t n = 0, n_used = 0;
  bool layout_set = false;
  bool domains = false;
  size_t n_domain_pairs = 0;
  while (f.readLine(line)) {
    n++;
    split_fields(line, kDelims, tmp);
    // The first line fixes the layout for the whole file, even if its variant is then skipped.
    // Without weights or LOVO domain mode, exactly four fields mean variant, set, domain,
    // category; any other count means no domains, with the category third and further fields
    // ignored.
    if (!layout_set) {
      layout_set = true;
      if (params->vc_with_weights) {
        domains = false;
      } else if (params->mask_loo_domain_mode) {
        if (tmp.size() != 4) throw std::string("annotation file has fewer than 4 columns for LOVO.");
        domains = true;
      } else {
        domains = tmp.size() == 4;
      }
      params->w_regions = domains;
    }
    // Field counts of the layout.
    if (params->vc_with_weights) {
      if (tmp.size() < static_cast<size_t>(params->vc_weight_col)) throw line_error(n);
    } else if (domains) {
      if (tmp.size() != 4) throw line_error(n);
    } else if (tmp.size() < 3) {
      throw line_error(n);
    }

    const uint32_t* pos = filters->snp_id_index.find(tmp[0], near);
    if (pos == nullptr) continue;
    snp& s = snpinfo[*pos];
    // Filtering comes before bits are handed out, so without a label file the categories found
    // only in other sets take up none of the limited bits.
    if (loo && tmp[1] != params->mask_loo_set) continue;
    if (params->mask_loo && domains && params->mask_loo_domain_mode && tmp[2] != params->mask_loo_domain) continue;
    set_name.assign(tmp[1]);
    // Consecutive lines of one set reuse the last reference and skip the hash lookup.
    if (!name_ref || *name_ref != set_name) {
      set_name_ref& r = names[set_name];
      if (!r) r = std::make_shared<const std::string>(set_name);
      name_ref = r;
    }

    // With domains a variant may recur in a set, once per domain; without them a second line is an
    // error. The iterator is used again further down, so s.anno must not change in between.
    auto known = s.anno.find(set_name);
    if (!domains && known != s.anno.end()) throw "duplicate variant annotations at line " + std::to_string(n) + ".";

    uint64_t region_bit = 0;
    if (domains) {
      // Domain bits are numbered within each set, so one domain name can have different bits in
      // different sets.
      std::map<std::string, uint64_t>& dm = regions[set_name];
      key.assign(tmp[2]);
      auto d = dm.find(key);
      if (d == dm.end()) {
        if (static_cast<int>(dm.size()) >= params->max_domains)
          throw "cannot have more than " + std::to_string(params->max_domains) + " domains per set.";
        // The size is read before the insertion: a set's first domain gets 1, its third 4.
        region_bit = uint64_t{1} << dm.size();
        dm[key] = region_bit;
        n_domain_pairs++;
      } else {
        region_bit = d->second;
      }
    }

    key.assign(domains ? tmp[3] : tmp[2]);  // the category
    auto c = anno_map.find(key);
    uint64_t cat_bit;
    if (c == anno_map.end()) {
      // A label file closes the list of categories; without one, a new name is given the next bit.
      if (params->w_anno_lab) throw "unknown category at line " + std::to_string(n) + " (=" + key + ").";
      if (static_cast<int>(anno_map.size()) >= params->max_cat)
        throw "cannot have more than " + std::to_string(params->max_cat) + " categories (including NULL category).";
      // Must precede the insertion, which changes the size. With NULL alone in the map the first
      // new category gets 1 << 1 = 2, the next one 4.
      cat_bit = uint64_t{1} << anno_map.size();
      anno_map[key] = anno_name{key, cat_bit};
    } else {
      cat_bit = c->second.id;
    }

    // Repeated lines must agree on the category, and their domains are merged: bits 1 and 4 give
    // region_bits 5.
    if (known != s.anno.end()) {
      if (known->second.category_bits != cat_bit)
        throw "inconsistent variant annotation at line " + std::to_string(n) + ".";
      known->second.region_bits |= region_bit;
    } else {
      s.anno.emplace(name_ref, annoinfo{region_bit, cat_bit});
    }

    if (params->vc_with_weights) {
      // Converts the 1-based column to an index: column 4 is tmp[3]. A weight of 0 is accepted, a
      // negative one stops the run.
      const std::string wf(tmp[params->vc_weight_col - 1]);
      const double w = convertDouble(wf, params, sout);
      if (w < 0) throw "weight = " + wf + " for variant " + std::string(tmp[0]) + " in set " + set_name;
      s.set_weights.emplace(name_ref, w);
    }
    n_used++;
  }
  f.closeFile();

  // Counts lines that passed both the ID lookup and the filters, so a wrong set name in a
  // leave-one-out run ends here as well.
  if (n_used == 0)
    throw std::string("annotation information could not be read. Perhaps check variant IDs matches those in the "
                      "genotype file?") +
        (loo ? " (Or set name for LOVO/LODO matches with that in annotation file?)" : "");
  if (!params->w_anno_lab) {
    if (anno_map.empty()) throw std::string("there are no annotation categories read from file.");
    sout << "   +number of annotations categories = " << anno_map.size() << "\n";
  }
  if (domains) {
    if (n_domain_pairs == 0) throw std::string("there are no domains read from file.");
    sout << "   +number of domains across all sets = " << n_domain_pairs << "\n";
  }
}

// Compares text, not value: "1.0" or "01" is rejected.
bool check_singleton_column(const std::string& field) {
  if (field == "0") return false;
  if (field == "1") return true;
  throw "unindentified value in third column ('=" + field + "')";
}

// The first line selects the layout. A leading "#" marks a header whose columns are located by
// name; otherwise the ID and frequency are the first two fields and that line is already data.
void read_aafs(double /*tol*/, const in_files* files, filter* filters, std::vector<snp>& snpinfo, bool set_singletons,
               mstream& sout) {
  sout << burden_file_label(" * user-given AAFs ") << ": [" << files->aaf_file << "] \n";
  Files f;
  f.openForRead(files->aaf_file, sout);
  std::string line;
  if (!f.readLine(line)) throw line_error(1);
  std::vector<std::string> tmp = string_split(line, kDelims);
  if (tmp.size() < 2) throw line_error(1);

  size_t id_col = 0, aaf_col = 1, needed = 2;
  bool first_is_data = true;
  if (!tmp[0].empty() && tmp[0][0] == '#') {
    const int ci = find_col(tmp, "ID"), ca = find_col(tmp, "ALT_FREQS");
    if (ci < 0 || ca < 0) throw std::string("could not find 'ID' or 'ALT_FREQS' in header");
    // The singleton flag is read from the fixed third field, which a layout located by column name
    // does not reserve for it.
    if (set_singletons) throw std::string("cannot use --set-singleton with PLINK AAF file");
    id_col = static_cast<size_t>(ci);
    aaf_col = static_cast<size_t>(ca);
    // Fewest fields that reach both columns: indices 1 and 4 need 5 fields.
    needed = std::max(id_col, aaf_col) + 1;
    first_is_data = false;
  } else if (set_singletons) {
    if (tmp.size() < 3) throw std::string("not enough columns in AAF file in line 1");
    sout << "  -using third column to identify singleton variants\n";
    needed = 3;
  }

  size_t n = 1, n_done = 0;
  std::string v;  // the frequency field, NUL-terminated for strtof
  size_t near = variant_id_index::kStart;  // entry of the last variant found
  // Generic because the first line arrives as strings and the later ones as string views. If a
  // variant is listed twice, the later line overwrites the earlier frequency.
  auto process = [&](const auto& fl) {
    if (fl.size() < needed) throw line_error(n);
    const uint32_t* pos = filters->snp_id_index.find(fl[id_col], near);
    if (pos == nullptr) return;
    v.assign(fl[aaf_col]);
    // strtof sets errno only on failure, so a leftover ERANGE would reject a good number.
    errno = 0;
    char* end = nullptr;
    const float x = std::strtof(v.c_str(), &end);
    // The whole field is the number ("0.1x" is not 0.1), from 0 to 1.
    const std::string place = "\n(file " + files->aaf_file + ", line " + std::to_string(n) + ", column " +
                              std::to_string(aaf_col + 1) + ": an allele frequency is a number from 0 to 1)";
    // Catches, in turn, a field with no number, trailing characters, a value beyond float range
    // such as 1e39, and spelled-out "nan" or "inf".
    if (end == v.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(x))
      throw "only numerical values are allowed in column #" + std::to_string(aaf_col) + " (='" + v + "')" + place;
    if (!(x >= 0 && x <= 1))
      throw "allele frequency out of range in column #" + std::to_string(aaf_col) + " (='" + v + "')" + place;
    snp& s = snpinfo[*pos];
    s.aaf = x;
    if (set_singletons) s.singleton = check_singleton_column(std::string(fl[2]));
    n_done++;
  };
  if (first_is_data) process(tmp);
  std::vector<std::string_view> fields;  // fields of the current line (views into line)
  while (f.readLine(line)) {
    n++;
    split_fields(line, kDelims, fields);
    process(fields);
  }
  f.closeFile();
  if (n_done == 0) throw std::string("could not process any variant in the AAF file");
}

// Resolves each mask's categories to bits: categories with bits 2 and 8 give id 10. Unknown
// categories are left out of the mask, and a mask with no known one is dropped.
void read_masks(const in_files* files, param* params, std::map<std::string, anno_name>& anno_map,
                std::vector<maskinfo>& minfo, std::vector<std::vector<std::string>>& mask_out, uint64_t& all_masks,
                mstream& sout) {
  const bool loo = params->mask_loo || params->mask_lodo;
  sout << burden_file_label(" * masks ") << ": [" << files->mask_file << "] " << std::flush;
  std::ofstream report;
  const std::string report_name = files->out_file + "_masks_report.txt";
  if (params->check_mask_files) {
    openStream(report, report_name, std::ios::out | std::ios::trunc, sout);
    report << "## mask file: [" << files->mask_file << "]\n## list of unknown annnotations in mask file\n";
  }
  Files f;
  f.openForRead(files->mask_file, sout);
  std::string line;
  size_t n = 0;
  int n_unknown = 0, n_dropped = 0;
  // Filled after the leave-one-out filter, so in such a run it stays empty when the requested mask
  // is not in the file; the final error relies on this.
  std::map<std::string, size_t> first_line;  // mask name -> line that defines it
  while (f.readLine(line)) {
    n++;
    const std::vector<std::string> tmp = string_split(line, kDelims);
    if (tmp.size() < 2) throw line_error(n);
    if (loo && tmp[0] != params->mask_loo_name) continue;
    // Masks are told apart by name in every output: a second definition
    // would give two masks of one name.
    const auto seen = first_line.emplace(tmp[0], n);
    if (!seen.second)
      throw "mask '" + tmp[0] + "' is defined twice in the mask definition file " + files->mask_file +
          " (lines " + std::to_string(seen.first->second) + " and " + std::to_string(n) + ").";
    maskinfo m;
    m.name = tmp[0];
    std::vector<std::string> labels, unknown;
    for (size_t i = 1; i < tmp.size(); i++) {
      if (tmp[i].empty()) continue;
      auto c = anno_map.find(tmp[i]);
      if (c != anno_map.end()) {
        labels.push_back(c->second.name);
        m.id |= c->second.id;
      } else {
        // Only raises a flag; reading goes on so that the report can list the unknown names of all
        // masks.
        if (params->strict_check_burden) params->mask_files_disagree = true;
        unknown.push_back(tmp[i]);
      }
    }
    if (!unknown.empty()) {
      if (params->check_mask_files) report << m.name << " " << print_csv(unknown) << "\n";
      // A dropped mask stays in first_line, so defining its name again is still an error. It is
      // counted in n_dropped only, which keeps the two warnings from overlapping.
      if (labels.empty()) {
        n_dropped++;
        continue;
      }
      n_unknown++;
    }
    if (labels.empty()) continue;  // only empty keys: nothing to mask
    // mask_out and minfo grow together, one entry each per kept mask, which keeps their entries in
    // the same order.
    mask_out.push_back({m.name, print_csv(labels)});
    minfo.push_back(m);
    params->mask_map[m.name] = true;
    all_masks |= m.id;
  }
  f.closeFile();

  sout << "n_masks = " << minfo.size() << "\n";
  if (n_unknown > 0) sout << "WARNING: Detected " << n_unknown << " masks with unknown annotations.\n";
  if (n_dropped > 0)
    sout << "WARNING: Detected " << n_dropped << " masks with only unknown annotations (these are ignored).\n";
  if (params->check_mask_files) {
    report << "->Detected " << n_unknown << " masks with unknown annotations.\n";
    report << "->Detected " << n_dropped << " masks with only unknown annotations.\n";
    closeStream(report, report_name);
  }
  if (minfo.empty()) {
    // Separates a requested mask that no line defines from one that was found but dropped for lack
    // of known categories, which gets the general message.
    if (loo && first_line.empty())
      throw "no masks are left to be included in the analysis.\n(the mask '" + params->mask_loo_name +
          "' named by " + (params->mask_loo ? "--mask-lovo" : "--mask-lodo") +
          " is not defined in the mask definition file " + files->mask_file + ")";
    throw std::string("no masks are left to be included in the analysis.");
  }
}
