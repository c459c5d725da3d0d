// Decode speed of PgenReader against a plain table-driven .bed decoder.
//
// usage: pgen_decode PREFIX THREADS [REPEATS]
// reads PREFIX.pgen and PREFIX.bed (same genotypes, N from PREFIX.fam) and
// decodes every variant into doubles on THREADS OpenMP threads, each thread
// with its own buffers; prints the best wall time of REPEATS runs of each.
#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "geno/pgen/pgen_reader.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

uint32_t countLines(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  uint32_t n = 0;
  while (std::getline(in, line)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PREFIX THREADS [REPEATS]\n", argv[0]);
    return 2;
  }
  const std::string prefix = argv[1];
  const int threads = std::atoi(argv[2]);
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  const uint32_t n = countLines(prefix + ".fam");
  omp_set_num_threads(threads);

  PgenReader pgen;
  pgen.Load(prefix + ".pgen", n, {}, threads);
  const int m = int(pgen.GetVariantCt());
  const bool dosage = pgen.DosagePresent();
  std::vector<std::vector<double>> bufs(threads, std::vector<double>(n));
  std::vector<double> sums(threads);

  double best_pgen = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const double t0 = now();
#pragma omp parallel for schedule(dynamic, 1)
    for (int v = 0; v < m; ++v) {
      const int t = omp_get_thread_num();
      if (dosage)
        pgen.Read(bufs[t].data(), n, t, v);
      else
        pgen.ReadHardcalls(bufs[t].data(), n, t, v);
      sums[t] += bufs[t][v % n];
    }
    best_pgen = std::min(best_pgen, now() - t0);
  }

  // The .bed decoder: one pread per variant and a 256-entry table of four
  // values per byte.
  double table[256][4];
  static const double bed_value[4] = {2.0, -3.0, 1.0, 0.0};
  for (int b = 0; b < 256; ++b)
    for (int k = 0; k < 4; ++k) table[b][k] = bed_value[(b >> (2 * k)) & 3];
  const int fd = open((prefix + ".bed").c_str(), O_RDONLY);
  if (fd < 0) {
    std::perror("bed");
    return 1;
  }
  const size_t row = (n + 3) / 4;
  std::vector<std::vector<uint8_t>> raw(threads, std::vector<uint8_t>(row));
  double best_bed = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const double t0 = now();
#pragma omp parallel for schedule(dynamic, 1)
    for (int v = 0; v < m; ++v) {
      const int t = omp_get_thread_num();
      if (pread(fd, raw[t].data(), row, off_t(3 + uint64_t(v) * row)) != ssize_t(row)) std::abort();
      double* out = bufs[t].data();
      const uint8_t* in = raw[t].data();
      const uint32_t full = n / 4;
      for (uint32_t i = 0; i < full; ++i) std::memcpy(out + 4 * i, table[in[i]], 4 * sizeof(double));
      for (uint32_t s = 4 * full; s < n; ++s) out[s] = table[in[full]][s & 3];
      sums[t] += out[v % n];
    }
    best_bed = std::min(best_bed, now() - t0);
  }
  close(fd);
  double check = 0;
  for (double s : sums) check += s;
  std::printf("samples %u, variants %d, threads %d, %s\n", n, m, threads, dosage ? "dosages" : "hard calls");
  std::printf("pgen decode: %.3f s\nbed decode:  %.3f s\nratio pgen/bed: %.2f  (checksum %.0f)\n", best_pgen,
              best_bed, best_pgen / best_bed, check);
  return 0;
}
