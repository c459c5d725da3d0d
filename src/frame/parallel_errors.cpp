// Carrying errors out of parallel loops: the messages by kind of error, the
// lowest failing item and, in test builds, injected faults.
#include "frame/parallel_errors.h"

#include <new>
#include <stdexcept>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include "frame/internal_check.h"

#ifdef QUORVEL_FAULT_INJECTION
#include <cstdlib>

#include <Eigen/Core>
#endif

// Handler order matters because the first match wins: the specific types and boost::exception come
// before std::exception, since a thrown type can derive from both and would otherwise lose its
// Boost diagnostics. The error must not be null, as rethrowing a null exception_ptr is undefined;
// callers test for that first.
bool error_message(std::exception_ptr error, std::string& text) {
  try {
    std::rethrow_exception(error);
  } catch (const internal_error& e) {
    text = e.what();
  } catch (const std::bad_alloc& e) {
    text = std::string("bad_alloc caught, not enough memory (") + e.what() + ")";
  } catch (const std::string& msg) {
    text = msg;
  } catch (const char* msg) {
    text = msg;
  } catch (const boost::exception& e) {
    text = boost::diagnostic_information(e);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    return false;
  }
  return true;
}

std::string carried_message(std::exception_ptr error, const char* work) {
  std::string text;
  if (!error_message(error, text)) text = std::string("unknown error while ") + work;
  return text;
}

void rethrow_carried(std::exception_ptr error, const char* work) {
  if (error) throw carried_message(error, work);
}

// The lowest item wins whatever order the threads arrive in: errors at items 7, 3 and 5 leave item
// 3 stored. A second error for the same item is ignored. Items must be 0 or higher, because a
// negative item_ means that nothing has failed.
void error_carry::record(int64_t item, std::exception_ptr error) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (item_ < 0 || item < item_) {
    item_ = item;
    error_ = error;
  }
}

bool error_carry::failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return item_ >= 0;
}

int64_t error_carry::failed_item() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return item_;
}

std::string error_carry::message() const {
  std::exception_ptr e;
  {
    // The lock covers just the copy of the pointer, which keeps the exception alive while the
    // message is built without holding up other threads.
    std::lock_guard<std::mutex> lock(mutex_);
    e = error_;
  }
  return e ? carried_message(e, work_) : std::string();
}

void error_carry::rethrow_as_thrown() const {
  std::exception_ptr e;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    e = error_;
  }
  if (e) std::rethrow_exception(e);
}

void error_carry::rethrow() const {
  std::exception_ptr e;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    e = error_;
  }
  rethrow_carried(e, work_);
}

#ifdef QUORVEL_FAULT_INJECTION
const bool fault_requested = std::getenv("QUORVEL_FAULT") != nullptr;

namespace {

// The fault QUORVEL_FAULT asks for, read once.
struct fault_request {
  bool armed = false;
  std::string work;   // the loop
  int64_t item = -1;  // -1: every item
  std::string kind;
};

const fault_request& requested_fault() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // variable is parsed a single time.
  static const fault_request request = [] {
    fault_request r;
    const char* v = std::getenv("QUORVEL_FAULT");
    if (v == nullptr) return r;
    const std::string s(v);
    // Splitting from the right lets the work text contain colons itself. "testing a
    // variant:12:string" gives a = 17 and b = 20, hence item 12 and kind "string". With fewer than
    // two colons the request stays unarmed.
    const size_t b = s.rfind(':');
    const size_t a = b == std::string::npos || b == 0 ? std::string::npos : s.rfind(':', b - 1);
    if (a == std::string::npos) return r;
    r.work = s.substr(0, a);
    const std::string item = s.substr(a + 1, b - a - 1);
    r.item = item == "*" ? -1 : std::stoll(item);
    r.kind = s.substr(b + 1);
    r.armed = true;
    return r;
  }();
  return request;
}

// A type with no handler of its own in error_message, so it exercises the unknown-error path, as
// the int kind does.
struct injected_struct {
  int code;
};

}  // namespace

void inject_requested_fault(const char* work, int64_t item) {
  const fault_request& r = requested_fault();
  if (!r.armed || (r.item >= 0 && r.item != item) || r.work != work) return;
  if (r.kind == "string")
    throw "injected fault at item " + std::to_string(item) + " while " + r.work;
  if (r.kind == "int") throw static_cast<int>(item);
  if (r.kind == "struct") throw injected_struct{static_cast<int>(item)};
  if (r.kind == "bad_alloc") throw std::bad_alloc();
  if (r.kind == "check") quorvel_check(item < 0);
  if (r.kind == "eigen") {
    // An index past the end of a vector, as Eigen's own checks see it.
    const Eigen::VectorXd v = Eigen::VectorXd::Zero(1);
    // The vector has one element, so index item + 1 is out of range for every item from 0 up.
    if (v(item + 1) == 0) return;
  }
  throw std::logic_error("unknown injected fault kind '" + r.kind + "'");
}
#endif
