# Every dependency is a Debian package; a missing one stops the configure step
# with the name of the package to install (scripts/install-deps.sh installs all).
include(FindPackageMessage)

macro(quorvel_require found pkg what)
  if(NOT ${found})
    message(FATAL_ERROR "${what} not found: install the Debian package '${pkg}' (scripts/install-deps.sh)")
  endif()
endmacro()

find_package(Eigen3 3.4 QUIET NO_MODULE)
quorvel_require(Eigen3_FOUND libeigen3-dev "Eigen 3.4")
find_package(Boost 1.74 QUIET COMPONENTS iostreams filesystem)
quorvel_require(Boost_FOUND "libboost-dev libboost-iostreams-dev libboost-filesystem-dev" "Boost (iostreams, filesystem)")
find_path(BOOST_MATH_INCLUDE boost/math/distributions/chi_squared.hpp)
quorvel_require(BOOST_MATH_INCLUDE libboost-math-dev "Boost.Math")
find_package(cxxopts 3.1 QUIET)
quorvel_require(cxxopts_FOUND libcxxopts-dev "cxxopts")
find_package(OpenMP QUIET)
quorvel_require(OpenMP_CXX_FOUND libgomp "OpenMP")
find_package(SQLite3 QUIET)
quorvel_require(SQLite3_FOUND libsqlite3-dev "SQLite 3")
find_package(ZLIB QUIET)
quorvel_require(ZLIB_FOUND zlib1g-dev "zlib")
find_package(PkgConfig QUIET)
quorvel_require(PKG_CONFIG_FOUND pkg-config "pkg-config")
pkg_check_modules(HTSLIB QUIET IMPORTED_TARGET htslib)
quorvel_require(HTSLIB_FOUND libhts-dev "htslib")
pkg_check_modules(ZSTD QUIET IMPORTED_TARGET libzstd)
quorvel_require(ZSTD_FOUND libzstd-dev "zstd")
pkg_check_modules(LAPACKE QUIET IMPORTED_TARGET lapacke)
quorvel_require(LAPACKE_FOUND liblapacke-dev "LAPACKE")
# GSL for its adaptive quadrature; its CBLAS calls go to OpenBLAS (below), not
# to GSL's own reference CBLAS, which would also capture the program's cblas_* calls.
find_path(GSL_INCLUDE_DIR gsl/gsl_integration.h)
find_library(GSL_LIB gsl)
quorvel_require(GSL_INCLUDE_DIR libgsl-dev "GSL headers")
quorvel_require(GSL_LIB libgsl-dev "GSL")
find_path(LBFGSPP_INCLUDE_DIR LBFGS.h)
quorvel_require(LBFGSPP_INCLUDE_DIR liblbfgspp-dev "LBFGSpp")
find_path(CBLAS_INCLUDE_DIR cblas.h PATH_SUFFIXES openblas)
quorvel_require(CBLAS_INCLUDE_DIR libopenblas-dev "OpenBLAS headers")

# The OpenMP build of OpenBLAS: BLAS called inside an OpenMP loop runs on one
# thread instead of oversubscribing the machine.
set(QUORVEL_OPENBLAS_DIR /usr/lib/x86_64-linux-gnu/openblas-openmp)
find_library(OPENBLAS_OMP_LIB NAMES openblas libopenblas.so.0 PATHS ${QUORVEL_OPENBLAS_DIR} NO_DEFAULT_PATH)
quorvel_require(OPENBLAS_OMP_LIB libopenblas0-openmp "OpenBLAS (OpenMP build)")

add_library(quorvel_deps INTERFACE)
target_include_directories(quorvel_deps INTERFACE ${LBFGSPP_INCLUDE_DIR} ${CBLAS_INCLUDE_DIR} ${GSL_INCLUDE_DIR})
target_compile_definitions(quorvel_deps INTERFACE EIGEN_USE_BLAS EIGEN_USE_LAPACKE
  "lapack_complex_float=std::complex<float>" "lapack_complex_double=std::complex<double>"
  QUORVEL_VERSION="${PROJECT_VERSION}")
target_link_libraries(quorvel_deps INTERFACE
  Eigen3::Eigen Boost::iostreams Boost::filesystem cxxopts::cxxopts OpenMP::OpenMP_CXX
  SQLite::SQLite3 ZLIB::ZLIB PkgConfig::HTSLIB PkgConfig::ZSTD PkgConfig::LAPACKE ${GSL_LIB}
  ${OPENBLAS_OMP_LIB} "-Wl,-rpath,${QUORVEL_OPENBLAS_DIR}")
target_compile_options(quorvel_deps INTERFACE -Wall -Wno-sign-compare -Wno-unused-parameter)
# Internal checks, Eigen's included, throw an internal error in every build
# type: their header comes before anything else in every source file.
target_compile_options(quorvel_deps INTERFACE "SHELL:-include ${CMAKE_SOURCE_DIR}/src/frame/internal_check.h")
