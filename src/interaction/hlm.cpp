// Entry points of the heteroskedastic linear model, which this version does not fit.
#include "interaction/hlm.h"

#include <string>

namespace {

[[noreturn]] void not_available() { throw std::string("interaction tests are not available yet in this version"); }

}  // namespace

void HLM::prep_run(const phenodt*, const param*) { not_available(); }

void HLM_fitNull(HLM&, const ests&, const phenodt&, const in_files&, const param&, mstream&) { not_available(); }
