// Coverage-guided fuzzing of the step-1 prediction readers of step 2: the
// input is one option byte, then the prediction list ("--pred"), the
// prediction file of the first listed trait and that of the second, cut at
// NUL bytes. The list is read as a run reads it (with the fixed phenotype
// file of trait_target.h); its paths are then pointed at the two fuzzed files
// (the first for every other listed trait too), which are checked and read
// for chromosomes 1 to 3 as a run on those chromosomes does. The option byte
// picks binary traits, "--use-prs", "--force-ltco 2" and "--strict". A
// refusal is fine; a crash, a sanitizer report, another exception, broken
// records or a non-finite prediction are not.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/trait_target.h"
#include "pheno/prep.h"

using namespace fuzztarget;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silence_stdout();
  input in(data, size);
  const uint8_t opt = in.byte();
  const std::vector<std::string> texts = in.parts(3);
  param p;
  in_files f;
  filter fl;
  phenodt pd;
  ests e;
  mstream sout;
  set_samples(p, f, opt & 1);
  p.test_mode = true;
  p.n_chrom = 3;
  p.use_prs = (opt & 2) != 0;
  if (opt & 4) {
    p.ltco = true;
    p.ltco_chr = 2;
  }
  p.strict_mode = (opt & 8) != 0;
  f.blup_list_file = write_file("pred.list", texts[0]);
  const std::string loco[2] = {write_file("pred_1.loco", texts[1]), write_file("pred_2.loco", texts[2])};

  refused([&] {
    read_pheno_and_cov(&f, &p, &fl, &pd, &e, nullptr, sout);
    size_t k = 0;
    for (auto& kv : f.blup_files) kv.second = loco[k++ == 1 ? 1 : 0];
    // As the run preparation does: the predictions narrow the trait masks,
    // then the masks are set again.
    blup_read(&f, &p, &pd, &e, &fl, sout);
    setMasks(&p, &fl, &pd, sout);
    check_records(p, f, fl, pd);
    check(e.blups.rows() == kSamples && e.blups.cols() == p.n_pheno, "shape of the predictions");
    check(e.blups.allFinite(), "non-finite whole-genome prediction");
    if (p.use_prs) return;
    for (int chrom = 1; chrom <= p.n_chrom; chrom++) {
      blup_read_chr(true, chrom, e, f, fl, pd, p, sout);
      check(e.blups.rows() == kSamples && e.blups.cols() == p.n_pheno, "shape of the predictions");
      check(e.blups.allFinite(), "non-finite prediction");
    }
  });
  return 0;
}
