// Reading a whole file or stream, for every program of the simulated Mac.
#pragma once

#include <optional>
#include <string>

namespace simmac {

// Everything left to read from `fd`; none, with errno set, when a read fails.
std::optional<std::string> readAll(int fd);
// The whole file; none, with errno set, when it cannot be opened or read.
std::optional<std::string> readWhole(const std::string& path);

}  // namespace simmac
