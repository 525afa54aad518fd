/*
 * Writes each journal record as a JSON object and reads it back, driven by a table that pairs a
 * step with its name, encoder, decoder, undo and flags. Writing finds the row by step through
 * kindOf, reading finds it by the record's name through kindNamed, and the names must therefore
 * stay as older journals hold them. A decoder first checks the set of keys, then each type, then
 * each value, since later checks rely on the earlier ones. One that returns false may have filled
 * part of the entry, so decodeEntry hands it a scratch entry and drops that on refusal.
 */
#include "recovery/kinds.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "build_config.h"
#include "recovery/undo.h"
#include "validation/dns_text.h"
#include "validation/ipaddr.h"
#include "validation/textrules.h"

namespace varnok {
namespace {

using nlohmann::json;

// Exactly these keys besides "step" and an optional "tries".
bool onlyKeys(const json& j, std::initializer_list<const char*> keys) {
  // A route record with "tries" must hold 2 + 1 + 1 = 4 keys. The equal count, together with the
  // lookups below, rules out an unknown key; "step" itself was checked by decodeEntry.
  std::size_t expected = keys.size() + 1 + (j.contains("tries") ? 1 : 0);
  if (j.size() != expected) return false;
  for (const char* key : keys) {
    if (!j.contains(key)) return false;
  }
  return true;
}

bool textAt(const json& j, const char* key, std::string& out) {
  // at() throws on a missing key, so callers run onlyKeys first.
  const auto& value = j.at(key);
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

bool textList(const json& j, std::size_t most, std::vector<std::string>& out) {
  // The cap is tested before anything is copied. Items are appended to out, which callers pass in
  // empty; a refused list may leave some behind.
  if (!j.is_array() || j.size() > most) return false;
  for (const auto& item : j) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

bool isRuntimeDir(std::string_view path) {
  const std::string prefix = std::string(cfg::runtimeParent) + "/varnok-";
  if (path.substr(0, prefix.size()) != prefix) return false;
  std::string_view number = path.substr(prefix.size());
  // The length is limited before stoull, which throws on a number it cannot hold. Ten digits still
  // reach past 32 bits, hence the last test: 4294967295 passes and 4294967296 does not.
  if (!text::isNumber(number) || number.size() > 10) return false;
  return std::stoull(std::string(number)) <= UINT32_MAX;
}

bool isIpv4Text(std::string_view text) {
  auto address = ip::parseAddress(text);
  // Formatting the parsed address again must give the same text, so an address has one accepted
  // spelling and later comparisons of texts compare addresses.
  return address && !address->v6 && ip::format(*address) == text;
}

bool isDirectPrefix(std::string_view text) {
  auto prefix = ip::parseCidr(text);
  return prefix && !prefix->address.v6 && ip::canonicalPrefix(*prefix) == text;
}

// The route words the helper adds, and nothing else.
bool isRouteName(const RouteName& route) {
  const auto& [kind, dest] = route;
  if (kind == "-net") return isDirectPrefix(dest);
  if (kind == "-host") return isIpv4Text(dest);
  // The two halves split IPv4 by its first bit and together cover every address, each more
  // specific than a default route. The IPv6 pair below does the same.
  if (kind == "-inet") return dest == "0.0.0.0/1" || dest == "128.0.0.0/1";
  if (kind == "-inet6") return dest == "::/1" || dest == "8000::/1";
  return false;
}

}  // namespace

// A route through a gateway, or a half-space route bound to the tunnel.
bool isRoute(const RouteName& route, std::string_view via) {
  // The kind is settled first, so that the last branch below can only mean "-inet" or "-inet6",
  // whose via is an interface and not a gateway.
  if (!isRouteName(route)) return false;
  return route.kind == "-net" || route.kind == "-host" ? isIpv4Text(via) : text::isUtunName(via);
}

namespace {

bool decodeRouteWords(const json& j, RouteName& route) {
  std::vector<std::string> words;
  // Exactly two words, the kind and then the destination. Their meaning is not judged here:
  // callers follow with isRoute or isRouteName.
  if (!textList(j, 2, words) || words.size() != 2) return false;
  route = {words[0], words[1]};
  return true;
}

// What networksetup printed for a service before the session: its servers, or
// "Empty" for none.
bool isRecordedList(const std::vector<std::string>& servers) {
  // "Empty" stands for no servers only when it is the sole item; beside others it is tested as a
  // server like them.
  if (servers == std::vector<std::string>{"Empty"}) return true;
  if (servers.empty()) return false;
  for (const auto& server : servers) {
    if (!dns::isServerText(server)) return false;
  }
  return true;
}

// What a profile sets: plain addresses.
bool isProfileList(const std::vector<std::string>& servers) {
  if (servers.empty()) return false;
  for (const auto& server : servers) {
    if (!ip::parseAddress(server)) return false;
  }
  return true;
}

bool isBootId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    // Leaves the visible ASCII characters, 0x21 to 0x7e. Bytes from 0x80 up are refused whether
    // char is signed (negative, so caught by the first test) or unsigned (caught by the second).
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

bool decodeProcess(const json& j, JournalEntry& e) {
  if (!onlyKeys(j, {"pid", "start"}) || !j["pid"].is_number_unsigned() || !j["start"].is_number_unsigned()) {
    return false;
  }
  auto pid = j["pid"].get<std::uint64_t>();
  // Checked while still 64 bits wide: a pid above INT_MAX would become another number in the cast
  // to pid_t.
  if (pid == 0 || pid > INT_MAX) return false;
  e.process = Process{static_cast<pid_t>(pid), j["start"].get<std::uint64_t>()};
  return true;
}

void encodeProcess(const JournalEntry& e, json& j) {
  // A negative pid would turn into a huge unsigned number here, which decodeProcess refuses on
  // reading.
  j["pid"] = static_cast<std::uint64_t>(e.process.pid);
  j["start"] = e.process.start;
}

void encodeNothing(const JournalEntry&, json&) {}

// A token is an unsigned 64-bit number, kept as its decimal text, which no
// JSON reader rounds; with the pid of the pfctl that took it, which pf lists
// beside it: a number released may be handed out again, to another taker.
void encodeToken(const JournalEntry& e, json& j) {
  j["token"] = std::to_string(e.number);
  j["pid"] = static_cast<std::uint64_t>(e.process.pid);
}

bool decodeToken(const json& j, JournalEntry& e) {
  std::string digits;
  if (!onlyKeys(j, {"token", "pid"}) || !textAt(j, "token", digits) || !text::isNumber(digits) ||
      digits.size() > 20 || !j["pid"].is_number_unsigned()) {
    return false;
  }
  const auto pid = j["pid"].get<std::uint64_t>();
  if (pid == 0 || pid > INT_MAX) return false;
  e.process.pid = static_cast<pid_t>(pid);
  // Twenty digits can still exceed 64 bits: 18446744073709551615 fits, 99999999999999999999 makes
  // from_chars report an error. The end is compared too, so that the whole text has to be the
  // number.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), e.number);
  return error == std::errc() && end == digits.data() + digits.size();
}

void encodeRoute(const JournalEntry& e, json& j) {
  // Two plain strings in braces become a JSON array, the form decodeRouteWords expects; the
  // library makes an object only when every element is itself a pair that begins with a string.
  j["route"] = {e.route.kind, e.route.destination};
  j["via"] = e.via;
}

bool decodeRoute(const json& j, JournalEntry& e) {
  // The order matters: onlyKeys guarantees the keys read after it, and isRoute comes last because
  // it judges the via by the route's kind.
  return onlyKeys(j, {"route", "via"}) && decodeRouteWords(j["route"], e.route) && textAt(j, "via", e.via) &&
         isRoute(e.route, e.via);
}

bool decodeServiceName(const json& j, const char* key, std::string& name) {
  return textAt(j, key, name) && dns::isServiceName(name);
}

// The flags after the undo are diesWithBoot, endedFirst, isChange and, where given, releasedLast.
// A tool is no change, so in the sequence route, tool, failed the last record refers to the route.
// Rows are found by step or name, not by position.
const Kind kinds[] = {
    {Step::boot, "boot", [](const JournalEntry& e, json& j) { j["id"] = e.name; },
     [](const json& j, JournalEntry& e) { return onlyKeys(j, {"id"}) && textAt(j, "id", e.name) && isBootId(e.name); },
     nullptr, false, false, false},
    {Step::runtimeDir, "dir", [](const JournalEntry& e, json& j) { j["path"] = e.path; },
     [](const json& j, JournalEntry& e) {
       return onlyKeys(j, {"path"}) && textAt(j, "path", e.path) && isRuntimeDir(e.path);
     },
     undoRuntimeDir, false, false, true},
    {Step::engine, "engine-started", encodeProcess, decodeProcess, undoProcess, true, false, true},
    {Step::tool, "tool", encodeProcess, decodeProcess, undoProcess, true, true, false},
    {Step::interface, "interface", [](const JournalEntry& e, json& j) { j["name"] = e.name; },
     [](const json& j, JournalEntry& e) {
       return onlyKeys(j, {"name"}) && textAt(j, "name", e.name) && text::isUtunName(e.name);
     },
     nullptr, false, false, false},
    {Step::route, "route", encodeRoute, decodeRoute, undoRoute, true, false, true},
    // The route entry's undo deletes the route through whichever gateway it
    // leads now; a re-point only adds one to those.
    {Step::repoint, "repoint", encodeRoute,
     [](const json& j, JournalEntry& e) {
       return decodeRoute(j, e) && (e.route.kind == "-net" || e.route.kind == "-host");  // only these follow a gateway
     },
     nullptr, true, false, true},
    {Step::failed, "failed", encodeNothing, [](const json& j, JournalEntry&) { return onlyKeys(j, {}); }, nullptr,
     false, false, false},
    {Step::dns, "dns",
     [](const JournalEntry& e, json& j) {
       j["service"] = e.name;
       j["before"] = e.before;
       j["set"] = e.set;
     },
     [](const json& j, JournalEntry& e) {
       return onlyKeys(j, {"service", "before", "set"}) && decodeServiceName(j, "service", e.name) &&
              textList(j["before"], dns::maxRecordedServers, e.before) && isRecordedList(e.before) &&
              textList(j["set"], dns::maxProfileServers, e.set) && isProfileList(e.set);
     },
     undoDns, false, false, true},
    // Consulted by the undo of the route and dns records; nothing of their own to undo.
    {Step::notOurs, "not-ours", [](const JournalEntry& e, json& j) { j["route"] = {e.route.kind, e.route.destination}; },
     [](const json& j, JournalEntry& e) {
       // No via is recorded, so isRoute cannot be used; the kind is limited here and isRouteName
       // checks the destination.
       return onlyKeys(j, {"route"}) && decodeRouteWords(j["route"], e.route) &&
              (e.route.kind == "-net" || e.route.kind == "-host") && isRouteName(e.route);
     },
     nullptr, false, false, false},
    {Step::pfAnchor, "pf-anchor", [](const JournalEntry& e, json& j) { j["anchor"] = e.name; },
     [](const json& j, JournalEntry& e) {
       // Compared with the built-in anchor name, so a record that names another anchor is refused.
       return onlyKeys(j, {"anchor"}) && textAt(j, "anchor", e.name) && e.name == cfg::pfAnchor;
     },
     undoPfAnchor, true, false, true},
    {Step::pfEnable, "pf-enable", encodeNothing, [](const json& j, JournalEntry&) { return onlyKeys(j, {}); },
     undoPfEnable, true, false, true, true},
    {Step::pfToken, "pf-token", encodeToken, decodeToken, undoPfToken, true, false, true, true},
    {Step::dnsRenamed, "dns-renamed",
     [](const JournalEntry& e, json& j) {
       // The old service name travels in the entry's path field because name already holds the new
       // one.
       j["from"] = e.path;
       j["to"] = e.name;
     },
     [](const json& j, JournalEntry& e) {
       return onlyKeys(j, {"from", "to"}) && decodeServiceName(j, "from", e.path) && decodeServiceName(j, "to", e.name);
     },
     nullptr, false, false, false},
};

// An earlier journal's "the engine is about to start": its process follows in
// an "engine-started" record when it ran at all.
const Kind engineIntent = {Step::engine, "engine", encodeNothing,
                           [](const json& j, JournalEntry&) { return onlyKeys(j, {}); }, nullptr, true, false, false};

}  // namespace

const Kind& kindOf(Step step) {
  for (const Kind& kind : kinds) {
    if (kind.step == step) return kind;
  }
  return kinds[0];  // unreachable: every step has its row
}

// Null makes decodeEntry refuse the line, and a whole line refused makes the journal count as
// corrupt.
const Kind* kindNamed(std::string_view name) {
  for (const Kind& kind : kinds) {
    if (kind.name == name) return &kind;
  }
  // The older name is kept outside the table, so kindOf(Step::engine) gives the "engine-started"
  // row and new records are written under that name.
  return name == engineIntent.name ? &engineIntent : nullptr;
}

}  // namespace varnok
