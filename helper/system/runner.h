// The one way to run a short-lived system tool: by absolute path, no shell,
// standard output and error collected into one text, a deadline from entry.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deadline.h"
#include "core/error.h"

namespace varnok {

// Decides whether a tool's process may run its program: called with its pid
// before it can run anything (see platform::SpawnRequest::admit). A session
// journals each run's process here, so that whatever it leaves running when it
// dies can be found.
using Admission = std::function<Error(pid_t)>;

struct RunResult {
  std::string output;  // everything written to stdout and stderr, in order; kept on error
  Error error;         // empty only when the tool exited by itself with status 0
};

// Runs `name` with `args` (argument zero is `name` itself), standard input from
// /dev/null, the fixed tool environment (cfg::toolEnvironment, nothing of the
// helper's own), in its own process group, with the tool deadline from entry. When
// the deadline passes, the whole group gets SIGKILL and the output is drained
// for at most cfg::drainAfterKill more (a descendant that left the group may
// hold the pipe). The child is always reaped. Errors: the start failure (errno
// kept), "exit status N", "killed by signal S", "deadline passed" (ETIMEDOUT).
// With `admit`, the process runs only once admitted.
RunResult run(const std::string& name, const std::vector<std::string>& args, const Admission& admit = {});

// Like run, but standard input reads `input` and then ends. Fed without
// blocking, so a tool that never reads still meets the deadline, and a tool
// that stops reading early only ends the feeding (EPIPE, never SIGPIPE).
RunResult runWithInput(const std::string& name, const std::vector<std::string>& args,
                       std::string_view input, const Admission& admit = {});

// How many tool runs of this thread so far ended without their program's
// answer: never started, killed by a signal (a crash, someone else's kill, the
// deadline's), or not waited for. What judges a failure by what the host
// answered looks at whether this moved over its runs.
std::uint64_t unansweredRuns();

// The common core, with an explicit deadline (tests use short ones).
// `input` null: standard input from /dev/null.
RunResult runUntil(const std::string& name, const std::vector<std::string>& args,
                   const std::string_view* input, Deadline deadline, const Admission& admit = {});

}  // namespace varnok
