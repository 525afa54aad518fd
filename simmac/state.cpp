/*
 * Keeps the simulated host on disk: its state as JSON, its log as one JSON record per line, and a
 * boot id, with a lock file to serialise the processes that share them. A change takes the lock,
 * loads the state, edits the copy in memory and saves it before the lock is released. Each taking
 * of the lock has a number, which ties the routing messages gathered between load and save to that
 * hold. Reset and reboot build on the same steps and also clear the pf state and renew the boot
 * id.
 */
#include "simmac/state.h"

#include "simmac/addr.h"
#include "simmac/host.h"
#include "simmac/messages.h"
#include "simmac/pf_state.h"
#include "simmac/read_all.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace simmac {

using nlohmann::json;

namespace {

// Call this straight after the failing call: the reason comes from errno, which a later library
// call may overwrite.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string readFile(const std::string& path, bool& exists) {
  auto text = readWhole(path);
  // Only a missing file counts as absent and gives empty text; any other read failure throws, so
  // an unreadable state is not mistaken for a new host.
  exists = text || errno != ENOENT;
  if (!text && exists) fail("read " + path);
  return text.value_or("");
}

// write may take fewer bytes than asked, so the loop goes on from the first unwritten byte, and an
// interrupted call is simply repeated.
void writeAll(int fd, const std::string& text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write " + path);
    done += static_cast<size_t>(n);
  }
}

void ensureStateDir() {
  if (::mkdir(stateDir().c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + stateDir());
}

std::string dottedMask(int len) { return formatAddr(maskOf(AF_INET, len)); }

// A null value counts the same as a missing key; a value of the wrong type makes get throw.
template <typename T>
T take(const json& j, const char* key, T fallback) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? fallback : it->get<T>();
}

// Counting starts at 1 for the first hold, which leaves 0 free to mean that no lock is held.
long holds = 0;    // takings of the lock in this process
long heldNow = 0;  // the one in effect, 0 when none

void writeState(const State& s) {
  // Written beside the file and renamed over it, so a reader never sees half a state.
  std::string tmp = statePath() + ".tmp";
  // The temporary name is the same for every writer, so callers must hold the lock or two of them
  // would write into one file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("open " + tmp);
  writeAll(fd, toJson(s).dump() + "\n", tmp);
  ::close(fd);
  if (::rename(tmp.c_str(), statePath().c_str()) != 0) fail("rename " + tmp);
}

// With no state file the result is a fresh host with default options, which is not written until
// somebody saves. JSON errors are thrown again with the file's path in front; other errors, such
// as an unknown fault key, pass through as they are.
State readState() {
  bool exists = false;
  std::string text = readFile(statePath(), exists);
  if (!exists) return freshState({});
  try {
    return stateFromJson(json::parse(text));
  } catch (const json::exception& e) {
    throw std::runtime_error(statePath() + ": " + e.what());
  }
}

}  // namespace

json toJson(const Fault& f) {
  json j = {{"program", f.program}, {"args", f.args}, {"nth", f.nth}};
  // Optional fields are written only when set, so that "exit with 0" and "no exit given" stay
  // distinct after a round trip.
  if (f.exit) j["exit"] = *f.exit;
  if (f.output) j["output"] = *f.output;
  if (f.delayMs) j["delay_ms"] = f.delayMs;
  if (f.hang) j["hang"] = true;
  if (f.noEffect) j["no_effect"] = *f.noEffect;
  if (f.refuse) j["refuse"] = *f.refuse;
  if (!f.engine.empty()) j["engine"] = f.engine;
  j["count"] = f.count;
  return j;
}

// Checks rules typed by the user and also those read back from the state file, so one unacceptable
// rule in the file makes the whole load throw.
Fault faultFromJson(const json& j) {
  if (!j.is_object()) throw std::runtime_error("a fault rule is a JSON object");
  // A new fault field has to be added here as well as in toJson; otherwise a state saved with it
  // could not be loaded again.
  static const char* const known[] = {"program", "args", "nth", "exit", "output", "delay_ms",
                                      "hang", "no_effect", "refuse", "engine", "count"};
  for (const auto& [key, value] : j.items()) {
    bool ok = false;
    for (const char* k : known) ok = ok || key == k;
    if (!ok) throw std::runtime_error("unknown fault key: " + key);
  }
  Fault f;
  // The program is the one key that must be present.
  f.program = j.at("program").get<std::string>();
  f.args = take(j, "args", std::vector<std::string>{});
  f.nth = take(j, "nth", 0);
  // Unlike the keys read through take, an explicit null throws here instead of counting as absent.
  if (j.contains("exit")) f.exit = j.at("exit").get<int>();
  if (j.contains("output")) f.output = j.at("output").get<std::string>();
  f.delayMs = take(j, "delay_ms", 0);
  f.hang = take(j, "hang", false);
  if (j.contains("no_effect")) f.noEffect = j.at("no_effect").get<bool>();
  if (j.contains("refuse")) f.refuse = j.at("refuse").get<std::string>();
  f.engine = take(j, "engine", std::string{});
  f.count = take(j, "count", 0);
  static const char* const programs[] = {"*", "route", "ifconfig", "networksetup", "curl", "awg", "amneziawg-go",
                                         "pfctl"};
  bool programOk = false;
  for (const char* p : programs) programOk = programOk || f.program == p;
  if (!programOk) throw std::runtime_error("unknown fault program: " + f.program);
  // The empty first entry is what a rule without "engine" gets, so such rules pass this check.
  static const char* const behaviours[] = {"",          "name_late", "name_wrong",   "name_never",
                                           "name_link", "name_fifo", "exit_at_once", "ignore_term"};
  bool engineOk = false;
  for (const char* b : behaviours) engineOk = engineOk || f.engine == b;
  if (!engineOk) throw std::runtime_error("unknown engine behaviour: " + f.engine);
  // The wildcard program "*" is refused here too: an engine behaviour must name the engine.
  if (!f.engine.empty() && f.program != "amneziawg-go")
    throw std::runtime_error("an engine behaviour needs program amneziawg-go");
  if (f.nth < 0 || f.delayMs < 0) throw std::runtime_error("nth and delay_ms are not negative");
  return f;
}

json toJson(const State& s) {
  json ifaces = json::array();
  for (const auto& i : s.interfaces) {
    // The prefix length is saved as a dotted netmask and turned back into a length by
    // stateFromJson.
    ifaces.push_back({{"name", i.name},
                      {"kind", i.kind},
                      {"up", i.up},
                      {"mtu", i.mtu},
                      {"inet", i.inet},
                      {"inet_dest", i.inetDest},
                      {"netmask", dottedMask(i.inetPrefix)},
                      {"inet6", i.inet6},
                      {"engine_pid", i.enginePid},
                      {"config", i.config ? json(*i.config) : json(nullptr)},
                      {"index", i.index}});
    // Written only when true; a missing key reads back as false.
    if (i.baseline) ifaces.back()["baseline"] = true;
  }
  json routes = json::array();
  for (const auto& r : s.routes) {
    routes.push_back({{"dest", r.dest}, {"gateway", r.gateway}, {"interface", r.iface}, {"host", r.host},
                      {"source", r.source}});
    if (r.baseline) routes.back()["baseline"] = true;
  }
  json services = json::array();
  for (const auto& v : s.services) services.push_back({{"name", v.name}, {"enabled", v.enabled}, {"dns", v.dns}});
  json faults = json::array();
  for (const auto& f : s.faults) faults.push_back(toJson(f));
  return {{"next_seq", s.nextSeq}, {"interfaces", ifaces}, {"routes", routes}, {"services", services},
          {"faults", faults}};
}

State stateFromJson(const json& j) {
  State s;
  // The L matters: take returns the type of its fallback, so a plain 1 would read the number as an
  // int.
  s.nextSeq = take(j, "next_seq", 1L);
  for (const auto& i : j.at("interfaces")) {
    Interface x;
    x.name = i.at("name").get<std::string>();
    x.kind = i.at("kind").get<std::string>();
    x.up = take(i, "up", false);
    x.mtu = take(i, "mtu", 1500);
    x.inet = take(i, "inet", std::string{});
    x.inetDest = take(i, "inet_dest", std::string{});
    // A netmask that is absent or cannot be parsed becomes a length of 32.
    x.inetPrefix = parseNetmask(take(i, "netmask", std::string("255.255.255.255"))).value_or(32);
    x.inet6 = take(i, "inet6", std::vector<std::string>{});
    x.enginePid = take(i, "engine_pid", 0);
    if (i.contains("config") && !i.at("config").is_null()) x.config = i.at("config").get<std::string>();
    x.baseline = take(i, "baseline", false);
    x.index = take(i, "index", 0);
    s.interfaces.push_back(std::move(x));
  }
  for (const auto& r : j.at("routes"))
    s.routes.push_back({r.at("dest").get<std::string>(), take(r, "gateway", std::string{}),
                        r.at("interface").get<std::string>(), take(r, "host", false), take(r, "baseline", false),
                        take(r, "source", std::string{})});
  for (const auto& v : j.at("services"))
    s.services.push_back({v.at("name").get<std::string>(), take(v, "enabled", true),
                          take(v, "dns", std::vector<std::string>{})});
  // A state without a "faults" key loads with no rules, whereas missing interfaces, routes or
  // services throw.
  for (const auto& f : take(j, "faults", json::array())) s.faults.push_back(faultFromJson(f));
  return s;
}

std::string rootDir() { return SIMMAC_ROOT; }
std::string stateDir() { return rootDir() + "/.simmac"; }
std::string statePath() { return stateDir() + "/state.json"; }
std::string logPath() { return stateDir() + "/log.jsonl"; }

// toolPids compares running programs with these exact paths, so a tool added here must be added to
// its list as well if a reboot is to kill it.
std::string toolPath(const std::string& name) {
  if (name == "route" || name == "ifconfig" || name == "pfctl") return rootDir() + "/sbin/" + name;
  if (name == "networksetup") return rootDir() + "/usr/sbin/networksetup";
  if (name == "curl") return rootDir() + "/usr/bin/curl";
  if (name == "awg" || name == "amneziawg-go") return rootDir() + "/Library/Application Support/VarnokVPN/" + name;
  throw std::runtime_error("no such simulated tool: " + name);
}

HostLock::~HostLock() {
  if (fd < 0) return;
  ::close(fd);  // closing releases the flock
  // Cleared only if this hold is still the current one, so that the end of an older lock object
  // cannot wipe the number of a newer hold.
  if (heldNow == hold) heldNow = 0;
}

// Waits without a time limit. Each call opens the file anew, and flock treats separate opens as
// rivals even within one process, so calling this again while the first lock is held would block
// forever.
HostLock lockHost() {
  ensureStateDir();
  std::string path = stateDir() + "/lock";
  HostLock lock;
  // Close-on-exec keeps programs started from here from inheriting the descriptor, which would
  // hold the lock for as long as they run.
  lock.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock.fd < 0) fail("open " + path);
  while (::flock(lock.fd, LOCK_EX) != 0)
    if (errno != EINTR) fail("flock " + path);
  lock.hold = heldNow = ++holds;
  return lock;
}

// Call it with the lock held. Message tracking starts from the state as read, before the dead
// engines' interfaces are removed, so that those removals count as changes. If the caller does not
// save, the file keeps the interfaces and the next load removes them again.
State loadState() {
  State s = readState();
  startMessages(heldNow, s);
  // Pruned here and saved by whoever saves next, with the messages of the pruning.
  std::vector<std::string> dead;
  // Names are collected first because removeInterface changes the list this loop walks over.
  for (const auto& i : s.interfaces)
    if (i.enginePid > 0 && !processAlive(i.enginePid)) dead.push_back(i.name);
  for (const auto& name : dead) removeInterface(s, name);
  return s;
}

void saveState(const State& s) {
  // For a caller that saves without having loaded during this hold, the state still on disk
  // becomes the starting point for messages.
  if (!messagesStartedIn(heldNow)) startMessages(heldNow, readState());
  // Messages are worked out before the write but appended only after it has succeeded, so none are
  // published for a state that failed to reach the disk.
  auto messages = takeMessages(s);
  writeState(s);
  appendMessages(messages);
  // A second save in the same hold then starts from what was just written.
  startMessages(heldNow, s);
}

// dump without an indent puts the record on a single line, with newlines inside strings escaped;
// readLog depends on one record per line.
void appendLog(const json& line) {
  int fd = ::open(logPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) fail("open " + logPath());
  writeAll(fd, line.dump() + "\n", logPath());
  ::close(fd);
}

// A missing log gives an empty list and blank lines are skipped, but a line that is not valid JSON
// throws.
std::vector<json> readLog() {
  bool exists = false;
  std::istringstream in(readFile(logPath(), exists));
  std::vector<json> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(json::parse(line));
  return lines;
}

State freshState(const ResetOptions& opts) {
  auto gw = parseAddr(opts.gateway, AF_INET);
  if (!gw) throw std::runtime_error("the gateway must be an IPv4 address: " + opts.gateway);
  // en0 sits on the gateway's /24, at .10 (or .11 when the gateway is .10).
  Addr self = *gw;
  self.bytes[3] = gw->bytes[3] == 10 ? 11 : 10;
  State s;
  s.interfaces.push_back({"lo0", "loopback", true, 16384, "127.0.0.1", "", 8, {"::1/128"}, 0, std::nullopt});
  s.interfaces.push_back({"en0", "ethernet", true, 1500, formatAddr(self), "", 24, {}, 0, std::nullopt});
  for (int n = 0; n < opts.systemTunnels; ++n)
    s.interfaces.push_back({"utun" + std::to_string(n), "tunnel", true, 1380, "", "", 32, {}, 0, std::nullopt});
  // Routes are listed without baseline and source; both are filled in below.
  s.routes.push_back({"0.0.0.0/0", opts.gateway, "en0", false});
  s.routes.push_back({"127.0.0.0/8", "", "lo0", false});
  s.routes.push_back({formatPrefix(*parsePrefix(formatAddr(self) + "/24", AF_INET)), "", "en0", false});
  s.routes.push_back({"::1/128", "", "lo0", true});
  // Indexes follow the list from 1: lo0 gets 1, en0 gets 2 and the first system tunnel 3.
  int index = 0;
  for (auto& i : s.interfaces) {
    i.baseline = true;
    i.index = ++index;
  }
  // This runs after the interfaces are complete because sourceAddress looks the address up in the
  // state. A colon in the destination marks it as IPv6.
  for (auto& r : s.routes) {
    r.baseline = true;
    r.source = sourceAddress(s, r.iface, r.dest.find(':') == std::string::npos ? AF_INET : AF_INET6);
  }
  s.services = opts.services;
  // The default services appear only when the caller asked for none at all.
  if (s.services.empty())
    s.services = {{"Wi-Fi", true, {}}, {"Thunderbolt Ethernet", true, {"192.168.1.1"}}, {"Bluetooth PAN", false, {}}};
  return s;
}

namespace {

// A new random (version 4) UUID in boot_id, as Linux keeps one per boot.
void newBootId() {
  std::string dir = rootDir();
  for (const char* part : {"/proc", "/sys", "/kernel", "/random"}) {
    dir += part;
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + dir);
    // mkdir's mode is narrowed by the umask, so the permissions are set again explicitly.
    if (::chmod(dir.c_str(), 0755) != 0) fail("chmod " + dir);
  }
  unsigned char b[16];
  // getrandom may be interrupted or return fewer bytes than asked, so it is called until all 16
  // are there.
  for (size_t done = 0; done < sizeof b;) {
    ssize_t n = ::getrandom(b + done, sizeof b - done, 0);
    if (n < 0 && errno != EINTR) fail("getrandom");
    if (n > 0) done += static_cast<size_t>(n);
  }
  // The high half of byte 6 becomes the version, 4, so 0xb6 turns into 0x46. The top two bits of
  // byte 8 become the variant, binary 10, so 0xff turns into 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // The text takes 36 characters, a newline and the terminator, 38 bytes in all.
  char text[40];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x\n", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  std::string tmp = bootIdPath() + ".tmp";
  ::unlink(tmp.c_str());  // a read-only leftover of an interrupted write
  // The file is read-only from its creation, yet this descriptor can still write, since
  // permissions are checked on opening.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (fd < 0) fail("open " + tmp);
  writeAll(fd, text, tmp);
  if (::fchmod(fd, 0444) != 0) fail("chmod " + tmp);
  ::close(fd);
  // Renaming needs write permission on the directory, not on the old file, so the read-only
  // boot_id can be replaced.
  if (::rename(tmp.c_str(), bootIdPath().c_str()) != 0) fail("rename " + tmp);
}

// Every running process of the simulated Mac's programs (the tools, the
// control tool, the engine), found by its program file; also one whose file
// a rebuild has replaced since it started.
std::vector<int> toolPids() {
  std::vector<std::string> programs;
  for (const char* name : {"route", "ifconfig", "networksetup", "curl", "awg", "amneziawg-go", "pfctl"}) {
    programs.push_back(toolPath(name));
    // Linux appends this suffix to a process's exe link once the file it was started from has been
    // unlinked or replaced.
    programs.push_back(toolPath(name) + " (deleted)");
  }
  std::vector<int> pids;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      std::string exe = std::string("/proc/") + entry->d_name + "/exe";
      char target[4096];
      ssize_t n = ::readlink(exe.c_str(), target, sizeof target - 1);
      // Entries without a readable exe link, such as plain files in /proc, are passed over.
      if (n <= 0) continue;
      // readlink does not terminate its result, so the string is built from the returned length.
      std::string program(target, static_cast<size_t>(n));
      for (const auto& p : programs)
        if (program == p) pids.push_back(std::atoi(entry->d_name));
    }
    ::closedir(proc);
  }
  return pids;
}

}  // namespace

std::string bootIdPath() { return rootDir() + "/proc/sys/kernel/random/boot_id"; }

void resetHost(const ResetOptions& opts) {
  // Built before the lock is taken and any file is touched, so a bad gateway address throws with
  // the old host intact.
  State s = freshState(opts);
  HostLock lock = lockHost();
  // A fresh machine: nothing has been said on its routing socket yet.
  writeState(s);
  startMessages(lock.hold, s);
  clearMessages();
  resetPf();
  int fd = ::open(logPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("open " + logPath());
  ::close(fd);
  newBootId();
}

// The lock is taken before the kill, so a tool that holds it gets to finish its change first, and
// the rest of the restart runs with no other holder.
void rebootHost() {
  HostLock lock = lockHost();
  // Nothing survives a restart: engines, monitors, tools that hang or wait for the lock.
  std::vector<int> pids = toolPids();
  for (int pid : pids) ::kill(pid, SIGKILL);
  // One deadline of five seconds is shared by all the processes; after that the restart goes on
  // even if some still exist.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int pid : pids)
    while (processAlive(pid) && std::chrono::steady_clock::now() < deadline) ::usleep(1000);
  // Loaded only after the kills, so that loadState finds the engines dead and removes their
  // interfaces itself.
  State s = loadState();
  // The interfaces that were not there at the start detach; the routes of
  // this boot are forgotten with no word (no monitor outlives a restart).
  std::vector<std::string> added;
  for (const auto& i : s.interfaces)
    if (!i.baseline) added.push_back(i.name);
  for (const auto& name : added) removeInterface(s, name);
  // The order separates two kinds of change: the interface removals above are noted for messages
  // here, while the routes and pids altered below fall under changedQuietly.
  noteChanges(s);
  std::erase_if(s.routes, [](const Route& r) { return !r.baseline; });
  for (auto& i : s.interfaces) i.enginePid = 0;
  changedQuietly(s);
  saveState(s);
  std::error_code ignored;
  const std::filesystem::path runtime = rootDir() + "/private/var/run";
  // With the error code passed in, a missing directory gives an empty loop instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(runtime, ignored))
    std::filesystem::remove_all(entry.path(), ignored);
  resetPf();
  newBootId();
}

// Load, append and save share one hold of the lock, so rules added by two processes at once are
// both kept. The new rule goes last in the list.
void addFault(const Fault& f) {
  HostLock lock = lockHost();
  State s = loadState();
  s.faults.push_back(f);
  saveState(s);
}

}  // namespace simmac
