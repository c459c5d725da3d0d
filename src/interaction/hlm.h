// Heteroskedastic linear model of the interaction tests of quantitative
// traits. This version holds the entry points the drivers call; the model
// itself is not part of it (interaction runs stop before any data is read).
#pragma once

#include "frame/log.h"
#include "frame/param.h"

struct phenodt;
struct ests;

class HLM {
 public:
  // Prepares the model of the quantitative traits, once per run.
  void prep_run(const phenodt* pheno_data, const param* params);
};

// Fits the model's null per chromosome.
void HLM_fitNull(HLM& nullHLM, const ests& m_ests, const phenodt& pheno_data, const in_files& files,
                 const param& params, mstream& sout);
