// Step-1 blocks of PLINK 2 filesets: the PLINK 1 fixture and its copy made by
// plink2 --make-pgen give the same variant list, samples and blocks for every
// selection; dosage blocks match plink2 --export A; a .pvar.zst or .pvar.gz
// reads as the plain .pvar.
#include <gtest/gtest.h>

#include <set>

#include <zstd.h>

#include "frame/files.h"
#include "plink2_fixture.h"
#include "support/run_binary.h"

using namespace plink2_test;

namespace {

// Unqualified data_dir() means the PLINK 2 fixture in this file, so the PLINK 1 files need the
// explicit namespace.
std::string plink1(const std::string& f) { return plink1_test::data_dir() + f; }

// An empty tweak stands for a run without any selection. It has to be tested before being called
// directly, since calling an empty std::function throws.
struct SelectionCase {
  std::string name;
  std::function<void(GenoRun&)> tweak;
};

std::vector<SelectionCase> selection_cases() {
  return {
      {"all", nullptr},
      {"remove",
       [](GenoRun& r) {
         r.p.rm_samples = true;
         r.f.file_sample_exclude = {plink1("remove.txt")};
       }},
      {"keep",
       [](GenoRun& r) {
         r.p.keep_samples = true;
         r.f.file_sample_include = {plink1("keep.txt")};
       }},
      {"males", [](GenoRun& r) { r.p.sex_specific = 1; }},
      {"extract_exclude",
       [](GenoRun& r) {
         // Both list options look variants up by ID, so snp_index_needed is switched on along with
         // them.
         r.p.keep_snps = r.p.rm_snps = r.p.snp_index_needed = true;
         r.f.file_snps_include = {plink1("extract.txt")};
         r.f.file_snps_exclude = {plink1("exclude.txt")};
       }},
      {"chr2_prior_alpha",
       [](GenoRun& r) {
         r.p.select_chrs = true;
         r.fl.chrKeep_test[2] = true;
         // A value other than -1 also turns on the comparison of allele frequencies in the test
         // below.
         r.p.alpha_prior = 0.5;
       }},
      // "--ref-first" changes the PLINK 1 counted allele only: PLINK 2 always counts ALT.
      {"ref_first_ignored", [](GenoRun& r) { r.p.ref_first = true; }},
  };
}

}  // namespace

TEST(Plink2Blocks, PgenCopyGivesTheBedBlocksForEverySelection) {
  for (const SelectionCase& c : selection_cases()) {
    SCOPED_TRACE(c.name);
    GenoRun bed, pgen;
    bed.open("bed", plink1("geno"), [&](GenoRun& r) {
      if (c.tweak) c.tweak(r);
      // The reset comes after the tweak on purpose. In the ref_first_ignored case the .pgen run
      // keeps the option and the .bed run does not, so equal blocks show that the option has no
      // effect on PLINK 2 input.
      r.p.ref_first = false;
    });
    pgen.open("pgen", data_dir() + "geno", c.tweak);
    EXPECT_FALSE(pgen.p.dosage_mode);
    // These two are totals of the files, so they stay at 11 and 15 whatever the selection keeps.
    EXPECT_EQ(pgen.gb.n_file_samples, 11u);
    EXPECT_EQ(pgen.gb.n_file_variants, 15u);

    ASSERT_EQ(pgen.p.n_geno_samples, bed.p.n_geno_samples);
    EXPECT_EQ(pgen.p.sex_codes, bed.p.sex_codes);
    EXPECT_EQ(pgen.p.sample_index, bed.p.sample_index);
    // The sizes must agree before the loop indexes both lists with the same i.
    ASSERT_EQ(pgen.snps.size(), bed.snps.size());
    for (size_t i = 0; i < bed.snps.size(); i++) {
      const snp &a = bed.snps[i], &b = pgen.snps[i];
      EXPECT_EQ(b.id, a.id);
      EXPECT_EQ(b.chrom, a.chrom);
      EXPECT_EQ(b.physpos, a.physpos);
      // Offsets are record numbers in the whole file, so they have to agree even when a selection
      // leaves gaps.
      EXPECT_EQ(b.offset, a.offset);
      // plink2 writes "." for an allele PLINK 1 has as "0".
      if (a.allele2 != "0") EXPECT_EQ(b.allele2, a.allele2) << a.id;
      if (a.allele1 != "0") EXPECT_EQ(b.allele1, a.allele1) << a.id;
    }
    EXPECT_EQ(pgen.f.chr_read, bed.f.chr_read);
    EXPECT_EQ(pgen.f.chr_counts, bed.f.chr_counts);

    for (int chrom : bed.f.chr_read) {
      // The first entry of chr_map is the number of variants kept on the chromosome, so one with
      // nothing left has no block to read.
      if (bed.chr_map[chrom][0] == 0) continue;
      SCOPED_TRACE(chrom);
      Eigen::MatrixXd Gb = bed.step1_chromosome(chrom);
      Eigen::MatrixXd Gp = pgen.step1_chromosome(chrom);
      EXPECT_TRUE(same_values(Gb, Gp)) << "bed\n" << Gb << "\npgen\n" << Gp;
      // The frequencies belong to the chromosome just read, so they are compared before the next
      // one is loaded.
      if (bed.p.alpha_prior != -1) EXPECT_TRUE(same_values(bed.gb.allele_freqs, pgen.gb.allele_freqs));
    }
  }
}

TEST(Plink2Blocks, AnalysisMaskAndRereading) {
  GenoRun bed, pgen;
  bed.open("bed", plink1("geno"));
  pgen.open("pgen", data_dir() + "geno");
  for (GenoRun* r : {&bed, &pgen}) {
    // The mask is indexed by kept sample, and step-1 blocks have samples in columns. Masking
    // samples 0 and 6 must therefore give zeros in columns 0 and 6, not in rows.
    r->fl.analysis_mask(0) = false;
    r->fl.analysis_mask(6) = false;
  }
  Eigen::MatrixXd Gp = pgen.step1_chromosome(1);
  EXPECT_TRUE(same_values(bed.step1_chromosome(1), Gp));
  EXPECT_TRUE((Gp.col(0).array() == 0).all());
  EXPECT_TRUE((Gp.col(6).array() == 0).all());
  // Asking for the chromosome a second time must give the same block, so a read may not depend on
  // where the previous one ended.
  EXPECT_TRUE(same_values(pgen.step1_chromosome(1), Gp));
}

TEST(Plink2Blocks, DosageBlocksMatchPlinkExport) {
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "remove" : "all");
    for (const std::string fileset : {"dosage", "dosage_hc"}) {
      SCOPED_TRACE(fileset);
      GenoRun r;
      r.open("pgen", data_dir() + fileset, [&](GenoRun& x) {
        if (!remove) return;
        x.p.rm_samples = true;
        x.f.file_sample_exclude = {data_dir() + "remove.txt"};
      });
      // Only the first fileset carries dosages. The other has hard calls, so both ways of reading
      // are compared with an export.
      EXPECT_EQ(r.p.dosage_mode, fileset == "dosage");
      plink1_test::Truth truth = plink1_test::read_raw(data_dir() + fileset + ".raw");
      std::set<std::string> dropped;
      for (auto& l : plink1_test::read_list(data_dir() + "remove.txt")) dropped.insert(l[0] + "_" + l[1]);
      // Entry k is the row in the export of the k-th kept sample. This links the columns of G to
      // the truth, which still has the removed samples.
      std::vector<int> rows;
      for (size_t k = 0; k < truth.fid.size(); k++)
        if (!remove || !dropped.count(truth.fid[k] + "_" + truth.iid[k])) rows.push_back(static_cast<int>(k));
      ASSERT_EQ(r.p.n_geno_samples, rows.size());

      // Index in r.snps of the first variant of the current chromosome. It grows by the rows of
      // each block, which requires the variants to be stored in the order of chr_read.
      uint32_t v0 = 0;
      for (int chrom : r.f.chr_read) {
        Eigen::MatrixXd G = r.step1_chromosome(chrom);
        for (int v = 0; v < G.rows(); v++) {
          const snp& s = r.snps[v0 + v];
          const int j = truth.col(s.id);
          ASSERT_GE(j, 0);
          double sum = 0;
          int n = 0;
          // The truth is turned into ALT dosage as 2 - x, so 1.25 becomes 0.75. The mean for
          // missing values is taken over the kept samples only.
          for (int k : rows)
            if (!std::isnan(truth.G(k, j))) sum += 2 - truth.G(k, j), n++;
          for (size_t k = 0; k < rows.size(); k++) {
            const double t = truth.G(rows[k], j);
            // --export A counts REF and prints 4 decimals.
            EXPECT_NEAR(G(v, k), std::isnan(t) ? sum / n : 2 - t, 1e-4) << s.id << " sample " << k;
          }
        }
        v0 += static_cast<uint32_t>(G.rows());
      }
      // Confirms that the blocks added up to 14 variants, so an empty or short chromosome list
      // cannot pass.
      EXPECT_EQ(v0, 14u);
    }
  }
}

TEST(Plink2Blocks, CompressedVariantFilesReadAsThePlainOne) {
  GenoRun plain, zst;
  plain.open("pgen", data_dir() + "geno");
  try {
    zst.open("pgen", data_dir() + "geno_vzs");  // geno_vzs.pvar.zst written by plink2 (vzs)
  } catch (const std::string& e) {
    // Reports the thrown text, which would otherwise be lost because std::string is not derived
    // from std::exception.
    FAIL() << e;
  }
  ASSERT_EQ(zst.snps.size(), plain.snps.size());
  for (size_t i = 0; i < plain.snps.size(); i++) {
    EXPECT_EQ(zst.snps[i].id, plain.snps[i].id);
    EXPECT_EQ(zst.snps[i].physpos, plain.snps[i].physpos);
    EXPECT_EQ(zst.snps[i].allele1, plain.snps[i].allele1);
    EXPECT_EQ(zst.snps[i].allele2, plain.snps[i].allele2);
  }
  EXPECT_TRUE(same_values(zst.step1_chromosome(2), plain.step1_chromosome(2)));

  // .pvar.gz and .psam.gz when the plain files are absent.
  const std::string dir = qtest::scratch_dir("plink2_gz");
  // The genotype file stays uncompressed; only the variant and sample files exist in .gz form in
  // this directory.
  spit(dir + "/g.pgen", slurp(data_dir() + "geno.pgen"));
  mstream quiet;
  for (const std::string ext : {".pvar", ".psam"}) {
    Files out;
    out.openForWrite(dir + "/g" + ext + ".gz", quiet);
    out << slurp(data_dir() + "geno" + ext);
    // The file has to be closed before it is read back, since the end of the compressed data is
    // written at that point.
    out.closeFile();
  }
  // A long .pvar.zst of two frames: lines cross the decoder's output buffers
  // and the frame boundary.
  {
    std::string meta;
    // The text grows past three recommended output buffers of the decoder. The padding of 0 to 96
    // characters varies the line lengths, so line ends fall at changing distances from the buffer
    // ends.
    for (int i = 0; meta.size() < 3 * ZSTD_DStreamOutSize(); i++)
      meta += "##meta line " + std::to_string(i) + std::string(i % 97, 'x') + "\n";
    const std::string text = meta + slurp(data_dir() + "geno.pvar");
    const size_t cut = text.size() - 100;  // inside the variant lines
    std::string packed;
    // Each part is compressed on its own into a complete frame. Frames placed one after another
    // are valid zstd input, so a reader must go on after the first one ends; stopping there would
    // lose the last 100 bytes.
    for (const std::string& part : {text.substr(0, cut), text.substr(cut)}) {
      // ZSTD_compressBound gives the largest size the result can have. Only the n bytes really
      // written are kept, as trailing zeros would not be a valid frame.
      std::string buf(ZSTD_compressBound(part.size()), '\0');
      const size_t n = ZSTD_compress(&buf[0], buf.size(), part.data(), part.size(), 3);
      ASSERT_FALSE(ZSTD_isError(n));
      packed += buf.substr(0, n);
    }
    const std::string zdir = qtest::scratch_dir("plink2_long_zst");
    spit(zdir + "/g.pgen", slurp(data_dir() + "geno.pgen"));
    spit(zdir + "/g.psam", slurp(data_dir() + "geno.psam"));
    spit(zdir + "/g.pvar.zst", packed);
    GenoRun lz;
    try {
      lz.open("pgen", zdir + "/g");
    } catch (const std::string& e) {
      FAIL() << e;
    }
    ASSERT_EQ(lz.snps.size(), plain.snps.size());
    for (size_t i = 0; i < plain.snps.size(); i++) {
      EXPECT_EQ(lz.snps[i].id, plain.snps[i].id);
      EXPECT_EQ(lz.snps[i].allele2, plain.snps[i].allele2);
    }
  }

  GenoRun gz;
  try {
    gz.open("pgen", dir + "/g");
  } catch (const std::string& e) {
    FAIL() << e;
  }
  ASSERT_EQ(gz.snps.size(), plain.snps.size());
  // The last variant is compared to show that the file was read to its end.
  EXPECT_EQ(gz.snps.back().id, plain.snps.back().id);
  // The sex codes come from the sample file, so this covers the .psam.gz.
  EXPECT_EQ(gz.p.sex_codes, plain.p.sex_codes);
}

TEST(Plink2Blocks, DamagedZstdVariantFileIsAReadError) {
  const std::string dir = qtest::scratch_dir("plink2_zst");
  const std::string z = slurp(data_dir() + "geno_vzs.pvar.zst");
  spit(dir + "/g.pgen", slurp(data_dir() + "geno.pgen"));
  spit(dir + "/g.psam", slurp(data_dir() + "geno.psam"));
  std::string flipped = z;
  // XOR with a nonzero value is certain to change the byte, whatever it was.
  flipped[1] ^= 0x5a;  // frame magic number
  // The truncated case begins as a valid frame and fails only near the end, while the other two
  // fail at the start. All three must give the same message.
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"truncated", z.substr(0, z.size() - 9)}, {"bad_magic", flipped}, {"not_zstd", "#CHROM\tPOS\n"}}) {
    SCOPED_TRACE(name);
    spit(dir + "/g.pvar.zst", bytes);
    GenoRun r;
    try {
      r.open("pgen", dir + "/g");
      // ADD_FAILURE does not leave the test, so the remaining kinds of damage are still tried.
      ADD_FAILURE() << "no error";
    } catch (const std::string& e) {
      EXPECT_EQ(e, "cannot read file : " + dir + "/g.pvar.zst");
    }
  }
}
