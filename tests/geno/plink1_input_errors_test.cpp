// Bad PLINK 1 input: each case is a small fileset written next to the test,
// and the exact message the run stops with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "plink1_fixture.h"

using namespace plink1_test;
namespace fs = std::filesystem;

namespace {

// Five samples make a .bed record of two bytes, since a byte holds four 2-bit codes. The record
// sizes and the expected byte counts below rest on this.
const char* kFam = "F1 I1 0 0 1 -9\nF2 I2 0 0 2 -9\nF3 I3 0 0 2 -9\nF4 I4 0 0 1 -9\nF5 I5 0 0 2 -9\n";
// Three variants in ascending chromosome order. Only chromosomes 1 and 2 occur, which the
// chromosome selection case relies on.
const char* kBim = "1\tv1\t0\t100\tA\tG\n1\tv2\t0\t200\tC\tT\n2\tv3\t0\t50\tG\tA\n";

// The process ID in the name keeps test programs running at the same time apart. Tests within one
// process share the directory, so each uses its own file prefix (x, y or z) and removes the
// directory at its end.
std::string scratch_dir() {
  fs::path d = fs::temp_directory_path() / ("quorvel_plink1_" + std::to_string(::getpid()));
  fs::create_directories(d);
  return d.string();
}

// The temporary stream is closed at the end of the statement, so the text is on disk before
// anything reads it. An existing file is replaced, which lets cases reuse one prefix.
void write_text(const std::string& name, const std::string& text) { std::ofstream(name) << text; }

// A consistent fileset of 5 samples (2 bytes per record) and `n_rows` records.
void write_fileset(const std::string& prefix, const std::string& fam, const std::string& bim,
                   std::string magic = std::string("\x6c\x1b\x01", 3), int n_rows = 3) {
  write_text(prefix + ".fam", fam);
  write_text(prefix + ".bim", bim);
  std::ofstream bed(prefix + ".bed", std::ios::binary);
  bed << magic;
  // Byte 0x1b holds the codes 3, 2, 1, 0 from its low bits up, so every code occurs, the missing
  // one (1) included. The length is two bytes per record whatever `fam` holds; cases with another
  // number of samples expect an error that does not concern the .bed size.
  for (int i = 0; i < 2 * n_rows; i++) bed.put(static_cast<char>(0x1b));
}

// Gives the text thrown while opening, so that a case can compare the whole message. Only
// std::string is caught; an exception of another type fails the test by itself.
std::string open_error(const std::string& prefix, const std::function<void(Plink1Run&)>& tweak = nullptr) {
  Plink1Run r;
  try {
    r.open(prefix, tweak);
  } catch (const std::string& e) {
    return e;
  }
  // A fileset that opens without complaint yields this marker, which matches no expected message,
  // so the comparison fails and shows why.
  return "(no error)";
}

}  // namespace

TEST(Plink1Input, BadFilesStopWithTheirMessage) {
  const std::string dir = scratch_dir();
  const std::string p = dir + "/x";
  // `rows` is the number of .bed records written, set apart from the number of .bim lines so that
  // the two can disagree. `tweak` runs once the files are written but before they are read, so it
  // can change settings or delete a file.
  struct Case {
    std::string name, fam, bim, magic;
    int rows;
    std::function<void(Plink1Run&)> tweak;
    std::string message;
  };
  // The explicit length matters for the sample-major variant of these bytes further down, which
  // ends in a zero byte that a plain C string would drop.
  const std::string magic("\x6c\x1b\x01", 3);
  // None of these IDs occurs in kFam or kBim, so the selections made with this file and the next
  // one come out empty.
  write_text(dir + "/nobody.txt", "G1 J1\nG2 J2\n");
  write_text(dir + "/novariant.txt", "w1\nw2\n");
  write_text(dir + "/onefield.txt", "F1 I1\nF2\n");
  // All three IDs exist in kBim, which leaves the blank third line as the only reason to stop.
  write_text(dir + "/blankline.txt", "v1\nv2\n\nv3\n");
  // Each case breaks one thing and keeps the rest usable. For example, "a_b c" and "a b_c" are
  // different samples but both join to the key a_b_c, and 4294967296 is one more than the largest
  // 32-bit position. With 5 samples, 4 records make 3 + 2 * 4 = 11 bytes and 2 records make 7,
  // against the 9 that three .bim lines need.
  std::vector<Case> cases = {
      {"fam line with 5 fields", "F1 I1 0 0 1 -9\nF2 I2 0 0 2 -9\nF3 I3 0 0 2\n", kBim, magic, 3, nullptr,
       "incorrectly formatted fam file at line 3"},
      {"fam blank line", "F1 I1 0 0 1 -9\n\nF3 I3 0 0 2 -9\n", kBim, magic, 3, nullptr,
       "incorrectly formatted fam file at line 2"},
      {"duplicate sample", "F1 I1 0 0 1 -9\nF2 I2 0 0 2 -9\nF1 I1 0 0 2 -9\n", kBim, magic, 3, nullptr,
       "duplicate individual in fam file : FID_IID=F1_I1"},
      {"same key from different FID/IID", "a_b c 0 0 1 -9\na b_c 0 0 2 -9\n", kBim, magic, 3, nullptr,
       "duplicate individual in fam file : FID_IID=a_b_c"},
      {"sex code -9", "F1 I1 0 0 1 -9\nF2 I2 0 0 -9 -9\n", kBim, magic, 3, nullptr,
       "unrecognized sex code in file : '-9'"},
      {"sex code NA", "F1 I1 0 0 NA -9\n", kBim, magic, 3, nullptr, "unrecognized sex code in file : 'NA'"},
      {"bim with 5 fields", kFam, "1\tv1\t0\t100\tA\tG\n1\tv2\t0\t200\tC\n", magic, 3, nullptr,
       "incorrectly formatted bim file at line 2"},
      {"chromosomes 1, 2, 1", kFam, "1 v1 0 100 A G\n2 v2 0 200 C T\n1 v3 0 300 G A\n", magic, 3, nullptr,
       "chromosomes in bim file are not in ascending order."},
      {"chromosomes 2, 1", kFam, "2 v1 0 100 A G\n1 v2 0 200 C T\n", magic, 3, nullptr,
       "chromosomes in bim file are not in ascending order."},
      {"unknown chromosome", kFam, "1 v1 0 100 A G\nMT v2 0 200 C T\n", magic, 3, nullptr,
       unusable_chromosome_text("bim", p + ".bim", 2, "MT", 23, "--bfile " + p, "--make-bed")},
      {"chromosome 24", kFam, "24 v1 0 100 A G\n", magic, 3, nullptr,
       unusable_chromosome_text("bim", p + ".bim", 1, "24", 23, "--bfile " + p, "--make-bed")},
      {"position not a number", kFam, "1 v1 0 abc A G\n", magic, 3, nullptr,
       "stoul\nposition 'abc' in file " + p + ".bim at line 1 is not a whole decimal number from 0 to 4294967295."},
      {"negative position that is not a number", kFam, "1 v1 0 100 A G\n1 v2 0 -5x C T\n", magic, 2, nullptr,
       "stoul\nposition '-5x' in file " + p + ".bim at line 2 is not a whole decimal number from 0 to 4294967295."},
      {"position with trailing text", kFam, "1 v1 0 1e5x A G\n", magic, 1, nullptr,
       "stoul\nposition '1e5x' in file " + p + ".bim at line 1 is not a whole decimal number from 0 to 4294967295."},
      {"position past 32 bits", kFam, "1 v1 0 4294967296 A G\n", magic, 1, nullptr,
       "stoul\nposition '4294967296' in file " + p +
           ".bim at line 1 is not a whole decimal number from 0 to 4294967295."},
      {"hexadecimal position", kFam, "1 v1 0 0x10 A G\n", magic, 1, nullptr,
       "stoul\nposition '0x10' in file " + p + ".bim at line 1 is not a whole decimal number from 0 to 4294967295."},
      {"bed longer than the bim (a .bim line lost)", kFam, kBim, magic, 4, nullptr,
       "cannot read file : " + p + ".bed (file is longer than its .bim and .fam describe)\n"
       "the file holds 11 bytes; 5 samples (.fam) and 3 variants (.bim) need 3 + 2 * 3 = 9 bytes."},
      {"sample-major bed", kFam, kBim, std::string("\x6c\x1b\x00", 3), 3, nullptr,
       "incorrect magic number in bed file."},
      {"not a bed", kFam, kBim, "abc", 3, nullptr, "incorrect magic number in bed file."},
      {"bed shorter than the bim", kFam, kBim, magic, 2, nullptr,
       "cannot read file : " + p + ".bed (file is truncated)\n"
       "the file holds 7 bytes; 5 samples (.fam) and 3 variants (.bim) need 3 + 2 * 3 = 9 bytes."},
      {"keep file line with one field", kFam, kBim, magic, 3,
       [&](Plink1Run& r) {
         r.p.keep_samples = true;
         r.f.file_sample_include = {dir + "/onefield.txt"};
       },
       "incorrectly formatted file.\nline 2 of file " + dir +
           "/onefield.txt has fewer than 2 fields (FID and IID are needed)."},
      {"extract file with a blank line", kFam, kBim, magic, 3,
       [&](Plink1Run& r) {
         r.p.keep_snps = r.p.snp_index_needed = true;
         r.f.file_snps_include = {dir + "/blankline.txt"};
       },
       "incorrectly formatted file.\nline 3 of file " + dir + "/blankline.txt has no field."},
      {"keep lists no genotyped sample", kFam, kBim, magic, 3,
       [&](Plink1Run& r) {
         r.p.keep_samples = true;
         r.f.file_sample_include = {dir + "/nobody.txt"};
       },
       "no samples remaining in the analysis."},
      {"empty fam", "", kBim, magic, 3, nullptr, "no samples remaining in the analysis."},
      {"extract lists no variant of the data", kFam, kBim, magic, 3,
       [&](Plink1Run& r) {
         r.p.keep_snps = r.p.snp_index_needed = true;
         r.f.file_snps_include = {dir + "/novariant.txt"};
       },
       "no variant left to include in analysis."},
      {"chr selects an absent chromosome", kFam, kBim, magic, 3,
       [](Plink1Run& r) {
         r.p.select_chrs = true;
         // kBim has no variant on chromosome 5, so this selection leaves nothing.
         r.fl.chrKeep_test[5] = true;
       },
       "no variant left to include in analysis."},
      {"interaction variant absent", kFam, kBim, magic, 3,
       [](Plink1Run& r) {
         r.p.interaction_snp = true;
         r.fl.interaction_cov = "nope";
       },
       "SNP specified for GxG interaction test was not found."},
      {"missing fam", "", kBim, magic, 3, [&](Plink1Run&) { fs::remove(p + ".fam"); },
       "cannot read file : " + p + ".fam"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three files are written anew for each case, which also restores a .fam that a tweak has
    // deleted.
    write_fileset(p, c.fam, c.bim, c.magic, c.rows);
    EXPECT_EQ(open_error(p, c.tweak), c.message);
  }
  fs::remove_all(dir);
}

// The size check at opening sees a complete file here, so the error has to come from the read of
// the records itself.
TEST(Plink1Input, BedTruncatedAfterOpeningIsAnErrorNamingTheFile) {
  const std::string dir = scratch_dir();
  const std::string p = dir + "/y";
  write_fileset(p, kFam, kBim);
  Plink1Run r;
  r.open(p);
  // Seven bytes remain: the 3 magic bytes and two whole records of 2 bytes.
  ASSERT_EQ(::truncate((p + ".bed").c_str(), 3 + 2 * 2), 0);  // the third record is gone
  // Variants are rows and samples are columns here: 3 by 5. A block of all three variants is
  // needed to reach the lost record.
  r.gb.genotypes.setZero(3, 5);
  try {
    get_G(0, 3, 1, 0, r.snps, &r.p, &r.f, &r.gb, &r.fl, MatrixXb(), Eigen::MatrixXd(), r.sout);
    FAIL() << "no error";
  } catch (const std::string& e) {
    EXPECT_EQ(e, "cannot read file : " + p + ".bed (file is truncated)");
  }
  fs::remove_all(dir);
}

TEST(Plink1Input, BimFieldsPositionsAndCompressedFallback) {
  const std::string dir = scratch_dir();
  const std::string p = dir + "/z";
  // Positions are decimal even with leading zeros; ID v2 twice; CRLF line ends.
  write_fileset(p, kFam, "1\tv1\t0\t0100\tA\tG\r\n1\tv2\t0\t016\tC\tT\r\n1\tv2\t0\t300\tG\tA\r\n");
  {
    Plink1Run r;
    r.open(p);
    ASSERT_EQ(r.snps.size(), 3u);  // no selection keeps the ID index: both v2 admitted
    // Read as octal, 0100 would give 64 and 016 would give 14.
    EXPECT_EQ(r.snps[0].physpos, 100u);
    EXPECT_EQ(r.snps[1].physpos, 16u);
    // By default allele1 is the sixth .bim field and allele2 the fifth. The sixth ends the line,
    // so this also shows that the carriage return is not kept in the allele.
    EXPECT_EQ(r.snps[0].allele1, "G");
    EXPECT_EQ(r.snps[0].allele2, "A");
    EXPECT_EQ(r.snps[2].allele2, "G");
    EXPECT_EQ(r.f.bed_row_bytes, 2u);
  }
  {
    Plink1Run r;
    // With ref_first the two alleles change places, as the checks below show.
    r.open(p, [](Plink1Run& x) { x.p.ref_first = true; x.p.snp_index_needed = true; });
    ASSERT_EQ(r.snps.size(), 2u);  // with the ID index only the first v2 is admitted
    EXPECT_EQ(r.snps[0].allele1, "A");
    EXPECT_EQ(r.snps[0].allele2, "G");
    // The offset is the 0-based .bim line, so the admitted v2 is the one at position 16 and not
    // the later one at 300.
    EXPECT_EQ(r.snps[1].offset, 1u);
  }
  // A missing .bim is read from the gzip file of the same name.
  ASSERT_EQ(std::system(("gzip -f " + p + ".bim").c_str()), 0);
  {
    Plink1Run r;
    // gzip has replaced the plain .bim, so only the compressed file is there to be read.
    r.open(p);
    EXPECT_EQ(r.snps.size(), 3u);
  }
  fs::remove_all(dir);
}
