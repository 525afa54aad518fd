// /sbin/pfctl: pf's control tool over the simulated kernel's pf (pf_state.h).
// Options are read as getopt reads them; the runs are carried out in pfctl's
// order: -d and -X, -s, -F, -t/-T, -f, then -e and -E.
#include "simmac/pf_state.h"
#include "simmac/read_all.h"
#include "simmac/tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace simmac;

namespace {

using Args = std::vector<std::string>;

const char* const usageText =
    "usage: pfctl [-AdEeghmNnOqRrvz] [-a anchor] [-D macro=value] [-F modifier]\n"
    "\t[-f file] [-i interface] [-K host | network] [-k host | network]\n"
    "\t[-o level] [-p device] [-s modifier] [-t table -T command [address ...]]\n"
    "\t[-X token] [-x level]\n";

const char* const altqNotice = "No ALTQ support in kernel\nALTQ related functions disabled\n";
const char* const mainRulesetWarning =
    "pfctl: Use of -f option, could result in flushing of rules\n"
    "present in the main ruleset added by the system at startup.\n"
    "See /etc/pf.conf for further details.\n\n";

// pfctl's lists of modifiers; a modifier may be shortened to any prefix, the first match counting.
const std::vector<std::string> showModifiers = {"nat",    "queue",      "rules",  "Anchors", "Sources",
                                                "states", "info",       "Interfaces", "labels", "timeouts",
                                                "memory", "Tables",     "osfp",   "References", "all"};
const std::vector<std::string> flushModifiers = {"nat", "queue", "rules", "Sources", "states",
                                                 "info", "Tables", "osfp", "all"};
const std::vector<std::string> tableCommands = {"kill", "flush", "add", "delete", "replace", "show",
                                                "test", "zero", "expire"};

// List order settles ambiguity and case matters: "s" shows "states" while "S" shows "Sources", and
// "a" gives "all" because "Anchors" starts with a capital. An empty word is refused, as it would
// match the first entry.
std::optional<std::string> lookup(const std::string& word, const std::vector<std::string>& list) {
  if (word.empty()) return std::nullopt;
  for (const auto& m : list)
    if (m.compare(0, word.size(), word) == 0) return m;
  return std::nullopt;
}

// One command line as pfctl understood it.
struct Command {
  // Presence marks the error, not the text: an empty string means that the usage is printed
  // without a complaint.
  std::optional<std::string> usage;  // a usage error: this complaint (may be empty), then the usage
  // The option the simulator does not carry out, the last one if there were several. act turns it
  // into a failure with status 70, so a script cannot mistake it for success.
  std::string unsimulated;
  std::optional<std::string> anchor;
  bool disable = false;
  bool enable = false;
  bool enableRef = false;
  std::optional<std::string> release;  // -X
  std::optional<std::string> file;     // -f
  std::optional<std::string> flush;    // -F, resolved
  std::optional<std::string> show;     // -s, resolved
  std::optional<std::string> table;    // -t
  std::optional<std::string> tableCommand;  // -T, resolved
  Args addresses;                      // after -T's options
  bool quiet = false;
  bool noAction = false;
};

// Reads clustered letters as getopt does: "-ef rules" sets enable and takes "rules" as the file,
// and "-sr" shows the rules. It depends on its arguments alone, which matters because readFile and
// act each call it and must see the same command.
Command readCommand(const Args& args) {
  static const std::string flagsSimulated = "deEnq";
  static const std::string flagsOther = "AghmNORrvz";
  static const std::string withValue = "aDfFiKkopstTxX";
  Command c;
  if (args.empty()) {
    c.usage = "";
    return c;
  }
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    // The first word that is not an option ends the options, so what follows belongs to -T even
    // when it starts with a dash. A lone "-" ends them too, but in "-f -" it has already been
    // taken as the file.
    if (a.size() < 2 || a[0] != '-') break;
    for (size_t k = 1; k < a.size(); ++k) {
      const char o = a[k];
      if (flagsSimulated.find(o) != std::string::npos) {
        if (o == 'd') c.disable = true;
        if (o == 'e') c.enable = true;
        if (o == 'E') c.enableRef = true;
        if (o == 'n') c.noAction = true;
        if (o == 'q') c.quiet = true;
        continue;
      }
      if (flagsOther.find(o) != std::string::npos) {
        // Reading goes on after an unsimulated option, so a usage error further along is still
        // found and takes precedence in act.
        c.unsimulated = std::string("-") + o;
        continue;
      }
      if (withValue.find(o) == std::string::npos) {
        c.usage = std::string("pfctl: illegal option -- ") + o + "\n";
        return c;
      }
      // The value is the rest of the word when there is one, else the next word, whatever it
      // starts with. An option given twice keeps its last value.
      std::string value;
      if (k + 1 < a.size()) {
        value = a.substr(k + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        c.usage = std::string("pfctl: option requires an argument -- ") + o + "\n";
        return c;
      }
      switch (o) {
        case 'a':
          c.anchor = value;
          break;
        case 'f':
          c.file = value;
          break;
        case 'X':
          c.release = value;
          break;
        case 't':
          c.table = value;
          break;
        case 's':
          c.show = lookup(value, showModifiers);
          if (!c.show) c.usage = "pfctl: Unknown show modifier '" + value + "'\n";
          break;
        case 'F':
          c.flush = lookup(value, flushModifiers);
          if (!c.flush) c.usage = "pfctl: Unknown flush modifier '" + value + "'\n";
          break;
        case 'T':
          c.tableCommand = lookup(value, tableCommands);
          if (!c.tableCommand) c.usage = "pfctl: Unknown table command '" + value + "'\n";
          break;
        default:
          // The value has been consumed even though the option is not simulated, so the words
          // after it are still read in their right places.
          c.unsimulated = std::string("-") + o;
          break;
      }
      // The remainder of this word was the value, so the letter loop ends here and reading resumes
      // with the next word.
      if (c.usage) return c;
      break;
    }
  }
  c.addresses.assign(args.begin() + static_cast<long>(i), args.end());
  // -t and -T are valid only together, and leftover words make sense only as addresses for -T.
  if (c.table.has_value() != c.tableCommand.has_value() || (!c.tableCommand && !c.addresses.empty())) {
    c.usage = "";
    return c;
  }
  // The modifier is a known one here; this sorts out those that real pfctl has but the simulated
  // pf does not answer.
  if (c.show && *c.show != "rules" && *c.show != "nat" && *c.show != "info" && *c.show != "References" &&
      *c.show != "Tables" && *c.show != "Anchors")
    c.unsimulated = "-s " + *c.show;
  if (c.flush && *c.flush != "rules" && *c.flush != "nat" && *c.flush != "Tables" && *c.flush != "all")
    c.unsimulated = "-F " + *c.flush;
  if (c.tableCommand && *c.tableCommand != "show" && *c.tableCommand != "replace" && *c.tableCommand != "add" &&
      *c.tableCommand != "delete" && *c.tableCommand != "flush" && *c.tableCommand != "kill")
    c.unsimulated = "-T " + *c.tableCommand;
  return c;
}

// A path given on the command line is the Mac's when the simulated root has
// it (/etc/pf.conf), else this machine's (a test's file).
std::string hostPath(const std::string& path) {
  // The simulated root is tried first, so /etc/pf.conf means the Mac's file even if this machine
  // has one. Relative paths are returned unchanged.
  struct stat st;
  if (!path.empty() && path[0] == '/' && ::stat(macPath(path).c_str(), &st) == 0) return macPath(path);
  return path;
}

// The file of -f: rules, or a table's addresses with -T.
Input readFile(const Args& args) {
  Command c = readCommand(args);
  // On a usage error nothing is opened, as act will report the error itself.
  if (c.usage || !c.file) return {};
  const bool fromStdin = *c.file == "-";
  int fd = fromStdin ? 0 : ::open(hostPath(*c.file).c_str(), O_RDONLY | O_CLOEXEC);
  // A failed read carries the system's reason in the text, which loadRules and tableCommand print
  // after checking input.ok.
  if (fd < 0) return {false, false, std::strerror(errno)};
  auto text = readAll(fd);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  if (!fromStdin) ::close(fd);
  if (!text) return {fromStdin, false, std::strerror(err)};
  // Standard input goes into the log; a file stays where it is.
  return {fromStdin, true, *text};
}

long long now() { return static_cast<long long>(std::time(nullptr)); }

// Splits seconds into days and a clock: 93784 becomes "1 days 02:03:04". A negative span, possible
// when the clock was set back, counts as zero.
std::string age(long long seconds) {
  if (seconds < 0) seconds = 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld days %02lld:%02lld:%02lld", seconds / 86400, seconds % 86400 / 3600,
                seconds % 3600 / 60, seconds % 60);
  return buf;
}

// A text that fills or exceeds its column still gets one blank, so neighbouring columns do not run
// together.
std::string pad(const std::string& s, size_t width) { return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' '); }

std::string references(const PfState& pf) {
  // Only tokens are listed. pf held on by the anonymous reference alone therefore gives this same
  // line.
  if (pf.tokens.empty()) return "No pf starter references held\n";
  std::string out = "TOKENS:\nPID      Process Name                 TOKEN                    TIMESTAMP\n";
  // The widths 9, 29 and 25 follow the heading's columns. The last column is how long ago the
  // token was taken, not a point in time.
  for (const auto& t : pf.tokens)
    out += pad(std::to_string(t.pid), 9) + pad(t.process, 29) + pad(std::to_string(t.value), 25) + age(now() - t.taken) + "\n";
  return out;
}

// print_status.
std::string info(const PfState& pf) {
  char line[160];
  // Zero both when pf is off and in the second it started; in either case the counters below leave
  // their rate column blank.
  const long long runtime = pf.enabled ? now() - pf.since : 0;
  std::string status = pf.enabled ? "Status: Enabled for " + age(runtime) : "Status: Disabled";
  std::snprintf(line, sizeof line, "%-44s%15s\n\n", status.c_str(), "Debug: Urgent");
  std::string out = line;
  std::snprintf(line, sizeof line, "%-27s %14s %16s\n", "State Table", "Total", "Rate");
  out += line;
  std::snprintf(line, sizeof line, "  %-25s %14u %14s\n", "current entries", 0u, "");
  out += line;
  // Shares line and out with the function by reference, so each call appends one finished row. The
  // figures are constant zeros, as no packets are counted here.
  auto counter = [&](const char* name) {
    std::snprintf(line, sizeof line, "  %-25s %14u ", name, 0u);
    out += line;
    if (runtime > 0) {
      std::snprintf(line, sizeof line, "%14.1f/s\n", 0.0);
    } else {
      std::snprintf(line, sizeof line, "%14s\n", "");
    }
    out += line;
  };
  for (const char* name : {"searches", "inserts", "removals"}) counter(name);
  out += "Counters\n";
  for (const char* name : {"match", "bad-offset", "fragment", "short", "normalize", "memory", "bad-timestamp",
                           "congestion", "ip-option", "proto-cksum", "state-mismatch", "state-insert",
                           "state-limit", "src-limit", "synproxy", "dummynet"})
    counter(name);
  return out;
}

// A path of nonempty names, none of them a wildcard.
bool validAnchor(const std::string& path) {
  // The empty path fails too, so callers that accept the main ruleset must test for it separately.
  // Paths of 1024 bytes or more are refused.
  if (path.empty() || path.front() == '/' || path.back() == '/' || path.find("//") != std::string::npos) return false;
  return path.find('*') == std::string::npos && path.size() < 1024;
}

struct Run {
  Outcome o;
  void err(const std::string& text) { o.err += text; }
  // For progress messages, which -q silences. Errors go through err and appear regardless; both
  // end up on standard error.
  void note(const Command& c, const std::string& text) {
    if (!c.quiet) o.err += text;
  }
};

void show(const Command& c, const std::string& anchor, const PfState& pf, Run& run) {
  const std::string& what = *c.show;
  // These two answers concern pf as a whole, so they come before the anchor is checked and ignore
  // -a.
  if (what == "info") {
    run.o.out += info(pf);
  } else if (what == "References") {
    run.o.out += references(pf);
  } else if (!anchorExists(pf, anchor)) {
    // The message depends on what was asked for, but the exit status is left untouched.
    run.err(what == "Tables"    ? "pfctl: Anchor or Ruleset does not exist.\n"
            : what == "Anchors" ? "pfctl: DIOCGETRULESETS: Invalid argument\n"
                                : "pfctl: DIOCGETRULES: Invalid argument\n");
  } else if (what == "Anchors") {
    // An anchor may exist without a ruleset of its own, because a rule calls it or because it has
    // children. The lookup after this then fails and prints nothing.
    for (const auto& child : childAnchors(pf, anchor)) run.o.out += "  " + child + "\n";
  } else if (auto it = pf.rulesets.find(anchor); it != pf.rulesets.end()) {
    const PfRuleset& rs = it->second;
    if (what == "Tables") {
      // The set sorts the names, so the listing does not depend on the order in which tables were
      // loaded.
      std::set<std::string> names;
      for (const auto& t : rs.tables) names.insert(t.name);
      for (const auto& n : names) run.o.out += n + "\n";
      return;
    }
    // Scrub rules come first, as pfctl asks for that ruleset first; so do nat before rdr.
    for (bool first : {true, false})
      for (const auto& r : rs.rules) {
        // Each pass keeps the rules whose kind agrees with first: scrub-anchor, or nat-anchor, in
        // the first and the others in the second. Load order holds within a pass, so rdr A, nat B,
        // rdr C prints as B, A, C.
        bool wanted = what == "rules" ? shownWithRules(r) && (r.action == PfAction::scrubAnchor) == first
                                      : shownWithNat(r) && (r.action == PfAction::natAnchor) == first;
        if (wanted) run.o.out += printRule(r) + "\n";
      }
  }
}

void flush(const Command& c, const std::string& anchor, PfState& pf, Run& run) {
  const std::string& what = *c.flush;
  const bool all = what == "all";
  // For a missing anchor the rule and nat flushes still report success, having nothing to remove.
  // Only tables give an error, and the status does not change.
  if (!anchorExists(pf, anchor)) {
    if (all || what == "rules") run.note(c, "rules cleared\n");
    if (all || what == "nat") run.note(c, "nat cleared\n");
    if (all || what == "Tables") run.err("pfctl: Anchor or Ruleset does not exist.\n");
    return;
  }
  int tables = flushRuleset(pf, anchor, all || what == "rules", all || what == "nat", all || what == "Tables");
  if (all || what == "rules") run.note(c, "rules cleared\n");
  if (all || what == "nat") run.note(c, "nat cleared\n");
  if (all || what == "Tables") run.note(c, std::to_string(tables) + " tables deleted.\n");
  // The skip list and the state messages concern pf as a whole, so flushing an anchor leaves them
  // alone.
  if (all && anchor.empty()) {
    pf.skip.clear();
    run.note(c, "0 states cleared\nsource tracking entries cleared\npf: statistics cleared\npf: interface flags reset\n");
  }
}

// Looks in this one ruleset with no fallback to the main one, unlike findTable, so a command
// changes the table of the anchor it names. The pointer holds until that ruleset's table list
// changes.
PfTable* tableIn(PfState& pf, const std::string& anchor, const std::string& name) {
  auto it = pf.rulesets.find(anchor);
  if (it == pf.rulesets.end()) return nullptr;
  for (auto& t : it->second.tables)
    if (t.name == name) return &t;
  return nullptr;
}

bool sameEntry(const PfTableEntry& x, const PfTableEntry& y) {
  return x.prefix.addr == y.prefix.addr && x.prefix.len == y.prefix.len;
}

// -t T -T COMMAND [address ...] [-f file]
void tableCommand(const Command& c, const Input& input, const std::string& anchor, PfState& pf, Run& run) {
  // Runs in stages: the addresses are read and checked first, then the table is found or created,
  // and only then is anything altered. A bad address thus leaves no new table behind.
  const std::string& name = *c.table;
  const std::string& cmd = *c.tableCommand;
  // Names of 1 to 31 bytes pass; pf keeps a table name in 32 bytes with its terminator.
  if (name.empty() || name.size() > 31) {
    run.err("pfctl: invalid table name\n");
    run.o.status = 1;
    return;
  }
  std::vector<PfTableEntry> given;
  if (cmd == "replace" || cmd == "add" || cmd == "delete") {
    std::string bad;
    // The newline after each argument also separates the last one from the file's text, so words
    // from both sources are parsed in one go.
    std::string words;
    for (const auto& a : c.addresses) words += a + "\n";
    if (c.file && !input.ok) {
      run.err("pfctl: cannot load " + *c.file + ": " + input.text + "\n");
      run.o.status = 1;
      return;
    }
    if (c.file) words += input.text;
    auto parsed = parseTableWords(words, bad);
    if (!parsed) {
      run.err("pfctl: cannot decode " + bad + ": Invalid argument\n");
      run.o.status = 1;
      return;
    }
    given = *parsed;
    sortTableEntries(given);
    given.erase(std::unique(given.begin(), given.end(), sameEntry), given.end());
  }
  PfTable* t = tableIn(pf, anchor, name);
  if (!t && (cmd == "replace" || cmd == "add")) {
    // The anchor is about to become a key of rulesets, so a malformed path or a wildcard is turned
    // away here.
    if (!validAnchor(anchor) && !anchor.empty()) {
      run.err("pfctl: Anchor or Ruleset does not exist.\n");
      run.o.status = 1;
      return;
    }
    PfTable created;
    created.name = name;
    // No rule may use the new table yet; without persist, the next load or flush would have prune
    // drop it.
    created.persist = true;
    pf.rulesets[anchor].tables.push_back(created);
    // Taken after push_back, which may move the tables and invalidate earlier pointers.
    t = &pf.rulesets[anchor].tables.back();
    run.note(c, "1 table created.\n");
  }
  // Handled before the check for a missing table, so killing one that does not exist reports 0 and
  // succeeds. A const table can be killed too, as that check also comes later.
  if (cmd == "kill") {
    int gone = 0;
    if (auto it = pf.rulesets.find(anchor); it != pf.rulesets.end()) {
      gone = static_cast<int>(std::erase_if(it->second.tables, [&](const PfTable& x) { return x.name == name; }));
      // An anchor left with neither rules nor tables is gone too.
      if (it->second.rules.empty() && it->second.tables.empty()) pf.rulesets.erase(it);
    }
    run.note(c, std::to_string(gone) + " table deleted.\n");
    return;
  }
  // Add and replace have created their table by now, so this concerns show, delete, flush and the
  // like.
  if (!t) {
    run.err("pfctl: Table does not exist.\n");
    run.o.status = 1;
    return;
  }
  if (cmd == "show") {
    for (const auto& e : t->entries) run.o.out += "   " + printTableEntry(e) + "\n";
    return;
  }
  // Placed after show, so a const table can be read but its entries cannot be changed.
  if (t->isConst) {
    run.err("pfctl: Operation not permitted.\n");
    run.o.status = 1;
    return;
  }
  auto has = [](const std::vector<PfTableEntry>& list, const PfTableEntry& e) {
    return std::find_if(list.begin(), list.end(), [&](const PfTableEntry& x) { return sameEntry(x, e); }) != list.end();
  };
  const size_t before = t->entries.size();
  if (cmd == "flush") {
    t->entries.clear();
    run.note(c, std::to_string(before) + " addresses deleted.\n");
    return;
  }
  int added = 0, deleted = 0, changed = 0;
  std::vector<PfTableEntry> next;
  if (cmd == "replace") {
    for (const auto& e : given) {
      auto old = std::find_if(t->entries.begin(), t->entries.end(), [&](const PfTableEntry& x) { return sameEntry(x, e); });
      if (old == t->entries.end()) {
        ++added;
      } else if (old->negated != e.negated) {
        ++changed;
      }
    }
    for (const auto& e : t->entries) deleted += has(given, e) ? 0 : 1;
    next = given;
  } else if (cmd == "add") {
    // An entry already present stays as it is, including its sign, and is left out of the count:
    // adding one known and one new address reports 1/2.
    next = t->entries;
    for (const auto& e : given)
      if (!has(next, e)) {
        next.push_back(e);
        ++added;
      }
  } else {  // delete
    for (const auto& e : t->entries) {
      if (has(given, e)) {
        ++deleted;
      } else {
        next.push_back(e);
      }
    }
  }
  // show prints entries in stored order, so additions at the end must be sorted into place before
  // they are kept.
  sortTableEntries(next);
  t->entries = next;
  const std::string total = std::to_string(given.size());
  if (cmd == "add") {
    run.note(c, std::to_string(added) + "/" + total + " addresses added.\n");
  } else if (cmd == "delete") {
    run.note(c, std::to_string(deleted) + "/" + total + " addresses deleted.\n");
  } else {
    if (added) run.note(c, std::to_string(added) + " addresses added.\n");
    if (deleted) run.note(c, std::to_string(deleted) + " addresses deleted.\n");
    if (changed) run.note(c, std::to_string(changed) + " addresses changed.\n");
    if (!added && !deleted && !changed) run.note(c, "no changes.\n");
  }
}

void loadRules(const Command& c, const Input& input, const std::string& anchor, PfState& pf, Run& run) {
  if (!input.ok) {
    run.err("pfctl: " + *c.file + ": " + input.text + "\n");
    run.o.status = 1;
    return;
  }
  // Unlike -s and -F, a load may name an anchor that does not exist yet, so only the form of the
  // path is checked.
  if (!anchor.empty() && !validAnchor(anchor)) {
    run.err("pfctl: DIOCXBEGIN: Invalid argument\n");
    run.o.status = 1;
    return;
  }
  // loadPfConfig already leaves its state alone on an error. This extra copy serves -n, which
  // loads the configuration in full, nested files included, and then throws the result away.
  PfState next = pf;
  auto errors = loadPfConfig(next, anchor, input.text, *c.file == "-" ? "stdin" : *c.file);
  if (!errors.empty()) {
    for (const auto& e : errors) run.err(e + "\n");
    run.err("pfctl: Syntax error in config file: pf rules not loaded\n");
    run.o.status = 1;
    return;
  }
  if (!c.noAction) pf = std::move(next);
}

Outcome act(const Args& args, const Input& input, State&) {
  Command c = readCommand(args);
  // Both early returns come before loadPf, so a refused command neither counts as a run nor writes
  // the state file.
  if (c.usage) return {1, "", *c.usage + usageText};
  if (!c.unsimulated.empty()) return {70, "", "pfctl: simulator failure: " + c.unsimulated + " is not simulated\n"};
  PfState pf = loadPf();
  Run run;
  const std::string anchor = c.anchor.value_or("");
  // With -T the file holds addresses, and with an anchor the main ruleset is not replaced, so
  // neither case needs the warning.
  if (c.file && !c.tableCommand && anchor.empty()) run.err(mainRulesetWarning);
  // The count is saved with the state and drives the notice below, so the silent runs are
  // predictable: the 4th, the 8th and so on.
  ++pf.runs;
  // Most runs find no ALTQ in the kernel and say so; some say nothing.
  if (!c.quiet && pf.runs % 4 != 0) run.err(altqNotice);

  // A failing -d, -X or -e ends the run (errx).
  auto stop = [&](const std::string& why) {
    // Saves on failure as well, because steps already carried out stand: the run count, a flush or
    // load done before -e, and the anonymous reference that startPf adds while reporting that pf
    // was already on.
    savePf(pf);
    return Outcome{1, run.o.out, run.o.err + "pfctl: " + why + "\n"};
  };
  if (c.disable) {
    if (!stopPf(pf)) return stop("pf not enabled");
    run.note(c, "pf disabled\n");
  }
  if (c.release) {
    uint64_t token = 0;
    const std::string& text = *c.release;
    // strtoull alone would accept blanks, a sign or trailing letters. Twenty digits are enough for
    // the largest 64-bit value.
    bool numeric = !text.empty() && text.size() <= 20 && text.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) token = std::strtoull(text.c_str(), nullptr, 10);
    // Text that is no number is passed as 0, which takeReference does not hand out, so it ends as
    // invalid, or as not enabled when pf is off.
    switch (releaseReference(pf, numeric ? token : 0)) {
      case PfRelease::notEnabled:
        return stop("pf not enabled");
      case PfRelease::invalid:
        return stop("pf: token invalid");
      case PfRelease::released:
        // Still on means that other references remain; the count includes the anonymous one. These
        // messages use err, so -q does not hide them.
        if (pf.enabled) {
          run.err("disable request successful. " + std::to_string(referenceCount(pf)) +
                  " more pf enable reference(s) remaining, pf still enabled.\n");
        } else {
          run.err("pf disabled\n");
        }
        break;
    }
  }
  // Showing comes before flushing, so "-s rules -F rules" prints the rules it is about to remove.
  if (c.show) show(c, anchor, pf, run);
  if (c.flush) flush(c, anchor, pf, run);
  // With -T the -f file has already served as an address list, so it must not be loaded as rules
  // as well.
  if (c.tableCommand) {
    tableCommand(c, input, anchor, pf, run);
  } else if (c.file) {
    loadRules(c, input, anchor, pf, run);
  }
  // Enabling comes after loading, so pf starts with the new rules. A failed load sets the status
  // but does not stop this step.
  if (c.enable) {
    if (!startPf(pf, now())) return stop("pf already enabled");
    run.note(c, "pf enabled\n");
  }
  if (c.enableRef) {
    // Unlike -e, this succeeds on a running pf and adds one more reference. The token outlives
    // this process and must be given to -X to release it.
    uint64_t token = takeReference(pf, static_cast<int>(::getpid()), "pfctl", now());
    run.note(c, "pf enabled\n");
    run.err("Token : " + std::to_string(token) + "\n");
  }
  // Needed even after a run that only shows something, because the run count has changed.
  savePf(pf);
  return run.o;
}

}  // namespace

int main(int argc, char** argv) {
  // pfctl opens /dev/pf first: only root may.
  int fd = ::open(pfDevicePath().c_str(), O_RDWR | O_CLOEXEC);
  // The open is only a test of permission, and failing it ends the program before any state is
  // read or counted.
  if (fd < 0) {
    std::fprintf(stderr, "pfctl: /dev/pf: %s\n", std::strerror(errno));
    return 1;
  }
  ::close(fd);
  return runTool({"pfctl", readFile, act}, argc, argv);
}
