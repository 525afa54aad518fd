// simctl's pf verbs: `simctl pf` and `simctl verdict`.
#pragma once

#include <string>
#include <vector>

namespace simmac {

// The pf state for a human: on or off, references, rulesets.
int simctlPf(const std::vector<std::string>& args);
// One packet through the loaded rules: "pass" or "block" and the deciding label.
int simctlVerdict(const std::vector<std::string>& args);

}  // namespace simmac
