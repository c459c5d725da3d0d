#include <cblas.h>
#include <gtest/gtest.h>

// The OpenMP build of OpenBLAS must be the one loaded: the pthread build
// oversubscribes threads when called from inside OpenMP loops.
TEST(Platform, OpenBlasIsOpenMPBuild) { EXPECT_EQ(openblas_get_parallel(), 2); }
