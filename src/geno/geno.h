// Genotype source of the run. Placeholder until genotype input lands.
#pragma once
struct snp {};
struct data_thread {};
struct geno_block {};
