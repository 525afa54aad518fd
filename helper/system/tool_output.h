// Readers of what a system tool printed, for tools whose exit status does not
// tell the whole story.
#pragma once

#include "system/runner.h"

namespace varnok {

// Whether a route addition or deletion took effect: the run ended with status 0
// and the output holds no refusal. The tool reports one on standard output as
// its result line carried on with ": <reason>" ("add net 10.0.0.0/8: gateway
// 192.168.1.1: File exists", where success stops after the gateway), and on
// standard error as "route: writing to routing socket: <reason>".
bool routeChanged(const RunResult& result);

}  // namespace varnok
