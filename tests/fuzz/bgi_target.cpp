// Coverage-guided fuzzing of the BGEN index reader: the input is the ".bgi"
// file (an SQLite database) after one option byte. Every query form of a run
// is made on it: the whole table, a chromosome list, a position range, a
// range with the interaction variant, and a list of variant IDs. An SQLite
// error or a refused row is fine; a crash, a sanitizer report, another
// exception or rows out of file order are not.
#include <cstddef>
#include <cstdint>
#include <string>

#include "geno/bgen/bgen_index.h"

#include "fuzz/target_util.h"

using fuzztarget::check;
using fuzztarget::refused;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzztarget::input in(data, size);
  const uint8_t opt = in.byte();
  const std::string path = fuzztarget::write_file("index.bgi", in.parts(1)[0]);

  bgi_selection sel;
  switch (opt % 4) {
    case 1:
      sel.by_chromosome = true;
      sel.chromosomes = bgi_chromosome_names(1 + (opt >> 2) % 23, 23);
      break;
    case 2:
    case 3:
      sel.by_range = true;
      sel.chromosomes = bgi_chromosome_names(1 + (opt >> 2) % 23, 23);
      sel.range_min = (opt & 16) ? 0 : 1100;
      sel.range_max = (opt & 32) ? 4294967295.0 : 1500;
      sel.also_rsid = (opt % 4) == 3;
      sel.rsid = "snp2";
      break;
    default:
      break;
  }
  uint64_t last = 0;
  size_t rows = 0;
  refused([&] {
    bgi_select(path, sel, [&](const bgi_row& row) {
      check(rows == 0 || row.offset >= last, "index rows out of file order");
      last = row.offset;
      rows++;
    });
  });
  refused([&] {
    bgi_select_ids(path, {"snp1", "snp2", "1:10000_A_G", "'", ""}, [&](const bgi_row&) {});
  });
  return 0;
}
