// Carrying what a worker thread throws back to the thread that started the
// work. Nothing may leave an OpenMP region, so every parallel loop runs its
// items through an error_carry: it keeps the error of the lowest failing
// item (whatever its type) and, after the loop, the calling thread rethrows
// its message as the run's usual error (a std::string), which the entry
// point reports as "ERROR: " and the message, with status 1. The reported
// error never depends on the thread count.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

// The message of an error of any type as the run reports it after "ERROR: "
// (strings and literals as they stand, exception texts, out of memory as
// "bad_alloc caught, not enough memory (...)", the diagnostic text of Boost
// exceptions, "internal error: ..." for a failed internal check). Returns false, leaving `text` unchanged, for a type the
// program does not throw.
bool error_message(std::exception_ptr error, std::string& text);

// The message of an error caught while `work` was done ("testing a variant"):
// as error_message, or "unknown error while " and `work` for a foreign type.
std::string carried_message(std::exception_ptr error, const char* work);

// Throws carried_message(error, work) as a std::string (nothing when error is
// null): the form in which an error of another thread ends the run.
void rethrow_carried(std::exception_ptr error, const char* work);

#ifdef QUORVEL_FAULT_INJECTION
// Test builds only (CMake option QUORVEL_FAULT_INJECTION): throws at item
// `item` of the loop doing `work` what the environment variable QUORVEL_FAULT
// asks for, "<work>:<item, or * for every item>:<kind>" with kind one of
// string, int, struct, bad_alloc, check (a failed internal check) and eigen
// (a failed check of Eigen's).
extern const bool fault_requested;  // QUORVEL_FAULT is set
void inject_requested_fault(const char* work, int64_t item);
inline void inject_fault(const char* work, int64_t item) {
  if (fault_requested) inject_requested_fault(work, item);
}
#else
inline void inject_fault(const char*, int64_t) {}
#endif

// Runs f for item `item` of the loop doing `work`; anything f throws is
// caught and its message stored in `text`. Returns false when f threw. For
// loops that keep a failure per item.
template <class F>
bool run_caught(const char* work, int64_t item, std::string& text, F&& f) noexcept {
  try {
    inject_fault(work, item);
    f();
    return true;
  } catch (...) {
    text = carried_message(std::current_exception(), work);
    return false;
  }
}

// The error of the lowest failing item of one parallel loop.
class error_carry {
 public:
  // `work` says what an item does ("decoding a variant"); it names the loop
  // in the message of an error of unknown type.
  explicit error_carry(const char* work) : work_(work) {}
  error_carry(const error_carry&) = delete;
  error_carry& operator=(const error_carry&) = delete;

  // Runs f for item `item` (any thread); what it throws is recorded.
  template <class F>
  void run(int64_t item, F&& f) noexcept {
    try {
      inject_fault(work_, item);
      f();
    } catch (...) {
      record(item, std::current_exception());
    }
  }

  // Records the error of item `item` (kept if no lower item failed).
  void record(int64_t item, std::exception_ptr error) noexcept;

  bool failed() const;
  int64_t failed_item() const;  // lowest failing item, -1 when none failed
  std::string message() const;  // message of that item's error ("" when none)
  // Throws message() as a std::string when an item failed.
  void rethrow() const;
  // Throws that item's error as it was thrown (its own type), when an item
  // failed: for callers that treat some kinds of error apart.
  void rethrow_as_thrown() const;

 private:
  const char* work_;
  mutable std::mutex mutex_;
  int64_t item_ = -1;
  std::exception_ptr error_;
};
