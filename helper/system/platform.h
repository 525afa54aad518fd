// Everything about processes and descriptors that differs between macOS and
// Linux lives behind this header; the rest of the helper uses nothing
// platform-specific. The code common to both systems is in platform_posix.cpp,
// the rest in platform_macos.cpp and platform_linux.cpp, one of which the build
// picks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/deadline.h"
#include "core/error.h"
#include "core/fd.h"

namespace varnok::platform {

// Writes to a peer that has gone away return EPIPE instead of killing the
// process. Called once at start-up; children get the default action back.
void ignoreSigpipe();

// For a process whose effective user is root: makes the real and saved user
// ids root as well and checks that all three are, so the user who started it
// can no longer signal it. Errors: an id that is not root afterwards.
Error makeAllUserIdsRoot();

// The resource limits on how much memory a process may map or keep resident:
// data, address space and resident set, each once (on macOS RLIMIT_RSS is only
// another name for RLIMIT_AS).
std::vector<int> memoryLimits();

// For a child forked to lead a session of its own while `parent`, the process
// its starter knows, waits for it: the child is killed (SIGKILL) as soon as
// `parent` ends, however that ends, so that killing the one the starter knows
// ends the session at once too. Linux: the parent-death signal; macOS, which
// has none: a thread that waits for the parent's exit. Error when `parent`
// has ended already.
Error endWithParent(pid_t parent);

// A pipe whose two ends are close-on-exec.
Error makePipe(Fd& readEnd, Fd& writeEnd);
Error setNonBlocking(int fd);
// open(2) with O_CLOEXEC added.
Result<Fd> openCloexec(const char* path, int flags, mode_t mode = 0);
// A Unix-domain stream socket, close-on-exec and non-blocking (and, on macOS,
// without SIGPIPE).
Result<Fd> unixStreamSocket();

// One write(2) to a pipe or file. A reader that has gone away gives EPIPE and
// never SIGPIPE, even when ignoreSigpipe was not called. Errors keep errno
// (EAGAIN, EINTR, EPIPE, ...) in sysErrno.
Result<std::size_t> writeNoSigpipe(int fd, const void* data, std::size_t size);

struct SpawnRequest {
  std::string path;               // absolute; executed directly, no shell, no search path
  std::vector<std::string> argv;  // argument zero included
  // The child's whole environment. Nothing of the helper's own is passed on:
  // that environment comes from the unprivileged caller.
  std::vector<std::string> env;
  int stdinFd = -1;               // the three standard streams of the child; -1: closed there
  const char* stdinPath = nullptr;  // instead of stdinFd: a file the child opens read-only
  int stdoutFd = -1;
  int stderrFd = -1;
  // More descriptors the child gets: {descriptor here, its number there}.
  std::vector<std::pair<int, int>> passOn;
  bool ownProcessGroup = true;    // the child leads a new process group
  // Decides whether the new process may run its program. Called with its pid
  // once it exists, before it can run anything; its start time can be read
  // then. An error keeps the program from ever running: the process is reaped
  // and spawn returns that error. Whatever records the process (a journal)
  // therefore always has it before the program can change anything, and a
  // caller that dies before admitting it leaves nothing running.
  std::function<Error(pid_t)> admit;
};

// Starts the program. Only descriptors 0 to 2 and `passOn` reach the child
// (by construction, not by auditing every open), every signal has its default
// action and none is blocked, and nothing sent to this process's group while
// the child was still in it (a terminal's ^Z or ^\) reaches the program.
// Errors: the start failure (missing program, not executable, a descriptor
// that is not open, ...), or the admission's own.
Result<pid_t> spawn(const SpawnRequest& request);

// The effective uid of the peer of a connected Unix-domain stream socket, as it
// was when the peer connected.
Result<uid_t> peerUid(int socketFd);

// Writes the file's data out to the storage device itself, not only to the
// drive's cache where the system allows it (macOS: F_FULLFSYNC, with fsync
// where the file system refuses that; elsewhere fsync).
Error syncToDisk(int fd);

// Owner of a child of this process between its start and its reaping: when
// the owner goes before that (a refusal, an exception), the child is killed
// (with its process group when it leads one) and reaped. So whatever is
// thrown between a start and the wait leaves nothing running and no zombie.
class StartedChild {
 public:
  explicit StartedChild(pid_t pid) : pid_(pid) {}
  ~StartedChild();
  StartedChild(const StartedChild&) = delete;
  StartedChild& operator=(const StartedChild&) = delete;

  pid_t pid() const { return pid_; }
  // Reaped, or handed on: nothing is left for the owner to do.
  pid_t release() { return std::exchange(pid_, -1); }

 private:
  pid_t pid_;
};

// Waits for the child to end (retrying on EINTR) and returns its wait status.
Result<int> waitChild(pid_t pid);
// Like waitChild without blocking: value -1 while the child still runs.
Result<int> pollChild(pid_t pid);
// Waits for the child to end, but not past the deadline: value -1 when it still
// runs then. Sleeps on the exit itself (a process descriptor on Linux, a kqueue
// on macOS), so a child that is about to exit costs no polling interval.
Result<int> waitChildUntil(pid_t pid, Deadline deadline);

// When the process started, in the system's own unit: together with the pid it
// names one process, whatever later reuses the number. Error when no such
// process runs (a zombie counts as gone).
Result<std::uint64_t> processStartTime(pid_t pid);

// A descriptor that becomes readable once the child `pid` has exited (a process
// descriptor on Linux, a kqueue on macOS). Close-on-exec.
Result<Fd> watchChildExit(pid_t pid);

// The descriptors this process has open, in no particular order.
std::vector<int> openDescriptors();

// Closes every descriptor from 3 on except those in `keep`. For a freshly
// forked process that must hold nothing its parent had open.
void closeDescriptorsExcept(std::initializer_list<int> keep);

// Names the current boot of the system: a UUID made anew at every restart and
// at no other time (macOS: kern.bootsessionuuid; elsewhere the kernel's boot
// id). Errors when it cannot be read.
Result<std::string> bootId();

}  // namespace varnok::platform
