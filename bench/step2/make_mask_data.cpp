// The data of bench/masks/run_bench.sh for machines without numpy (the same
// design, another random stream): G genes of 5 to 100 variants each, allele
// frequencies min(0.2, Beta(0.3, 60)), 0.2% missing calls, one annotation of
// three per variant, 5,000 samples, 4 covariates and one trait.
// Build: g++ -O2 -o make_mask_data make_mask_data.cpp; run in the data
// folder: ./make_mask_data 20000
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const int G = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int n = 5000, nb = (n + 3) / 4;
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> size_d(5, 100), cat_d(0, 2);
  std::gamma_distribution<double> ga(0.3, 1.0), gb(60.0, 1.0);
  std::uniform_real_distribution<double> u(0, 1);
  const char* cats[] = {"LoF", "missense", "synonymous"};
  const std::string g = std::to_string(G);
  FILE* bed = std::fopen(("d" + g + ".bed").c_str(), "wb");
  FILE* bim = std::fopen(("d" + g + ".bim").c_str(), "w");
  FILE* sets = std::fopen(("sets" + g + ".txt").c_str(), "w");
  FILE* anno = std::fopen(("anno" + g + ".txt").c_str(), "w");
  const unsigned char magic[3] = {0x6C, 0x1B, 0x01};
  std::fwrite(magic, 1, 3, bed);
  std::vector<unsigned char> row(nb);
  long v = 0;
  for (int gene = 0; gene < G; gene++) {
    const int m = size_d(rng);
    std::string ids;
    for (int k = 0; k < m; k++) {
      v++;
      const double a = ga(rng), b = gb(rng);
      const double af = std::min(0.2, a / (a + b));
      std::binomial_distribution<int> bin(2, af);
      std::fill(row.begin(), row.end(), 0);
      for (int i = 0; i < n; i++) {
        int x = bin(rng);
        if (u(rng) < 0.002) x = -1;
        // PLINK 1 codes: 0 = hom first allele (x = 2), 1 = missing, 2 = het, 3 = hom second.
        const int code = x == -1 ? 1 : x == 2 ? 0 : x == 1 ? 2 : 3;
        row[i / 4] |= static_cast<unsigned char>(code << (2 * (i % 4)));
      }
      std::fwrite(row.data(), 1, nb, bed);
      std::fprintf(bim, "1\tv%ld\t0\t%ld\tA\tG\n", v, v);
      std::fprintf(anno, "v%ld G%d %s\n", v, gene + 1, cats[cat_d(rng)]);
      ids += (k ? ",v" : "v") + std::to_string(v);
    }
    std::fprintf(sets, "G%d 1 %ld %s\n", gene + 1, v, ids.c_str());
  }
  std::fclose(bed);
  std::fclose(bim);
  std::fclose(sets);
  std::fclose(anno);
  FILE* fam = std::fopen(("d" + g + ".fam").c_str(), "w");
  for (int i = 0; i < n; i++) std::fprintf(fam, "f%d\ti%d\t0\t0\t%d\t-9\n", i + 1, i + 1, 1 + i % 2);
  std::fclose(fam);
  std::normal_distribution<double> nd;
  double beta[4];
  for (double& x : beta) x = nd(rng);
  FILE* cov = std::fopen("covar.txt", "w");
  FILE* ph = std::fopen("pheno.txt", "w");
  std::fprintf(cov, "FID IID c1 c2 c3 c4\n");
  std::fprintf(ph, "FID IID y1\n");
  for (int i = 0; i < n; i++) {
    double c[4], y = 0;
    for (int j = 0; j < 4; j++) {
      c[j] = nd(rng);
      y += 0.3 * beta[j] * c[j];
    }
    y += nd(rng);
    std::fprintf(cov, "f%d i%d %.6f %.6f %.6f %.6f\n", i + 1, i + 1, c[0], c[1], c[2], c[3]);
    std::fprintf(ph, "f%d i%d %.6f\n", i + 1, i + 1, y);
  }
  std::fclose(cov);
  std::fclose(ph);
  FILE* mk = std::fopen("masks.txt", "w");
  std::fprintf(mk, "M1 LoF\nM2 LoF,missense\nM3 LoF,missense,synonymous\n");
  std::fclose(mk);
  return 0;
}
