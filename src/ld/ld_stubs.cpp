// Temporary entry point of the LD-matrix mode.
#include "frame/data.h"

void Data::ld_comp() {
  throw std::string("LD matrix computation (--compute-corr) is not available yet in this version");
}
