// Writers of the saved gene-based LD matrices.
#include "genetests/vantor_writer.h"

QuorvelLDMatrixWriter::QuorvelLDMatrixWriter(const std::string& /*prefix*/, int /*count*/) {
  throw std::string("saving LD matrices (--vantor-save-ld) is not available yet in this version");
}
