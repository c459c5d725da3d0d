// PLINK 2 binary filesets: the .pvar and .psam readers (plain, gzip or zstd
// text) and the .pgen set-up through PgenReader.
#include <sys/stat.h>

#include <omp.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/files.h"
#include "frame/text_utils.h"
#include "geno/geno.h"

namespace {

bool file_exists(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Line reader of a PLINK 2 text file: zstd-compressed when the name ends in
// ".zst" (streaming decompression), otherwise through Files (plain or gzip).
// Lines come without '\n' and without one trailing '\r', as from Files. A
// corrupt or truncated zstd stream is "cannot read file : <name>".
class TextLines {
 public:
  TextLines() = default;
  TextLines(const TextLines&) = delete;
  TextLines& operator=(const TextLines&) = delete;
  ~TextLines() {
    if (dstream_) ZSTD_freeDStream(dstream_);
  }

  void open(const std::string& name, mstream& sout) {
    name_ = name;
    zst_ = ends_with(name, ".zst");
    if (!zst_) {
      plain_.openForRead(name, sout);
      return;
    }
    in_.open(name, std::ios::in | std::ios::binary);
    if (!in_.is_open()) fail();
    dstream_ = ZSTD_createDStream();
    if (!dstream_ || ZSTD_isError(ZSTD_initDStream(dstream_))) fail();
    in_buf_.resize(ZSTD_DStreamInSize());
    out_buf_.resize(ZSTD_DStreamOutSize());
  }

  bool readLine(std::string& line) {
    if (!zst_) return plain_.readLine(line);
    const bool first = first_;
    first_ = false;
    if (!read_zst_line(line)) return false;
    if (first) strip_byte_order_mark(line);
    return true;
  }

  void close() {
    if (!zst_) plain_.closeFile();
    else in_.close();
  }

 private:
  bool read_zst_line(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ < avail_) {
        const char* start = out_buf_.data() + pos_;
        const char* nl = static_cast<const char*>(std::memchr(start, '\n', avail_ - pos_));
        if (nl) {
          line.append(start, nl);
          pos_ += static_cast<size_t>(nl - start) + 1;
          strip_cr(line);
          return true;
        }
        line.append(start, avail_ - pos_);
        pos_ = avail_;
      }
      if (!refill()) {
        if (line.empty()) return false;
        strip_cr(line);  // last line without '\n'
        return true;
      }
    }
  }

  [[noreturn]] void fail() { throw "cannot read file : " + name_; }
  static void strip_cr(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }

  // Decompresses the next piece into out_buf_; false at the clean end of the
  // stream (every frame complete).
  bool refill() {
    pos_ = avail_ = 0;
    for (;;) {
      if (in_.pos == in_.size && !eof_) {
        in_.read_more(in_buf_, eof_);
        if (in_.bad) fail();
      }
      ZSTD_inBuffer zin = {in_buf_.data(), in_.size, in_.pos};
      ZSTD_outBuffer zout = {out_buf_.data(), out_buf_.size(), 0};
      const size_t ret = ZSTD_decompressStream(dstream_, &zout, &zin);
      if (ZSTD_isError(ret)) fail();
      // Only a call that made progress tells whether a frame is unfinished
      // (0 = the frame just ended).
      if (zin.pos > in_.pos || zout.pos > 0) frame_open_ = ret != 0;
      in_.pos = zin.pos;
      if (zout.pos > 0) {
        avail_ = zout.pos;
        return true;
      }
      if (in_.pos == in_.size && eof_) {
        if (frame_open_) fail();  // the file ends inside a frame
        return false;
      }
    }
  }

  // Raw input of the compressed file.
  struct RawInput {
    std::ifstream file;  // the .zst file
    size_t size = 0;     // bytes in the input buffer
    size_t pos = 0;      // bytes of it consumed
    bool bad = false;    // a read error happened
    void open(const std::string& name, std::ios::openmode mode) { file.open(name, mode); }
    bool is_open() const { return file.is_open(); }
    void close() { file.close(); }
    void read_more(std::vector<char>& buf, bool& eof) {
      file.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      size = static_cast<size_t>(file.gcount());
      pos = 0;
      if (file.bad()) bad = true;
      if (file.eof()) eof = true;
    }
  };

  std::string name_;            // file name (messages)
  bool zst_ = false;            // zstd input (else plain_)
  Files plain_;                 // plain or gzip input
  RawInput in_;                 // compressed input (zst_)
  ZSTD_DStream* dstream_ = nullptr;  // zstd decompression state
  std::vector<char> in_buf_;    // compressed bytes
  std::vector<char> out_buf_;   // decompressed bytes
  size_t pos_ = 0;              // next unread byte of out_buf_
  size_t avail_ = 0;            // decompressed bytes in out_buf_
  bool eof_ = false;            // the whole file has been read
  bool frame_open_ = false;     // the decoder is inside an unfinished frame
  bool first_ = true;           // the next line is the file's first
};

// Name of the variant file: prefix.pvar, else prefix.pvar.zst, else prefix.pvar.gz
// (an absent file is then reported under the plain name).
std::string pvar_file_name(const std::string& prefix) {
  const std::string name = prefix + ".pvar";
  if (!file_exists(name) && file_exists(name + ".zst")) return name + ".zst";
  return metadata_file_name(prefix, ".pvar");
}

// Skips the lines before the header of a .pvar / .psam and returns the split
// header; `kind` is "pvar" or "psam".
std::vector<std::string> find_header(TextLines& f, const std::string& first_field, const std::string& kind,
                                     const std::string& bad_header_msg) {
  std::string line;
  while (f.readLine(line)) {
    std::vector<std::string> fields = string_split(line, "\t ");
    if (fields.empty())
      throw "no blank lines should be before the header line in " + kind + " file.";
    if (kind == "psam" && fields[0] == "#IID")
      throw std::string("invalid header (must start with #FID [not #IID]).");
    if (fields[0] == first_field) return fields;
  }
  throw bad_header_msg;
}

}  // namespace

void read_pgen_pvar_psam(in_files* files, param* params, filter* filters, geno_block* gblock,
                         std::vector<snp>& snpinfo, std::map<int, std::vector<int>>& chr_map,
                         mstream& sout) {
  gblock->n_file_variants = static_cast<uint32_t>(read_pvar(files, params, filters, snpinfo, sout));
  check_snps_include_exclude(files, params, filters, snpinfo, chr_map, sout);
  read_psam(files, params, sout);
  sout << "n_samples = " << params->n_geno_samples << std::endl;
  gblock->n_file_samples = params->n_geno_samples;
  check_samples_include_exclude(files, params, filters, sout);
  prep_pgen(files, filters, gblock, params, sout);
}

uint64_t read_pvar(in_files* files, param* params, filter* filters, std::vector<snp>& snpinfo,
                   mstream& sout) {
  const std::string name = pvar_file_name(files->pgen_prefix);
  sout << std::left << std::setw(20) << " * pvar" << ": [" << name << "] " << std::flush;

  TextLines pvar;
  pvar.open(name, sout);
  const std::string bad_header = "header of pvar file does not have correct format.";
  std::vector<std::string> header = find_header(pvar, "#CHROM", "pvar", bad_header);
  if (header.size() < 5) throw bad_header;
  // First occurrence of each named column after the first field.
  auto column = [&](const std::string& col) {
    auto it = std::find(header.begin() + 1, header.end(), col);
    if (it == header.end()) throw bad_header;
    return static_cast<size_t>(it - header.begin());
  };
  const size_t c_pos = column("POS"), c_id = column("ID"), c_ref = column("REF"), c_alt = column("ALT");
  const size_t min_fields = std::max<size_t>({5, c_pos + 1, c_id + 1, c_ref + 1, c_alt + 1});

  snpinfo.clear();
  files->chr_read.clear();
  filters->snp_id_index.clear();

  reserve_variant_list(snpinfo, name, params, filters);

  snp tmp;  // working record: maps empty, filter flags at their defaults
  variant_admission st{"pvar", "bim"};
  std::string line;
  std::vector<std::string_view> f;  // fields of the current line (views into line)
  while (pvar.readLine(line)) {
    const uint64_t lineno = st.n_records + 1;
    split_fields(line, "\t ", f);
    // A line too short for one of the named columns is refused like one
    // with fewer than 5 fields.
    if (f.size() < min_fields) throw "incorrectly formatted pvar file at line " + std::to_string(lineno);

    tmp.chrom = chrom_code(f[0], params->n_chrom);
    if (tmp.chrom == -1)
      throw unusable_chromosome_text("pvar", name, lineno, f[0], params->n_chrom, "--pfile " + files->pgen_prefix,
                                     "--make-pgen");
    tmp.id.assign(f[c_id]);
    if (!read_position(f[c_pos], tmp.physpos)) throw bad_position_text(name, lineno, f[c_pos]);
    tmp.allele1.assign(f[c_ref]);
    tmp.allele2.assign(f[c_alt]);
    // A multi-allelic record would otherwise be read as REF versus all ALT
    // alleles together.
    if (tmp.allele2.find(',') != std::string::npos)
      throw "only bi-allelic variants are accepted (multi-allelic variant '" + tmp.id +
          "' in pvar file at line " + std::to_string(lineno) + ").";
    tmp.offset = st.n_records;

    admit_variant(std::move(tmp), lineno, st, snpinfo, files, params, filters);
  }
  pvar.close();

  sout << "n_snps = " << st.n_records << std::endl;
  finish_admission(st, params, sout);
  return st.n_records;
}

void read_psam(in_files* files, param* params, mstream& sout) {
  const std::string name = metadata_file_name(files->pgen_prefix, ".psam");
  sout << std::left << std::setw(20) << " * psam" << ": [" << name << "] " << std::flush;

  TextLines psam;
  psam.open(name, sout);
  const std::string bad_header = "header does not have the correct format.";
  std::vector<std::string> header = find_header(psam, "#FID", "psam", bad_header);
  if (header.size() < 2 || header[1] != "IID") throw bad_header;
  auto sex_it = std::find(header.begin(), header.end(), "SEX");
  const bool has_sex = sex_it != header.end();
  const size_t c_sex = static_cast<size_t>(sex_it - header.begin());
  const size_t min_fields = has_sex ? std::max<size_t>(3, c_sex + 1) : 3;

  params->sample_index.clear();
  params->sex_codes.clear();
  params->sample_fid_iid.clear();
  const bool keep_ids = params->write_samples || params->write_masks;

  std::string line;
  std::vector<std::string_view> f;  // fields of the current line (views into line)
  uint32_t lineno = 0;
  while (psam.readLine(line)) {
    lineno++;
    split_fields(line, "\t ", f);
    // A line too short for its SEX column is refused like one with fewer
    // than 3 fields.
    if (f.size() < min_fields) throw "incorrectly formatted psam file at line " + std::to_string(lineno);
    add_file_sample(f[0], f[1], lineno - 1, keep_ids, params);
    if (!has_sex) {
      params->sex_codes.push_back(0);
      continue;
    }
    const std::string_view s = f[c_sex];
    if (s == "0" || s == "NA")
      params->sex_codes.push_back(0);
    else if (s == "1")
      params->sex_codes.push_back(1);
    else if (s == "2")
      params->sex_codes.push_back(2);
    else
      throw "unrecognized sex code in file : '" + std::string(s) + "'";
  }
  psam.close();
  params->n_geno_samples = lineno;
}

void prep_pgen(in_files* files, filter* filters, geno_block* gblock, param* params, mstream& sout) {
  const std::string name = files->pgen_prefix + ".pgen";
  sout << std::left << std::setw(20) << " * pgen" << ": [" << name << "] " << std::endl;

  // 1-based .psam positions of the kept samples; empty = all of them.
  std::vector<int> subset;
  if (gblock->n_file_samples > params->n_geno_samples) {
    subset.reserve(params->n_geno_samples);
    for (uint32_t i = 0; i < gblock->n_file_samples; i++)
      if (!filters->sample_excluded(i)) subset.push_back(static_cast<int>(i + 1));
  }
  // One reader state for every thread a parallel loop may run on.
  const int n_threads = std::max({1, params->neff_threads, omp_get_max_threads()});
  gblock->pgen_reader.Load(name, gblock->n_file_samples, subset, n_threads);

  if (gblock->pgen_reader.GetRawSampleCt() != gblock->n_file_samples)
    throw std::string("number of samples in pgen file and psam file don't match.");
  if (gblock->pgen_reader.GetVariantCt() != gblock->n_file_variants)
    throw std::string("number of variants in pgen file and pvar file don't match.");
  if (gblock->pgen_reader.GetMaxAlleleCt() != 2)
    throw std::string("only bi-allelic variants are accepted.");
  params->dosage_mode = gblock->pgen_reader.DosagePresent();
}
