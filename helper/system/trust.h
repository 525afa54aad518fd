// Installation trust: a path and each ancestor below the system root must not
// be a symbolic link, writable by group or others, or owned by anyone but root.
#pragma once

#include <string_view>

namespace varnok {

// Walks `path` and its parents up to, not including, `root` ("" plays "/").
bool trustedUnder(std::string_view path, std::string_view root);
// trustedUnder with the build's system root.
bool trusted(std::string_view path);

}  // namespace varnok
