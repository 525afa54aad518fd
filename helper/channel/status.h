// Status messages to the client, and the rule that every failure is reported
// exactly once.
#pragma once

#include <string>
#include <string_view>

#include "channel/connection.h"

namespace varnok {

// {"code":"<code>","state":"<state>"} and a newline: compact, members sorted.
std::string encodeStatus(std::string_view state, std::string_view code);
// {"hello":"<token>"} and a newline.
std::string encodeGreeting(std::string_view token);

struct Reporter {
  explicit Reporter(int fd) : writer(fd) {}

  LineWriter writer;
  bool reported = false;                     // an "error" message has been sent
  std::string stage = "REQUEST_READ_FAILED";  // what the exit report sends

  // Write errors are ignored: the session carries on as if delivered.
  void send(std::string_view state, std::string_view code);
  // Sends "error" with the stage when the session failed unreported.
  void exitReport(const Error& returnErr);
};

}  // namespace varnok
