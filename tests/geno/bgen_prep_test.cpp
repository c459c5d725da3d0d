// Opening BGEN data for a run: the variant list from a scan and from the
// index agree for every selection, the sample side follows the .sample file
// (or the file's own identifiers), and bad files stop with their messages.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>

#include "bgen_test_util.h"
#include "geno/bgen/bgen_fast.h"
#include "geno/bgen/prep_bgen.h"
#include "support/error_text.h"

using namespace bgen_test;

using qtest::error_text;

namespace {

// One run's records, set up as the option reader leaves them for a BGEN run.
struct bgen_run {
  param p;
  in_files f;
  filter flt;
  std::vector<snp> snps;
  std::map<int, std::vector<int>> chr_map;
  BgenParser reader;
  mstream sout;
  std::string log_name;

  // The index path is filled in even when with_bgi is false, and a test may replace it before
  // run(). An empty sample argument leaves the run without a .sample file.
  bgen_run(const std::string& bgen, bool with_bgi, const std::string& sample = "") {
    p.file_type = "bgen";
    p.run_mode = 2;
    p.test_mode = true;
    f.bgen_file = bgen;
    f.bgi_file = bgen + ".bgi";
    p.with_bgi = with_bgi;
    if (!sample.empty()) {
      p.with_sample_file = true;
      f.sample_file = sample;
    }
    f.chr_counts.assign(p.n_chrom, 0);
    // The counter keeps runs of one process apart, since several are alive at once in the tests
    // below, and the process ID keeps parallel test processes apart.
    static int n = 0;
    log_name = ::testing::TempDir() + "bgen_prep_" + std::to_string(getpid()) + "_" +
               std::to_string(n++) + ".log";
    sout.log_file.open(log_name);
  }
  // The file is removed while sout still has it open, because members are destroyed after this
  // body. POSIX allows that.
  ~bgen_run() { std::remove(log_name.c_str()); }
  // check_bgen comes first because it is handed the format fields of p, and prep_bgen then works
  // from p. Selections and other settings must be in place before this call; tests read the
  // results from the members afterwards.
  void run() {
    check_bgen(f.bgen_file, p.file_type, p.bgen_zlib, p.bgen_fast_path, p.bgen_bits, p.n_chrom);
    prep_bgen(&f, &p, &flt, snps, chr_map, reader, sout);
  }
  std::string log() {
    // The log is read back through a second stream, which would miss any text still held in the
    // buffer of the first.
    sout.log_file.flush();
    std::ifstream in(log_name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// Puts chromosome, position, ID, both alleles and file offset of each variant into one string, in
// list order, so a single comparison also catches a changed order or a wrong offset.
std::string describe(const std::vector<snp>& snps) {
  std::ostringstream o;
  for (const auto& s : snps)
    o << s.chrom << ":" << s.physpos << ":" << s.id << ":" << s.allele1 << ":" << s.allele2 << "@"
      << s.offset << " ";
  return o.str();
}

}  // namespace

TEST(BgenPrep, IndexSelectionsEqualScanSelections) {
  // The same setter is applied to a run that scans the file and to one that uses the index;
  // n_expected is the number of variants either must keep.
  struct sel_case {
    const char* what;
    std::function<void(bgen_run&)> set;
    size_t n_expected;
  };
  const std::vector<sel_case> cases = {
      {"everything", [](bgen_run&) {}, 30},
      {"--chr 2", [](bgen_run& r) { r.p.select_chrs = true; r.flt.chrKeep_test[2] = true; }, 10},
      {"--chrList 1,3",
       [](bgen_run& r) {
         // The fixture has ten variants on each of chromosomes 1, 2 and 3, so keeping two of them
         // gives 20.
         r.p.select_chrs = true;
         r.flt.chrKeep_test[1] = true;
         r.flt.chrKeep_test[3] = true;
       },
       20},
      {"--range 3:3200-3600",
       [](bgen_run& r) {
         // The lower bound is inclusive: a variant at position 3200 is among the five. The
         // mixed-selection check further down raises the bound to 3200.5 and gets four.
         r.p.set_range = true;
         r.p.range_chr = 3;
         r.p.range_min = 3200;
         r.p.range_max = 3600;
       },
       5},
      {"--interaction-snp snp15 --chr 1",
       [](bgen_run& r) {
         // snp15 lies on chromosome 2, outside this selection. All ten variants of chromosome 1
         // therefore stay in the list, while the interaction variant must still be found and its
         // offset recorded.
         r.p.select_chrs = true;
         r.flt.chrKeep_test[1] = true;
         r.p.interaction_snp = true;
         r.flt.interaction_cov = "snp15";
       },
       10},
      {"--ref-first, ID index kept",
       [](bgen_run& r) {
         r.p.ref_first = true;
         r.p.snp_index_needed = true;
       },
       30},
  };
  for (const char* file : {"d12_8.bgen", "d11.bgen", "d13_16.bgen"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(file) + " " + c.what);
      // Each case starts from two fresh runs, because run() fills the variant list, counts and
      // sample records of the object it is called on.
      bgen_run scan(data(file), false), index(data(file), true);
      c.set(scan);
      c.set(index);
      std::string e1 = error_text([&] { scan.run(); });
      std::string e2 = error_text([&] { index.run(); });
      // Compared before anything else, so that a selection which fails must fail with the same
      // message from both sources. error_text gives "(no error)" when nothing is thrown.
      EXPECT_EQ(e1, e2);
      if (c.n_expected == 0) {
        // The range dropped every variant, as the selection asked.
        EXPECT_EQ(e1, "no variant left to include in analysis.");
        continue;
      }
      ASSERT_EQ(e1, "(no error)");
      EXPECT_EQ(scan.snps.size(), c.n_expected);
      EXPECT_EQ(describe(scan.snps), describe(index.snps));
      EXPECT_EQ(scan.f.chr_counts, index.f.chr_counts);
      EXPECT_EQ(scan.p.ltco_chr, index.p.ltco_chr);
      // The offset is compared separately because the interaction variant is taken out of the
      // variant list, so describe() cannot show a difference in it.
      EXPECT_EQ(scan.p.interaction_snp_offset, index.p.interaction_snp_offset);
      EXPECT_EQ(scan.flt.snp_id_index, index.flt.snp_id_index);
    }
  }
  // With "--range" and "--chr" together, a scan of the file applies both, the
  // index query the range alone.
  for (const char* file : {"d12_8.bgen", "d13_16.bgen"}) {
    SCOPED_TRACE(file);
    bgen_run scan(data(file), false), index(data(file), true), range_only(data(file), true);
    for (bgen_run* r : {&scan, &index, &range_only}) {
      r->p.set_range = true;
      r->p.range_chr = 3;
      // A fractional bound must not be cut to a whole number on the way into the index query: as
      // 3200 it would let in the variant at that position and give five variants instead of four.
      r->p.range_min = 3200.5;
      r->p.range_max = 3600;
      if (r == &range_only) continue;
      r->p.select_chrs = true;
      // Chromosome 1 and a range on chromosome 3 have nothing in common. The scan is therefore
      // left with no variant, while the index run must give the same list as range_only, which has
      // no chromosome selection.
      r->flt.chrKeep_test[1] = true;
    }
    EXPECT_EQ(error_text([&] { scan.run(); }), "no variant left to include in analysis.");
    ASSERT_EQ(error_text([&] { index.run(); }), "(no error)");
    ASSERT_EQ(error_text([&] { range_only.run(); }), "(no error)");
    EXPECT_EQ(index.snps.size(), 4u);
    EXPECT_EQ(describe(index.snps), describe(range_only.snps));
  }

  // Details checked once: alleles, offsets, the interaction variant.
  bgen_run r(data("d12_8.bgen"), false);
  r.p.interaction_snp = true;
  r.flt.interaction_cov = "snp15";
  r.run();
  std::vector<record> recs = decode_all(data("d12_8.bgen"));
  // 30 records less the interaction variant, which is not tested against itself.
  ASSERT_EQ(r.snps.size(), 29u);
  EXPECT_EQ(r.snps[0].allele2, recs[0].alleles[0]);  // the counted allele is the first
  EXPECT_EQ(r.snps[0].allele1, recs[0].alleles[1]);
  EXPECT_EQ(r.snps[0].offset, recs[0].offset);
  EXPECT_EQ(r.p.ltco_chr, 2);
  // Record numbers start at 0 and so do the numbers in the IDs, so snp15 is recs[15]. ltco_chr
  // above is the chromosome of this variant.
  EXPECT_EQ(r.p.interaction_snp_offset, recs[15].offset);
  EXPECT_EQ(r.f.chr_read, (std::vector<int32_t>{1, 2, 3}));
  // An interaction variant that is not in the file.
  for (bool bgi : {false, true}) {
    // Both ways of building the variant list have to report the missing variant with the same
    // message.
    bgen_run m(data("d12_8.bgen"), bgi);
    m.p.interaction_snp = true;
    m.flt.interaction_cov = "nope";
    EXPECT_EQ(error_text([&] { m.run(); }), "SNP specified for GxG interaction test was not found.");
  }
}

TEST(BgenPrep, SummaryLineAndGenotypeSource) {
  struct sum_case {
    const char* file;
    const char* line;
    // Expected choice of genotype source. Of these four files only the 8-bit one takes the fast
    // path; the 16-bit, v1.1 and uncompressed files go through the parser.
    bool fast;
  };
  const std::vector<sum_case> cases = {
      {"d13_8.bgen",
       "   -summary : bgen file (v1.2 layout, zstd compressed) with 24 named samples and 30 "
       "variants with 8-bit encoding.\n",
       true},
      {"d12_16.bgen",
       "   -summary : bgen file (v1.2 layout, zlib compressed) with 24 named samples and 30 "
       "variants with 16-bit encoding.\n",
       false},
      {"d11.bgen",
       "   -summary : bgen file (v1.1 layout, zlib compressed) with 24 anonymous samples and 30 "
       "variants.\n",
       false},
      {"edge/l2_none_16.bgen",
       "   -summary : bgen file (v1.2 layout, uncompressed) with 4 named samples and 3 variants.\n",
       false},
  };
  for (const auto& c : cases) {
    bgen_run r(data(c.file), false);
    r.run();
    std::string log = r.log();
    // rfind with start position 0 can match only at the very beginning, so the file name must be
    // the first thing in the log. The summary line below may stand anywhere.
    EXPECT_EQ(log.rfind(std::string(" * bgen: [") + data(c.file) + "]\n", 0), 0u) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(r.p.bgen_fast_path, c.fast) << c.file;
    // Only one of the two sources is prepared: the raw stream is open on the fast path, and the
    // parser is left in state 2 otherwise. State 0 on the fast path shows that the parser was not
    // left ready to read.
    EXPECT_EQ(r.f.geno_ifstream.is_open(), c.fast) << c.file;
    EXPECT_EQ(r.reader.state, c.fast ? 0 : 2) << c.file;
    EXPECT_TRUE(r.p.dosage_mode);
  }
}

TEST(BgenPrep, SampleKeysAndSexCodes) {
  // plink2's .sample beside its named file: keys FID_IID, sex from column 4.
  {
    bgen_run r(data("d12_8.bgen"), false, data("d.sample"));
    // Asks for the separate FID and IID pairs to be kept. Without it sample_fid_iid stays empty,
    // as the edge.sample run below expects.
    r.p.write_samples = true;
    r.run();
    truth_table truth = read_truth();
    ASSERT_EQ(r.p.n_geno_samples, 24u);
    for (uint32_t i = 0; i < 24; i++) EXPECT_EQ(r.p.sample_index.at(truth.keys[i]), i);
    // The fixture gives code 1 to every third sample from the first on and 2 to the rest: samples
    // 0 and 3 have 1, samples 1 and 2 have 2.
    for (uint32_t i = 0; i < 24; i++) EXPECT_EQ(r.p.sex_codes[i], i % 3 == 0 ? 1 : 2) << i;
    ASSERT_EQ(r.p.sample_fid_iid.size(), 24u);
    EXPECT_EQ(r.p.sample_fid_iid[3], std::make_pair(std::string("fam1"), std::string("per3")));
  }
  // Hand-made sample files for a 4-sample file.
  {
    bgen_run r(edge("l2_zlib_8.bgen"), false, edge("edge.sample"));
    r.run();
    EXPECT_EQ(r.p.sample_index.at("f4_i4"), 3u);
    EXPECT_EQ(r.p.sex_codes, (std::vector<int32_t>{1, 2, 0, 0}));
    EXPECT_TRUE(r.p.sample_fid_iid.empty());
    bgen_run c(edge("l2_zlib_8.bgen"), false, edge("crlf.sample"));
    c.run();
    EXPECT_EQ(c.p.sample_index.count("f4_i4"), 1u);
    EXPECT_EQ(c.p.sex_codes, (std::vector<int32_t>{1, 2, 0, 2}));
  }
  // No sample file: the file's identifiers, or generated names; sex unknown.
  {
    bgen_run r(edge("l2_none_16.bgen"), false);
    r.run();
    // Identifiers taken from the BGEN file are used as keys unchanged, without the FID_IID joining
    // applied to a .sample file.
    EXPECT_EQ(r.p.sample_index.at("s3"), 2u);
    bgen_run a(edge("l2_zlib_8.bgen"), false);
    a.run();
    // Generated names count from 1 but sample indices from 0, so name 1 maps to index 0 and name 4
    // to index 3.
    EXPECT_EQ(a.p.sample_index.at("(unknown_sample_1)"), 0u);
    EXPECT_EQ(a.p.sample_index.at("(unknown_sample_4)"), 3u);
    EXPECT_EQ(a.p.sex_codes, (std::vector<int32_t>(4, 0)));
  }
  // Each of these sample files is paired with the same 4-sample BGEN file, so the message can only
  // come from the sample side.
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"bad_header.sample", "header of the sample file must start with: ID_1 ID_2"},
      {"bad_second.sample", "second line of sample file must start with: 0 0."},
      {"blank_line.sample", "incorrectly formatted sample file at line3"},
      {"short.sample", "number of samples in BGEN file does not match that in the sample file."},
      {"short_line.sample", "incorrectly formatted sample file at line4\nline 4 of <dir>short_line.sample has 2 "
                            "fields, its header 4."},
      {"bad_sex.sample", "unrecognized sex code in file : 'M'"},
  };
  for (const auto& b : bad) {
    bgen_run r(edge("l2_zlib_8.bgen"), false, edge(b.first));
    std::string expected = b.second;
    const size_t at = expected.find("<dir>");
    // One message contains the full path of the sample file, which depends on where the test data
    // lie. The 5 characters of "<dir>" are replaced by that directory, and the whole text is then
    // compared exactly.
    if (at != std::string::npos) expected.replace(at, 5, edge(""));
    EXPECT_EQ(error_text([&] { r.run(); }), expected) << b.first;
  }
  // No .sample file is given here, so the duplicate must be noticed among the identifiers stored
  // in the BGEN file itself.
  bgen_run d(edge("dup_samples.bgen"), false);
  EXPECT_EQ(error_text([&] { d.run(); }), "duplicate individual in bgen file : FID_IID =s1");
  // The second form reads keys only.
  std::vector<std::string> keys;
  mstream sout;
  // This overload is called without a run or a place for sex codes, and returns the keys in file
  // order.
  read_bgen_sample(edge("edge.sample"), keys, sout);
  EXPECT_EQ(keys, (std::vector<std::string>{"f1_i1", "f2_i2", "f3_i3", "f4_i4"}));
}

TEST(BgenPrep, BadFilesStopWithTheirMessages) {
  struct bad_case {
    const char* file;
    // The file with unordered chromosomes appears twice in the table, because the order has to be
    // checked both while scanning and when the list comes from the index.
    bool with_bgi;
    const char* message;  // exact, or a prefix ending in "..."
  };
  const std::vector<bad_case> cases = {
      {"phased_first.bgen", false, "only unphased bgen are supported."},
      {"haploid_first.bgen", false, "only unphased bgen are supported."},
      {"unknown_chr.bgen", false, "unknown chromosome code in bgen file."},
      {"chr_order.bgen", false, "chromosomes in bgen file are not in ascending order."},
      {"chr_order.bgen", true, "chromosomes in bgen file are not in ascending order."},
      {"truncated_rsid.bgen", false, "BGenError\nfile ends inside a variant record"},
      {"truncated_block.bgen", false, "BGenError\ngenotype data block of "},
      {"bad_magic.bgen", false, "BGenError\nwrong magic number (not a bgen file)"},
  };
  for (const auto& c : cases) {
    bgen_run r(edge(c.file), c.with_bgi);
    std::string msg = error_text([&] { r.run(); });
    // The message may be found anywhere in the text, so a table entry can stop before a part that
    // varies, such as the size after "genotype data block of ".
    EXPECT_NE(msg.find(c.message), std::string::npos) << c.file << ": " << msg;
  }
  // A file that ends at a record boundary before the header's count is warned about.
  bgen_run c(edge("count_mismatch.bgen"), false);
  // Must return normally: records that end cleanly before the announced number lead to a warning,
  // and the three that were read are kept.
  c.run();
  EXPECT_EQ(c.snps.size(), 3u);
  EXPECT_NE(c.log().find("WARNING: bgen file holds 3 variant records but its header announces 5 "
                         "(the file may be truncated).\n"),
            std::string::npos);
  // An index that belongs to another file is refused at its first row.
  bgen_run w(edge("quote_id.bgen"), true);
  // Replaces the path set by the constructor, before run() opens the index. Variant c1 in the
  // expected message is a row of this foreign index.
  w.f.bgi_file = edge("chr_order.bgen.bgi");
  std::string msg = error_text([&] { w.run(); });
  EXPECT_EQ(msg, "index bgi file does not match the bgen file (variant c1).");
}

TEST(BgenPrep, SeparateFileIndexFindsIdsWithQuotes) {
  // The quote would end a string literal if the ID were pasted into the SQL text, so finding this
  // variant shows that IDs reach the query as plain values.
  const std::string odd = "rs'2;DROP TABLE Variant;--";
  geno_file_info info;
  info.file = edge("quote_id.bgen");
  info.type = "bgen";
  info.with_bgi = true;
  param p;
  mstream sout;
  BgenParser parser;
  parser.open(info.file);
  // The zeros are placeholders. read_bgi_file writes the file offset of each variant it finds and
  // drops the IDs it does not find, which is why rs9 is absent from the expected map.
  std::map<std::string, uint64_t> wanted = {{odd, 0}, {"rs9", 0}, {"rs3", 0}};
  read_bgi_file("interaction", parser, info, wanted, &p, sout);
  std::vector<record> recs = decode_all(info.file);
  EXPECT_EQ(wanted, (std::map<std::string, uint64_t>{{odd, recs[1].offset}, {"rs3", recs[2].offset}}));
  EXPECT_EQ(p.ltco_chr, 1);  // chromosome of the first row found (file order)
  // Pasted into a query, the second ID would turn the condition into one that is true for every
  // row. Treated as a value it matches nothing, so the call must report that no variants were
  // found.
  std::map<std::string, uint64_t> none = {{"rs9", 0}, {"x' OR '1'='1", 0}};
  EXPECT_EQ(error_text([&] { read_bgi_file("conditional", parser, info, none, &p, sout); }),
            "no variants were found in the BGEN file");
  // With the limit at 1, asking for two variants must fail; the message repeats the limit.
  p.max_condition_vars = 1;
  std::map<std::string, uint64_t> two = {{"rs1", 0}, {"rs3", 0}};
  EXPECT_EQ(error_text([&] { read_bgi_file("conditional", parser, info, two, &p, sout); }),
            "number of variants used for conditional analysis is greater than maximum of 1 "
            "(otherwise use --max-condition-vars)");
}

// An index that lost a row, has one twice, or points past the end of the file
// is refused before any variant is taken from it.
TEST(BgenPrep, DamagedIndexIsRefused) {
  // Every case damages a new copy of a good index with one SQL statement and expects the run to
  // stop with exactly this message.
  struct index_case {
    const char* what;
    const char* sql;      // applied to a copy of the index
    // Shows that the row count is checked against the whole file: a row missing on chromosome 1
    // must stop the run even if only chromosome 2 is wanted.
    bool with_chr;        // run with "--chr 2" (the damage lies on chromosome 1)
    const char* message;  // "<size>": the BGEN file's size
  };
  // One row less or more gives 29 or 31 against the announced 30. The UPDATE that turns snp6 into
  // a second snp5 keeps 30 rows, so the count cannot reveal it and the repeated offset has to. The
  // last two keep the count as well and move an offset outside the records, which start at 314.
  const std::vector<index_case> cases = {
      {"row deleted", "DELETE FROM Variant WHERE rsid = 'snp5'", false,
       "index bgi file does not match the bgen file.\nthe index lists 29 variants, the bgen file header announces 30."},
      {"row deleted, other chromosome selected", "DELETE FROM Variant WHERE rsid = 'snp5'", true,
       "index bgi file does not match the bgen file.\nthe index lists 29 variants, the bgen file header announces 30."},
      {"row duplicated",
       "INSERT INTO Variant SELECT chromosome, position, rsid, number_of_alleles, allele1, 'N', file_start_position, "
       "size_in_bytes FROM Variant WHERE rsid = 'snp5'",
       false,
       "index bgi file does not match the bgen file.\nthe index lists 31 variants, the bgen file header announces 30."},
      {"row duplicated in place of another",
       "UPDATE Variant SET file_start_position = (SELECT file_start_position FROM Variant WHERE rsid = 'snp5'), "
       "rsid = 'snp5' WHERE rsid = 'snp6'",
       false, "index bgi file does not match the bgen file.\nvariants snp5 and snp5 have the same file offset 792."},
      {"offset past the end", "UPDATE Variant SET file_start_position = 99999 WHERE rsid = 'snp5'", false,
       "index bgi file points outside the bgen file (variant snp5).\nits file offset 99999 lies past the end of the "
       "bgen file (<size> bytes)."},
      {"offset before the first record", "UPDATE Variant SET file_start_position = 10 WHERE rsid = 'snp5'", false,
       "index bgi file points outside the bgen file (variant snp5).\nits file offset 10 lies before the first variant "
       "record (at 314)."},
  };
  // The work is done on copies in a directory of this process, so the fixtures stay unchanged for
  // other tests.
  const std::string dir = ::testing::TempDir() + "bgen_bad_bgi_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string bgen = dir + "/d.bgen";
  std::filesystem::copy_file(data("d12_8.bgen"), bgen, std::filesystem::copy_options::overwrite_existing);
  // Taken from the copied file rather than written into the table; it replaces "<size>" in the
  // message about an offset past the end.
  const std::string size = std::to_string(std::filesystem::file_size(bgen));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Overwrites the index left by the previous case, so that the damage does not add up from case
    // to case.
    std::filesystem::copy_file(data("d12_8.bgen.bgi"), bgen + ".bgi", std::filesystem::copy_options::overwrite_existing);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(std::string(bgen + ".bgi").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, c.sql, nullptr, nullptr, &err);
    // Closed before the run opens the same index, so this handle holds no lock on it. The result
    // is checked only afterwards, so that a failed ASSERT does not leave the database open.
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << (err ? err : "");
    bgen_run r(bgen, true);
    if (c.with_chr) {
      r.p.select_chrs = true;
      r.flt.chrKeep_test[2] = true;
    }
    std::string expected = c.message;
    const size_t at = expected.find("<size>");
    if (at != std::string::npos) expected.replace(at, 6, size);
    EXPECT_EQ(error_text([&] { r.run(); }), expected);
  }
  std::filesystem::remove_all(dir);
}
