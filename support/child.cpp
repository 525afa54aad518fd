#include "support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace varnok::support {

namespace {

// Owner of a posix_spawn attribute or file-action object.
template <typename T, int (*init)(T*), int (*destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { init(&object_); }
  ~SpawnObject() { destroy(&object_); }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* get() { return &object_; }

 private:
  T object_;
};
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;
using FileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;

std::string systemError(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

bool setCloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// pipe(2) with both ends close-on-exec, portably (no pipe2 on macOS). None of
// the users starts children from another thread in the meantime.
bool cloexecPipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return setCloexec(fds[0]) && setCloexec(fds[1]);
}

// The argv/envp form: the texts' pointers and a null.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out(texts.size() + 1, nullptr);
  std::transform(texts.begin(), texts.end(), out.begin(), [](const std::string& t) { return const_cast<char*>(t.c_str()); });
  return out;
}

}  // namespace

Child spawn(const ChildCommand& cmd) {
  Child child;
  if (cmd.argv.empty()) {
    child.error = systemError("spawn", EINVAL);
    return child;
  }
  // The child's ends of the pipes; closed here once it has started.
  Fd inRead, outWrite;
  if (cmd.in == Stream::pipe && !cloexecPipe(inRead, child.input)) {
    child.error = systemError("pipe", errno);
    return child;
  }
  if ((cmd.out == Stream::pipe || cmd.err == Stream::pipe) && !cloexecPipe(child.output, outWrite)) {
    child.error = systemError("pipe", errno);
    child.input.reset();
    return child;
  }
  // What the child gets under each number. A source below 3 could be
  // overwritten by an earlier dup2, and a dup2 onto itself keeps close-on-exec
  // on some systems: such sources are passed on as copies above 2.
  std::vector<Fd> copies;
  std::vector<std::pair<int, int>> moves;  // {source, target}
  FileActions actions;
  int rc = 0;
  auto move = [&](int from, int to) {
    if (from < 3 || from == to) {
      if (::fcntl(from, F_GETFD) < 0) return;  // a closed stream of ours stays closed
      copies.emplace_back(::fcntl(from, F_DUPFD, 3));
      if (!copies.back() || !setCloexec(copies.back().get())) rc = errno;
      from = copies.back().get();
    }
    moves.emplace_back(from, to);
  };
  auto stream = [&](Stream how, int target, int pipeEnd, int nullFlags) {
    if (how == Stream::inherit) move(target, target);
    if (how == Stream::pipe) move(pipeEnd, target);
    if (how == Stream::null && rc == 0)
      rc = ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", nullFlags, 0);
  };
  stream(cmd.in, 0, inRead.get(), O_RDONLY);
  stream(cmd.out, 1, outWrite.get(), O_WRONLY);
  stream(cmd.err, 2, outWrite.get(), O_WRONLY);
  for (auto [from, to] : cmd.passOn) move(from, to);
  int highest = 2;
  for (auto [from, to] : moves) {
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), from, to);
    highest = std::max(highest, to);
  }

  int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (cmd.ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
  // Nothing else of ours reaches the child, close-on-exec or not.
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(VARNOK_SPAWN_ADDCLOSEFROM)
  for (int fd = 3; fd <= highest && rc == 0; ++fd) {
    bool target = std::any_of(moves.begin(), moves.end(), [fd](const auto& m) { return m.second == fd; });
    if (!target) rc = ::posix_spawn_file_actions_addclose(actions.get(), fd);
  }
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), highest + 1);
#endif

  SpawnAttributes attr;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (rc == 0) rc = ::posix_spawnattr_setflags(attr.get(), static_cast<short>(flags));
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);

  std::vector<char*> argv = pointers(cmd.argv);
  std::vector<char*> envp = cmd.env ? pointers(*cmd.env) : std::vector<char*>{};
  if (rc == 0)
    rc = ::posix_spawn(&child.pid, argv[0], actions.get(), attr.get(), argv.data(), cmd.env ? envp.data() : environ);
  if (rc != 0) {
    child.pid = -1;
    child.error = "cannot start " + cmd.argv[0] + ": " + std::strerror(rc);
    child.input.reset();
    child.output.reset();
  }
  return child;
}

std::string readToEnd(int fd) {
  std::string out;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

Finished runToEnd(const ChildCommand& cmd, std::string_view input) {
  Finished finished;
  Child child = spawn(cmd);
  if (child.pid < 0) {
    finished.error = child.error;
    return finished;
  }
  if (child.input) {
    // Small inputs only: written whole before the output is read.
    for (std::size_t done = 0; done < input.size();) {
      ssize_t n = ::write(child.input.get(), input.data() + done, input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    child.input.reset();
  }
  if (child.output) finished.output = readToEnd(child.output.get());
  finished.status = waitFor(child.pid);
  return finished;
}

std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::nullopt;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace varnok::support
