// Run-wide set-up shared by the option reader and the run object: the run
// seed, the thread counts and absolute paths.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "frame/param.h"

// Without --seed draws the seed from the system's random device; then seeds
// the C library generator (srand) with it.
void check_seed(uint32_t& seed, bool seed_given);

// Applies params.threads to OpenMP, OpenBLAS and Eigen and stores it in
// params.neff_threads.
void set_threads(param* params);

// Absolute form of name against the current directory (the name itself when
// it cannot be resolved).
std::string get_fullpath(const std::string& name);

// Text with which the entry point reports a failed run, by the kind of the
// exception: "ERROR: " and the message (line end included); out of memory,
// Boost exceptions (their diagnostic text) and unknown kinds have their own.
std::string run_error_text(std::exception_ptr error);
