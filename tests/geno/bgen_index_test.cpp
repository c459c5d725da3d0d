// BGEN index queries: the rows the index returns for each selection equal the
// records a scan of the BGEN file selects, in file order, and no text from the
// command line or the index can change the SQL.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>

#include "bgen_test_util.h"
#include "geno/bgen/bgen_index.h"
#include "support/error_text.h"

using namespace bgen_test;

using qtest::error_text;

namespace {

std::vector<bgi_row> select(const std::string& index, const bgi_selection& s) {
  std::vector<bgi_row> rows;
  bgi_select(index, s, [&](const bgi_row& r) { rows.push_back(r); });
  return rows;
}
std::vector<bgi_row> select_ids(const std::string& index, const std::vector<std::string>& ids) {
  std::vector<bgi_row> rows;
  bgi_select_ids(index, ids, [&](const bgi_row& r) { rows.push_back(r); });
  return rows;
}
// rsids of the scanned records passing pred, and of the rows.
std::vector<std::string> scan_ids(const std::vector<record>& recs,
                                  const std::function<bool(const record&)>& pred) {
  std::vector<std::string> out;
  for (const auto& r : recs)
    if (pred(r)) out.push_back(r.rsid);
  return out;
}
std::vector<std::string> row_ids(const std::vector<bgi_row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.rsid);
  return out;
}

}  // namespace

TEST(BgenIndex, SelectionsEqualScanSelections) {
  const std::string bgen = data("d12_8.bgen"), bgi = bgen + ".bgi";
  std::vector<record> recs = decode_all(bgen, false);
  // Everything, with the record offsets and fields of the scan.
  std::vector<bgi_row> all = select(bgi, bgi_selection());
  ASSERT_EQ(all.size(), recs.size());
  for (size_t v = 0; v < recs.size(); ++v) {
    EXPECT_EQ(all[v].rsid, recs[v].rsid);
    EXPECT_EQ(all[v].chromosome, recs[v].chromosome);
    EXPECT_EQ(all[v].position, recs[v].position);
    EXPECT_EQ(all[v].offset, recs[v].offset);
    EXPECT_EQ(all[v].allele1, recs[v].alleles[0]);
    EXPECT_EQ(all[v].allele2, recs[v].alleles[1]);
    EXPECT_EQ(all[v].n_alleles, 2u);
  }
  struct sel_case {
    const char* what;
    bgi_selection sel;
    std::function<bool(const record&)> pred;
  };
  auto chrs = [](std::initializer_list<int> codes) {
    std::vector<std::string> n;
    for (int c : codes)
      for (auto& s : bgi_chromosome_names(c, 23)) n.push_back(s);
    return n;
  };
  std::vector<sel_case> cases;
  {
    bgi_selection s;
    s.by_chromosome = true;
    s.chromosomes = chrs({2});
    cases.push_back({"chr 2", s, [](const record& r) { return r.chromosome == "2"; }});
    s.chromosomes = chrs({1, 3});
    cases.push_back({"chr 1,3", s, [](const record& r) { return r.chromosome != "2"; }});
    s.also_rsid = true;
    s.rsid = "snp15";
    cases.push_back({"chr 1,3 + snp15", s,
                     [](const record& r) { return r.chromosome != "2" || r.rsid == "snp15"; }});
  }
  {
    bgi_selection s;
    s.by_range = true;
    s.chromosomes = chrs({2});
    s.range_min = 2100;
    s.range_max = 2500;
    cases.push_back({"range 2:2100-2500", s, [](const record& r) {
                       return r.chromosome == "2" && r.position >= 2100 && r.position <= 2500;
                     }});
    s.range_min = 2100.5;
    cases.push_back({"range 2:2100.5-2500", s, [](const record& r) {
                       return r.chromosome == "2" && r.position > 2100 && r.position <= 2500;
                     }});
    s.also_rsid = true;
    s.rsid = "snp3";
    cases.push_back({"range + snp3", s, [](const record& r) {
                       return (r.chromosome == "2" && r.position > 2100 && r.position <= 2500) ||
                              r.rsid == "snp3";
                     }});
  }
  for (const auto& c : cases) {
    std::vector<bgi_row> rows = select(bgi, c.sel);
    EXPECT_EQ(row_ids(rows), scan_ids(recs, c.pred)) << c.what;
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].offset, rows[i].offset) << c.what;
  }
}

TEST(BgenIndex, ChromosomeNamesOfTheIndex) {
  EXPECT_EQ(bgi_chromosome_names(1, 23), (std::vector<std::string>{"1", "chr1", "01", "chr01"}));
  EXPECT_EQ(bgi_chromosome_names(23, 23),
            (std::vector<std::string>{"23", "chr23", "X", "chrX", "XY", "chrXY", "PAR1", "chrPAR1",
                                      "PAR2", "chrPAR2"}));
  EXPECT_EQ(bgi_chromosome_names(12, 23), (std::vector<std::string>{"12", "chr12"}));
  // alias_chr.bgen names its chromosomes chr01, 02, X and chrX.
  const std::string bgi = edge("alias_chr.bgen.bgi");
  const std::vector<std::pair<int, std::vector<std::string>>> cases = {
      {1, {"a1"}}, {2, {"a2"}}, {23, {"a3", "a4"}}, {5, {}}};
  for (const auto& c : cases) {
    bgi_selection s;
    s.by_chromosome = true;
    s.chromosomes = bgi_chromosome_names(c.first, 23);
    EXPECT_EQ(row_ids(select(bgi, s)), c.second) << "code " << c.first;
  }
}

TEST(BgenIndex, IdsAreValuesNeverSql) {
  const std::string bgi = edge("quote_id.bgen.bgi");
  const std::string odd = "rs'2;DROP TABLE Variant;--";
  // Found when present, missing when not; never an SQL error.
  EXPECT_EQ(row_ids(select_ids(bgi, {odd, "rs9", "rs3"})), (std::vector<std::string>{odd, "rs3"}));
  EXPECT_EQ(row_ids(select_ids(bgi, {"'", "\"", "x' OR '1'='1", ";"})), std::vector<std::string>{});
  // The interaction variant of the main-file query is a bound value too.
  bgi_selection s;
  s.by_chromosome = true;
  s.chromosomes = bgi_chromosome_names(2, 23);
  s.also_rsid = true;
  s.rsid = odd;
  EXPECT_EQ(row_ids(select(bgi, s)), (std::vector<std::string>{odd, "rs3"}));
  s.rsid = "x' OR '1'='1";
  EXPECT_EQ(row_ids(select(bgi, s)), (std::vector<std::string>{"rs3"}));
  // The table is intact afterwards.
  EXPECT_EQ(select(bgi, bgi_selection()).size(), 3u);
}

TEST(BgenIndex, IndexIsOpenedReadOnly) {
  // A missing index is an error and is not created.
  const std::string missing = edge("no_such_index.bgi");
  std::string msg = error_text([&] { select(missing, bgi_selection()); });
  EXPECT_NE(msg.find("unable to open database file"), std::string::npos) << msg;
  struct stat st;
  EXPECT_NE(stat(missing.c_str(), &st), 0);
  // A file that is not an SQLite database gives SQLite's message.
  msg = error_text([&] { select(edge("l2_zlib_8.bgen"), bgi_selection()); });
  EXPECT_NE(msg.find("file is not a database"), std::string::npos) << msg;
  // Rows keep file order even when the chromosomes do not ascend.
  EXPECT_EQ(row_ids(select(edge("chr_order.bgen.bgi"), bgi_selection())),
            (std::vector<std::string>{"c1", "c2", "c3"}));
}

namespace {

// An index of one row whose position and file start position are the given
// SQL literals (stored with whatever type the literal has).
std::string one_row_index(const std::string& dir, const std::string& position, const std::string& start) {
  const std::string path = dir + "/one_row.bgi";
  std::remove(path.c_str());
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string sql =
      "CREATE TABLE Variant (chromosome TEXT, position, rsid TEXT, number_of_alleles, allele1 TEXT, "
      "allele2 TEXT, file_start_position, size_in_bytes);"
      "INSERT INTO Variant VALUES ('1', " +
      position + ", 'v1', 2, 'A', 'G', " + start + ", 40);";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  return path;
}

}  // namespace

TEST(BgenIndex, NumbersAreTakenAsStoredOrJudgedByTheirText) {
  const std::string dir = ::testing::TempDir();
  struct num_case {
    std::string position, start;
    uint32_t want_position;
    uint64_t want_start;
    std::string error;  // "" when the row is read
  };
  const std::vector<num_case> cases = {
      {"123", "4000000000000", 123, 4000000000000ull, ""},
      {"'123'", "'77'", 123, 77, ""},  // numbers stored as text
      {"4294967295", "0", 4294967295u, 0, ""},
      {"4294967296", "0", 0, 0, "invalid position in bgi file (=4294967296)."},
      {"-5", "0", 0, 0, "invalid position in bgi file (=-5)."},
      {"1.5", "0", 0, 0, "invalid position in bgi file (=1.5)."},
      {"'12a'", "0", 0, 0, "invalid position in bgi file (=12a)."},
      {"NULL", "0", 0, 0, "invalid position in bgi file (=)."},
      {"1", "-1", 0, 0, "invalid file start position in bgi file (=-1)."},
  };
  for (const num_case& c : cases) {
    SCOPED_TRACE(c.position + " " + c.start);
    const std::string index = one_row_index(dir, c.position, c.start);
    std::vector<bgi_row> rows;
    const std::string msg = error_text([&] { rows = select(index, bgi_selection()); });
    if (!c.error.empty()) {
      EXPECT_EQ(msg, c.error);
      continue;
    }
    EXPECT_EQ(msg, "(no error)");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].position, c.want_position);
    EXPECT_EQ(rows[0].offset, c.want_start);
    EXPECT_EQ(rows[0].size, 40u);
    EXPECT_EQ(rows[0].n_alleles, 2u);
  }
}
