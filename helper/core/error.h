// Errors are values: a fixed upper-case text ("INVALID_PROFILE") or a system
// error with its errno. An empty text means no error. Callers hand errors upward
// unchanged and never print them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace varnok {

struct [[nodiscard]] Error {
  std::string text;  // empty: no error
  int sysErrno = 0;  // set when the error came from the system

  explicit operator bool() const { return !text.empty(); }
};

inline Error fixedError(std::string_view text) { return Error{std::string(text), 0}; }
Error systemError(std::string_view what, int err);

// A value or an error. `value` is meaningful only when `error` is empty.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error error;
};

}  // namespace varnok
