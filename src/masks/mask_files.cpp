// Mask output files: the PLINK 1 fileset of the masks ("<out>_masks.bed",
// ".bim", ".fam"), the variants of each mask ("<out>_masks.snplist"), the new
// set lists ("<out>_<name>.setlist") and the "##MASKS=<...>" header line.
#include <algorithm>
#include <set>

#include "frame/text_utils.h"
#include "masks/masks.h"
#include "pheno/output_names.h"

// Besides opening the files, this fixes the byte layout that make_genovec and write_genovec rely
// on, so it must run before them. nmasks_total has to be set by then, because reset_gvec makes one
// row per mask.
void GenoMask::write_info(param* params, const filter* filters, mstream& sout) {
  write_famfile(params, filters, sout);
  openStream(outfile_bim, gfile_prefix + ".bim", std::ios::out, sout);
  openStream(outfile_bed, gfile_prefix + ".bed", std::ios::out | std::ios::binary, sout);
  // The first two bytes identify a PLINK 1 .bed file; 0x01 selects variant-major order, one row of
  // samples per mask.
  const unsigned char magic[3] = {0x6C, 0x1B, 0x01};
  outfile_bed.write(reinterpret_cast<const char*>(magic), 3);
  const int64_t A = filters->analysis_mask.count();
  gblock_bytes = (A + 3) / 4;
  // u is the number of unused two-bit slots in the last byte, which the format wants as zeros. A =
  // 10 gives 3 bytes, u = 2 and the mask (1 << 4) - 1 = 0x0F; A = 8 gives u = 0 and 0xFF.
  const int64_t u = 4 * gblock_bytes - A;
  last_byte_mask = static_cast<unsigned char>((1u << (8 - 2 * u)) - 1);
  reset_gvec();
}

void GenoMask::write_famfile(param* params, const filter* filters, mstream& sout) {
  Files fam;
  fam.openForWrite(gfile_prefix + ".fam", sout);
  for (size_t i = 0; i < params->sample_fid_iid.size(); i++) {
    // The selection and order must match make_genovec, which skips the same samples, or genotypes
    // would be read for the wrong people.
    if (!filters->analysis_mask(static_cast<Eigen::Index>(i))) continue;
    fam << params->sample_fid_iid[i].first << "\t" << params->sample_fid_iid[i].second << "\t0\t0\t"
        << params->sex_codes[i] << "\t-9\n";
  }
  fam.closeFile();
  // Swapping with an empty vector frees the memory, so the sample IDs are gone after this call.
  std::vector<std::pair<std::string, std::string>>().swap(params->sample_fid_iid);
}

void GenoMask::reset_gvec() {
  gvec.resize(nmasks_total);
  for (std::vector<unsigned char>& r : gvec) r.assign(static_cast<size_t>(gblock_bytes), 0);
}

void GenoMask::setAllBitsOne(int isnp) { std::fill(gvec[isnp].begin(), gvec[isnp].end(), 0xFF); }
void GenoMask::setAllBitsZero(int isnp) { std::fill(gvec[isnp].begin(), gvec[isnp].end(), 0); }

void GenoMask::set_gvalue(int isnp, int byte, int shift, int value) {
  // The slot must hold binary 11 beforehand, because bits are only cleared here; 0 copies is that
  // untouched state. `shift` is the slot's low bit: missing clears the high bit (01), one copy the
  // low bit (10).
  unsigned char& c = gvec[isnp][byte];
  if (value < 0)
    c &= static_cast<unsigned char>(~(1u << (shift + 1)));  // missing: code 1
  else if (value == 1)
    c &= static_cast<unsigned char>(~(1u << shift));  // one copy: code 2
  else if (value == 2)
    c &= static_cast<unsigned char>(~(3u << shift));  // two copies: code 0
}

void GenoMask::make_genovec(int isnp, const Eigen::Ref<const Eigen::ArrayXd>& mask, const filter* filters) {
  setAllBitsOne(isnp);
  int64_t k = 0;
  for (Eigen::Index i = 0; i < mask.size(); i++) {
    if (!filters->analysis_mask(i)) continue;
    // Rounds to the nearest count, 1.4 to 1 and 1.5 to 2. The slot comes from k, which counts
    // analysed samples only: k = 5 is byte 1, shift 2.
    const int v = static_cast<int>(mask(i) + 0.5);
    if (mask(i) < 0)
      set_gvalue(isnp, static_cast<int>(k / 4), static_cast<int>(2 * (k % 4)), -1);
    else if (v != 0)
      set_gvalue(isnp, static_cast<int>(k / 4), static_cast<int>(2 * (k % 4)), v);
    k++;
  }
  if (gblock_bytes > 0) gvec[isnp][gblock_bytes - 1] &= last_byte_mask;
}

void GenoMask::write_genovec(const std::vector<unsigned char>& row) {
  outfile_bed.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(gblock_bytes));
  if (!outfile_bed) throw "cannot write file : " + gfile_prefix + ".bed";
}

void GenoMask::write_genobim(const snp& tsnp) {
  // allele2 goes first because the .bed code 0, written for two copies of the mask allele, means
  // homozygous for the first allele of the .bim line.
  outfile_bim << tsnp.chrom << "\t" << tsnp.id << "\t0\t" << tsnp.physpos << "\t" << tsnp.allele2 << "\t"
              << tsnp.allele1 << "\n"
              << std::flush;
  if (!outfile_bim) throw "cannot write file : " + gfile_prefix + ".bim";
}

void GenoMask::prep_snplist(const std::string& prefix, mstream& sout) {
  const std::string name = prefix + "_masks.snplist";
  sout << " * writing list of variants for each mask in file [" << name << "]\n";
  snplist_out = std::make_unique<Files>();
  snplist_out->openForWrite(name, sout);
  list_snps.assign(nmasks_total, std::vector<std::string>());
}

void GenoMask::append_snplist(int isnp, const Eigen::Ref<const ArrayXb>& flags, int start, const vset& setinfo,
                              const std::vector<snp>& snpinfo) {
  // The flags cover one chunk of the set; `start` turns the chunk position j into a set position.
  for (Eigen::Index j = 0; j < flags.size(); j++)
    if (flags(j)) list_snps[isnp].push_back(snpinfo[setinfo.snp_indices[start + j]].id);
}

void GenoMask::make_snplist(const std::vector<std::string>& ids, const std::string& mask_id, int chrom, uint32_t pos) {
  if (ids.empty()) return;
  (*snplist_out) << mask_id << "\t" << chrom << "\t" << pos << "\t" << print_csv(ids) << "\n";
}

void GenoMask::build_map(std::map<std::string, std::vector<int>>& mask_map) const {
  // A name maps to the columns of all its bins: with 2 bins, the second mask gets columns 2 and 3.
  for (int m = 0; m < static_cast<int>(mask_list.size()); m++)
    for (int b = 0; b < n_aaf_bins; b++) mask_map[mask_list[m].name].push_back(m * n_aaf_bins + b);
}

void GenoMask::prep_setlists(const std::string& fin, const std::string& prefix, mstream& sout) {
  setfiles_index.assign(nmasks_total, std::vector<int>());
  Files f;
  f.openForRead(fin, sout);
  sout << "   +writing new set list files using [" << fin << "] ";
  std::map<std::string, std::vector<int>> mask_map;
  build_map(mask_map);
  std::string line;
  size_t n = 0;
  std::set<std::string> seen;
  setfile_names.clear();
  while (f.readLine(line)) {
    n++;
    const std::vector<std::string> tmp = string_split(line, "\t ,");
    if (tmp.size() < 2) throw "line " + std::to_string(n) + " has too few entries.";
    // Unknown mask names are passed over, and a line without a known one gets no file. Removing
    // repeated columns keeps a mask named twice on the line from being listed twice for a set.
    std::vector<int> cols;
    for (size_t i = 1; i < tmp.size(); i++) {
      auto it = mask_map.find(tmp[i]);
      if (it != mask_map.end()) cols.insert(cols.end(), it->second.begin(), it->second.end());
    }
    std::sort(cols.begin(), cols.end());
    cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
    if (cols.empty()) continue;
    // Each output name is a file of its own: a name may appear once.
    check_output_name(tmp[0], "set list");
    if (!seen.insert(tmp[0]).second)
      throw "set list name '" + tmp[0] + "' appears on more than one line of the --write-setlist file (line " +
          std::to_string(n) + ").";
    const int idx = static_cast<int>(setfile_names.size());
    setfile_names.push_back(tmp[0]);
    for (int c : cols) setfiles_index[c].push_back(idx);
  }
  f.closeFile();
  if (setfile_names.empty()) throw "all set list files have unknown masks.";
  sout << " n_files = " << setfile_names.size() << "\n";
  write_setlist = true;
  setfiles.clear();
  // Files are opened only after every line has passed the checks, so a bad line creates no output.
  // Their order must follow setfile_names, since setfiles_index refers to files by that position.
  for (const std::string& name : setfile_names) {
    auto h = std::make_shared<Files>();
    h->openForWrite(trait_file_name(prefix, name, ".setlist", "set list"), sout);
    setfiles.push_back(h);
  }
  list_masks.assign(setfiles.size(), std::vector<std::string>());
}

void GenoMask::append_setlist(int isnp, const std::string& mask_id) {
  for (int i : setfiles_index[isnp]) list_masks[i].push_back(mask_id);
}

void GenoMask::make_setlist(const std::string& setID, int chrom, uint32_t pos) {
  // A file whose masks are all absent from this set gets no line. list_masks is read but not
  // emptied here.
  for (size_t i = 0; i < setfiles.size(); i++) {
    if (list_masks[i].empty()) continue;
    (*setfiles[i]) << setID << " " << chrom << " " << pos << " " << print_csv(list_masks[i]) << "\n" << std::flush;
  }
}

std::string GenoMask::build_header() const {
  std::string s = "##MASKS=<";
  // The separator goes before every entry but the first, so none trails; an empty mask_out gives
  // empty brackets.
  for (size_t i = 0; i < mask_out.size(); i++) {
    if (i) s += ";";
    s += mask_out[i][0] + "=\"" + mask_out[i][1] + "\"";
  }
  return s + ">\n";
}

void GenoMask::closeFiles() {
  // Each output is optional, so only what was opened is closed.
  if (outfile_bim.is_open()) closeStream(outfile_bim, gfile_prefix + ".bim");
  if (outfile_bed.is_open()) closeStream(outfile_bed, gfile_prefix + ".bed");
  if (write_setlist)
    for (auto& h : setfiles) h->closeFile();
  if (snplist_out) snplist_out->closeFile();
}
