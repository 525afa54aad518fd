/*
 * Keeps the simulated pf between runs as a JSON file and carries out the changes made to it. A
 * caller loads a PfState with loadPf, alters it through the functions here and writes it back with
 * savePf, holding the host lock throughout so that no other run's change is overwritten. Rules and
 * table entries are stored as their printed lines and parsed again on loading. Loading a
 * configuration works on a copy that replaces the state once everything has succeeded, and prune
 * then drops tables and rulesets that nothing keeps alive. Whether pf runs follows from its
 * references: numbered tokens and one anonymous one.
 */
#include "simmac/pf_state.h"

#include "simmac/read_all.h"

#include "simmac/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

namespace simmac {

using nlohmann::json;

namespace {


// Reads errno, so it must be called before anything else can change it.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Starting from json::array() makes an empty table's entries an empty list and not null.
json tableJson(const PfTable& t) {
  json entries = json::array();
  for (const auto& e : t.entries) entries.push_back(printTableEntry(e));
  return {{"name", t.name}, {"persist", t.persist}, {"const", t.isConst}, {"entries", entries}};
}

// A missing flag counts as false, but a missing name or entry list throws a JSON exception, which
// loadPf reports with the file's path.
PfTable tableFromJson(const json& j) {
  PfTable t;
  t.name = j.at("name").get<std::string>();
  t.persist = j.value("persist", false);
  t.isConst = j.value("const", false);
  for (const auto& e : j.at("entries")) {
    auto entry = parseTableEntry(e.get<std::string>());
    if (!entry) throw std::runtime_error(pfStatePath() + ": bad table entry " + e.dump());
    t.entries.push_back(*entry);
  }
  return t;
}

// Looks at both addresses of each rule, within this ruleset alone; a rule elsewhere that uses a
// table of the same name does not count.
bool references(const PfRuleset& rs, const std::string& table) {
  for (const auto& r : rs.rules)
    for (const PfHost* h : {&r.src, &r.dst})
      if (h->kind == PfHost::Kind::table && h->table == table) return true;
  return false;
}

// A table neither persistent nor used by a rule of its ruleset is gone, as is
// a ruleset with neither rules nor tables.
void prune(PfState& s) {
  // Tables go before the emptiness test, since dropping the last one can leave the ruleset empty.
  // erase returns the next iterator, so the loop steps forward itself only when nothing was
  // erased.
  for (auto it = s.rulesets.begin(); it != s.rulesets.end();) {
    PfRuleset& rs = it->second;
    std::erase_if(rs.tables, [&](const PfTable& t) { return !t.persist && !references(rs, t.name); });
    if (rs.rules.empty() && rs.tables.empty()) {
      it = s.rulesets.erase(it);
    } else {
      ++it;
    }
  }
}

// A kernel address of this boot: the base moves with the boot, as KASLR moves it.
uint64_t tokenBase() {
  // Takes up to five hex digits of the boot id, so tokens keep their base within a boot. An id
  // starting "1a2b3" gives slide 0x1a2b3 and the base 0xffffff81a2b30000. Five digits shifted by
  // 16 stay below bit 36, so the sum cannot overflow. Other characters count as 0, and so does an
  // unreadable id.
  uint64_t slide = 0;
  if (auto id = readWhole(bootIdPath())) {
    for (size_t i = 0; i < id->size() && i < 5; ++i) {
      char c = (*id)[i];
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 0;
      slide = slide << 4 | static_cast<uint64_t>(v);
    }
  }
  return 0xffffff8000000000ULL + (slide << 16);
}

constexpr uint64_t tokenSize = 96;  // the kernel's allocation for one token

// Bounds the recursion of loadInto, so a file that loads itself ends in an error and not in
// endless nesting.
const int maxLoadDepth = 16;

std::vector<std::string> loadInto(PfState& s, const std::string& anchor, const std::string& text,
                                  const std::string& name, int depth) {
  // Works directly on s and may return an error after changing it, for example when a second
  // nested file is bad. loadPfConfig therefore passes a copy. Options are read as the main
  // ruleset's only when the anchor is empty.
  PfConfig config = parsePfConfig(text, name, anchor.empty());
  if (!config.errors.empty()) return config.errors;
  PfRuleset& rs = s.rulesets[anchor];
  std::set<std::string> defined;
  for (const auto& t : config.tables) defined.insert(t.name);
  // Tables defined by the new text replace those of the same name. Others stay for now, and prune
  // removes them later if they are not persistent and no new rule uses them.
  std::erase_if(rs.tables, [&](const PfTable& t) { return defined.count(t.name) > 0; });
  for (auto& t : config.tables) rs.tables.push_back(std::move(t));
  rs.rules = std::move(config.rules);
  // A main ruleset without a skip line clears the old list, so options do not survive from the
  // previous load.
  if (anchor.empty()) s.skip = config.skip.value_or(std::vector<std::string>{});
  for (const auto& load : config.loads) {
    bool wildcard = false;
    std::string path = anchorPath(anchor, load.name, &wildcard);
    // An empty path would mean the main ruleset, which a nested load may not replace, and a
    // wildcard names no single ruleset to fill.
    if (wildcard || path.empty() || depth >= maxLoadDepth) return {name + ": cannot load anchor \"" + load.name + "\""};
    auto contents = readWhole(macPath(load.file));
    if (!contents) return {"pfctl: " + load.file + ": " + std::strerror(errno)};
    auto errors = loadInto(s, path, *contents, load.file, depth + 1);
    if (!errors.empty()) return errors;
  }
  return {};
}

}  // namespace

std::string pfStatePath() { return stateDir() + "/pf.json"; }
std::string pfDevicePath() { return rootDir() + "/dev/pf"; }
// Relative paths are left alone and so resolve against the current directory, outside the
// simulated root.
std::string macPath(const std::string& path) { return !path.empty() && path[0] == '/' ? rootDir() + path : path; }

// Writes each rule as its printed line, so printRule and parsePfRule must agree: a field that only
// one of them knows does not survive a save and a load.
json toJson(const PfState& s) {
  json tokens = json::array();
  for (const auto& t : s.tokens)
    tokens.push_back({{"token", t.value}, {"pid", t.pid}, {"process", t.process}, {"taken", t.taken}});
  json rulesets = json::object();
  for (const auto& [path, rs] : s.rulesets) {
    json rules = json::array();
    for (const auto& r : rs.rules) rules.push_back(printRule(r));
    json tables = json::array();
    for (const auto& t : rs.tables) tables.push_back(tableJson(t));
    rulesets[path] = {{"rules", rules}, {"tables", tables}};
  }
  return {{"enabled", s.enabled}, {"since", s.since},  {"anonymous_ref", s.anonymousRef}, {"tokens", tokens},
          {"runs", s.runs},       {"skip", s.skip},    {"rulesets", rulesets}};
}

// The tokens and rulesets keys must be present, while the plain fields fall back to defaults.
// Tokens are read as uint64_t because their values lie above the signed 64-bit range.
PfState pfStateFromJson(const json& j) {
  PfState s;
  s.enabled = j.value("enabled", false);
  s.since = j.value("since", 0LL);
  s.anonymousRef = j.value("anonymous_ref", false);
  for (const auto& t : j.at("tokens"))
    s.tokens.push_back({t.at("token").get<uint64_t>(), t.at("pid").get<int>(), t.at("process").get<std::string>(),
                        t.at("taken").get<long long>()});
  s.runs = j.value("runs", 0L);
  s.skip = j.value("skip", std::vector<std::string>{});
  for (const auto& [path, rs] : j.at("rulesets").items()) {
    PfRuleset& out = s.rulesets[path];
    for (const auto& line : rs.at("rules")) {
      auto rule = parsePfRule(line.get<std::string>());
      if (!rule) throw std::runtime_error(pfStatePath() + ": bad rule " + line.dump());
      out.rules.push_back(*rule);
    }
    for (const auto& t : rs.at("tables")) out.tables.push_back(tableFromJson(t));
  }
  return s;
}

PfState loadPf() {
  auto text = readWhole(pfStatePath());
  if (!text) {
    // Only a file that does not exist means a fresh boot. Another failure, such as a refused
    // permission, throws, so existing state is not silently replaced by the boot's.
    if (errno == ENOENT) return bootPf();
    fail("open " + pfStatePath());
  }
  try {
    return pfStateFromJson(json::parse(*text));
  } catch (const json::exception& e) {
    throw std::runtime_error(pfStatePath() + ": " + e.what());
  }
}

void savePf(const PfState& s) {
  // The new text goes to a temporary file beside the real one and is renamed over it, so a reader
  // sees the old state or the new one, not half of either. The loop is needed because write may
  // take fewer bytes than asked or be interrupted by a signal.
  std::string tmp = pfStatePath() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("open " + tmp);
  std::string text = toJson(s).dump() + "\n";
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      fail("write " + tmp);
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), pfStatePath().c_str()) != 0) fail("rename " + tmp);
}

void resetPf() {
  if (::unlink(pfStatePath().c_str()) != 0 && errno != ENOENT) fail("unlink " + pfStatePath());
}

// Rules may be loaded here while pf itself stays off, since enabled keeps its default. The result
// is not written; that happens at the caller's next savePf.
PfState bootPf() {
  PfState s;
  // launchd loads /etc/pf.conf at boot; a file that does not load leaves no rules.
  if (auto text = readWhole(macPath("/etc/pf.conf"))) {
    PfState loaded;
    if (loadPfConfig(loaded, "", *text, "/etc/pf.conf").empty()) s = loaded;
  }
  return s;
}

uint64_t takeReference(PfState& s, int pid, const std::string& process, long long now) {
  const uint64_t base = tokenBase();
  auto held = [&](uint64_t value) {
    return std::any_of(s.tokens.begin(), s.tokens.end(), [&](const PfToken& t) { return t.value == value; });
  };
  // Finds the lowest free slot. With slots 0 and 1 held the token is base + 192; once slot 0 is
  // released, the next caller gets base again.
  uint64_t slot = 0;
  while (held(base + slot * tokenSize)) ++slot;
  PfToken t{base + slot * tokenSize, pid, process, now};
  s.tokens.insert(s.tokens.begin(), t);
  // The start time is set only when pf was off, so a further reference does not restart the
  // running time.
  if (!s.enabled) {
    s.enabled = true;
    s.since = now;
  }
  return t.value;
}

PfRelease releaseReference(PfState& s, uint64_t token) {
  // When pf is off, this answer comes before the token is looked at. After a release pf stays on
  // while another token or the anonymous reference is left.
  if (!s.enabled) return PfRelease::notEnabled;
  auto n = std::erase_if(s.tokens, [&](const PfToken& t) { return t.value == token; });
  if (n == 0) return PfRelease::invalid;
  if (referenceCount(s) == 0) s.enabled = false;
  return PfRelease::released;
}

int referenceCount(const PfState& s) { return static_cast<int>(s.tokens.size()) + (s.anonymousRef ? 1 : 0); }

bool startPf(PfState& s, long long now) {
  // Set before the running check, so even the call that returns false leaves a reference that
  // keeps pf on when the last token goes.
  s.anonymousRef = true;
  if (s.enabled) return false;
  s.enabled = true;
  s.since = now;
  return true;
}

bool stopPf(PfState& s) {
  if (!s.enabled) return false;
  s.enabled = false;
  s.anonymousRef = false;
  s.tokens.clear();
  return true;
}

std::string anchorPath(const std::string& caller, const std::string& name, bool* wildcard) {
  std::string rest = name;
  bool all = false;
  if (rest == "*" || (rest.size() >= 2 && rest.compare(rest.size() - 2, 2, "/*") == 0)) {
    all = true;
    rest.erase(rest.size() >= 2 ? rest.size() - 2 : 0);
  }
  if (wildcard) *wildcard = all;
  std::vector<std::string> parts;
  if (rest.empty() || rest[0] != '/') {
    for (size_t start = 0; start < caller.size();) {
      size_t slash = caller.find('/', start);
      if (slash == std::string::npos) slash = caller.size();
      if (slash > start) parts.push_back(caller.substr(start, slash - start));
      start = slash + 1;
    }
  }
  for (size_t start = 0; start < rest.size();) {
    size_t slash = rest.find('/', start);
    if (slash == std::string::npos) slash = rest.size();
    std::string part = rest.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string path;
  for (const auto& p : parts) path += (path.empty() ? "" : "/") + p;
  return path;
}

namespace {

// Every anchor there is: those holding rules or tables, those a rule calls,
// and the anchors above them.
std::set<std::string> existingAnchors(const PfState& s) {
  // add walks from a path up through its parents: "a/b/c" also enters "a/b" and "a". It stops at a
  // path already in the set, because that path's parents were entered with it. The main ruleset's
  // empty path is not entered.
  std::set<std::string> out;
  auto add = [&](std::string path) {
    while (!path.empty() && out.insert(path).second) {
      size_t slash = path.rfind('/');
      path = slash == std::string::npos ? "" : path.substr(0, slash);
    }
  };
  for (const auto& [path, rs] : s.rulesets) {
    add(path);
    for (const auto& r : rs.rules)
      if (isAnchorCall(r)) add(anchorPath(path, r.anchor));
  }
  return out;
}

}  // namespace

bool anchorExists(const PfState& s, const std::string& path) { return path.empty() || existingAnchors(s).count(path) > 0; }

std::vector<std::string> childAnchors(const PfState& s, const std::string& path) {
  // The slash in the prefix keeps "ab" from passing as a child of "a", and the search for a
  // further slash drops grandchildren such as "a/b/c". Children are returned as full paths.
  const std::string below = path.empty() ? "" : path + "/";
  std::vector<std::string> children;
  for (const auto& p : existingAnchors(s))
    if (p.size() > below.size() && p.rfind(below, 0) == 0 && p.find('/', below.size()) == std::string::npos)
      children.push_back(p);
  return children;
}

// The ruleset's own table hides one of the same name in the main ruleset. The pointer leads into s
// and is good only until its tables change.
const PfTable* findTable(const PfState& s, const std::string& ruleset, const std::string& name) {
  for (const std::string& path : {ruleset, std::string()}) {
    auto it = s.rulesets.find(path);
    if (it == s.rulesets.end()) continue;
    for (const auto& t : it->second.tables)
      if (t.name == name) return &t;
  }
  return nullptr;
}

std::vector<std::string> loadPfConfig(PfState& s, const std::string& anchor, const std::string& text,
                                      const std::string& name) {
  // The copy is what makes the load a transaction: an error in a nested file discards it whole.
  // prune runs after the nested loads, when the rules that keep tables alive are in place.
  PfState next = s;
  auto errors = loadInto(next, anchor, text, name, 0);
  if (!errors.empty()) return errors;
  prune(next);
  s = std::move(next);
  return {};
}

int flushRuleset(PfState& s, const std::string& anchor, bool rules, bool nat, bool tables) {
  auto it = s.rulesets.find(anchor);
  if (it == s.rulesets.end()) return 0;
  PfRuleset& rs = it->second;
  // The nat flag covers nat-anchor and rdr-anchor rules; everything else, dummynet-anchor
  // included, goes with the rules flag.
  std::erase_if(rs.rules, [&](const PfRule& r) { return shownWithNat(r) ? nat : rules; });
  int gone = 0;
  if (tables) {
    // Counted before clearing. prune may then erase this ruleset, so rs and it must not be used
    // after that call.
    gone = static_cast<int>(rs.tables.size());
    rs.tables.clear();
  }
  prune(s);
  return gone;
}

}  // namespace simmac
