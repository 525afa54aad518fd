// The pf.conf grammar as pfctl reads it: filter rules with their lists
// expanded the way pfctl expands them, anchor calls, tables, anchors to load,
// options. What is not read here is a syntax error, never skipped.
#pragma once

#include "simmac/pf_rules.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simmac {

// `load anchor "NAME" from "FILE"`: NAME relative to the ruleset being loaded,
// FILE a path on the Mac.
struct PfLoadAnchor {
  std::string name;
  std::string file;
};

struct PfConfig {
  std::vector<PfRule> rules;  // in file order, each list expanded
  std::vector<PfTable> tables;
  std::vector<PfLoadAnchor> loads;
  std::optional<std::vector<std::string>> skip;  // `set skip on ...`
  std::vector<std::string> errors;  // "<name>:<line>: <why>", one per refused line
};

// `name` is how errors name the text ("stdin" for standard input). `set`
// lines are parsed either way but apply only to the main ruleset.
PfConfig parsePfConfig(std::string_view text, const std::string& name, bool mainRuleset);

// One rule in the form pfctl prints it, as the simulated kernel keeps it.
std::optional<PfRule> parsePfRule(std::string_view line);

// The addresses of a table file or of `-T` arguments: words separated by
// blanks, commas or newlines, `#` comments. Nothing when a word is not an address.
std::optional<std::vector<PfTableEntry>> parseTableWords(std::string_view text, std::string& bad);

}  // namespace simmac
