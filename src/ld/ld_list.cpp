// The list of entries of the LD matrix: the "--ld-extract" file, or the
// variants of "--extract" kept with "--forcein-vars", or every variant.
#include <string>
#include <vector>

#include "frame/files.h"
#include "ld/ld.h"

namespace {

// Enters name at the next row of the matrix.
void add_entry(std::map<std::string, uint32_t>& ld_order, const std::string& name) {
  ld_order.emplace(name, static_cast<uint32_t>(ld_order.size()));
}

}  // namespace

void check_ld_list(const variant_id_index& index, in_files* files, param* params,
                   mstream& sout) {
  std::map<std::string, uint32_t>& ld_order = params->ld_order;
  std::vector<uint32_t>& offsets = params->ld_sv_offsets;
  offsets.clear();

  if (params->ld_list_file.empty()) {
    // The variants recorded from "--extract", or every variant, taken in
    // the byte order of their IDs.
    if (ld_order.empty())
      index.for_each([&](std::string_view id, uint32_t pos) { ld_order.emplace(std::string(id), pos); });
    for (const auto& kv : ld_order)
      if (const uint32_t* pos = index.find(kv.first)) offsets.push_back(*pos);
    return;
  }

  ld_order.clear();
  std::vector<std::string> set_names;
  Files f;
  f.openForRead(params->ld_list_file, sout);
  std::string line;
  while (f.readLine(line)) {
    const std::vector<std::string> tokens = string_split(line, "\t ");
    if (tokens.size() < 2) throw std::string("incorrectly formatted file (fewer than 2 entries)");
    const std::string& kind = tokens[0];
    const std::string& name = tokens[1];
    if (ld_order.count(name)) continue;  // the first line of a name keeps its row
    if (kind == "sv") {
      if (const uint32_t* pos = index.find(name)) offsets.push_back(*pos);
    } else if (kind == "mask") {
      if (tokens.size() < 3) throw std::string("incorrectly formatted file (fewer than 3 entries)");
      const std::string& set = tokens[2];
      // Set-list fields are split at commas, so no set is named with one; a
      // comma here would make the name select other sets.
      if (set.find(',') != std::string::npos)
        throw "set name '" + set + "' in the --ld-extract file contains a comma";
      set_names.push_back(set);
    } else {
      throw "unrecognized entry in first column (=" + kind + "). Should be sv/mask";
    }
    add_entry(ld_order, name);
  }
  f.closeFile();

  if (set_names.empty()) {
    params->build_masks = false;
    return;
  }
  // Only the named sets are read, as with "--extract-setlist".
  std::string joined;
  for (size_t i = 0; i < set_names.size(); i++) joined += (i ? "," : "") + set_names[i];
  files->file_sets_include = {joined};
  params->set_select_list = true;
  params->keep_sets = true;
}
