// Run preparation (covariate basis, residualised traits, null models) is not
// built yet: the run stops here with a clear message.
#include "pheno/pheno.h"

