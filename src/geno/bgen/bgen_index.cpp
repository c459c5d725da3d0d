/*
 * Turns a selection of variants into one read-only SQL query on a BGEN index and hands the rows to
 * a callback, one at a time in file order. Each query opens its own connection, loads any list of
 * chromosome names or IDs into a temporary table, then prepares, binds and steps its statement.
 * The connection object owns its statements, so leaving scope, even by an exception, releases
 * them. Errors are thrown as std::string.
 */
#include "geno/bgen/bgen_index.h"

#include <sqlite3.h>

namespace {

// The column order is a contract with run(), which reads columns 0 to 7 by number.
const char* const kColumns =
    "SELECT v.chromosome, v.position, v.rsid, v.number_of_alleles, v.allele1, v.allele2, "
    "v.file_start_position, v.size_in_bytes FROM main.Variant AS v ";
const char* const kOrder = " ORDER BY v.file_start_position";

// One read-only connection, closed when it goes out of scope.
class index_db {
 public:
  explicit index_db(const std::string& name) {
    // A name beginning "file:" would be read as a URI; keep it a plain path.
    std::string path = name.compare(0, 5, "file:") == 0 ? "./" + name : name;
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
      // The message is copied before the close because its text belongs to the handle. A throwing
      // constructor never reaches the destructor, so the handle is released here.
      std::string msg = db_ ? sqlite3_errmsg(db_) : "cannot open index file";
      sqlite3_close(db_);  // a failed open still holds a handle
      throw msg + " (" + name + ")";
    }
    // The schema of an outside file is not trusted: no functions with side
    // effects from its views or triggers, and no writes to the file.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, static_cast<int*>(nullptr));
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, static_cast<int*>(nullptr));
  }
  ~index_db() {
    // Statements go first, since sqlite3_close refuses a connection that still has unfinalized
    // ones.
    for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  index_db(const index_db&) = delete;
  index_db& operator=(const index_db&) = delete;

  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      throw std::string(sqlite3_errmsg(db_));
    }
    statements_.push_back(s);
    return s;
  }
  void exec(const std::string& sql) {
    sqlite3_stmt* s = prepare(sql);
    if (sqlite3_step(s) != SQLITE_DONE) throw std::string(sqlite3_errmsg(db_));
  }
  // A temporary one-column table of the given texts, filled by bound inserts.
  void fill_temp(const std::string& table, const std::vector<std::string>& values) {
    // Temporary tables live outside the index file, so a read-only connection can fill them. The
    // table name goes into the SQL text as it is and must be a fixed identifier; repeated values
    // are dropped by the key with OR IGNORE.
    exec("CREATE TEMP TABLE " + table + " (value TEXT PRIMARY KEY)");
    sqlite3_stmt* ins = prepare("INSERT OR IGNORE INTO temp." + table + " (value) VALUES (?1)");
    for (const auto& v : values) {
      // A stepped statement must be reset before it accepts a new binding.
      sqlite3_reset(ins);
      sqlite3_bind_text(ins, 1, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(ins) != SQLITE_DONE) throw std::string(sqlite3_errmsg(db_));
    }
  }
  void bind_text(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void run(sqlite3_stmt* s, const std::function<void(const bgi_row&)>& f) {
    // One row object is refilled for every result, so f must copy what it keeps beyond its call.
    bgi_row row;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      row.chromosome = text(s, 0);
      row.position = static_cast<uint32_t>(number(s, 1, "position", UINT32_MAX));
      row.rsid = text(s, 2);
      row.n_alleles = static_cast<uint32_t>(number(s, 3, "number of alleles", UINT32_MAX));
      row.allele1 = text(s, 4);
      row.allele2 = text(s, 5);
      row.offset = number(s, 6, "file start position", UINT64_MAX);
      row.size = number(s, 7, "size in bytes", UINT64_MAX);
      f(row);
    }
    if (rc != SQLITE_DONE) throw "failed reading file (" + std::string(sqlite3_errmsg(db_)) + ").";
  }

 private:
  static std::string text(sqlite3_stmt* s, int col) {
    // The text is fetched before its length because the fetch may convert the value, and the
    // length must be that of the converted form.
    const unsigned char* t = sqlite3_column_text(s, col);
    if (!t) return std::string();
    return std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(s, col));
  }
  // Unsigned decimal number of a column, checked.
  static uint64_t number(sqlite3_stmt* s, int col, const char* what, uint64_t max) {
    // An integer column is taken as it is stored (the common case) when it
    // is in range; anything else is judged by its text, as written.
    if (sqlite3_column_type(s, col) == SQLITE_INTEGER) {
      const sqlite3_int64 v = sqlite3_column_int64(s, col);
      if (v >= 0 && static_cast<uint64_t>(v) <= max) return static_cast<uint64_t>(v);
    }
    std::string t = text(s, col);
    uint64_t v = 0;
    bool ok = !t.empty() && t.size() <= 20;
    for (char c : t) {
      if (c < '0' || c > '9') { ok = false; break; }
      uint64_t d = static_cast<uint64_t>(c - '0');
      // Tests for overflow before multiplying. With max 4294967295 and v 429496729, digit 5 passes
      // (4294967290 / 10 is 429496729), while digit 6 lowers the limit to 429496728 and is
      // refused.
      if (v > (max - d) / 10) { ok = false; break; }
      v = v * 10 + d;
    }
    if (!ok) throw "invalid " + std::string(what) + " in bgi file (=" + t + ").";
    return v;
  }

  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
};

}  // namespace

std::vector<std::string> bgi_chromosome_names(int code, int x_code) {
  std::string c = std::to_string(code);
  std::vector<std::string> names = {c, "chr" + c};
  if (code <= 9) {
    names.push_back("0" + c);
    names.push_back("chr0" + c);
  } else if (code == x_code) {
    for (const char* n : {"X", "chrX", "XY", "chrXY", "PAR1", "chrPAR1", "PAR2", "chrPAR2"})
      names.push_back(n);
  }
  return names;
}

void bgi_select(const std::string& index_file, const bgi_selection& sel,
                const std::function<void(const bgi_row&)>& f) {
  index_db db(index_file);
  std::string where;
  if (sel.by_chromosome || sel.by_range) {
    db.fill_temp("qv_chrom", sel.chromosomes);
    where = "v.chromosome IN (SELECT value FROM temp.qv_chrom)";
    if (sel.by_range) where += " AND v.position >= ?1 AND v.position <= ?2";
    // The rsid is an alternative to the whole chromosome and range test, so its row is found on
    // any chromosome; a row meeting both conditions still comes once. Explicit numbering keeps the
    // rsid at ?3 even when ?1 and ?2 are absent.
    if (sel.also_rsid) where = "(" + where + ") OR v.rsid = ?3";
    where = "WHERE " + where;
  }
  sqlite3_stmt* q = db.prepare(kColumns + where + kOrder);
  if (sel.by_range) {
    sqlite3_bind_double(q, 1, sel.range_min);
    sqlite3_bind_double(q, 2, sel.range_max);
  }
  // Without a chromosome or range restriction the query has no parameters and returns every row,
  // the rsid's included, so there is nothing to bind.
  if (!where.empty() && sel.also_rsid) db.bind_text(q, 3, sel.rsid);
  db.run(q, f);
}

uint64_t bgi_count_rows(const std::string& index_file) {
  index_db db(index_file);
  sqlite3_stmt* q = db.prepare("SELECT COUNT(*) FROM main.Variant");
  if (sqlite3_step(q) != SQLITE_ROW) throw std::string("failed reading file (no row count).");
  const sqlite3_int64 n = sqlite3_column_int64(q, 0);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

void bgi_select_ids(const std::string& index_file, const std::vector<std::string>& ids,
                    const std::function<void(const bgi_row&)>& f) {
  index_db db(index_file);
  db.fill_temp("qv_ids", ids);
  sqlite3_stmt* q = db.prepare(std::string(kColumns) +
                               "WHERE v.rsid IN (SELECT value FROM temp.qv_ids)" + kOrder);
  db.run(q, f);
}
