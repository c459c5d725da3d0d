// Sample and variant selections on the PLINK 1 fixture, the chromosome
// predicates, the conditioning list and variant-list output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "plink1_fixture.h"

using namespace plink1_test;
namespace fs = std::filesystem;

namespace {
std::string scratch(const std::string& name) {
  // Tests running in one process share this directory, and the process id keeps parallel processes
  // apart. create_directories succeeds when the directory already exists, so every call may make
  // it again, even after a test has deleted it.
  fs::path d = fs::temp_directory_path() / ("quorvel_sel_" + std::to_string(::getpid()));
  fs::create_directories(d);
  return (d / name).string();
}
}  // namespace

TEST(Plink1Selection, RemoveRenumbersKeptSamplesInFileOrder) {
  // remove.txt drops F2, F5 and F11 (with a CRLF line end on one entry).
  std::string rm = scratch("rm.txt");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before open() reads it. The third column of the F5 line and the unknown NOT_THERE entry
  // must not change the result.
  std::ofstream(rm) << "F2 I2\r\nF5 I5 extra\nF11 I11\nNOT_THERE X\n";
  Plink1Run r;
  r.open(data_dir() + "geno", [&](Plink1Run& x) {
    x.p.rm_samples = true;
    x.p.write_samples = true;
    x.f.file_sample_exclude = {rm};
  });
  EXPECT_EQ(r.p.n_geno_samples, 8u);
  // sample_excluded is indexed by position in the file, so it keeps all 11 entries. Positions 1, 4
  // and 10 are F2, F5 and F11 counted from zero.
  EXPECT_EQ(r.fl.sample_excluded.size(), 11);
  EXPECT_EQ(r.fl.sample_excluded.count(), 3);
  EXPECT_TRUE(r.fl.sample_excluded(1) && r.fl.sample_excluded(4) && r.fl.sample_excluded(10));
  auto f3 = getIndivIndex("F3", "I3", &r.p, r.sout);
  EXPECT_TRUE(f3.first);
  EXPECT_EQ(f3.second, 1u);  // F3 was third, F2 is gone
  EXPECT_FALSE(getIndivIndex("F2", "I2", &r.p, r.sout).first);
  ASSERT_EQ(r.p.sample_fid_iid.size(), 8u);
  EXPECT_EQ(r.p.sample_fid_iid[1].first, "F3");
  EXPECT_EQ(r.p.sex_codes, (std::vector<int32_t>{1, 2, 1, 1, 2, 2, 1, 1}));
  // Unlike sample_excluded, this mask is indexed by kept sample, so its size is 11 - 3 = 8.
  EXPECT_EQ(r.fl.analysis_mask.size(), 8);
}

TEST(Plink1Selection, KeepUnionOfFilesAndSexSpecific) {
  std::string k1 = scratch("k1.txt"), k2 = scratch("k2.txt");
  std::ofstream(k1) << "F1 I1\nF2 I2\n";
  // F2 is in both lists and counts once, giving F1, F2, F4 and F6. F6 stands before F4 here, yet
  // its index is 3 because samples stay in file order.
  std::ofstream(k2) << "F2 I2\nF6 I6\nF4 I4\n";
  Plink1Run r;
  r.open(data_dir() + "geno", [&](Plink1Run& x) {
    x.p.keep_samples = true;
    x.f.file_sample_include = {k1, k2};
  });
  EXPECT_EQ(r.p.n_geno_samples, 4u);
  EXPECT_EQ(getIndivIndex("F6", "I6", &r.p, r.sout).second, 3u);

  // Males only: F1, F4, F6, F9, F10. A sample of unknown sex never passes.
  Plink1Run m;
  m.open(data_dir() + "geno", [](Plink1Run& x) { x.p.sex_specific = 1; });
  EXPECT_EQ(m.p.n_geno_samples, 5u);
  for (int32_t s : m.p.sex_codes) EXPECT_EQ(s, 1);
}

TEST(Plink1Selection, ExtractExcludeAndPerVariantMacFlags) {
  std::string ex = scratch("ex.txt"), or_file = scratch("or.txt"), forced = scratch("forced.txt");
  std::ofstream(ex) << "rs1_2\nrs2_4 more\nrsX_1\nrs1_5\nunknown\n";
  std::ofstream(or_file) << "rs1_5\n";
  std::ofstream(forced) << "rsX_1\n";
  Plink1Run r;
  r.open(data_dir() + "geno", [&](Plink1Run& x) {
    x.p.test_mode = true;
    // Extraction and exclusion work together here. The surviving IDs come out in .bim order, not
    // in list order: rs1_5 is listed last of the known ones but ends up second.
    x.p.keep_snps = x.p.rm_snps = x.p.snp_index_needed = x.p.snp_index_needed_or = true;
    x.p.rm_snps_or = true;
    x.p.forced_mac = 3;
    x.p.forced_mac_file = forced;
    x.f.file_snps_include = {ex};
    x.f.file_snps_exclude = {data_dir() + "exclude.txt"};
    x.f.file_snps_exclude_or = {or_file};
  });
  std::vector<std::string> ids;
  for (auto& s : r.snps) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"rs1_2", "rs1_5", "rs2_4", "rsX_1"}));
  EXPECT_EQ(r.p.n_variants, 4u);
  // chr_counts is indexed by chromosome minus one, so entry 22 is chromosome 23. chr_map below is
  // keyed by the chromosome number itself.
  EXPECT_EQ(r.f.chr_counts[0], 2);
  EXPECT_EQ(r.f.chr_counts[1], 1);
  EXPECT_EQ(r.f.chr_counts[22], 1);
  EXPECT_EQ(r.chr_map[1], (std::vector<int>{2, 0}));
  EXPECT_EQ(r.chr_map[23], (std::vector<int>{1, 0}));
  // rs2_4 is third in the filtered list, but its offset stays 9 because chromosome 1 takes records
  // 0 to 5 and rs2_1 is record 6. Seeking in the genotype file depends on this number.
  EXPECT_EQ(r.snps[2].offset, 9u);  // record number in the whole .bim
  for (auto& s : r.snps) {
    EXPECT_EQ(s.apply_mac_filter, s.id == "rs1_5") << s.id;   // --exclude-or: only listed ones filtered
    EXPECT_EQ(s.force_mac_filter, s.id == "rsX_1") << s.id;
  }
  EXPECT_TRUE(r.fl.snp_id_index.empty());  // emptied once the last selection needing it ran

  // Listing every variant switches --extract off and keeps the list as it is.
  std::string all = scratch("all.txt");
  {
    // The inner scope closes the stream, so the list is complete on disk before open() reads it.
    // Column 1 of a .bim line is the variant ID.
    std::ofstream o(all);
    for (auto& l : read_list(data_dir() + "geno.bim")) o << l[1] << "\n";
  }
  Plink1Run a;
  a.open(data_dir() + "geno", [&](Plink1Run& x) {
    x.p.keep_snps = x.p.snp_index_needed = true;
    x.f.file_snps_include = {all};
  });
  EXPECT_EQ(a.snps.size(), 15u);
  EXPECT_FALSE(a.p.keep_snps);
}

TEST(Plink1Selection, ConditioningListIsExcludedAndLocated) {
  std::string cl = scratch("cond.txt");
  // The repeated rs2_1 must give one map entry, so 15 - 2 = 13 variants remain.
  std::ofstream(cl) << "rs2_1\nrs1_3\nrs2_1\n";
  Plink1Run r;
  r.open(data_dir() + "geno", [&](Plink1Run& x) {
    x.p.condition_on_snps = x.p.rm_snps = x.p.snp_index_needed = true;
    x.f.condition_snps_list = cl;
    // The list is loaded inside the callback, with rm_snps set, so that the conditioning variants
    // are left out of the tested ones while their record numbers are still filled in.
    get_conditional_vars(x.fl.condition_snp_map, &x.f, &x.p, x.sout);
  });
  EXPECT_EQ(r.snps.size(), 13u);
  for (auto& s : r.snps) EXPECT_TRUE(s.id != "rs2_1" && s.id != "rs1_3");
  EXPECT_EQ(r.fl.condition_snp_map.size(), 2u);
  EXPECT_EQ(r.fl.condition_snp_map["rs1_3"], 2u);
  EXPECT_EQ(r.fl.condition_snp_map["rs2_1"], 6u);

  // Too many IDs, and an ID absent from the data.
  param p;
  in_files f;
  mstream sout;
  std::map<std::string, uint64_t> m;
  p.max_condition_vars = 1;
  f.condition_snps_list = cl;
  try {
    get_conditional_vars(m, &f, &p, sout);
    // FAIL() returns from the test, so a call that throws nothing cannot pass unnoticed. The
    // errors are thrown as std::string, hence the type in the handlers.
    FAIL();
  } catch (const std::string& e) {
    EXPECT_EQ(e, "number of variants used for conditional analysis is greater than maximum of 1 "
                 "(otherwise use --max-condition-vars)");
  }
  // Opening the stream again truncates the old list. rs2_1 exists and not_here does not, which
  // gives the count of 1 in the message.
  std::ofstream(cl) << "rs2_1\nnot_here\n";
  Plink1Run bad;
  try {
    bad.open(data_dir() + "geno", [&](Plink1Run& x) {
      x.p.condition_on_snps = x.p.rm_snps = x.p.snp_index_needed = true;
      x.f.condition_snps_list = cl;
      get_conditional_vars(x.fl.condition_snp_map, &x.f, &x.p, x.sout);
    });
    FAIL();
  } catch (const std::string& e) {
    EXPECT_EQ(e, "1 of the variants could not be found in the genotype file");
  }
}

TEST(Plink1Selection, ChromosomePredicatesAtTheirBounds) {
  param p;
  p.range_chr = 1;
  p.range_min = 100;
  p.range_max = 200;
  // Both ends of the range belong to it, so 100 and 200 pass while 99 and 201 do not.
  EXPECT_TRUE(in_range(1, 100, &p));
  EXPECT_TRUE(in_range(1, 200, &p));
  EXPECT_FALSE(in_range(1, 99, &p));
  EXPECT_FALSE(in_range(1, 201, &p));
  EXPECT_FALSE(in_range(2, 150, &p));
  p.par_start = 2699520;
  p.par_end = 154931044;
  // The two PAR limits themselves count as PAR: 2699520 fails and 2699521 passes. Position 3000000
  // lies between the limits but fails on chromosome 22, since the test holds for chromosome 23
  // only.
  EXPECT_FALSE(in_non_par(23, 2699520, &p));
  EXPECT_TRUE(in_non_par(23, 2699521, &p));
  EXPECT_FALSE(in_non_par(23, 154931044, &p));
  EXPECT_FALSE(in_non_par(22, 3000000, &p));
  filter fl;
  fl.chrKeep_test[2] = true;
  EXPECT_TRUE(in_chrList(2, &fl));
  EXPECT_FALSE(in_chrList(1, &fl));
}

TEST(Plink1Selection, WriteSnplistWritesTheIdsOfARange) {
  Plink1Run r;
  r.open(data_dir() + "geno");
  std::string prefix = scratch("job1");
  // The arguments are a start index and a count: 10 and 3 select entries 10, 11 and 12, from rs2_5
  // to rsX_2.
  writeSnplist(prefix, 10, 3, r.snps, r.sout);
  auto lines = read_list(prefix + ".snplist");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0][0], "rs2_5");
  EXPECT_EQ(lines[2][0], "rsX_2");
  // A count of zero must still replace the earlier file with an empty one, or the old three IDs
  // would remain.
  writeSnplist(prefix, 10, 0, r.snps, r.sout);
  EXPECT_EQ(fs::file_size(prefix + ".snplist"), 0u);
  // This deletes the directory that scratch() shares between the tests of the process, so no test
  // may rely on files left by another.
  fs::remove_all(fs::path(prefix).parent_path());
}

TEST(Plink1Selection, LdExtractFormRecordsTheListOrder) {
  variant_id_index index = {{"a", 0}, {"b", 1}, {"c", 2}};
  std::string list = scratch("ld.txt");
  std::ofstream(list) << "c\nmissing\nc\na\n";
  param p;
  mstream sout;
  ArrayXb listed = check_in_map_from_files(index, 3, {list}, &p, sout);
  EXPECT_TRUE(listed(0) && !listed(1) && listed(2));
  // A repeated ID keeps its first position and uses up no new one, so a gets 2 and not 3. An ID
  // absent from the data still takes a position, although it sets nothing in the returned mask.
  EXPECT_EQ(p.ld_order, (std::map<std::string, uint32_t>{{"c", 0}, {"missing", 1}, {"a", 2}}));
  try {
    check_in_map_from_files(index, 3, {list, list}, &p, sout);
    FAIL();
  } catch (const std::string& e) {
    EXPECT_EQ(e, "cannot have multiple extract files");
  }
}
