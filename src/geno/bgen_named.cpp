// Conditioning and interacting variants from BGEN files: one variant of the
// main file by its byte offset (additive, dominant or recessive), and the
// variants of a separate BGEN file (set-up, then reading through the parser or
// on the fast 8-bit path).
#include <omp.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "frame/files.h"
#include "frame/text_utils.h"
#include "frame/threads.h"
#include "geno/bgen/bgen_fast.h"
#include "geno/bgen/bgen_parser.h"
#include "geno/bgen/prep_bgen.h"
#include "geno/geno.h"
#include "geno/named_variants.h"

namespace {

// Reads the record at `offset` of an open parser into per-sample probability
// lists; every sample must be unphased, diploid and bi-allelic.
void read_record(BgenParser& parser, uint64_t offset, std::vector<std::vector<double>>& probs) {
  std::string chromosome, rsid;
  uint32_t position = 0;
  std::vector<std::string> alleles;
  // Reading order matters: jump_to places the parser at the record, read_variant consumes its
  // identifying fields, and read_probs then takes the probabilities of that same variant.
  parser.jump_to(offset);
  if (!parser.read_variant(&chromosome, &position, &rsid, &alleles))
    throw "no variant record at byte offset " + std::to_string(offset) + " of bgen file " + parser.filename;
  parser.read_probs(&probs);
  // Callers index probs by sample position in the file, so a list of any other length is refused
  // here, before it reaches their loops.
  if (probs.size() != parser.context.number_of_samples)
    throw "genotype data block of variant '" + rsid + "' does not hold the samples of bgen file " +
        parser.filename;
}

// A separate file's block that does not decompress ends the run with the fixed
// message, the variant named below it; other messages are kept.
std::string separate_file_message(const std::string& e, const std::string& id, const std::string& file) {
  // rfind with start position 0 can match only at the beginning of the string, so this is a prefix
  // test.
  if (e.rfind(kBgenDecompressFailure, 0) != 0) return e;
  return "failed to decompress genotype data block.\nvariant '" + id + "' of bgen file [" + file + "]";
}

}  // namespace

// Fills values with one variant's coded genotypes. Two index spaces are in play: excluded is
// indexed by sample position in the file, while values and mask are indexed by position among the
// samples left after exclusion. Entries of values where mask is false are left as the caller
// passed them.
void read_snp_bgen(uint64_t offset, Eigen::Ref<Eigen::VectorXd> values, const Eigen::Ref<const ArrayXb>& mask,
                   const Eigen::Ref<const ArrayXb>& excluded, const std::string& bgen_file, bool ref_first,
                   int coding) {
  BgenParser parser;
  parser.open(bgen_file);
  std::vector<std::vector<double>> probs;
  read_record(parser, offset, probs);
  if (static_cast<size_t>(excluded.size()) != probs.size())
    throw std::string("number of samples in BGEN file does not match the samples of the run");

  const Eigen::Index N = values.size();
  Eigen::Index k = 0;
  for (size_t j = 0; j < probs.size(); j++) {
    // k does not advance for an excluded sample. With four file samples and sample 1 excluded,
    // file samples 0, 2 and 3 go to k = 0, 1 and 2.
    if (excluded(static_cast<Eigen::Index>(j))) continue;
    if (k >= N || k >= mask.size())
      throw std::string("sample count of the genotype data does not match the kept samples");
    if (mask(k)) {
      const std::vector<double>& p = probs[j];
      const double x = bgen_dosage(p);
      double v;
      // The missing marker -3 is tested before any coding, since flipping it would give 2 - (-3) =
      // 5, which no longer reads as missing. For p = {0.1, 0.3, 0.6}, coding 1 gives 0.9 with
      // ref_first and 0.4 without; coding 2 gives 0.6 and 0.1.
      if (x == -3) v = -3;
      else if (coding == 1) v = ref_first ? p[1] + p[2] : p[1] + p[0];
      else if (coding == 2) v = ref_first ? p[2] : p[0];
      else v = ref_first ? x : 2 - x;
      values(k) = v;
    }
    // Runs for masked-out samples too, because they still occupy a position in values and mask.
    k++;
  }
}

// Prepares a separate file for read_snps_bgen: records its format in ext, locates its variants,
// and maps its samples onto those of the run. With an index file the variants are looked up
// through wanted; without one, the whole file is scanned and offsets is filled.
void setup_bgen(const std::string& kind, ext_geno_info& ext, const geno_file_info& info,
                std::map<std::string, uint64_t>& wanted, ext_variant_map& offsets,
                const Eigen::Ref<const ArrayXb>& mask, in_files* /*files*/, param* params, filter* /*filters*/,
                mstream& sout) {
  sout << "      -extracting variants from file [" << info.file << "]\n";
  int bits = 0;
  ext.fast_path = true;
  check_bgen(info.file, info.type, ext.zlib_compressed, ext.fast_path, bits, params->n_chrom);

  BgenParser parser;
  parser.open(info.file);
  if (info.with_bgi) {
    read_bgi_file(kind, parser, info, wanted, params, sout);
  } else {
    std::vector<std::vector<double>> probs;
    std::vector<std::string> alleles;
    std::string chromosome, rsid;
    uint32_t position = 0;
    bool first = true;
    for (;;) {
      // Taken before read_variant moves the stream, so the stored offset is the start of the
      // record, which is where jump_to must land later.
      const uint64_t offset = parser.tell();
      if (!parser.read_variant(&chromosome, &position, &rsid, &alleles)) break;
      if (first) {
        // Only the first variant's probabilities are decoded, to test the layout; a non-empty
        // result means it is not unphased diploid. Later blocks are skipped, but they must still
        // be consumed so that the next read_variant starts at a record.
        if (!bgen_block_not_unphased_diploid(parser.read_any_probs(&probs)).empty())
          throw std::string("only unphased bgen are supported.");
        first = false;
      } else {
        parser.ignore_probs();
      }
      const int32_t chrom = chrStrToInt(chromosome, params->n_chrom);
      if (chrom < 1) throw std::string("unknown chromosome code in bgen file.");
      // An ID that occurs more than once keeps the offset and chromosome of its last record.
      offsets[rsid] = {offset, static_cast<uint64_t>(chrom)};
    }
  }

  // Sample keys: the sample file, the file's own identifiers, or generated names.
  const uint32_t n_samples = parser.context.number_of_samples;
  std::vector<std::string> keys;
  if (info.with_sample) {
    read_bgen_sample(info.sample, keys, sout);
  } else if (parser.have_sample_ids) {
    keys = parser.sample_ids;
  } else {
    keys.reserve(n_samples);
    for (uint32_t k = 1; k <= n_samples; k++) keys.push_back("(unknown_sample_" + std::to_string(k) + ")");
  }
  // Keys are matched to file samples purely by position, so the list must have exactly one entry
  // per sample.
  if (keys.size() != n_samples)
    throw std::string("number of samples in BGEN file does not match that in the sample file.");

  // Both lists are indexed by file sample, and sample_pos means something only where sample_kept
  // is true. If the file holds A, B, C and the run has A at 4 (masked out) and C at 0, then
  // sample_kept is {false, false, true} and sample_pos is {0, 0, 0}.
  ext.sample_kept.assign(n_samples, false);
  ext.sample_pos.assign(n_samples, 0);
  bool any = false;
  for (uint32_t i = 0; i < n_samples; i++) {
    auto it = params->sample_index.find(keys[i]);
    if (it == params->sample_index.end()) continue;
    const uint32_t p = it->second;
    // The bound is tested first so that mask is never indexed past its end.
    if (p >= static_cast<uint32_t>(mask.size()) || !mask(p)) continue;
    ext.sample_kept[i] = true;
    ext.sample_pos[i] = static_cast<int32_t>(p);
    any = true;
  }
  if (!any) throw std::string("none of the analyzed samples are present in the file");
}

// Parser version, one variant at a time. Columns of G follow the ID order of wanted, and rows
// follow ext.sample_pos; rows without a kept file sample are not written by the loop.
void read_snps_bgen(bool mean_impute, const std::map<std::string, uint64_t>& wanted,
                    Eigen::Ref<Eigen::MatrixXd> G, const ext_geno_info& ext, const Eigen::Ref<const ArrayXb>& mask,
                    const std::string& bgen_file) {
  BgenParser parser;
  parser.open(bgen_file);
  if (parser.context.number_of_samples != ext.sample_kept.size())
    throw std::string("number of samples in BGEN file does not match that in the sample file.");
  std::vector<std::vector<double>> probs;
  Eigen::Index c = 0;
  for (const auto& kv : wanted) {
    read_record(parser, kv.second, probs);
    double sum = 0;
    uint64_t count = 0;
    for (size_t i = 0; i < probs.size(); i++) {
      if (!ext.sample_kept[i]) continue;
      const double x = bgen_dosage(probs[i]);
      double& out = G(ext.sample_pos[i], c);
      if (x == -3) {
        // Missing calls stay out of sum and count, so both describe observed genotypes only when
        // finish_named_column receives them.
        out = -3;
        continue;
      }
      out = 2 - x;
      sum += out;
      count++;
    }
    finish_named_column(G.col(c), sum, count, mean_impute, mask);
    c++;
  }
}

// Fast-path overload, told apart by its trailing params argument. It reads all compressed blocks
// first, then decodes them in parallel, and keeps the same column order as the parser version.
void read_snps_bgen(bool mean_impute, const std::map<std::string, uint64_t>& wanted,
                    Eigen::Ref<Eigen::MatrixXd> G, const ext_geno_info& ext, const Eigen::Ref<const ArrayXb>& mask,
                    const std::string& bgen_file, const param* /*params*/) {
  // Variants in file order, each with its column (the position of its ID).
  struct record {
    uint64_t offset;   // byte offset of the record
    Eigen::Index col;  // column of G
    const std::string* id;  // its ID (for messages)
  };
  std::vector<record> order;
  order.reserve(wanted.size());
  Eigen::Index c = 0;
  // Columns are assigned before sorting. With wanted {a: 900, b: 100}, a gets column 0 and b
  // column 1; b is then read first but still lands in column 1. The ID pointers refer to keys
  // inside wanted, which stay put during the call.
  for (const auto& kv : wanted) order.push_back({kv.second, c++, &kv.first});
  std::sort(order.begin(), order.end(), [](const record& a, const record& b) { return a.offset < b.offset; });

  const uint32_t n_samples = static_cast<uint32_t>(ext.sample_kept.size());
  // Folds sample_kept and sample_pos into one list, where -1 marks a file sample that has no row
  // in G.
  std::vector<int32_t> rows(n_samples, -1);
  for (uint32_t j = 0; j < n_samples; j++)
    if (ext.sample_kept[j]) rows[j] = ext.sample_pos[j];

  // Raw reads on this thread, in ascending file order.
  std::ifstream in;
  mstream quiet;
  openStream(in, bgen_file, std::ios::in | std::ios::binary, quiet);
  const bgen_fast_file file = bgen_fast_file_of(in, n_samples, ext.zlib_compressed);
  const size_t n = order.size();
  std::vector<std::vector<uint8_t>> data(n);
  std::vector<uint32_t> D(n, 0);
  for (size_t v = 0; v < n; v++) {
    uint32_t C = 0;
    try {
      read_fast_record(in, order[v].offset, file, *order[v].id, &data[v], &C, &D[v]);
    } catch (const std::string& e) {
      throw separate_file_message(e, *order[v].id, bgen_file);
    }
  }
  in.close();

  // Parallel decoding: each variant writes only its own column and message.
  error_carry failure("decoding a BGEN variant");
  // One decompression buffer per thread, reused from variant to variant, so threads never share
  // one while decoding. The modulo where it is picked keeps the index in range.
  std::vector<std::vector<uint8_t>> scratch(static_cast<size_t>(std::max(1, omp_get_max_threads())));
#pragma omp parallel for schedule(dynamic, 1) num_threads(team_size(static_cast<double>(n) * n_samples, kDecodedPerThread, static_cast<int64_t>(n)))
  for (size_t v = 0; v < n; v++) {
    // An exception must not escape an OpenMP parallel region, so the body runs inside failure.run
    // and an error surfaces at rethrow, after the loop.
    failure.run(static_cast<int64_t>(v), [&] {
      std::vector<uint8_t>& buf = scratch[static_cast<size_t>(omp_get_thread_num()) % scratch.size()];
      try {
        const bgen_fast_view view = unpack_fast_block(data[v].data(), data[v].size(), D[v], file, *order[v].id, buf);
        auto g = G.col(order[v].col);
        decode_fast_dosages(view, rows.data(), false, g.data());
        double sum = 0;
        uint64_t count = 0;
        for (uint32_t j = 0; j < n_samples; j++) {
          // The row test comes first, since -1 is not a valid index into g.
          if (rows[j] < 0 || g(rows[j]) == -3) continue;
          sum += g(rows[j]);
          count++;
        }
        finish_named_column(g, sum, count, mean_impute, mask);
      } catch (const std::string& e) {
        // A decoding error names the variant and the file it came from.
        throw separate_file_message(e, *order[v].id, bgen_file);
      }
    });
  }
  failure.rethrow();
}
