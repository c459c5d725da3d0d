// Run preparation (covariate basis, residualised traits, null models) is not
// built yet: the run stops here with a clear message.
#include "pheno/pheno.h"

void prep_run(in_files* files, filter* filters, param* params, phenodt* pheno_data, ests* m_ests,
              mstream& sout) {
  throw std::string("run preparation (covariate basis, residuals and null models) is not available yet in this version");
}
