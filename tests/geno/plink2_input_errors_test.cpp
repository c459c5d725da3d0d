// Refused .pvar / .psam / .pgen combinations with their messages, the
// accepted layouts (meta lines, columns in any order, CRLF lines, NA sex),
// and the exit status of a run that meets one.
#include <gtest/gtest.h>

#include <sstream>

#include "plink2_fixture.h"
#include "support/run_binary.h"

using namespace plink2_test;

namespace {

// Lines of a fixture file.
std::vector<std::string> lines_of(const std::string& name) {
  // Splits on the newline only, so a carriage return would stay on its line. A final newline adds
  // no empty entry, and a file that can't be opened gives an empty list.
  std::vector<std::string> out;
  std::istringstream in(slurp(name));
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}
// Ends every line with eol, the last one included, so joining the result of lines_of gives back a
// file whose lines all end in a newline.
std::string join(const std::vector<std::string>& lines, const std::string& eol = "\n") {
  std::string s;
  for (const auto& l : lines) s += l + eol;
  return s;
}

// Copy of the geno fileset with the given .pvar and .psam texts.
std::string write_fileset(const std::string& dir, const std::string& pvar, const std::string& psam) {
  // The .pgen is copied unchanged, so its variant and sample counts stay fixed while the two text
  // files vary. That is how a dropped line becomes a count mismatch. A second call with the same
  // dir overwrites the first fileset.
  spit(dir + "/g.pgen", slurp(data_dir() + "geno.pgen"));
  spit(dir + "/g.pvar", pvar);
  spit(dir + "/g.psam", psam);
  return dir + "/g";
}

// Message thrown while opening, or "" when it opens.
std::string open_error(const std::string& prefix, const std::function<void(GenoRun&)>& tweak = nullptr) {
  // A new GenoRun for each call keeps settings and partly read state of a refused fileset out of
  // the next one. Only thrown std::string values are turned into a result; any other exception
  // leaves this function and fails the test.
  GenoRun r;
  try {
    r.open("pgen", prefix, tweak);
  } catch (const std::string& e) {
    return e;
  }
  return "";
}

// One refused input: edit changes copies of the good lines in place, and message is the exact text
// expected, or a prefix of it when it ends in "...".
struct ErrorCase {
  std::string name;
  std::function<void(std::vector<std::string>& pvar, std::vector<std::string>& psam)> edit;
  std::string message;
};

}  // namespace

TEST(Plink2InputErrors, RefusedFilesAndTheirMessages) {
  const std::vector<std::string> pvar0 = lines_of(data_dir() + "geno.pvar");
  const std::vector<std::string> psam0 = lines_of(data_dir() + "geno.psam");
  // pvar0[0] is the header, pvar0[1] the first variant line; psam0 likewise.
  const std::vector<ErrorCase> cases = {
      {"pvar blank line before header", [](auto& v, auto&) { v.insert(v.begin(), ""); },
       "no blank lines should be before the header line in pvar file."},
      {"pvar without header", [](auto& v, auto&) { v.erase(v.begin()); },
       "header of pvar file does not have correct format."},
      {"pvar header without ALT", [](auto& v, auto&) { v[0] = "#CHROM\tPOS\tID\tREF\tQUAL"; },
       "header of pvar file does not have correct format."},
      {"pvar header of 4 fields", [](auto& v, auto&) { v[0] = "#CHROM\tPOS\tID\tREF"; },
       "header of pvar file does not have correct format."},
      {"pvar line of 4 fields", [](auto& v, auto&) { v[2] = "1\t11500\trs1_2\tG"; },
       "incorrectly formatted pvar file at line 2"},
      {"pvar line shorter than its ALT column",
       [](auto& v, auto&) {
         v[0] = "#CHROM\tPOS\tID\tREF\tQUAL\tFILTER\tALT";
         for (size_t i = 1; i < v.size(); i++) v[i] += "\t.\t.\tC";
         v[3] = "1\t13000\trs1_3\tG\t.";
       },
       "incorrectly formatted pvar file at line 3"},
      {"pvar unknown chromosome", [](auto& v, auto&) { v[4][0] = 'Q'; },
       "unknown chromosome code in pvar file at line 4\nchromosome 'Q' in file ..."},
      {"pvar chromosomes not ascending", [](auto& v, auto&) { v[8][0] = '1'; },
       "chromosomes in pvar file are not in ascending order."},
      {"pvar bad position", [](auto& v, auto&) { v[1] = "1\tten\trs1_1\tG\tC"; },
       "stoul\nposition 'ten' in file ..."},
      {"pvar negative position", [](auto& v, auto&) { v[2] = "1\t-5\trs1_2\tG\tC"; },
       "stoul\nposition '-5' in file ..."},
      {"pvar position with trailing text", [](auto& v, auto&) { v[2] = "1\t1e5x\trs1_2\tG\tC"; },
       "stoul\nposition '1e5x' in file ..."},
      {"pvar multi-allelic variant", [](auto& v, auto&) { v[5] = "1\t16000\trs1_5\tA\tT,G"; },
       "only bi-allelic variants are accepted (multi-allelic variant 'rs1_5' in pvar file at line 5)."},
      {"pvar one variant line short of the pgen", [](auto& v, auto&) { v.pop_back(); },
       "number of variants in pgen file and pvar file don't match."},
      {"psam #IID header", [](auto&, auto& s) { s[0] = "#IID\tSEX"; },
       "invalid header (must start with #FID [not #IID])."},
      {"psam second column not IID", [](auto&, auto& s) { s[0] = "#FID\tID\tSEX"; },
       "header does not have the correct format."},
      {"psam without header", [](auto&, auto& s) { s.erase(s.begin()); },
       "header does not have the correct format."},
      {"psam blank line before header", [](auto&, auto& s) {
         // Both inserts go to the front, so the file starts with the blank line, then "##x", then
         // the header.
         s.insert(s.begin(), "##x");
         s.insert(s.begin(), "");
       },
       "no blank lines should be before the header line in psam file."},
      {"psam of two columns",
       [](auto&, auto& s) {
         // The header is cut as well and still starts with #FID and IID, so it passes the header
         // check and the error falls on the first sample line.
         for (auto& l : s) l = l.substr(0, l.rfind('\t'));
       },
       "incorrectly formatted psam file at line 1"},
      {"psam line shorter than its SEX column",
       [](auto&, auto& s) {
         s[0] = "#FID\tIID\tPHENO1\tSEX";
         for (size_t i = 1; i < s.size(); i++) s[i] = s[i].substr(0, s[i].rfind('\t')) + "\t-9\t1";
         s[5] = "F5\tI5\t-9";
       },
       "incorrectly formatted psam file at line 5"},
      {"psam unknown sex code", [](auto&, auto& s) { s[3] = "F3\tI3\t3"; }, "unrecognized sex code in file : '3'"},
      {"psam duplicate sample", [](auto&, auto& s) { s[4] = "F2\tI2\t1"; },
       "duplicate individual in fam file : FID_IID=F2_I2"},
      {"psam one sample short of the pgen", [](auto&, auto& s) { s.pop_back(); },
       "number of samples in pgen file and psam file don't match."},
  };
  const std::string dir = qtest::scratch_dir("plink2_errors");
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits fresh copies, so the changes of one case never add up with those of the
    // next.
    std::vector<std::string> pvar = pvar0, psam = psam0;
    c.edit(pvar, psam);
    // An accepted fileset gives "", which differs from every expected message, so a case that is
    // wrongly accepted fails too.
    const std::string e = open_error(write_fileset(dir, join(pvar), join(psam)));
    // A message ending in "..." is compared as a prefix.
    const size_t n = c.message.size();
    // For "stoul\nposition 'ten' in file ..." n is 32, so the first 29 characters are compared and
    // the text after "file " is left open. Taking substr from 0 is valid even when e is shorter or
    // empty.
    if (n > 3 && c.message.compare(n - 3, 3, "...") == 0)
      EXPECT_EQ(e.substr(0, n - 3), c.message.substr(0, n - 3));
    else
      EXPECT_EQ(e, c.message);
  }
}

TEST(Plink2InputErrors, AcceptedLayouts) {
  const std::vector<std::string> pvar0 = lines_of(data_dir() + "geno.pvar");
  const std::vector<std::string> psam0 = lines_of(data_dir() + "geno.psam");
  const std::string dir = qtest::scratch_dir("plink2_layouts");
  GenoRun ref;
  ref.open("pgen", data_dir() + "geno");

  // Meta lines, columns in another order with extra ones, CRLF line ends,
  // sex column elsewhere with "NA".
  std::vector<std::string> pvar = {"##fileformat=PVARv1.0", "##contig=<ID=1>"};
  // The loop starts at the header, so names and values are reordered by the same expression into
  // CHROM, ID, QUAL, ALT, POS, REF. REF comes last and is the field that touches the carriage
  // return.
  for (size_t i = 0; i < pvar0.size(); i++) {
    std::vector<std::string> f;
    std::istringstream ls(pvar0[i]);
    std::string w;
    while (ls >> w) f.push_back(w);
    pvar.push_back(f[0] + "\t" + f[2] + "\t" + (i == 0 ? "QUAL" : ".") + "\t" + f[4] + "\t" + f[1] + "\t" + f[3]);
  }
  // Spaces replace the tabs here, so this .psam also covers the other separator.
  std::vector<std::string> psam = {"#FID IID SEX PHENO1"};
  for (size_t i = 1; i < psam0.size(); i++) {
    std::istringstream ls(psam0[i]);
    std::string fid, iid, sex;
    ls >> fid >> iid >> sex;
    psam.push_back(fid + " " + iid + " " + (i == 3 ? "NA" : sex) + " -9");
  }
  GenoRun r;
  r.open("pgen", write_fileset(dir, join(pvar, "\r\n"), join(psam, "\r\n")));
  // Stops the test on a different count, because the loop below indexes both lists with the same
  // i.
  ASSERT_EQ(r.snps.size(), ref.snps.size());
  for (size_t i = 0; i < r.snps.size(); i++) {
    EXPECT_EQ(r.snps[i].id, ref.snps[i].id);
    EXPECT_EQ(r.snps[i].physpos, ref.snps[i].physpos);
    EXPECT_EQ(r.snps[i].allele1, ref.snps[i].allele1);
    EXPECT_EQ(r.snps[i].allele2, ref.snps[i].allele2);  // no carriage return left on ALT
  }
  std::vector<int32_t> sex = ref.p.sex_codes;
  sex[2] = 0;  // "NA"
  EXPECT_EQ(r.p.sex_codes, sex);
  // Compared with tolerance 0: the text layout must have no effect on the genotypes decoded.
  EXPECT_TRUE(same_values(r.step1_chromosome(1), ref.step1_chromosome(1)));

  // A .psam without SEX column: every sample of unknown sex.
  std::vector<std::string> nosex;
  // Done in two passes: the first puts PHENO1 in place of the last field on all lines, which is
  // right for the header, and the second replaces it with -9 on the sample lines. The file keeps
  // three columns, so it is not refused for its width.
  for (const auto& l : psam0) nosex.push_back(l.substr(0, l.rfind('\t')) + "\tPHENO1");
  for (size_t i = 1; i < nosex.size(); i++) nosex[i] = nosex[i].substr(0, nosex[i].rfind('\t')) + "\t-9";
  // Opened once through open_error so that a refusal shows its message, then again below from the
  // same files to look at the codes.
  EXPECT_EQ(open_error(write_fileset(dir, join(pvar0), join(nosex))), "");
  GenoRun u;
  u.open("pgen", dir + "/g");
  EXPECT_EQ(u.p.sex_codes, std::vector<int32_t>(11, 0));

  // "n_snps = " counts every record; offsets are file record numbers.
  GenoRun c2;
  // With only chromosome 2 kept, the first variant in the list is still record 6 of the file, not
  // 0, and the file count stays 15.
  c2.open("pgen", data_dir() + "geno", [](GenoRun& x) {
    x.p.select_chrs = true;
    x.fl.chrKeep_test[2] = true;
  });
  EXPECT_EQ(c2.gb.n_file_variants, 15u);
  EXPECT_EQ(c2.snps.front().offset, 6u);
}

// Runs the real program, since the other tests only see the thrown string. The text is the one
// expected from open_error above with "ERROR: " in front, and it is searched for within the output
// because a run prints other text as well.
TEST(Plink2InputErrors, ARunWithABadPsamEndsWithTheErrorAndStatus1) {
  const std::string dir = qtest::scratch_dir("plink2_run");
  std::vector<std::string> psam = lines_of(data_dir() + "geno.psam");
  psam[0] = "#IID\tSEX";
  const std::string prefix = write_fileset(dir, slurp(data_dir() + "geno.pvar"), join(psam));
  spit(dir + "/y.txt", "FID IID Y\nF1 I1 0.5\nF2 I2 1.5\n");
  qtest::RunResult res = qtest::run_quorvel(
      {"--step", "1", "--pgen", prefix, "--phenoFile", dir + "/y.txt", "--bsize", "5", "--out", dir + "/o"});
  EXPECT_EQ(res.status, 1) << res.output;
  EXPECT_NE(res.output.find("ERROR: invalid header (must start with #FID [not #IID])."), std::string::npos)
      << res.output;
}
