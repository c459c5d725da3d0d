// The burden-input readers and the AAF bins on small hand-written files:
// their error messages, and the values they keep.
#include <gtest/gtest.h>

#include <fstream>

#include "masks/masks.h"
#include "support/error_text.h"
#include "support/run_binary.h"

namespace {

// The readers share state through these members, so the call order matters. `labels()` and
// `anno()` both work on `bm.annotations`, which `masks()` then reads, so a case calls them before
// `masks()`. Annotations needed by `setlist()` must likewise be loaded first.
struct Inputs {
  std::string dir;
  param p;
  in_files f;
  filter flt;
  std::vector<snp> snps;
  mstream sout;
  GenoMask bm;

  // Variants a1..a<n> on chromosome 1 at positions 100, 200, ...
  explicit Inputs(const std::string& name, int n = 6) : dir(qtest::scratch_dir("masks_readers_" + name)) {
    for (int i = 0; i < n; i++) {
      snp s;
      s.chrom = 1;
      s.id = "a" + std::to_string(i + 1);
      s.physpos = 100 * (i + 1);
      // The index must equal the variant's position in `snps`, because the readers get both and
      // the tests check indices against them: a1 is 0, a3 is 2.
      flt.snp_id_index[s.id] = static_cast<uint32_t>(i);
      snps.push_back(s);
    }
    f.out_file = dir + "/o";
  }
  // The temporary stream is destroyed at the end of its statement, so the text is flushed and the
  // file closed before a reader opens the returned path. A second call with the same name
  // overwrites the file.
  std::string file(const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // `all_masks` is passed in rather than taken from `bm.all_masks`, so a set list can be read
  // without defining masks. The default has all 64 bits set and so overlaps any category; a
  // narrower value leaves out variants whose category bit is not in it.
  void setlist(const std::string& text, uint64_t all_masks = ~uint64_t{0}) {
    f.set_file = file("sets.txt", text);
    read_setlist(&f, &p, &flt, bm.setinfo, snps, all_masks, -1, sout);
  }
  void anno(const std::string& text) {
    f.anno_file = file("anno.txt", text);
    read_anno(&p, &f, &flt, bm.annotations, bm.regions, snps, sout);
  }
  // `w_anno_lab` stays on afterwards, so a later `anno()` on the same object is checked against
  // these labels.
  void labels(const std::string& text) {
    p.w_anno_lab = true;
    f.anno_labs_file = file("labels.txt", text);
    read_anno_cat(&f, &p, bm.annotations, sout);
  }
  // Category names are looked up in `bm.annotations`, so with no earlier `anno()` or `labels()`
  // call there would be nothing for the masks to match.
  void masks(const std::string& text) {
    f.mask_file = file("masks.txt", text);
    read_masks(&f, &p, bm.annotations, bm.masks, bm.mask_out, bm.all_masks, sout);
  }
  void aafs(const std::string& text) {
    p.set_aaf = true;
    f.aaf_file = file("aaf.txt", text);
    read_aafs(0, &f, &flt, snps, p.singleton_carriers_from_aaf, sout);
  }
  void bins(std::vector<std::string> entries) {
    p.aaf_bins_str = std::move(entries);
    bm.setBins(&p, sout);
  }
};

// Numbers run from 1 and no separator follows the last item: `many("a", 3, ",")` gives "a1,a2,a3".
std::string many(const std::string& prefix, int n, const std::string& sep) {
  std::string s;
  for (int i = 1; i <= n; i++) s += (i > 1 ? sep : "") + prefix + std::to_string(i);
  return s;
}

}  // namespace

TEST(MaskReaders, InputErrorsGiveTheirMessages) {
  struct Case {
    std::string name;
    // Receives a fresh `Inputs`, so flags set by one case cannot reach the next.
    std::function<void(Inputs&)> run;
    std::string message;
  };
  std::string cats, doms;
  // The 64 categories exceed the limit by one because NULL also takes a place. The set name
  // changes on every line, since repeating a1 in one set would stop earlier as a duplicate
  // annotation.
  for (int i = 1; i <= 64; i++) cats += "a1 S" + std::to_string(i) + " c" + std::to_string(i) + "\n";
  // The set and the category stay the same while the domain changes. A different category for a1
  // in S1 would raise the inconsistent annotation error before the domain limit is reached.
  for (int i = 1; i <= 65; i++) doms += "a1 S1 d" + std::to_string(i) + " c1\n";
  const std::vector<Case> cases = {
      {"short set line", [](Inputs& in) { in.setlist("S1 1 100 a1\nS2 1 100\n"); },
       "incorrectly formatted file at line 2 (has 3 columns)"},
      {"blank set line", [](Inputs& in) { in.setlist("\n"); }, "incorrectly formatted file at line 1 (has 0 columns)"},
      {"unknown chromosome", [](Inputs& in) { in.setlist("S1 chrQ 100 a1\n"); },
       "unknown chromosome code in set list file."},
      {"non-decimal position", [](Inputs& in) { in.setlist("S1 1 0x10 a1\n"); },
       "invalid set position on line 1 of the set list file (='0x10'): must be a decimal number below 2^32."},
      {"only unknown variants", [](Inputs& in) { in.setlist("S1 1 100 z1,z2\n"); }, "no sets are left to be analyzed."},
      {"set above 1000 variants without masks",
       [](Inputs& in) { in.setlist("BIG 1 100 " + many("a", 1001, ",") + "\n"); },
       "set 'BIG' is larger than maximum allowed (=1000)."},
      {"strict check with an unannotated variant",
       [](Inputs& in) {
         // `anno()` is never called, so a1 is a known variant without an annotation, which the
         // strict check refuses.
         in.p.build_masks = in.p.strict_check_burden = true;
         in.setlist("S1 1 100 a1\n");
       },
       "Annotation/Set list/Mask definition files don't agree. For more details, re-run with "
       "'--check-burden-files'."},
      {"selection keeps nothing",
       [](Inputs& in) {
         // With `set_select_list` on, the entries are set names; without it they are paths of
         // files holding names. Z is not in the set list, so nothing remains.
         in.p.keep_sets = in.p.set_select_list = true;
         in.f.file_sets_include = {"Z"};
         in.setlist("S1 1 100 a1\n");
       },
       "no set left to include in analysis."},
      {"annotation domain layout then 3 fields", [](Inputs& in) { in.anno("a1 S1 d1 c1\na2 S1 c1\n"); },
       "incorrectly formatted file at line 2"},
      {"duplicate annotation", [](Inputs& in) { in.anno("a1 S1 c1\na1 S1 c2\n"); },
       "duplicate variant annotations at line 2."},
      {"inconsistent domain annotation", [](Inputs& in) { in.anno("a1 S1 d1 c1\na1 S1 d2 c2\n"); },
       "inconsistent variant annotation at line 2."},
      {"65 categories", [&](Inputs& in) { in.anno(cats); },
       "cannot have more than 64 categories (including NULL category)."},
      {"65 domains", [&](Inputs& in) { in.anno(doms); }, "cannot have more than 64 domains per set."},
      {"NA weight",
       [](Inputs& in) {
         in.p.vc_with_weights = true;
         // Columns count from 1, so column 5 of the line below is "NA" and the "x" in column 4 is
         // passed over.
         in.p.vc_weight_col = 5;
         in.anno("a1 S1 c1 x NA\n");
       },
       "weight = NA for variant a1 in set S1"},
      {"weight column below 4",
       [](Inputs& in) {
         in.p.vc_with_weights = true;
         // The first three columns hold variant, set and category, so 4 is the lowest column that
         // can hold a weight.
         in.p.vc_weight_col = 3;
         in.anno("a1 S1 c1\n");
       },
       "invalid column index specified for user-defined weights (=3)"},
      {"annotations of unknown variants", [](Inputs& in) { in.anno("z1 S1 c1\n"); },
       "annotation information could not be read. Perhaps check variant IDs matches those in the genotype file?"},
      {"unknown category with labels",
       [](Inputs& in) {
         in.labels("1 lof\n");
         in.anno("a1 S1 7\n");
       },
       "unknown category at line 1 (=7)."},
      {"label number 64", [](Inputs& in) { in.labels("64 big\n"); }, "category must be <= 63 on line 1 (=64)."},
      {"label numbers equal by value", [](Inputs& in) { in.labels("1 lof\n01 mis\n"); },
       "duplicate category on line 2 (=01)."},
      {"masks with only unknown categories",
       [](Inputs& in) {
         // This makes c1 a known category, so M1 fails because "nope" is unknown and not because
         // the annotations are empty.
         in.anno("a1 S1 c1\n");
         in.masks("M1 nope\n");
       },
       "no masks are left to be included in the analysis."},
      {"AAF header without ALT_FREQS", [](Inputs& in) { in.aafs("#CHROM ID FREQ\n1 a1 0.1\n"); },
       "could not find 'ID' or 'ALT_FREQS' in header"},
      {"AAF NA", [](Inputs& in) { in.aafs("a1 NA\n"); },
       "only numerical values are allowed in column #1 (='NA')\n(file <dir>/aaf.txt, line 1, column 2: an allele "
       "frequency is a number from 0 to 1)"},
      {"AAF singleton flag 2",
       [](Inputs& in) {
         // The third column is read as a flag only with this option on; the value 1 is accepted in
         // the AAF block of `KeptValues`.
         in.p.singleton_carriers_from_aaf = true;
         in.aafs("a1 0.1 2\n");
       },
       "unindentified value in third column ('=2')"},
      {"AAF header with --set-singletons",
       [](Inputs& in) {
         in.p.singleton_carriers_from_aaf = true;
         in.aafs("#CHROM ID ALT_FREQS\n1 a1 0.1\n");
       },
       "cannot use --set-singleton with PLINK AAF file"},
      {"AAF of unknown variants", [](Inputs& in) { in.aafs("z1 0.1\n"); },
       "could not process any variant in the AAF file"},
      {"cutoff 1.5", [](Inputs& in) { in.bins({"1.5"}); }, "must specify values for --aaf-bins in [0.000000, 1]"},
      {"13 cutoffs",
       [](Inputs& in) {
         std::vector<std::string> v;
         // The 13 values run from 0.001 to 0.013, distinct and within range, so that only their
         // number can be refused. Equal values would be dropped and lower the count.
         for (int i = 1; i <= 13; i++) v.push_back(std::to_string(0.001 * i));
         in.bins(v);
       },
       "Number of AAF bins (=13) above maximum (=12)\n"},
  };
  for (const Case& c : cases) {
    // The folder is named after the first word of the case, so "AAF NA" and "AAF singleton flag 2"
    // use the same name; each writes its own input before reading it. The 1001 variants make every
    // ID of the "BIG" set known, so its size is what fails.
    Inputs in(c.name.substr(0, c.name.find(' ')), 1001);
    std::string message = c.message;  // "<dir>" stands for the case's folder
    for (size_t at; (at = message.find("<dir>")) != std::string::npos;) message.replace(at, 5, in.dir);
    // The whole message is compared, so a change in wording, line number or line break in a reader
    // fails here.
    EXPECT_EQ(qtest::error_text([&] { c.run(in); }), message) << c.name;
  }
}

TEST(MaskReaders, KeptValues) {
  {  // Positions are decimal; IDs split at commas and blanks, deduplicated, sorted.
    Inputs in("setvalues");
    in.p.block_size = 1;  // a user block size of 1 is kept
    // The leading zeros tell decimal from octal: 0123 would be 83 in octal, and 089 is no octal
    // number at all. S1 names a3 twice and out of order, which must come out as indices 0 and 2.
    in.setlist("S1 1 0123 a3,a1 a3\nS2 1 089,a2,a4,a5,a6\n");
    // Sets are grouped by chromosome, and chromosome 1 is at index 0.
    ASSERT_EQ(in.bm.setinfo[0].size(), 2u);
    EXPECT_EQ(in.bm.setinfo[0][0].pos, 123u);
    EXPECT_EQ(in.bm.setinfo[0][1].pos, 89u);
    EXPECT_EQ(in.bm.setinfo[0][0].snp_indices, (std::vector<uint64_t>{0, 2}));
    EXPECT_EQ(in.p.block_size, 1);
  }
  {  // Without --bsize: the largest set; a selection orders the kept sets by name.
    Inputs in("selection");
    in.p.keep_sets = in.p.set_select_list = true;
    // Z matches no set and is passed over because others remain. B comes before A both here and in
    // the file, so the order A, B below can only come from sorting.
    in.f.file_sets_include = {"B,A,Z"};
    in.setlist("B 1 1 a1,a2,a3\nC 1 1 a1\nA 1 1 a4\n");
    ASSERT_EQ(in.bm.setinfo[0].size(), 2u);
    EXPECT_EQ(in.bm.setinfo[0][0].ID, "A");
    EXPECT_EQ(in.bm.setinfo[0][1].ID, "B");
    // B is the largest kept set, with three variants.
    EXPECT_EQ(in.p.block_size, 3);
  }
  {  // Sets whose variants fall outside every mask stay, with a block size of at least 1.
    Inputs in("emptysets");
    in.p.build_masks = true;
    // NULL takes bit 1, so syn gets 2. The set list below passes 1 << 5 = 32, and 2 & 32 is 0, so
    // a1 is left out of S1. The annotation must be read first for this comparison to work.
    in.anno("a1 S1 syn\n");
    in.setlist("S1 1 1 a1\n", uint64_t{1} << 5);
    ASSERT_EQ(in.bm.setinfo[0].size(), 1u);
    EXPECT_TRUE(in.bm.setinfo[0][0].snp_indices.empty());
    // The largest set now has 0 variants, which would give a block size of 0 without the lower
    // bound.
    EXPECT_EQ(in.p.block_size, 1);
  }
  {  // Categories in order of appearance after NULL; a mask keeps its known categories.
    Inputs in("anno");
    in.p.check_mask_files = true;
    // The third line reuses A, so B still gets the next free bit, 4.
    in.anno("a1 S1 A\na2 S1 B\na3 S1 A\n");
    EXPECT_EQ(in.bm.annotations.at("NULL").id, 1u);
    EXPECT_EQ(in.bm.annotations.at("A").id, 2u);
    EXPECT_EQ(in.bm.annotations.at("B").id, 4u);
    in.masks("M1 A,nope\nM2 B A\n");
    ASSERT_EQ(in.bm.masks.size(), 2u);
    EXPECT_EQ(in.bm.masks[0].id, 2u);
    // A mask's id is the union of its category bits: B | A = 4 | 2 = 6. M1 loses "nope" and keeps
    // only 2.
    EXPECT_EQ(in.bm.masks[1].id, 6u);
    // The header lists categories in the order of the mask definition, "B,A", not in bit order.
    EXPECT_EQ(in.bm.build_header(), "##MASKS=<M1=\"A\";M2=\"B,A\">\n");
    // The category dropped from M1 is still recorded in the report, whose name starts with
    // `out_file`.
    EXPECT_NE(qtest::read_file(in.dir + "/o_masks_report.txt").find("M1 nope\n"), std::string::npos);
  }
  {  // Labels: "0" becomes NULL when the file does not define it.
    Inputs in("labels");
    in.labels("1 lof\n2 mis\n");
    // Two labels from the file plus the added "0" make three.
    EXPECT_EQ(in.bm.annotations.size(), 3u);
    EXPECT_EQ(in.bm.annotations.at("0").name, "NULL");
    // 4 is 1 << 2, in line with label number 2 and with the upper limit of 63 for a 64-bit value.
    EXPECT_EQ(in.bm.annotations.at("2").id, 4u);
  }
  {  // Domains: bits per set in order of appearance, a variant in two domains.
    Inputs in("domains");
    // Repeating a1 in S1 is accepted here because the domain differs and the category is the same.
    in.anno("a1 S1 b c1\na1 S1 a c1\na2 S1 a c2\n");
    EXPECT_TRUE(in.p.w_regions);
    EXPECT_EQ(in.bm.regions.at("S1").at("b"), 1u);
    EXPECT_EQ(in.bm.regions.at("S1").at("a"), 2u);
    // a1 lies in b and a, so its bits are 1 | 2 = 3.
    EXPECT_EQ(in.snps[0].anno.at("S1").region_bits, 3u);
  }
  {  // AAF file: the header layout, and the plain layout whose first line is data.
    Inputs in("aaf");
    in.aafs("#CHROM ID REF ALT ALT_FREQS\n1 a2 A G 0.25\n");
    EXPECT_FLOAT_EQ(in.snps[1].aaf, 0.25f);
    // a1 is not in the file, so its frequency is still -1, a value outside [0, 1] that cannot be
    // mistaken for a real one.
    EXPECT_EQ(in.snps[0].aaf, -1);
    // The header layout is refused with this option, so the second read uses the plain layout,
    // with the singleton flag as third column.
    in.p.singleton_carriers_from_aaf = true;
    in.aafs("a1 0.5 1\n");
    EXPECT_FLOAT_EQ(in.snps[0].aaf, 0.5f);
    EXPECT_TRUE(in.snps[0].singleton);
  }
  {  // Bins: duplicates dropped, "all" is 1, bin texts.
    Inputs in("bins");
    // The mask count must be in place before the bins are set, as the total below depends on it.
    in.bm.masks.resize(2);
    in.bins({"0.01", "all", "0.01", "0.00001"});
    EXPECT_EQ(in.bm.aafs, (std::vector<double>{0.00001, 0.01, 1.0}));
    // Three distinct cutoffs plus the singleton bin make 4, and 2 masks times 4 bins give 8.
    EXPECT_EQ(in.bm.n_aaf_bins, 4);
    EXPECT_EQ(in.bm.nmasks_total, 8);
    EXPECT_EQ(in.bm.bin_text(0), "singleton");
    // Bin 0 is the singleton bin, so bin i uses cutoff i - 1: bin 1 is 0.00001 and bin 3 is 1.0,
    // shown as "all".
    EXPECT_EQ(in.bm.bin_text(1), "1e-05");
    EXPECT_EQ(in.bm.bin_text(3), "all");
  }
}

// Inputs that repeat or name nothing stop with the name and the lines; AAF
// values are read whole and lie in [0, 1]; a set name with a blank cannot be
// selected; a set without an annotated variant is named.
TEST(MaskReaders, RepeatedAndUnreadableNamesAreNamed) {
  struct Case {
    std::string name;
    std::function<void(Inputs&)> run;
    std::string message;  // with "<dir>" for the case's folder
  };
  const std::vector<Case> cases = {
      {"set listed twice", [](Inputs& in) { in.setlist("S1 1 100 a1\nS2 1 200 a2\nS1 1 300 a3\n"); },
       "set 'S1' is listed twice in the set list file <dir>/sets.txt (lines 1 and 3)."},
      {"set listed twice on two chromosomes", [](Inputs& in) { in.setlist("S1 1 100 a1\nS1 2 100 a2\n"); },
       "set 'S1' is listed twice in the set list file <dir>/sets.txt (lines 1 and 2)."},
      {"mask defined twice",
       [](Inputs& in) {
         in.anno("a1 S1 A\na2 S1 B\n");
         in.masks("M1 A\nM2 B\nM1 B\n");
       },
       "mask 'M1' is defined twice in the mask definition file <dir>/masks.txt (lines 1 and 3)."},
      {"mask defined twice, once with unknown categories only",
       [](Inputs& in) {
         in.anno("a1 S1 A\n");
         // The first M1 has no known category and would be dropped, but its name still counts, so
         // the second definition is a repeat.
         in.masks("M1 nope\nM1 A\n");
       },
       "mask 'M1' is defined twice in the mask definition file <dir>/masks.txt (lines 1 and 2)."},
      {"AAF with trailing text", [](Inputs& in) { in.aafs("a1 0.1\na2 0.1x\n"); },
       "only numerical values are allowed in column #1 (='0.1x')\n(file <dir>/aaf.txt, line 2, column 2: an "
       "allele frequency is a number from 0 to 1)"},
      {"AAF above 1", [](Inputs& in) { in.aafs("a1 1.5\n"); },
       "allele frequency out of range in column #1 (='1.5')\n(file <dir>/aaf.txt, line 1, column 2: an allele "
       "frequency is a number from 0 to 1)"},
      {"AAF below 0 in the header layout", [](Inputs& in) { in.aafs("#CHROM ID ALT_FREQS\n1 a1 0.2\n1 a2 -0.01\n"); },
       "allele frequency out of range in column #2 (='-0.01')\n(file <dir>/aaf.txt, line 3, column 3: an allele "
       "frequency is a number from 0 to 1)"},
      {"LOVO mask not defined",
       [](Inputs& in) {
         in.p.mask_loo = true;
         in.p.mask_loo_set = "S1";
         in.p.mask_loo_name = "M9";
         // M1 is valid here, so the masks run out only because M9 is the one asked for.
         in.anno("a1 S1 A\n");
         in.masks("M1 A\n");
       },
       "no masks are left to be included in the analysis.\n(the mask 'M9' named by --mask-lovo is not defined in "
       "the mask definition file <dir>/masks.txt)"},
      {"LOVO set not listed",
       [](Inputs& in) {
         in.p.mask_loo = true;
         in.p.mask_loo_set = "S9";
         in.setlist("S1 1 100 a1\n");
       },
       "no sets are left to be analyzed.\n(the set 'S9' named by --mask-lovo is not in the set list file "
       "<dir>/sets.txt)"},
      {"set without an annotated variant",
       [](Inputs& in) {
         in.p.build_masks = true;
         in.anno("a1 S1 A\n");
         // The mask bit 2 is that of category A. Both a2 and a3 are known variants, but only a1 in
         // S1 is annotated, so S2 is dropped, unlike a set whose variants are annotated outside
         // the masks.
         in.setlist("S2 1 100 a2,a3\n", uint64_t{2});
       },
       "no sets are left to be analyzed.\n(set 'S2' (line 1) has no variant annotated for it in the annotation "
       "file)"},
      {"selected set name with a blank",
       [](Inputs& in) {
         in.p.keep_sets = true;
         // `set_select_list` is off, so the entry is a file path. The blank after S2 must survive
         // reading for the error to appear.
         in.f.file_sets_include = {in.file("keep.txt", "S1\nS2 \n")};
         in.setlist("S1 1 100 a1\nS2 1 100 a2\n");
       },
       "set name 'S2 ' on line 2 of file <dir>/keep.txt contains a blank (a set name is one word, as in the set "
       "list file)."},
      {"listed set name with a blank",
       [](Inputs& in) {
         in.p.rm_sets = in.p.set_select_list = true;
         // The list is split at the comma only, which leaves the blank in front of S2.
         in.f.file_sets_exclude = {"S1, S2"};
         in.setlist("S1 1 100 a1\nS2 1 100 a2\n");
       },
       "set name ' S2' given in --exclude-setlist contains a blank (a set name is one word, as in the set list "
       "file)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder takes the case's index in `cases`, which gives each case its own. This needs `c`
    // to be a reference into the vector; with a copy the pointer difference would be meaningless.
    Inputs in("named_" + std::to_string(&c - cases.data()));
    std::string message = c.message;
    for (size_t at; (at = message.find("<dir>")) != std::string::npos;) message.replace(at, 5, in.dir);
    EXPECT_EQ(qtest::error_text([&] { c.run(in); }), message);
  }
  // Sets without an annotated variant are named in the warning of the dropped sets.
  Inputs in("unannotated_warning");
  in.p.build_masks = true;
  // Holding keeps the output in `held`, where the warning can be searched; it must be on before
  // the readers run.
  in.sout.holding = true;
  in.anno("a1 S1 A\n");
  // S2 has a known variant without annotation and S3 an unknown one. Both count towards the 2
  // dropped sets, while only S1, with a1 annotated as A (bit 2), remains.
  in.setlist("S1 1 100 a1\nS2 1 100 a2\nS3 1 100 z9\n", uint64_t{2});
  EXPECT_NE(in.sout.held.str().find("WARNING: Detected 2 sets with only unknown variants (these are ignored).\n"
                                    "   -set 'S2' (line 2) has no variant annotated for it in the annotation file\n"),
            std::string::npos)
      << in.sout.held.str();
  ASSERT_EQ(in.bm.setinfo[0].size(), 1u);
}
