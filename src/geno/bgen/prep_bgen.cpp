/*
 * Builds the variant list and the sample index of a BGEN run, then leaves a genotype source open.
 * prep_bgen works through a local parser and takes the variants either from a walk over the
 * records or from the index; both routes fill a snp, pass it through one admission object and end
 * with finish_admission. The samples follow, keyed from the sample file, the IDs in the BGEN file
 * or generated names. Each variant keeps the byte offset of its record, which later reads jump to.
 * The second index reader serves separate BGEN files and only maps IDs to offsets.
 */
#include "geno/bgen/prep_bgen.h"

#include <algorithm>

#include "frame/files.h"
#include "frame/text_utils.h"
#include "geno/bgen/bgen_index.h"
#include "geno/bgen/bgen_sample.h"

namespace {

// Chromosome bookkeeping and admission shared by the scan and the index.
void fill_snp(snp& tmp, int chrom, const std::string& rsid, uint32_t pos,
              const std::string& first, const std::string& second, uint64_t offset, bool ref_first) {
  // For a record listing A then G, ref_first gives allele1 = A and allele2 = G; without it the two
  // are exchanged.
  tmp.chrom = chrom;
  tmp.id = rsid;
  tmp.physpos = pos;
  tmp.allele1 = ref_first ? first : second;
  tmp.allele2 = ref_first ? second : first;
  tmp.offset = offset;
}

// Reads the probabilities of the record whose identifying data were just read
// and requires it to be unphased, diploid and bi-allelic.
void require_unphased(BgenParser& parser, std::vector<std::vector<double>>& probs) {
  // Reading the probabilities also moves the parser past the record's genotype block. The check
  // returns a non-empty result when the block is not of the accepted kind.
  genfile::bgen::block_summary s = parser.read_any_probs(&probs);
  if (!bgen_block_not_unphased_diploid(s).empty())
    throw std::string("only unphased bgen are supported.");
}

// Variant list from a pass over every record of the file.
void scan_bgen(BgenParser& parser, in_files* files, param* params, filter* filters,
               std::vector<snp>& snpinfo, mstream& sout) {
  variant_admission adm{"bgen", "bgen"};
  std::vector<std::vector<double>> probs;
  std::vector<std::string> alleles;
  std::string chromosome, rsid;
  uint32_t position = 0;
  uint64_t n_records = 0;
  snp tmp;
  for (;;) {
    // The offset is taken before the read, since jump_to later needs the start of the record and
    // read_variant moves past it.
    const uint64_t offset = parser.tell();
    if (!parser.read_variant(&chromosome, &position, &rsid, &alleles)) break;
    // Only the first record is decoded and checked, which keeps the scan cheap. The others must
    // still have their genotype block skipped, or the next read_variant would start inside it.
    if (n_records == 0) require_unphased(parser, probs);
    else parser.ignore_probs();
    n_records++;
    int chrom = chrStrToInt(chromosome, params->n_chrom);
    if (chrom < 1) throw std::string("unknown chromosome code in bgen file.");
    list_chromosome(chrom, adm, files);
    // A record with fewer than two alleles gets empty strings here instead of an access past the
    // end of the list.
    fill_snp(tmp, chrom, rsid, position, alleles.size() > 0 ? alleles[0] : std::string(),
             alleles.size() > 1 ? alleles[1] : std::string(), offset, params->ref_first);
    admit_selected(tmp, adm, snpinfo, files, params, filters);
  }
  // A file cut exactly at a record boundary shows only against the header's
  // count. Subsetting tools may leave the count of the original file, so this
  // is a warning, not an error.
  if (n_records != parser.context.number_of_variants)
    sout << "WARNING: bgen file holds " << n_records << " variant records but its header announces "
         << parser.context.number_of_variants << " (the file may be truncated)." << std::endl;
  finish_admission(adm, params, sout);
}

}  // namespace

// An index row's record must start inside the variant records of the file.
static void check_bgi_offset(const bgi_row& row, const BgenParser& parser) {
  // The accepted offsets are half open: the first record's own offset passes, an offset equal to
  // the file size does not.
  if (row.offset >= parser.first_record() && row.offset < parser.context.file_size) return;
  throw "index bgi file points outside the bgen file (variant " + row.rsid + ").\nits file offset " +
      std::to_string(row.offset) + " lies " +
      (row.offset < parser.first_record() ? "before the first variant record (at " + std::to_string(parser.first_record())
                                           : "past the end of the bgen file (" + std::to_string(parser.context.file_size) + " bytes") +
      ").";
}

void read_bgi_file(BgenParser& parser, in_files* files, param* params, filter* filters,
                   std::vector<snp>& snpinfo, mstream& sout) {
  sout << "   -index bgi file [" << files->bgi_file << "]" << std::endl;
  bgi_selection sel;
  // A range takes precedence over a chromosome selection; with neither, sel carries no positional
  // restriction.
  if (params->set_range) {
    sel.by_range = true;
    sel.chromosomes = bgi_chromosome_names(params->range_chr, params->n_chrom);
    sel.range_min = params->range_min;
    sel.range_max = params->range_max;
  } else if (params->select_chrs) {
    sel.by_chromosome = true;
    // Entries whose flag is false are skipped. One chromosome code can add several names to the
    // query, because the index stores chromosomes as text.
    for (const auto& kv : filters->chrKeep_test)
      if (kv.second)
        for (auto& name : bgi_chromosome_names(kv.first, params->n_chrom)) sel.chromosomes.push_back(name);
  }
  // The interaction variant is requested in addition to the selection above, by its ID.
  if (params->interaction_snp) {
    sel.also_rsid = true;
    sel.rsid = filters->interaction_cov;
  }

  variant_admission adm{"bgen", "bgen"};
  // The index query selects by the range alone when "--range" is given; the
  // rows it returns are not filtered again by "--chr"/"--chrList".
  adm.by_chr_list = !params->set_range;
  std::vector<std::vector<double>> probs;
  std::vector<std::string> alleles;
  std::string chromosome, rsid;
  uint32_t position = 0;
  snp tmp;
  // An index with a row lost or repeated would drop a variant or test it
  // twice: it must list each record of the file once.
  const uint64_t n_rows = bgi_count_rows(files->bgi_file);
  // This compares the whole index with the header's count, before any selection, so a narrow range
  // does not trigger it.
  if (n_rows != parser.context.number_of_variants)
    throw "index bgi file does not match the bgen file.\nthe index lists " + std::to_string(n_rows) +
        " variants, the bgen file header announces " + std::to_string(parser.context.number_of_variants) + ".";
  bool have_previous = false;
  uint64_t previous_offset = 0;
  std::string previous_rsid;
  bgi_select(files->bgi_file, sel, [&](const bgi_row& row) {
    check_bgi_offset(row, parser);
    // Offsets must rise strictly from row to row. The first row has no predecessor, and since 0
    // could not mark that reliably, a separate flag does.
    if (have_previous && row.offset <= previous_offset)
      throw "index bgi file does not match the bgen file.\nvariants " + previous_rsid + " and " + row.rsid +
          " have the same file offset " + std::to_string(row.offset) + ".";
    have_previous = true;
    previous_offset = row.offset;
    previous_rsid = row.rsid;
    int chrom = chrStrToInt(row.chromosome, params->n_chrom);
    if (chrom < 1) throw "unknown chromosome code in bgi file (=" + row.chromosome + ").";
    list_chromosome(chrom, adm, files);
    fill_snp(tmp, chrom, row.rsid, row.position, row.allele1, row.allele2, row.offset,
             params->ref_first);
    // The probe depends on snpinfo having been cleared by the caller. It repeats for each row
    // until one is admitted, then stops, so later rows rely on the count and offset checks alone.
    if (snpinfo.empty()) {
      // Probe the record: it must be the row's variant, unphased, diploid, bi-allelic.
      parser.jump_to(row.offset);
      // The expression reads the record first and compares IDs second; the parser then stands at
      // the genotype block, where require_unphased needs it.
      if (!parser.read_variant(&chromosome, &position, &rsid, &alleles) || rsid != row.rsid)
        throw "index bgi file does not match the bgen file (variant " + row.rsid + ").";
      require_unphased(parser, probs);
    }
    admit_selected(tmp, adm, snpinfo, files, params, filters);
  });
  finish_admission(adm, params, sout);
}

void read_bgi_file(const std::string& kind, BgenParser& parser, const geno_file_info& info,
                   std::map<std::string, uint64_t>& wanted, param* params, mstream& sout) {
  const std::string index = info.file + ".bgi";
  sout << "      -index bgi file [" << index << "]" << std::endl;
  // Only the IDs in wanted matter on entry; its offsets are not read and are replaced at the end.
  std::vector<std::string> ids;
  ids.reserve(wanted.size());
  for (const auto& kv : wanted) ids.push_back(kv.first);

  std::map<std::string, uint64_t> found;
  std::vector<std::vector<double>> probs;
  std::vector<std::string> alleles;
  std::string chromosome, rsid;
  uint32_t position = 0;
  bgi_select_ids(index, ids, [&](const bgi_row& row) {
    check_bgi_offset(row, parser);
    // Only the first row returned is compared with its record; later rows get the offset check
    // alone.
    if (found.empty()) {
      parser.jump_to(row.offset);
      if (!parser.read_variant(&chromosome, &position, &rsid, &alleles) || rsid != row.rsid)
        throw "index bgi file does not match the bgen file (variant " + row.rsid + ").";
      require_unphased(parser, probs);
      // The chromosome comes from the BGEN record itself, not from the index row.
      if (kind == "interaction") {
        int chrom = chrStrToInt(chromosome, params->n_chrom);
        if (chrom < 1) throw std::string("unknown chromosome code in bgen file.");
        params->ltco_chr = chrom;
      }
    }
    // Keyed by ID, so if two rows share one, the later offset replaces the earlier and the ID
    // counts once below.
    found[row.rsid] = row.offset;
  });
  if (found.size() > params->max_condition_vars)
    throw "number of variants used for conditional analysis is greater than maximum of " +
        std::to_string(params->max_condition_vars) + " (otherwise use --max-condition-vars)";
  if (found.empty()) throw std::string("no variants were found in the BGEN file");
  // IDs that were not found drop out without a message: with three wanted and two found, the
  // caller gets two entries. Since the swap comes last, a throw above leaves wanted unchanged.
  wanted.swap(found);
}

void read_bgen_sample(const std::string& sample_file, param* params, std::vector<std::string>& keys,
                      mstream& sout) {
  std::vector<int32_t> sex;
  // The ID pairs are stored only for the outputs that need them; otherwise a null pointer makes
  // the file reader skip them.
  const bool pairs = params->write_samples || params->write_masks;
  read_bgen_sample_file(sample_file, "   -sample file: ", &keys, &sex,
                        pairs ? &params->sample_fid_iid : nullptr, sout);
  // The caller must have set n_geno_samples already. The sex codes reach params only after this
  // check, whereas the ID pairs were written directly during the read.
  if (keys.size() != params->n_geno_samples)
    throw std::string("number of samples in BGEN file does not match that in the sample file.");
  params->sex_codes.swap(sex);
}

void read_bgen_sample(const std::string& sample_file, std::vector<std::string>& keys, mstream& sout) {
  read_bgen_sample_file(sample_file, "      -sample file: ", &keys, nullptr, nullptr, sout);
}

void prep_bgen(in_files* files, param* params, filter* filters, std::vector<snp>& snpinfo,
               std::map<int, std::vector<int>>& chr_map, BgenParser& bgen_reader, mstream& sout) {
  sout << " * bgen" << ": [" << files->bgen_file << "]" << std::endl;
  // This parser lives only for the duration of the function; bgen_reader is opened separately at
  // the end, and only off the fast path.
  BgenParser parser;
  parser.open(files->bgen_file);
  const auto& ctx = parser.context;
  // The summary names code 1 as zlib and 2 as zstd, and calls 0 uncompressed.
  const uint32_t comp = ctx.compression();
  sout << "   -summary : bgen file (" << ((ctx.flags & genfile::bgen::e_Layout2) ? "v1.2 layout" : "v1.1 layout")
       << ", " << (comp == 1 ? "zlib " : (comp == 2 ? "zstd " : "")) << (comp != 0 ? "compressed" : "uncompressed")
       << ")" << " with " << ctx.number_of_samples << " " << (parser.have_sample_ids ? "named" : "anonymous")
       << " samples and " << ctx.number_of_variants << " variants";
  if (params->bgen_bits != 0) sout << " with " << params->bgen_bits << "-bit encoding";
  sout << ".\n";

  // Variant side.
  if (files->chr_counts.size() < static_cast<size_t>(params->n_chrom))
    files->chr_counts.resize(params->n_chrom, 0);
  // These must be empty before either route runs: both append to snpinfo, and the index route also
  // uses its emptiness to decide whether to probe.
  snpinfo.clear();
  files->chr_read.clear();
  filters->snp_id_index.clear();
  // The header's count, bounded by what the file can hold (a variant record
  // takes well over 16 bytes).
  reserve_variant_list(snpinfo, std::min<uint64_t>(ctx.number_of_variants, ctx.file_size / 16), params, filters);
  if (params->with_bgi) read_bgi_file(parser, files, params, filters, snpinfo, sout);
  else scan_bgen(parser, files, params, filters, snpinfo, sout);
  check_snps_include_exclude(files, params, filters, snpinfo, chr_map, sout);

  // Sample side.
  params->n_geno_samples = ctx.number_of_samples;
  // The position in keys is the sample's position in the genotype blocks, so all three sources
  // must keep file order.
  std::vector<std::string> keys;
  if (params->with_sample_file) {
    read_bgen_sample(files->sample_file, params, keys, sout);
  } else {
    if (parser.have_sample_ids) {
      keys = parser.sample_ids;
    } else {
      keys.reserve(ctx.number_of_samples);
      // Numbering starts at 1: three anonymous samples become (unknown_sample_1) to
      // (unknown_sample_3).
      for (uint32_t k = 1; k <= ctx.number_of_samples; k++)
        keys.push_back("(unknown_sample_" + std::to_string(k) + ")");
    }
    // Without a sample file there is no sex information, so each sample gets 0, the code for
    // unknown.
    params->sex_codes.assign(ctx.number_of_samples, 0);
  }
  params->sample_index.clear();
  // emplace leaves an existing key alone and reports it, so a repeated key is caught here instead
  // of silently hiding one of the two samples.
  for (uint32_t i = 0; i < keys.size(); i++)
    if (!params->sample_index.emplace(keys[i], i).second)
      throw "duplicate individual in bgen file : FID_IID =" + keys[i];
  check_samples_include_exclude(files, params, filters, sout);

  // Genotype source.
  if (params->bgen_fast_path) {
    // A stream still open from earlier use is closed, and its state flags are reset, before it is
    // opened on this file.
    if (files->geno_ifstream.is_open()) files->geno_ifstream.close();
    files->geno_ifstream.clear();
    openStream(files->geno_ifstream, files->bgen_file, std::ios::in | std::ios::binary, sout);
  } else {
    bgen_reader.open(files->bgen_file);
  }
  // The flag is only ever switched on here; outside test mode it keeps the value it had.
  if (params->test_mode) params->dosage_mode = true;
}
