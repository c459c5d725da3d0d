// Entry point of the MultiPhen mode: the chromosome and block loop of the
// single-variant mode with its own set-up, stages and result texts. Its test
// is not built yet: the run ends before any input is read.
#include <string>

#include "run/data.h"
#include "step2/engine.h"

namespace {

void multiphen_test_available() {
  throw std::string("MultiPhen testing (--multiphen) is not available yet in this version");
}

}  // namespace

void Data::test_multiphen() {
  multiphen_test_available();
  run_variant_loop(multiphen_mode());
}
