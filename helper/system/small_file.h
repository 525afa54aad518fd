// Reading a small file whole, with plain system calls and no exceptions. A
// file of /proc/<pid> can go between the open and the read (the process was
// reaped): the read then fails with ESRCH, where std::ifstream would throw.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace varnok {

// Nothing when the file cannot be opened or read; at most `limit` bytes.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit = 65536);

}  // namespace varnok
