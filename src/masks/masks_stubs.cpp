// Temporary entry point of set-based testing.
#include "frame/data.h"

void Data::test_joint() {
  throw std::string("set-based testing is not available yet in this version");
}
