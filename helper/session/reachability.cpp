/*
 * Asks the check URLs in turn through the given interface, for up to cfg::checkPasses rounds, and
 * stops at the first success.
 */
#include "session/reachability.h"

#include "build_config.h"
#include "system/runner.h"
#include "validation/textrules.h"

namespace varnok {

Error checkTunnel(const std::string& iface, const Admission& admit) {
  for (int attempt = 0; attempt < cfg::checkPasses; ++attempt) {
    for (const char* url : cfg::checkUrls) {
      // The body goes to the null device and the status code to standard output, so the output
      // compared below is the code alone.
      auto result = run(cfg::curlTool, {"-4", "--noproxy", "*", "--interface", iface, "--connect-timeout",
                                        cfg::curlConnectTimeout, "--max-time", cfg::curlMaxTime, "--silent",
                                        "--output", cfg::devNull, "--write-out", "%{http_code}", url},
                        admit);
      if (!result.error && text::trimSpace(result.output) == "204") return {};
    }
  }
  return fixedError("tunnel HTTPS probes failed");
}

}  // namespace varnok
