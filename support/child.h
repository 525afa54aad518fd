// Starting a program, feeding and reading it, and reaping it, for the reference
// client, the tests and the benchmarks: the helper's own spawn and wait, with
// their policy on top (this process's environment unless another is given,
// streams inherited unless redirected, extra descriptors passed on).
#pragma once

#include "core/fd.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnok::support {

// Where a standard stream of the child goes. `pipe`: standard input is fed by
// the parent; standard output and error are read by it (both through one pipe
// when both are `pipe`).
enum class Stream { inherit, null, pipe };

struct ChildCommand {
  std::vector<std::string> argv;  // argv[0] is the program's path, used as is
  std::optional<std::vector<std::string>> env;  // nothing: this process's environment
  Stream in = Stream::inherit;
  Stream out = Stream::inherit;
  Stream err = Stream::inherit;
  std::vector<std::pair<int, int>> passOn;  // {descriptor here, its number in the child}
  bool ownGroup = true;  // the child leads a new process group
};

// Every signal of the child has its default action and none is blocked. Only
// its standard streams and `passOn` reach it: no other descriptor of this
// process, close-on-exec or not.
struct Child {
  pid_t pid = -1;
  Fd input;   // write end of its standard input, when `in` is `pipe`
  Fd output;  // read end of its output, when `out` or `err` is `pipe`
  std::string error;  // why it could not be started; pid is then -1
};
Child spawn(const ChildCommand& cmd);

struct Finished {
  int status = -1;  // the wait status; -1 when it could not be started
  std::string output;
  std::string error;  // why it could not be started
};
// Starts the program, writes `input` to it (when `in` is `pipe`), reads its
// output to the end and reaps it.
Finished runToEnd(const ChildCommand& cmd, std::string_view input = {});

// Everything readable from `fd` until the end of the stream.
std::string readToEnd(int fd);

// The wait status of `pid` once it has ended (the child is then reaped), looking
// until `timeout` has passed (zero: look once); nothing while it still runs.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout);
// Waits for as long as it takes.
int waitFor(pid_t pid);

}  // namespace varnok::support
