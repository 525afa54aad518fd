// `route -n monitor`: prints every message of the simulated routing socket
// as route(8) does, through a stdio buffer as a pipe gets it.
#pragma once

#include "simmac/messages.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace simmac {

// route's standard output to a pipe, as the Mac's stdio buffers it: BUFSIZ
// (1024) bytes, written out whenever more would not fit (cut wherever that
// falls, mid-line too), and whole at an fflush, which pmsg_addrs makes only
// after a message with addresses. An RTM_IFINFO block waits for the next one.
constexpr size_t stdoutBufferSize = 1024;
struct StdoutBuffer {
  std::string held;
};
// The writes that printing `text` makes now, in order.
std::vector<std::string> bufferedWrites(StdoutBuffer& buffer, std::string_view text, bool flush);

// Prints every message from the cursor on, one block per message, until a
// signal ends it or the reader of standard output goes away. Holds the host
// lock only to take away the tunnel of an engine in `engines` that died, so its
// messages come at once.
[[noreturn]] void followMessages(MessageCursor from, std::set<int> engines);

}  // namespace simmac
