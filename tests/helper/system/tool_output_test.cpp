/*
 * Checks that routeChanged tells a real change of the routing table from a refusal by reading the
 * printed text. The table rows carry an empty error, so the text alone decides. The last test sets
 * an error and expects false whatever was printed, which fixes the precedence: first the run's own
 * result, then the words.
 */
#include "system/tool_output.h"

#include <gtest/gtest.h>

namespace varnok {
namespace {

// The command is not given to routeChanged and appears just in the failure trace, so the output
// has to be enough for the verdict.
struct RouteCase {
  const char* command;  // what the output answers
  const char* output;   // standard error first, as a refusal is written
  bool changed;
};

// Outputs as macOS's route prints them, exit status 0 throughout.
const RouteCase routeCases[] = {
    {"add -net 10.0.0.0/8 192.168.1.1", "add net 10.0.0.0/8: gateway 192.168.1.1\n", true},
    {"add -net 10.0.0.0/8 192.168.1.1",
     "route: writing to routing socket: File exists\nadd net 10.0.0.0/8: gateway 192.168.1.1: File exists\n", false},
    {"add -host 203.0.113.7 192.168.1.1", "add host 203.0.113.7: gateway 192.168.1.1\n", true},
    {"add -host 203.0.113.7 192.168.1.1",
     "route: writing to routing socket: Network is unreachable\n"
     "add host 203.0.113.7: gateway 192.168.1.1: Network is unreachable\n",
     false},
    {"add -inet 0.0.0.0/1 -interface utun3", "add net 0.0.0.0/1: gateway utun3\n", true},
    {"add -inet 128.0.0.0/1 -interface utun3",
     "route: writing to routing socket: File exists\nadd net 128.0.0.0/1: gateway utun3: File exists\n", false},
    {"add -inet6 ::/1 -interface utun3", "add net ::/1: gateway utun3\n", true},
    {"add -inet6 8000::/1 -interface utun3",
     "route: writing to routing socket: File exists\nadd net 8000::/1: gateway utun3: File exists\n", false},
    {"delete -net 10.0.0.0/8", "delete net 10.0.0.0/8\n", true},
    {"delete -net 10.0.0.0/8", "route: writing to routing socket: not in table\ndelete net 10.0.0.0/8: not in table\n",
     false},
    {"delete -host 203.0.113.7", "delete host 203.0.113.7\n", true},
    {"delete -host 203.0.113.7",
     "route: writing to routing socket: not in table\ndelete host 203.0.113.7: not in table\n", false},
    {"delete -inet 0.0.0.0/1", "delete net 0.0.0.0/1\n", true},
    {"delete -inet 0.0.0.0/1", "route: writing to routing socket: entry in use\ndelete net 0.0.0.0/1: entry in use\n",
     false},
    {"delete -inet6 8000::/1", "delete net 8000::/1\n", true},
    {"delete -inet6 8000::/1", "route: writing to routing socket: not in table\ndelete net 8000::/1: not in table\n",
     false},
    // Each half of a refusal is enough on its own.
    {"add -net 10.0.0.0/8 192.168.1.1", "route: writing to routing socket: File exists\n", false},
    {"delete -inet6 ::/1", "delete net ::/1: not in table\n", false},
    {"add -inet6 fd00::/8 fe80::1%utun3", "add net fd00::/8: gateway fe80::1%utun3: File exists\n", false},
    {"add -inet6 fd00::/8 fe80::1%utun3", "add net fd00::/8: gateway fe80::1%utun3\n", true},
    // The address a gateway name resolved to, after a retry.
    {"add -net 10.0.0.0/8 gw.example", "add net 10.0.0.0/8: gateway gw.example (192.168.1.1)\n", true},
    // A route that prints nothing (as -q makes other systems' do) is judged by its status.
    {"add -net 10.0.0.0/8 192.168.1.1", "", true},
};

TEST(RouteChanged, JudgesMacosOutputLines) {
  for (const auto& c : routeCases) {
    SCOPED_TRACE(std::string(c.command) + " -> " + c.output);
    // The empty braces leave the error unset, which stands for exit status 0.
    EXPECT_EQ(routeChanged(RunResult{c.output, {}}), c.changed);
  }
}

TEST(RouteChanged, AFailedRunNeverCounts) {
  // This text alone would count as a change, as the first table row shows, so the false result
  // comes from the error.
  EXPECT_FALSE(routeChanged(RunResult{"add net 10.0.0.0/8: gateway 192.168.1.1\n", fixedError("exit status 1")}));
  EXPECT_FALSE(routeChanged(RunResult{"route: bad address: utun9\n", fixedError("exit status 68")}));
  // Empty output passes in the table's last row. Here the program could not be started (errno 2),
  // so silence must not be taken for success.
  EXPECT_FALSE(routeChanged(RunResult{"", systemError("spawn", 2)}));
}

}  // namespace
}  // namespace varnok
