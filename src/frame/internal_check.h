// Internal checks: conditions that the program's own logic guarantees. A
// failed one is a fault of the program, never of its input; it throws an
// internal_error, which the run reports as "ERROR: internal error: " and the
// condition with its place, status 1 (from a parallel loop too), instead of
// aborting. The checks stay on in every build type, NDEBUG or not.
//
// The build includes this header before anything else in every source file
// (cmake/Dependencies.cmake), so that Eigen's own checks (eigen_assert) are
// internal checks too.
#pragma once

#include <string>
#include <utility>

// The error of a failed internal check. Deliberately not a std::exception:
// the handlers of expected failures (a fit that does not converge, a
// statistic that cannot be computed) never take it for one of theirs.
class internal_error {
 public:
  explicit internal_error(std::string what) : what_(std::move(what)) {}
  const char* what() const noexcept { return what_.c_str(); }

 private:
  std::string what_;  // "internal error: " and the failed condition with its place
};

// Throws the internal_error of `condition` failed at file:line.
[[noreturn]] __attribute__((cold, noinline)) inline void internal_check_failed(const char* condition,
                                                                               const char* file, int line) {
  std::string place(file);
  const size_t slash = place.find_last_of('/');
  if (slash != std::string::npos) place.erase(0, slash + 1);
  throw internal_error(std::string("internal error: ") + condition + " (" + place + ":" + std::to_string(line) +
                       ")");
}

#define quorvel_check(condition) \
  ((condition) ? static_cast<void>(0) : ::internal_check_failed(#condition, __FILE__, __LINE__))

#ifndef eigen_assert
#define eigen_assert(x) quorvel_check(x)
#endif
