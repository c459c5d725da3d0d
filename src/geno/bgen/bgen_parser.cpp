/*
 * Reads a BGEN file record by record, with state tracking the position: 1 once the file is open, 2
 * at the start of a record, 3 between a variant's identifying data and its genotype block. After
 * open(), each successful read_variant() is followed by reading or ignoring the probabilities, or
 * by a jump to another record.
 */
#include "geno/bgen/bgen_parser.h"

#include <fstream>
#include <stdexcept>

using genfile::bgen::BGenError;

void BgenParser::open(const std::string& file_name) {
  filename = file_name;
  state = 0;
  have_sample_ids = false;
  sample_ids.clear();
  auto file = std::make_unique<std::ifstream>(file_name, std::ios::in | std::ios::binary);
  if (!file->is_open()) throw std::invalid_argument(file_name);
  // The stream is replaced only after the new file has opened; a failed open leaves state at 0.
  stream = std::move(file);
  state = 1;
  context = genfile::bgen::Context();
  genfile::bgen::read_offset(*stream, &offset);
  uint32_t header_length = genfile::bgen::read_header_block(*stream, &context);
  if (context.layout() > 2) throw BGenError("unknown layout " + std::to_string(context.layout()));
  if (context.compression() > 2)
    throw BGenError("unknown compression " + std::to_string(context.compression()));
  if (offset < header_length)
    throw BGenError("first variant record lies inside the header block");
  if (context.flags & genfile::bgen::e_SampleIdentifiers) {
    // The cap keeps a header count larger than the file could hold from reserving memory: a
    // 1000-byte file reserves at most 500 entries.
    sample_ids.reserve(std::min<uint64_t>(context.number_of_samples, context.file_size / 2));
    genfile::bgen::read_sample_identifier_block(
        *stream, context, [this](const std::string& id) { sample_ids.push_back(id); });
    have_sample_ids = true;
    if (static_cast<uint64_t>(stream->tellg()) > first_record())
      throw BGenError("first variant record lies inside the sample identifier block");
  }
  // Equality is accepted: such a file simply has no variant records.
  if (first_record() > context.file_size)
    throw BGenError("first variant record lies past the end of the file");
  stream->clear();
  stream->seekg(static_cast<std::streamoff>(first_record()));
  state = 2;
}

bool BgenParser::read_variant(std::string* chromosome, uint32_t* position, std::string* rsid_out,
                              std::vector<std::string>* alleles) {
  std::string variant_id;
  bool ok = genfile::bgen::read_snp_identifying_data(
      *stream, context, &variant_id, rsid_out, chromosome, position,
      [alleles](std::size_t K) { alleles->resize(K); },
      [alleles](std::size_t k, const std::string& a) { (*alleles)[k] = a; });
  // At this return state and the stored rsid are unchanged.
  if (!ok) return false;
  rsid = *rsid_out;
  state = 3;
  return true;
}

genfile::bgen::block_summary BgenParser::read_any_probs(std::vector<std::vector<double>>* probs) {
  // The setter fills the caller's lists while the block is parsed. The rsid kept by read_variant()
  // names the variant in errors, and state stays 3 if parsing throws.
  ProbSetter setter(*probs);
  try {
    block = genfile::bgen::read_and_parse_genotype_data_block(*stream, context, setter,
                                                              &raw_block_buffer, &unzipped_buffer);
  } catch (const BGenError& e) {
    throw BGenError((e.detail.empty() ? std::string("malformed genotype data") : e.detail) +
                    " (variant '" + rsid + "' of file " + filename + ")");
  }
  state = 2;
  return block;
}

void BgenParser::read_probs(std::vector<std::vector<double>>* probs) {
  read_any_probs(probs);
  // The check needs the parsed block's summary, so when it throws a std::string, probs is already
  // filled and state is 2.
  std::string why = bgen_block_not_unphased_diploid(block);
  if (!why.empty())
    throw "only unphased bgen are supported.\nvariant '" + rsid + "' is " + why + ".";
}

void BgenParser::ignore_probs() {
  try {
    genfile::bgen::ignore_genotype_data_block(*stream, context);
  } catch (const BGenError& e) {
    throw BGenError(e.detail + " (variant '" + rsid + "' of file " + filename + ")");
  }
  state = 2;
}

void BgenParser::jump_to(uint64_t record_offset) {
  // Only the range is checked; the caller must pass the start of a record.
  if (record_offset < first_record() || record_offset >= context.file_size)
    throw BGenError("variant record offset " + std::to_string(record_offset) +
                    " lies outside the variant data of file " + filename);
  // A failure flag left by an earlier read would make seekg do nothing.
  stream->clear();
  stream->seekg(static_cast<std::streamoff>(record_offset));
  if (!*stream) throw BGenError("cannot position file " + filename);
  state = 2;
}

uint64_t BgenParser::tell() const {
  std::streamoff p = stream->tellg();
  // tellg gives -1 on a failed stream, which is reported as the end of the file.
  return p < 0 ? context.file_size : static_cast<uint64_t>(p);
}
