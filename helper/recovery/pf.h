// pf through pfctl: the kill switch's anchor below Apple's anchor point, and
// the enable reference (a token) that keeps pf running for it. pfctl itself is
// not published and its wording is partly unknown: every run is judged by its
// exit status and by reading back what it did, never by its words alone.
//
// Never used: "-d" (it stops pf under everyone else's rules and voids every
// token), "-F" without "-a" (it flushes the main ruleset: Apple's anchor
// point) and "-F states" (every user's connections).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "system/runner.h"

namespace varnok::pf {

// One enable reference as "pfctl -s References" lists it: tokens belong to no
// process; the pid and name are those of the pfctl that took it.
struct Reference {
  pid_t pid = 0;
  std::string process;
  std::uint64_t token = 0;
  std::chrono::seconds age{0};
};

// Readers of what pfctl printed (standard output and error together).
// The main ruleset ("-s rules") still evaluates Apple's anchor point.
bool evaluatesAppleAnchors(std::string_view mainRules);
// The token "-E" took: its "Token : N" line.
std::optional<std::uint64_t> enableToken(std::string_view output);
// Every reference listed; none when a row cannot be read.
std::optional<std::vector<Reference>> parseReferences(std::string_view output);
// The labels of the rules an anchor lists ("-a A -s rules"), in order, once
// each; `other` tells whether it lists any rule without a label of ours.
std::vector<std::string> ruleLabels(std::string_view rules, std::string_view ourPrefix, bool& other);

// The runs. Errors: the run's own, or a fixed text when the read-back
// disagrees.
Result<bool> appleAnchorsEvaluated(const Admission& admit);
// Loads the anchor's rules (and the tables its text defines) in one
// transaction, then reads them back: every label of `labels`, in order, and
// nothing else ("PF_RULES_NOT_LOADED").
Error loadAnchor(std::string_view rules, const std::vector<std::string>& labels, const Admission& admit);
// Flushes the anchor's rules and tables and reads back that none is left
// ("PF_RULES_NOT_FLUSHED").
Error flushAnchor(const Admission& admit);
Result<std::uint64_t> enable(const Admission& admit);
Result<std::vector<Reference>> references(const Admission& admit);
// Releases one token ("pfctl -X"): the caller has just seen it listed.
Error release(std::uint64_t token, const Admission& admit);

bool listed(const std::vector<Reference>& references, std::uint64_t token);
// Listed as taken by the pfctl of that pid.
bool listed(const std::vector<Reference>& references, std::uint64_t token, pid_t taker);

// The prefix of every label of ours.
inline constexpr std::string_view labelPrefix = "varnok-";

}  // namespace varnok::pf
