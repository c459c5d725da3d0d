// Random damage to the "--ld-extract" list never crashes its reader: each
// iteration builds a list of "sv" and "mask" lines from the IDs of a small
// variant index (with absent names, repeats, other kinds, missing fields,
// tabs, carriage returns), damages it (bytes, whole lines; sometimes
// gzip-compressed and the compressed bytes damaged too) and reads it with
// check_ld_list. A refusal thrown as a message (std::string) is fine; a
// crash, a sanitizer report, another exception type or an entry list that
// breaks its invariants (rows 0 .. M-1, each once; listed variants present
// in the index, each once) are not.
//
// usage: ld_list_fuzz ITERATIONS
// (LD_LIST_FUZZ_SEED picks another sequence of damage)
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "frame/log.h"
#include "frame/param.h"
#include "ld/ld.h"

#include "fuzz/fuzz_util.h"

namespace {

const char* kNames[] = {"a", "b", "c", "rs1", "rs2", "zz", "m1", "gene.M1.0.01", "", "sv", "mask"};

std::string random_line(std::mt19937_64& rng) {
  const auto pick = [&] { return std::string(kNames[rng() % (sizeof(kNames) / sizeof(kNames[0]))]); };
  const char* sep = rng() % 4 == 0 ? "\t" : " ";
  std::string kind = rng() % 5 == 0 ? (rng() % 2 ? "SV" : "snp") : (rng() % 2 ? "sv" : "mask");
  std::string line = kind;
  const int fields = static_cast<int>(rng() % 4);
  for (int i = 0; i < fields; i++) line += sep + pick();
  if (rng() % 6 == 0) line += "\r";
  return line;
}

bool check_invariants(const variant_id_index& index, const param& p) {
  std::set<uint32_t> rows;
  for (const auto& kv : p.ld_order) rows.insert(kv.second);
  if (rows.size() != p.ld_order.size()) return false;
  if (!rows.empty() && *rows.rbegin() != rows.size() - 1) return false;
  std::set<uint32_t> seen;
  for (uint32_t o : p.ld_sv_offsets) {
    if (o >= index.size() || !seen.insert(o).second) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: ld_list_fuzz ITERATIONS\n";
    return 2;
  }
  const long iterations = std::atol(argv[1]);
  const char* seed_text = std::getenv("LD_LIST_FUZZ_SEED");
  std::mt19937_64 rng(seed_text ? std::strtoull(seed_text, nullptr, 10) : 20261227);
  variant_id_index index;
  for (const char* id : {"a", "b", "c", "rs1", "rs2"}) index.emplace(id, static_cast<uint32_t>(index.size()));
  const std::string name = "/tmp/ld_list_fuzz_" + std::to_string(::getpid()) + ".txt";
  const std::string gz_name = name + ".gz";
  long refused = 0;
  for (long it = 0; it < iterations; it++) {
    std::vector<std::string> lines;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; i++) lines.push_back(random_line(rng));
    std::string bytes = fuzzutil::joinLines(lines);
    if (rng() % 3 == 0) fuzzutil::damageBytes(bytes, rng);
    const bool gz = rng() % 5 == 0;
    if (gz) {
      bytes = fuzzutil::gzipBytes(bytes);
      if (rng() % 2) fuzzutil::damageBytes(bytes, rng);
    }
    fuzzutil::writeBytes(gz ? gz_name : name, bytes);
    param p;
    in_files f;
    p.ld_list_file = gz ? gz_name : name;
    p.build_masks = rng() % 2;
    mstream sout;
    try {
      check_ld_list(index, &f, &p, sout);
      if (!check_invariants(index, p)) {
        std::cerr << "broken entry list at iteration " << it << "\n";
        return 1;
      }
    } catch (const std::string&) {
      refused++;
    } catch (const std::exception& e) {
      std::cerr << "unexpected exception at iteration " << it << ": " << e.what() << "\n";
      return 1;
    }
  }
  std::remove(name.c_str());
  std::remove(gz_name.c_str());
  std::cout << iterations << " iterations, " << refused << " refused\n";
  return 0;
}
