// Per-variant result record of step 2. Placeholder until genotype decoding lands.
#pragma once
struct variant_block {};
