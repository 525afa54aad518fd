#include "entry/entry.h"
#include "entry/launch.h"
#include "recovery/boot.h"
#include "session/serve.h"

int main(int argc, char** argv) {
  // Before anything else: what the caller left in the process is not the helper's.
  const varnok::Result<uid_t> launch = varnok::cleanLaunchContext();
  if (launch.error) return 2;
  const uid_t launchingUid = launch.value;
  return varnok::helperMain(
      argc, argv, launchingUid,
      [launchingUid](const std::string& socketPath, const std::string& token) {
        return varnok::serve(socketPath, token, launchingUid);
      },
      varnok::trusted, varnok::recoverAtBoot);
}
