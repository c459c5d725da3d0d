// Temporary entry point of single-variant testing: the run stops here with a
// clear message until step 2 is in place.
#include "frame/data.h"

void Data::test_snps_fast() {
  throw std::string("step 2 single-variant testing is not available yet in this version");
}
