// Per-trait sample-ID files of "--write-samples".
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/files.h"
#include "pheno/output_names.h"
#include "pheno/prep.h"

// Writes one file per switched-on trait, listing the FID and IID of the samples its mask keeps.
// IDs are first placed in a table by genotype row and then written in row order, since
// sample_index iterates in its own order.
void write_ids(const in_files* files, param* params, const phenodt* pheno_data, mstream& sout) {
  sout << " * user specified to write sample IDs for each trait" << "\n";
  const size_t n = params->n_geno_samples;
  if (params->sample_fid_iid.size() != n)
    throw std::runtime_error("write_ids: sample IDs were not kept for the genotype samples");
  std::vector<std::string> table(n);

  for (int i = 0; i < params->n_pheno; i++) {
    if (!params->pheno_pass(i)) continue;
    const std::string& name = files->pheno_names[i];
    Files out;
    out.openForWrite(trait_file_name(files->out_file, name, ".quorvel.ids"), sout);
    if (params->print_pheno_name) out << name << "\tNA\n";

    for (const auto& entry : params->sample_index) {
      const uint32_t s = entry.second;
      // The table is shared by all traits, so rows may hold text from an earlier one; the mask
      // test in the writing loop skips them.
      if (pheno_data->masks(s, i)) table[s] = params->sample_fid_iid[s].first + "\t" + params->sample_fid_iid[s].second;
    }
    // The last line has no line end when the count still matches n_analyzed.
    int64_t written = 0;
    const int64_t n_analyzed = static_cast<int64_t>(pheno_data->n_analyzed(i));
    for (size_t j = 0; j < n; j++) {
      if (!pheno_data->masks(j, i)) continue;
      out << table[j];
      written++;
      if (written != n_analyzed) out << "\n";
    }
    out.closeFile();
  }

  // Swapping with an empty vector releases the memory, which clear() need not do. After that, a
  // second call would fail the size check at the top.
  if (!params->write_masks) std::vector<std::pair<std::string, std::string>>().swap(params->sample_fid_iid);
}
