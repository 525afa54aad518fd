// pf in the simulated kernel: whether it runs, who holds a reference on it,
// and its rulesets (the main one and every anchor), kept in .simmac/pf.json
// under the host lock. A missing file is pf as the Mac boots: off, no
// references, the rules of /etc/pf.conf.
#pragma once

#include "simmac/pf_parse.h"
#include "simmac/pf_rules.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace simmac {

// An enable reference (`pfctl -E`). It belongs to no process: the pid and
// name are those of whoever took it, kept for `pfctl -s References`.
struct PfToken {
  uint64_t value = 0;
  int pid = 0;
  std::string process;
  long long taken = 0;  // seconds since the epoch
};

struct PfRuleset {
  std::vector<PfRule> rules;  // every kind, in load order
  std::vector<PfTable> tables;
};

struct PfState {
  bool enabled = false;
  long long since = 0;        // when pf last started, seconds since the epoch
  bool anonymousRef = false;  // `pfctl -e`'s reference: at most one, cleared only by -d
  std::vector<PfToken> tokens;  // newest first
  long runs = 0;                // pfctl runs that opened /dev/pf
  std::vector<std::string> skip;  // `set skip on` of the main ruleset
  std::map<std::string, PfRuleset> rulesets;  // by anchor path, "" the main ruleset; none empty
};

std::string pfStatePath();   // <root>/.simmac/pf.json
std::string pfDevicePath();  // <root>/dev/pf: mode 0600, what only root may open
// A path on the Mac, under the simulated root.
std::string macPath(const std::string& path);

nlohmann::json toJson(const PfState& s);
PfState pfStateFromJson(const nlohmann::json& j);

// Callers hold the host lock.
PfState loadPf();
void savePf(const PfState& s);
// What a restart leaves: the next load is the boot's state.
void resetPf();
PfState bootPf();

// DIOCSTARTREF: pf starts if it was off; the token is a kernel address, as
// xnu's are, and a released one is handed out again.
uint64_t takeReference(PfState& s, int pid, const std::string& process, long long now);
enum class PfRelease { released, notEnabled, invalid };
// DIOCSTOPREF: pf stops with its last reference.
PfRelease releaseReference(PfState& s, uint64_t token);
int referenceCount(const PfState& s);  // tokens and the anonymous one
// DIOCSTART: pf starts with an anonymous reference. On a running pf it
// returns false, and yet adds the anonymous reference when there is none.
bool startPf(PfState& s, long long now);
// DIOCSTOP: every reference goes; false when pf was not running.
bool stopPf(PfState& s);

// Where an anchor call leads: NAME relative to the calling ruleset, or
// absolute after "/"; a trailing "/*" calls every child instead.
std::string anchorPath(const std::string& caller, const std::string& name, bool* wildcard = nullptr);
bool anchorExists(const PfState& s, const std::string& path);
// The direct children of an anchor, in byte order of the path.
std::vector<std::string> childAnchors(const PfState& s, const std::string& path);
// A table as a rule of `ruleset` sees it: its own, else the main ruleset's.
const PfTable* findTable(const PfState& s, const std::string& ruleset, const std::string& name);

// Loads a configuration into the ruleset at `anchor` ("" the main ruleset) in
// one transaction, with the anchors it loads: its rules, the tables it defines
// and, for the main ruleset, its options replace the old. Nothing changes when
// an error is returned ("<file>:<line>: syntax error", or why a file could not be read).
std::vector<std::string> loadPfConfig(PfState& s, const std::string& anchor, const std::string& text,
                                      const std::string& name);
// Drops a ruleset's rules of the given kinds; its tables with `tables`.
// Returns how many tables went.
int flushRuleset(PfState& s, const std::string& anchor, bool rules, bool nat, bool tables);

}  // namespace simmac
