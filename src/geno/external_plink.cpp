// Separate PLINK 1 and PLINK 2 filesets of conditioning or interacting
// variants: only what is needed to find the requested variants and to match
// the file's samples to the run's analysed samples is read.
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "frame/files.h"
#include "frame/text_utils.h"
#include "geno/geno.h"
#include "geno/named_variants.h"

namespace {

// Fills sample_kept / sample_pos from the "FID_IID" keys of the file's samples.
void match_samples(ext_geno_info& ext, const std::vector<std::string>& keys,
                   const Eigen::Ref<const ArrayXb>& mask, const param* params) {
  // Both arrays are indexed by the sample's place in the file. A position of 0 is also the
  // default, so sample_pos means something only where sample_kept is true.
  ext.sample_kept.assign(keys.size(), false);
  ext.sample_pos.assign(keys.size(), 0);
  bool any = false;
  for (size_t i = 0; i < keys.size(); i++) {
    auto it = params->sample_index.find(keys[i]);
    if (it == params->sample_index.end()) continue;
    const uint32_t p = it->second;
    // A sample known to the run but not analysed is treated like one the run does not have.
    if (p >= static_cast<uint32_t>(mask.size()) || !mask(p)) continue;
    ext.sample_kept[i] = true;
    ext.sample_pos[i] = static_cast<int32_t>(p);
    any = true;
  }
  // At least one kept sample is guaranteed from here on; prep_pgen relies on it when it gives an
  // empty subset the meaning "all samples".
  if (!any) throw std::string("none of the analyzed samples are present in the file");
}

// Skips the lines before the header of a .psam / .pvar and returns the header
// fields: the first line whose first field is `header_start`.
std::vector<std::string> find_header(Files& f, const std::string& header_start, const std::string& kind,
                                     bool refuse_iid) {
  std::string line;
  while (f.readLine(line)) {
    std::vector<std::string> fields = string_split(line, "\t ");
    // Only lines before the header are tested here, since the function returns as soon as it meets
    // the header.
    if (fields.empty() || fields[0].empty())
      throw "no blank lines should be before the header line in " + kind + " file.";
    if (refuse_iid && fields[0] == "#IID")
      throw std::string("invalid header (must start with #FID [not #IID]).");
    if (fields[0] == header_start) return fields;
  }
  // No header found: callers see an empty list and refuse it through their own check on its size.
  // On success the stream is left at the first line after the header.
  return {};
}

// Record indexes are held in 64 bits but passed to the .pgen reader as int; this check must come
// before that cast, which could otherwise change the index.
void check_row_index(uint64_t index) {
  if (index > static_cast<uint64_t>(std::numeric_limits<int>::max()))
    throw "variant index out of range in pgen file (" + std::to_string(index) + ")";
}

}  // namespace

// Reads the metadata only; the .bed itself is opened later by read_snps_bed, which needs the
// sample arrays filled by read_fam and the lookup table made here.
void setup_bed(ext_geno_info& ext, const geno_file_info& info, ext_variant_map& variants,
               const Eigen::Ref<const ArrayXb>& mask, param* params, mstream& sout) {
  sout << "      -extracting variants using BED file prefix [" << info.file << "]" << std::endl;
  const uint32_t n_variants = read_bim(variants, info, params, sout);
  const uint32_t n_samples = read_fam(ext, info, mask, params, sout);
  if (params->debug) std::cerr << "Nsamples=" << n_samples << "\tNvariants=" << n_variants << "\n";
  // The table is kept in params and shared, so it is built only if nothing has filled it yet.
  if (params->bed_lookup_table.empty()) buildLookupTable(params->bed_lookup_table);
}

// The .pvar and .psam come first because prep_pgen checks the .pgen against their counts and
// builds its sample subset from the sample_kept that read_psam fills.
void setup_pgen(ext_geno_info& ext, const geno_file_info& info, ext_variant_map& variants,
                const Eigen::Ref<const ArrayXb>& mask, param* params, mstream& sout) {
  sout << "      -extracting variants using PGEN file prefix [" << info.file << "]" << std::endl;
  const uint32_t n_variants = read_pvar(variants, info, params, sout);
  const uint32_t n_samples = read_psam(ext, info, mask, params, sout);
  prep_pgen(n_samples, n_variants, ext, info);
}

// Returns the number of samples in the file, matched or not. Samples are matched only after the
// whole file is read, by their "FID_IID" keys.
uint32_t read_fam(ext_geno_info& ext, const geno_file_info& info, const Eigen::Ref<const ArrayXb>& mask,
                  const param* params, mstream& sout) {
  Files f;
  f.openForRead(metadata_file_name(info.file, ".fam"), sout);
  std::vector<std::string> keys;
  std::string line;
  uint32_t lineno = 0;
  while (f.readLine(line)) {
    lineno++;
    removeCarriageReturn(line);
    std::vector<std::string> fields = string_split(line, "\t ");
    if (fields.size() < 6) throw "incorrectly formatted fam file at line " + std::to_string(lineno);
    // One key per line, with none skipped, so that a key's index equals the sample's place in each
    // .bed record.
    keys.push_back(fields[0] + "_" + fields[1]);
  }
  f.closeFile();
  match_samples(ext, keys, mask, params);
  return lineno;
}

uint32_t read_psam(ext_geno_info& ext, const geno_file_info& info, const Eigen::Ref<const ArrayXb>& mask,
                   const param* params, mstream& sout) {
  Files f;
  f.openForRead(metadata_file_name(info.file, ".psam"), sout);
  std::vector<std::string> header = find_header(f, "#FID", "psam", true);
  // Fixes FID and IID as the first two columns, which the loop below reads by position.
  if (header.size() < 2 || header[1] != "IID") throw std::string("header does not have the correct format.");

  std::vector<std::string> keys;
  std::string line;
  uint32_t lineno = 0;
  while (f.readLine(line)) {
    // Counts the sample lines after the header, so it ends as the sample count, and line numbers
    // in the error message start at 1 just below the header.
    lineno++;
    std::vector<std::string> fields = string_split(line, "\t ");
    if (fields.size() < 2) throw "incorrectly formatted psam file at line " + std::to_string(lineno);
    keys.push_back(fields[0] + "_" + fields[1]);
  }
  f.closeFile();
  match_samples(ext, keys, mask, params);
  return lineno;
}

uint32_t read_bim(ext_variant_map& variants, const geno_file_info& info, const param* params, mstream& sout) {
  Files f;
  const std::string name = metadata_file_name(info.file, ".bim");
  f.openForRead(name, sout);
  std::string line;
  uint64_t lineno = 0;
  while (f.readLine(line)) {
    lineno++;
    removeCarriageReturn(line);
    std::vector<std::string> fields = string_split(line, "\t ");
    if (fields.size() < 6) throw "incorrectly formatted bim file at line " + std::to_string(lineno);
    if (is_negative_position(fields[3])) continue;  // left out, as in the main fileset
    const int32_t chrom = chrStrToInt(fields[0], params->n_chrom);
    if (chrom < 1)
      throw unusable_chromosome_text("bim", name, lineno, fields[0], params->n_chrom, "--bfile " + info.file,
                                     "--make-bed");
    // Holds the record index first, which get_snps_offset takes, and then the chromosome code.
    variants.emplace(fields[1], std::array<uint64_t, 2>{lineno - 1, static_cast<uint64_t>(chrom)});
  }
  f.closeFile();
  // This is the number of variants in the map, so lines left out for a negative position are not
  // in it.
  return static_cast<uint32_t>(variants.size());
}

uint32_t read_pvar(ext_variant_map& variants, const geno_file_info& info, const param* params, mstream& sout) {
  Files f;
  const std::string name = metadata_file_name(info.file, ".pvar");
  f.openForRead(name, sout);
  std::vector<std::string> header = find_header(f, "#CHROM", "pvar", false);
  // The columns after the first may come in any order; only their presence is checked. find_header
  // has already made sure that the first one is #CHROM.
  if (header.size() < 5 || find_col(header, "POS") < 0 || find_col(header, "ID") < 0 ||
      find_col(header, "REF") < 0 || find_col(header, "ALT") < 0)
    throw std::string("header of pvar file does not have correct format.");
  // Converted only after the check above, since a missing column gives a negative number. For a
  // header "#CHROM POS ID REF ALT" the result is 2.
  const size_t id_col = static_cast<size_t>(find_col(header, "ID"));

  std::string line;
  uint64_t lineno = 0;
  while (f.readLine(line)) {
    lineno++;
    std::vector<std::string> fields = string_split(line, "\t ");
    // A line too short for its ID column is refused like any short line.
    if (fields.size() < 5 || fields.size() <= id_col)
      throw "incorrectly formatted pvar file at line " + std::to_string(lineno);
    const int32_t chrom = chrStrToInt(fields[0], params->n_chrom);
    if (chrom < 1)
      throw unusable_chromosome_text("pvar", name, lineno, fields[0], params->n_chrom, "--pfile " + info.file,
                                     "--make-pgen");
    // As for the .bim, the stored index counts from 0 at the first line after the header and
    // serves as the variant's index in the .pgen.
    variants.emplace(fields[id_col], std::array<uint64_t, 2>{lineno - 1, static_cast<uint64_t>(chrom)});
  }
  f.closeFile();
  return static_cast<uint32_t>(variants.size());
}

// Opens the .pgen for the matched samples only and refuses it if its counts disagree with the
// metadata, since record indexes and sample positions taken from the text files would then point
// at the wrong data.
void prep_pgen(uint32_t n_samples, uint32_t n_variants, ext_geno_info& ext, const geno_file_info& info) {
  std::vector<int> subset;
  // The reader's subset is numbered from 1: kept file samples 0 and 2 are passed as 1 and 3.
  for (size_t i = 0; i < ext.sample_kept.size(); i++)
    if (ext.sample_kept[i]) subset.push_back(static_cast<int>(i + 1));
  // An empty subset stands for every sample. It cannot be confused with "none kept", which
  // match_samples has already refused.
  if (subset.size() == static_cast<size_t>(n_samples)) subset.clear();

  ext.pgen_reader.Load(info.file + ".pgen", n_samples, subset, 1);
  if (ext.pgen_reader.GetRawSampleCt() != n_samples)
    throw std::string("number of samples in pgen file and psam file don't match.");
  if (ext.pgen_reader.GetVariantCt() != n_variants)
    throw std::string("number of variants in pgen file and pvar file don't match.");
  if (ext.pgen_reader.GetMaxAlleleCt() != 2) throw std::string("only bi-allelic variants are accepted.");
  // Remembered so that read_snps_pgen can choose between reading dosages and hardcalls.
  ext.dosages_present = ext.pgen_reader.DosagePresent();
}

// Replaces the requested IDs by those present in the file, each with its record index. IDs that
// are not found are dropped without a message, and only an empty result is an error, so callers
// must use the size of the map after this call.
void get_snps_offset(std::map<std::string, uint64_t>& requested, const ext_variant_map& variants, mstream&) {
  std::map<std::string, uint64_t> found;
  for (const auto& kv : requested) {
    auto it = variants.find(kv.first);
    if (it != variants.end()) found[kv.first] = it->second[0];
  }
  requested.swap(found);
  if (requested.empty()) throw std::string("none of the conditional variants were found in the genotype file");
}

// Column c of G receives the c-th variant in the map's order, which is sorted by ID and not by
// file position; G needs a column for each entry of requested. Rows are the run's sample
// positions, not the file's.
void read_snps_bed(bool mean_impute, const std::map<std::string, uint64_t>& requested,
                   Eigen::Ref<Eigen::MatrixXd> G, const ext_geno_info& ext, const Eigen::Ref<const ArrayXb>& mask,
                   const std::string& file, const param* params, mstream& sout) {
  const std::string name = file + ".bed";
  std::ifstream bed;
  openStream(bed, name, std::ios::in | std::ios::binary, sout);
  unsigned char magic[3] = {0, 0, 0};
  bed.read(reinterpret_cast<char*>(magic), 3);
  // The byte count is tested as well, so a file shorter than its 3-byte header is refused. The
  // third byte, 0x01, marks the layout with one record per variant, which the seeks below depend
  // on.
  if (bed.gcount() != 3 || magic[0] != 0x6C || magic[1] != 0x1B || magic[2] != 0x01)
    throw std::string("incorrect magic number in bed file.");

  const uint64_t S = ext.sample_kept.size();
  // Four samples per byte, rounded up: 10 samples take 3 bytes.
  const uint64_t row_bytes = (S + 3) / 4;
  std::vector<unsigned char> row(row_bytes);
  const auto& table = params->bed_lookup_table;
  Eigen::Index c = 0;
  for (const auto& kv : requested) {
    jumpto_bed(kv.second, row_bytes, bed);
    bed.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(row_bytes));
    if (static_cast<uint64_t>(bed.gcount()) != row_bytes)
      throw "cannot read file : " + name + " (file is truncated)";
    double sum = 0;
    uint64_t count = 0;
    for (uint64_t t = 0; t < row_bytes; t++) {
      const std::array<double, 4>& vals = table[row[t]];
      for (uint64_t j = 0; j < 4; j++) {
        const uint64_t e = 4 * t + j;
        // The last byte may hold padding. With 10 samples, its third code would be sample 10,
        // which does not exist.
        if (e >= S) break;
        if (!ext.sample_kept[e]) continue;
        const int v = static_cast<int>(vals[j]);
        // Samples of the run that are absent from this file get no value in this loop, so their
        // rows still hold what G contained before the call.
        G(ext.sample_pos[e], c) = v;
        // Missing values stay -3 in G but are kept out of the sum and the count: 2, -3, 1 gives a
        // sum of 3 over 2 samples, a mean of 1.5.
        if (v != -3) {
          sum += v;
          count++;
        }
      }
    }
    finish_named_column(G.col(c), sum, count, mean_impute, mask);
    c++;
  }
  bed.close();
}

void read_snps_pgen(bool mean_impute, const std::map<std::string, uint64_t>& requested,
                    Eigen::Ref<Eigen::MatrixXd> G, ext_geno_info& ext, const Eigen::Ref<const ArrayXb>& mask) {
  // The reader returns the kept samples in file order, the order in which prep_pgen listed them,
  // so value j of the buffer belongs to row rows[j] of G. Both loops must go through sample_kept
  // in the same way.
  std::vector<int32_t> rows;
  for (size_t e = 0; e < ext.sample_kept.size(); e++)
    if (ext.sample_kept[e]) rows.push_back(ext.sample_pos[e]);
  std::vector<double> buf(rows.size());
  Eigen::Index c = 0;
  for (const auto& kv : requested) {
    check_row_index(kv.second);
    const int v = static_cast<int>(kv.second);
    // Both calls fill buf with one value per kept sample and mark a missing one as -3, so the code
    // below does not depend on which was used.
    if (ext.dosages_present)
      ext.pgen_reader.Read(buf.data(), buf.size(), 0, v, 1);
    else
      ext.pgen_reader.ReadHardcalls(buf.data(), buf.size(), 0, v, 1);
    double sum = 0;
    uint64_t count = 0;
    for (size_t j = 0; j < rows.size(); j++) {
      G(rows[j], c) = buf[j];
      if (buf[j] != -3) {
        sum += buf[j];
        count++;
      }
    }
    // Same last step as for PLINK 1, so the treatment of missing values does not depend on the
    // kind of file.
    finish_named_column(G.col(c), sum, count, mean_impute, mask);
    c++;
  }
}
