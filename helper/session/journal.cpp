/*
 * Turns journal entries into lines of JSON under a version header, and back. append encodes one
 * entry and writes it at the end of the file; read takes the whole file and hands it to
 * parseJournal, which decodes line by line and stops at the first bad one. Decoding accepts just
 * the shapes and values checked here, since an undo will act on them. The synced_ flag links sync
 * and clear: it tells whether emptying the file must reach the disk too.
 */
#include "journal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "system/platform.h"
#include "system/root_file.h"
#include "validation/ipaddr.h"
#include "validation/textrules.h"

namespace varnok {
namespace {

using nlohmann::json;

constexpr std::string_view header = "varnok-journal 1";

// These words are the file format: decodeObject compares against the same ones, so a change must
// be made in both.
const char* stepName(Step step) {
  switch (step) {
    case Step::runtimeDir: return "dir";
    case Step::engine: return "engine";
    case Step::engineStarted: return "engine-started";
    case Step::interface: return "interface";
    case Step::route: return "route";
    case Step::failed: return "failed";
    case Step::dns: return "dns";
  }
  return "";
}

bool isRuntimeDir(std::string_view path) {
  const std::string prefix = std::string(cfg::runtimeParent) + "/varnok-";
  if (path.substr(0, prefix.size()) != prefix) return false;
  std::string_view number = path.substr(prefix.size());
  // Ten digits at most keeps stoull from overflowing; 4294967295 then passes and 4294967296 is
  // refused by the comparison.
  if (!text::isNumber(number) || number.size() > 10) return false;
  return std::stoull(std::string(number)) <= UINT32_MAX;
}

bool isIpv4Text(std::string_view text) {
  auto address = ip::parseAddress(text);
  // Formatting the parsed address must give back the same text, so an address has just one
  // accepted spelling.
  return address && !address->v6 && ip::format(*address) == text;
}

bool isDirectPrefix(std::string_view text) {
  auto prefix = ip::parseCidr(text);
  return prefix && !prefix->address.v6 && ip::canonicalPrefix(*prefix) == text;
}

// The route words the helper adds, and nothing else.
bool isRoute(const RouteName& route, std::string_view via) {
  const auto& [kind, dest] = route;
  if (kind == "-net") return isDirectPrefix(dest) && isIpv4Text(via);
  if (kind == "-host") return isIpv4Text(dest) && isIpv4Text(via);
  if (kind == "-inet") return (dest == "0.0.0.0/1" || dest == "128.0.0.0/1") && text::isUtunName(via);
  if (kind == "-inet6") return (dest == "::/1" || dest == "8000::/1") && text::isUtunName(via);
  return false;
}

// A name as the service listing prints it: one line of printable text that is
// not a disabled-service marker.
bool isServiceName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '*') return false;
  // Unsigned, so the bytes of a UTF-8 name, 0x80 and above, do not compare as negative and get
  // refused as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return text::trimSpace(name) == name;
}

bool isServerList(const std::vector<std::string>& servers, bool emptyAllowed) {
  // "Empty" counts only as the sole item; beside an address it fails to parse below.
  if (emptyAllowed && servers == std::vector<std::string>{"Empty"}) return true;
  if (servers.empty()) return false;
  for (const auto& server : servers) {
    if (!ip::parseAddress(server)) return false;
  }
  return true;
}

bool textList(const json& j, std::vector<std::string>& out) {
  if (!j.is_array() || j.size() > 64) return false;
  for (const auto& item : j) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

bool onlyKeys(const json& j, std::initializer_list<const char*> keys) {
  // The one extra is "step", which decodeObject has already found: for "path" alone the object
  // must have exactly two keys. With the count fixed and each name present, no unknown key can
  // slip in.
  if (j.size() != keys.size() + 1) return false;
  for (const char* key : keys) {
    if (!j.contains(key)) return false;
  }
  return true;
}

bool textAt(const json& j, const char* key, std::string& out) {
  // at() throws on a missing key, so onlyKeys has to come first in each chain of conditions.
  const auto& value = j.at(key);
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

bool decodeObject(const json& j, JournalEntry& e) {
  if (!j.is_object() || !j.contains("step") || !j["step"].is_string()) return false;
  const std::string step = j["step"].get<std::string>();
  if (step == "dir") {
    e.step = Step::runtimeDir;
    return onlyKeys(j, {"path"}) && textAt(j, "path", e.path) && isRuntimeDir(e.path);
  }
  if (step == "engine") {
    e.step = Step::engine;
    return onlyKeys(j, {});
  }
  if (step == "engine-started") {
    e.step = Step::engineStarted;
    if (!onlyKeys(j, {"pid", "start"}) || !j["pid"].is_number_unsigned() || !j["start"].is_number_unsigned()) return false;
    auto pid = j["pid"].get<std::uint64_t>();
    // Zero would mean the caller's own process group to kill, and anything above INT_MAX would not
    // survive the cast to pid_t.
    if (pid == 0 || pid > INT_MAX) return false;
    e.pid = static_cast<pid_t>(pid);
    e.start = j["start"].get<std::uint64_t>();
    return true;
  }
  if (step == "interface") {
    e.step = Step::interface;
    return onlyKeys(j, {"name"}) && textAt(j, "name", e.name) && text::isUtunName(e.name);
  }
  if (step == "route") {
    e.step = Step::route;
    std::vector<std::string> words;
    if (!onlyKeys(j, {"route", "via"}) || !textList(j["route"], words) || words.size() != 2) return false;
    e.route = {words[0], words[1]};
    return textAt(j, "via", e.via) && isRoute(e.route, e.via);
  }
  if (step == "failed") {
    e.step = Step::failed;
    return onlyKeys(j, {});
  }
  if (step == "dns") {
    e.step = Step::dns;
    return onlyKeys(j, {"service", "before", "set"}) && textAt(j, "service", e.name) && isServiceName(e.name) &&
           textList(j["before"], e.before) && isServerList(e.before, true) && textList(j["set"], e.set) &&
           isServerList(e.set, false);
  }
  return false;
}

// Goes on after a short write or an interruption. An error midway can leave a line without its
// newline, which parseJournal drops as torn.
Error writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("write", errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string encodeEntry(const JournalEntry& e) {
  json j = {{"step", stepName(e.step)}};
  switch (e.step) {
    case Step::runtimeDir: j["path"] = e.path; break;
    case Step::engineStarted:
      j["pid"] = static_cast<std::uint64_t>(e.pid);
      j["start"] = e.start;
      break;
    case Step::interface: j["name"] = e.name; break;
    case Step::route:
      j["route"] = {e.route.kind, e.route.destination};
      j["via"] = e.via;
      break;
    case Step::dns:
      j["service"] = e.name;
      j["before"] = e.before;
      j["set"] = e.set;
      break;
    case Step::engine:
    case Step::failed: break;
  }
  // dump writes no line breaks and escapes those inside strings, so the newline stays free to end
  // an entry.
  return j.dump();
}

bool decodeEntry(std::string_view line, JournalEntry& entry) {
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded()) return false;
  // Decoded into a local first, so the caller's entry stays untouched when a later check fails.
  JournalEntry decoded;
  if (!decodeObject(j, decoded)) return false;
  entry = std::move(decoded);
  return true;
}

// No bytes, or a header without its newline, give an empty journal and not a corrupt one. After a
// bad line the entries read before it are still returned beside the flag.
JournalContent parseJournal(std::string_view bytes) {
  JournalContent content;
  bool first = true;
  while (!bytes.empty()) {
    auto newline = bytes.find('\n');
    if (newline == std::string_view::npos) break;  // torn: its command never ran
    std::string_view line = bytes.substr(0, newline);
    bytes.remove_prefix(newline + 1);
    if (first) {
      first = false;
      if (line != header) {
        content.corrupt = true;
        return content;
      }
      continue;
    }
    JournalEntry entry;
    // "failed" refers to the entry before it, so it cannot come first.
    if (!decodeEntry(line, entry) || (entry.step == Step::failed && content.entries.empty())) {
      content.corrupt = true;
      return content;
    }
    content.entries.push_back(std::move(entry));
  }
  return content;
}

Result<Journal> Journal::open(const std::string& path) {
  Result<Journal> result;
  auto opened = openRootFile(path.c_str(), O_RDWR | O_APPEND | O_CREAT, 0600, true);
  if (opened.error) {
    result.error = opened.error;
    return result;
  }
  // Beyond any root file: no second name through which it could be reached,
  // and readable by root alone.
  struct stat st {};
  if (::fstat(opened.value.get(), &st) != 0 || st.st_nlink != 1 || (st.st_mode & 07777) != 0600) {
    result.error = fixedError("JOURNAL");
    return result;
  }
  result.value.path_ = path;
  result.value.fd_ = std::move(opened.value);
  return result;
}

Result<JournalContent> Journal::read() {
  Result<JournalContent> result;
  std::string bytes;
  char chunk[8192];
  // pread with its own offset starts at the beginning on each call and leaves the descriptor's
  // position alone.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd_.get(), chunk, sizeof chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = systemError("read", errno);
      return result;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
  result.value = parseJournal(bytes);
  return result;
}

bool Journal::empty() {
  struct stat st {};
  return ::fstat(fd_.get(), &st) == 0 && st.st_size == 0;
}

// Without `durable` the line outlives this process but perhaps not a power loss; a later durable
// append syncs the whole file, earlier lines included.
Error Journal::append(const JournalEntry& entry, bool durable) {
  std::string line;
  if (empty()) line.append(header).push_back('\n');
  line += encodeEntry(entry);
  line.push_back('\n');
  if (auto error = writeAll(fd_.get(), line)) return error;
  return durable ? sync() : Error{};
}

Error Journal::sync() {
  if (auto error = platform::syncToDisk(fd_.get())) return error;
  synced_ = true;
  if (onSync) onSync();
  return {};
}

Error Journal::clear() {
  if (::ftruncate(fd_.get(), 0) != 0) return systemError("ftruncate", errno);
  // Once anything reached the disk, its removal does too, or a power loss
  // would bring back changes that have already been undone.
  if (synced_) {
    if (auto error = platform::syncToDisk(fd_.get())) return error;
    // Reset only after the sync worked, so a failed one is tried again by the next clear.
    synced_ = false;
  }
  return {};
}

Error Journal::moveAside() {
  const std::string aside = path_ + ".corrupt";
  if (std::rename(path_.c_str(), aside.c_str()) != 0) return systemError("rename", errno);
  auto fresh = open(path_);
  if (fresh.error) return fresh.error;
  // The assignment below replaces every member, the hook included, so it is carried across.
  auto hook = std::move(onSync);
  *this = std::move(fresh.value);
  onSync = std::move(hook);
  return {};
}

}  // namespace varnok
