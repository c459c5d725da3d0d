// PLINK 1 binary filesets: the .fam and .bim readers, the .bed set-up, the
// byte table and the raw record reads.
#include <sys/stat.h>

#include <iomanip>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/files.h"
#include "frame/text_utils.h"
#include "geno/geno.h"

namespace {

// Success of stat is the whole test, so a directory counts as existing, and a path that cannot be
// reached counts as absent.
bool file_exists(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0;
}

std::string bed_file_name(const in_files& files) { return files.bed_prefix + ".bed"; }

// Throws a std::string, not a std::exception, so a handler has to catch that type.
[[noreturn]] void bed_truncated(const in_files& files) {
  throw std::string("cannot read file : " + bed_file_name(files) + " (file is truncated)");
}

}  // namespace

// The plain file wins when both forms exist. With neither there, the plain name is returned and
// the caller's open is made on it.
std::string metadata_file_name(const std::string& prefix, const std::string& ext) {
  std::string name = prefix + ext;
  if (!file_exists(name) && file_exists(name + ".gz")) name += ".gz";
  return name;
}

std::string unusable_chromosome_text(const std::string& kind, const std::string& file, uint64_t line,
                                     std::string_view code, int32_t n_chrom, const std::string& plink_input,
                                     const std::string& plink_output) {
  const std::string c(code);
  return "unknown chromosome code in " + kind + " file at line " + std::to_string(line) + "\nchromosome '" + c +
         "' in file " + file + " at line " + std::to_string(line) + " is not one the run can use (1 to " +
         std::to_string(n_chrom) + ", X, XY, Y, PAR1, PAR2, with or without \"chr\").\n" +
         "Leave such variants out first, for example with \"plink2 " + plink_input + " --not-chr " + c + " " +
         plink_output + " --out <new prefix>\".";
}

void read_bed_bim_fam(in_files* files, param* params, filter* filters, std::vector<snp>& snpinfo,
                      std::map<int, std::vector<int>>& chr_map, mstream& sout) {
  uint64_t n_records = read_bim(files, params, filters, snpinfo, sout);
  check_snps_include_exclude(files, params, filters, snpinfo, chr_map, sout);
  read_fam(files, params, sout);
  // Taken between the two calls on purpose: read_fam has just set it to the number of .fam lines,
  // and a .bed row has a code for every one of those samples, including any the sample filters
  // leave out.
  uint32_t n_file_samples = params->n_geno_samples;
  check_samples_include_exclude(files, params, filters, sout);
  prep_bed(n_file_samples, n_records, files, sout);
  buildLookupTable(params->bed_lookup_table);
}

void read_fam(in_files* files, param* params, mstream& sout) {
  std::string name = metadata_file_name(files->bed_prefix, ".fam");
  sout << std::left << std::setw(20) << " * fam" << ": [" << name << "] " << std::flush;

  Files fam;
  fam.openForRead(name, sout);
  params->sample_index.clear();
  params->sex_codes.clear();
  params->sample_fid_iid.clear();
  bool keep_ids = params->write_samples || params->write_masks;

  std::string line;
  std::vector<std::string_view> f;  // fields of the current line (views into line)
  uint32_t lineno = 0;
  while (fam.readLine(line)) {
    lineno++;
    split_fields(line, "\t ", f);
    // Six fields are required although the sixth is not used here; the test is what makes f[4]
    // below valid.
    if (f.size() < 6) throw "incorrectly formatted fam file at line " + std::to_string(lineno);
    // The index passed is the 0-based line number, which is also the sample's place within each
    // .bed record.
    add_file_sample(f[0], f[1], lineno - 1, keep_ids, params);
    if (f[4] == "0")
      params->sex_codes.push_back(0);
    else if (f[4] == "1")
      params->sex_codes.push_back(1);
    else if (f[4] == "2")
      params->sex_codes.push_back(2);
    else
      throw "unrecognized sex code in file : '" + std::string(f[4]) + "'";
  }
  fam.closeFile();
  params->n_geno_samples = lineno;
  sout << "n_samples = " << lineno << std::endl;
}

// Returns the number of .bim records, including those passed over, not the size of snpinfo.
// prep_bed needs that full count to check the .bed size.
uint64_t read_bim(in_files* files, param* params, filter* filters, std::vector<snp>& snpinfo,
                  mstream& sout) {
  std::string name = metadata_file_name(files->bed_prefix, ".bim");
  sout << std::left << std::setw(20) << " * bim" << ": [" << name << "] " << std::flush;

  Files bim;
  bim.openForRead(name, sout);
  snpinfo.clear();
  files->chr_read.clear();
  filters->snp_id_index.clear();

  reserve_variant_list(snpinfo, name, params, filters);

  snp tmp;  // working record: maps empty, filter flags at their defaults
  variant_admission st{"bim", "bim"};
  uint64_t n_negative = 0;  // records with a negative position, left out
  std::string line;
  std::vector<std::string_view> f;  // fields of the current line (views into line)
  while (bim.readLine(line)) {
    uint64_t lineno = st.n_records + 1;
    split_fields(line, "\t ", f);
    if (f.size() < 6) throw "incorrectly formatted bim file at line " + std::to_string(lineno);

    // A negative position leaves the variant out (its .bed record is passed
    // over), whatever its chromosome.
    if (is_negative_position(f[3])) {
      n_negative++;
      // The skipped line still has a .bed record, so the count must advance. If the first line is
      // skipped, the second gets offset 1 and its genotypes are read from the second record.
      st.n_records++;
      continue;
    }
    tmp.chrom = chrom_code(f[0], params->n_chrom);
    if (tmp.chrom == -1)
      throw unusable_chromosome_text("bim", name, lineno, f[0], params->n_chrom, "--bfile " + files->bed_prefix,
                                     "--make-bed");
    tmp.id.assign(f[1]);
    std::string_view pos = f[3];
    // The size test leaves a lone "-" whole for read_position.
    if (pos.size() > 1 && pos[0] == '-') pos.remove_prefix(1);  // "-0" (what is left is all zeros)
    if (!read_position(pos, tmp.physpos)) throw bad_position_text(name, lineno, f[3]);
    // Either way allele2 is the counted allele. The byte table counts the fifth column's allele;
    // with ref_first the decoder turns x into 2 - x, which counts the sixth column's instead. This
    // choice and that flip must change together.
    if (params->ref_first) {
      tmp.allele1.assign(f[4]);
      tmp.allele2.assign(f[5]);
    } else {
      tmp.allele1.assign(f[5]);
      tmp.allele2.assign(f[4]);
    }
    // A 0-based record number, not a byte position; jumpto_bed does the conversion from such an
    // index.
    tmp.offset = st.n_records;

    admit_variant(std::move(tmp), lineno, st, snpinfo, files, params, filters);
  }
  bim.closeFile();

  sout << "n_snps = " << st.n_records << std::endl;
  if (n_negative > 0) sout << "   -" << n_negative << " variants with a negative position were skipped" << std::endl;
  finish_admission(st, params, sout);
  return st.n_records;
}

// Leaves the stream open just after the 3 header bytes, at record 0, with one buffer sized for one
// record.
void prep_bed(uint32_t n_file_samples, uint64_t n_file_variants, in_files* files, mstream& sout) {
  std::string name = bed_file_name(*files);
  sout << std::left << std::setw(20) << " * bed" << ": [" << name << "]" << std::endl;

  if (files->geno_ifstream.is_open()) files->geno_ifstream.close();
  // Closing does not reset the end-of-file and failure flags of earlier reads.
  files->geno_ifstream.clear();
  openStream(files->geno_ifstream, name, std::ios::in | std::ios::binary, sout);

  unsigned char magic[3] = {0, 0, 0};
  files->geno_ifstream.read(reinterpret_cast<char*>(magic), 3);
  // The third byte marks variant-major order, on which the row width and the seek arithmetic
  // depend.
  if (files->geno_ifstream.gcount() != 3 || magic[0] != 0x6C || magic[1] != 0x1B || magic[2] != 0x01)
    throw std::string("incorrect magic number in bed file.");

  // Four samples per byte, rounded up: 5 samples take (5 + 3) / 4 = 2 bytes. Widening first keeps
  // the + 3 from wrapping in 32 bits.
  files->bed_row_bytes = (static_cast<uint64_t>(n_file_samples) + 3) / 4;
  files->bed_buffers.resize(1);
  files->bed_buffers[0].resize(files->bed_row_bytes);

  // The file holds exactly one record per .bim line: a .bim with lines added
  // or lost would otherwise read every later variant from its neighbour's
  // record.
  struct stat st;
  if (stat(name.c_str(), &st) != 0) bed_truncated(*files);
  // With 5 samples and 10 variants this is 3 + 10 * 2 = 23 bytes.
  const uint64_t expected = 3 + n_file_variants * files->bed_row_bytes;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size != expected) {
    const std::string detail = "the file holds " + std::to_string(size) + " bytes; " +
                               std::to_string(n_file_samples) + " samples (.fam) and " +
                               std::to_string(n_file_variants) + " variants (.bim) need 3 + " +
                               std::to_string(files->bed_row_bytes) + " * " + std::to_string(n_file_variants) +
                               " = " + std::to_string(expected) + " bytes.";
    throw "cannot read file : " + name +
        (size < expected ? " (file is truncated)\n" : " (file is longer than its .bim and .fam describe)\n") +
        detail;
  }
}

// Entry [b][j] is the value of the byte's j-th sample, lowest bits first: 0xE4 holds codes 00, 01,
// 10, 11 and gives 2, -3, 1, 0. For b below 4, entry [b][0] is the value of code b itself, which
// parseSnpfromBed uses. The decoders compare with -3 exactly to find missing calls.
void buildLookupTable(std::vector<std::array<double, 4>>& table) {
  static const double code_value[4] = {2, -3, 1, 0};  // 00 hom first allele, 01 missing, 10 het, 11 hom second
  table.assign(256, {0, 0, 0, 0});
  for (int b = 0; b < 256; b++)
    for (int j = 0; j < 4; j++) table[b][j] = code_value[(b >> (2 * j)) & 3];
}

// The flags are cleared first because seekg does nothing on a failed stream. Record 2 with 2-byte
// rows starts at 3 + 2 * 2 = 7.
void jumpto_bed(uint64_t index, uint64_t bytes_per_variant, std::ifstream& bed) {
  bed.clear();
  bed.seekg(static_cast<std::streamoff>(3 + index * bytes_per_variant), std::ios_base::beg);
}

// Reads from the current position, so successive calls walk through successive records without a
// seek; buf must have room for n bytes.
void read_bed_record(std::ifstream& bed, unsigned char* buf, uint64_t n, const in_files& files) {
  bed.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(n));
  if (static_cast<uint64_t>(bed.gcount()) != n) {
    // A short read sets the failure flag; clearing it before the throw leaves the stream usable if
    // the error is caught.
    bed.clear();
    bed_truncated(files);
  }
}
