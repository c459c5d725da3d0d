// Entry points of the multi-trait and MultiPhen modes: the chromosome and
// block loop of the single-variant mode with their own set-up, stages and
// result texts. Their tests are not built yet: the runs end before any
// input is read.
#include <string>

#include "run/data.h"
#include "step2/engine.h"

namespace {

void multitrait_tests_available() {
  throw std::string("multi-trait testing (--mt) is not available yet in this version");
}

void multiphen_test_available() {
  throw std::string("MultiPhen testing (--multiphen) is not available yet in this version");
}

}  // namespace

void Data::test_multitrait() {
  multitrait_tests_available();
  run_variant_loop(multitrait_mode());
}

void Data::test_multiphen() {
  multiphen_test_available();
  run_variant_loop(multiphen_mode());
}
