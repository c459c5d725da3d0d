// Temporary entry points of the multi-trait and MultiPhen modes.
#include "frame/data.h"

void Data::test_multitrait() {
  throw std::string("multi-trait testing (--mt) is not available yet in this version");
}

void Data::test_multiphen() {
  throw std::string("MultiPhen testing (--multiphen) is not available yet in this version");
}
