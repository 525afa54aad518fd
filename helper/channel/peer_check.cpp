#include "channel/peer_check.h"

#include <sys/stat.h>

#include <cerrno>

#include "system/platform.h"

namespace varnok {
namespace {

// The status of the socket file, looked at part by part without following the
// last link of each part. A link only root can have made is taken like a
// directory; one of any other user could be pointed anywhere by that user.
Result<struct stat> socketStatus(const std::string& path) {
  Result<struct stat> result;
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const bool last = end == std::string::npos;
    const std::string part = last ? path : path.substr(0, end);
    if (!last && part.back() == '/') continue;  // an empty part: "//" or the root
    struct stat status {};
    if (::lstat(part.c_str(), &status) != 0) {
      result.error = systemError("lstat", errno);
      return result;
    }
    if (last) {
      if (!S_ISSOCK(status.st_mode)) result.error = fixedError("PEER");
      result.value = status;
      return result;
    }
    const bool systemLink = S_ISLNK(status.st_mode) && status.st_uid == 0;
    if (!S_ISDIR(status.st_mode) && !systemLink) {
      result.error = fixedError("PEER");
      return result;
    }
  }
}

}  // namespace

Error checkPeer(int conn, const std::string& socketPath, uid_t launchingUid) {
  auto file = socketStatus(socketPath);
  if (file.error) return file.error;
  // The credentials belong to the connection itself, so they cannot change
  // behind the helper's back the way the path can; the path only has to agree.
  auto peer = platform::peerUid(conn);
  if (peer.error) return peer.error;
  if (peer.value != file.value.st_uid) return fixedError("PEER");
  // A user's start hands the session only to that user: a root listener
  // there would be one the user did not make.
  if (launchingUid != 0 && peer.value != launchingUid) return fixedError("PEER");
  return {};
}

}  // namespace varnok
