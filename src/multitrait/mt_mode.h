// The multi-trait mode's share of the step-2 chromosome and block loop: its
// set-up once per run and per chromosome, and its per-variant stage.
#pragma once

#include "step2/engine.h"

class Data;

// Once per run, after the output set-up: the sample masks of the traits.
void multitrait_prepare(Data& d);
// Per chromosome, after its null residuals and score inputs: the battery's
// chromosome quantities, and the rank-normal components stacked under the
// score product of the block loop.
void multitrait_chromosome(Data& d);
// The tests of a variant: one line in its multi-trait text.
variant_stage multitrait_stage(const Data& d);
