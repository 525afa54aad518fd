/*
 * Joins label and errno text; the ": " alone makes it an error.
 */
#include "error.h"

#include <cstring>

namespace varnok {

Error systemError(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return Error{std::move(text), err};
}

}  // namespace varnok
