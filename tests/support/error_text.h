// The message of whatever a call throws, for tests of error texts.
#pragma once
#include <exception>
#include <functional>
#include <string>

namespace qtest {

// The text thrown by f (a string, a literal or a std::exception), or
// "(no error)" when f returns normally.
inline std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::string& e) {
    return e;
  } catch (const char* e) {
    return e;
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace qtest
