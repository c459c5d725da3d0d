// Leave-one-variant-out masks.
#include "frame/data.h"

void Data::getMask_loo(int, int, std::vector<std::vector<unsigned char>>&, std::vector<uint32_t>&,
                       std::vector<uint32_t>&, std::vector<variant_block>&) {
  throw std::string("leave-one-variant-out masks are not available yet");
}
