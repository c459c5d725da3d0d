// Queries of a BGEN index (".bgi", an SQLite database whose table Variant
// lists every variant record with its byte offset in the BGEN file).
//
// The index is outside input: it is opened read-only with the trusted-schema
// setting off, and every query is fixed SQL whose values (chromosome names,
// range bounds, variant IDs) are bound parameters. Rows come ordered by file
// offset, so they follow the order of the BGEN file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One row of the Variant table.
struct bgi_row {
  std::string chromosome;  // chromosome text of the record
  uint32_t position = 0;   // base-pair position
  std::string rsid;        // variant identifier
  uint32_t n_alleles = 0;  // number of alleles (read, not used)
  std::string allele1;     // first allele of the record
  std::string allele2;     // second allele (empty when NULL)
  uint64_t offset = 0;     // byte offset of the record in the BGEN file
  uint64_t size = 0;       // size of the record in bytes
};

// Selection of the main-file query.
struct bgi_selection {
  bool by_chromosome = false;            // restrict to the chromosome names below
  std::vector<std::string> chromosomes;  // chromosome texts accepted (bgi_chromosome_names)
  bool by_range = false;                 // also restrict the position to [range_min, range_max]
  double range_min = 0;                  // inclusive lower bound
  double range_max = 0;                  // inclusive upper bound
  bool also_rsid = false;                // also return the row(s) of this rsid, wherever they lie
  std::string rsid;                      // that rsid (the interaction variant)
};

// Texts under which an index may name chromosome code c: c, "chr"c, and for
// c <= 9 "0"c and "chr0"c, for the X code "X", "chrX", "XY", "chrXY", "PAR1",
// "chrPAR1", "PAR2", "chrPAR2".
std::vector<std::string> bgi_chromosome_names(int code, int x_code);

// Runs the main-file query on index_file and hands each row to f, in file
// order. Throws the SQLite error text when the index cannot be opened or the
// query prepared, "failed reading file (<error>)." when reading rows fails.
void bgi_select(const std::string& index_file, const bgi_selection& selection,
                const std::function<void(const bgi_row&)>& f);

// Number of rows of the Variant table (the whole index, whatever is selected).
uint64_t bgi_count_rows(const std::string& index_file);

// Rows whose rsid is one of ids (each ID bound as a value, never SQL text).
void bgi_select_ids(const std::string& index_file, const std::vector<std::string>& ids,
                    const std::function<void(const bgi_row&)>& f);
