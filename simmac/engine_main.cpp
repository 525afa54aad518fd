// The tunnel engine: creates the next utun, announces its name through the
// file named by WG_TUN_NAME_FILE, serves until SIGTERM, then takes the
// interface and its routes away again.
#include "simmac/host.h"
#include "simmac/invocation.h"
#include "simmac/tool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

using namespace simmac;

namespace {

void writeName(const char* path, const std::string& text) {
  if (!path) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  writeOut(fd, text);
  ::close(fd);
}

int serve(const Entry& entry) {
  bool foreground = entry.args == std::vector<std::string>{"-f", "utun"};

  Fault fault;
  std::string name;
  {
    HostLock lock = lockHost();
    State state = loadState();
    nlohmann::json line = logLine(state, entry, "amneziawg-go");
    int fired = foreground ? chooseFault(state, "amneziawg-go", entry.args) : -1;
    if (fired >= 0) {
      line["fault"] = fired;
      fault = state.faults[static_cast<size_t>(fired)];
    }
    appendLog(line);
    if (foreground && fault.engine != "exit_at_once") {
      name = nextTunnelName(state);
      Interface tun;
      tun.name = name;
      tun.kind = "tunnel";
      tun.mtu = 1420;
      tun.enginePid = entry.pid;
      tun.index = nextInterfaceIndex(state);
      state.interfaces.push_back(tun);
    }
    saveState(state);
  }
  if (!foreground) {
    std::fprintf(stderr, "Usage: amneziawg-go -f utun\n");
    return 2;
  }
  if (name.empty()) return fault.exit.value_or(1);

  if (fault.engine == "ignore_term") ::signal(SIGTERM, SIG_IGN);
  if (fault.engine == "name_late") std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
  const char* nameFile = std::getenv("WG_TUN_NAME_FILE");
  if (fault.engine == "name_wrong") {
    writeName(nameFile, fault.output.value_or("utun"));
  } else if (fault.engine == "name_link" && nameFile) {
    // The right name, but in a file beside it that the name file links to.
    std::string target = std::string(nameFile) + ".real";
    writeName(target.c_str(), name + "\n");
    (void)!::symlink(target.c_str(), nameFile);
  } else if (fault.engine == "name_fifo" && nameFile) {
    ::mkfifo(nameFile, 0600);  // nobody ever writes into it
  } else if (fault.engine != "name_never") {
    writeName(nameFile, name + "\n");
  }

  if (fault.engine == "ignore_term")
    for (;;) ::pause();  // only SIGKILL ends it; the interface stays behind
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  int sig = 0;
  sigwait(&stop, &sig);

  HostLock lock = lockHost();
  State state = loadState();
  const Interface* tun = findInterface(state, name);
  if (tun && tun->enginePid == entry.pid) removeInterface(state, name);
  saveState(state);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Entry entry = captureEntry(argc, argv);
  // Held back until the interface exists, so a stop always finds something to clean up.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  try {
    return serve(entry);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "amneziawg-go: simulator failure: %s\n", e.what());
    return 70;
  }
}
