/*
 * Drives macOS's packet filter through pfctl and judges the outcome mostly by what pfctl prints.
 * The upper functions are parsers over text alone; the lower ones run the tool, pass on a failed
 * run and hand the output to a parser. Loading and flushing the anchor both list it afterwards and
 * compare the labels found. Enabling yields a token, which release needs to give that reference
 * back, while the reference list shows which tokens are held and by which pid. The parsers work on
 * views into the output, so whatever outlives it is copied into strings.
 */
#include "recovery/pf.h"

#include <charconv>

#include "build_config.h"
#include "validation/textrules.h"

namespace varnok::pf {
namespace {

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto newline = text.find('\n');
    // Blank lines stay in the list as empty views, and a last line without a newline counts:
    // "a\n\nb" gives "a", "" and "b". A newline at the very end adds no further line.
    out.push_back(text::trimSpace(text.substr(0, newline)));
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && text::isSpace(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !text::isSpace(line[i])) ++i;
    // Blanks at the end of the line leave i equal to start, and no empty field is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class Number>
std::optional<Number> number(std::string_view text) {
  if (!text::isNumber(text)) return std::nullopt;
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses a value too large for Number, such as 4294967296 for an int, and a text that was read
  // only in part.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "HH:MM:SS".
std::optional<std::chrono::seconds> clock(std::string_view text) {
  // The length is tested before the colons are indexed. "01:02:03" gives 3600 + 120 + 3 = 3723
  // seconds.
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  auto h = number<int>(text.substr(0, 2)), m = number<int>(text.substr(3, 2)), s = number<int>(text.substr(6, 2));
  if (!h || !m || !s) return std::nullopt;
  return std::chrono::hours(*h) + std::chrono::minutes(*m) + std::chrono::seconds(*s);
}

// A run that ended by itself, whatever its status: its output can be judged.
// One that did not start, was killed or ran out of time tells nothing.
bool endedByItself(const RunResult& result) {
  // Depends on the runner's wording for a non-zero exit; if that text changes, flushAnchor takes
  // the refusal of a vanished anchor for a failed run.
  return !result.error || result.error.text.starts_with("exit status");
}

RunResult pfctl(const std::vector<std::string>& args, const Admission& admit) {
  return run(cfg::pfctlTool, args, admit);
}

}  // namespace

bool evaluatesAppleAnchors(std::string_view mainRules) {
  for (auto line : lines(mainRules)) {
    // The whole trimmed line has to match, so an anchor line with further conditions does not
    // count.
    if (line == "anchor \"com.apple/*\" all") return true;
  }
  return false;
}

std::optional<std::uint64_t> enableToken(std::string_view output) {
  for (auto line : lines(output)) {
    auto words = fields(line);
    // The colon must stand as a field of its own: "Token : 77" has three fields and gives 77. The
    // first such line decides, even when its number cannot be read.
    if (words.size() == 3 && words[0] == "Token" && words[1] == ":") return number<std::uint64_t>(words[2]);
  }
  return std::nullopt;
}

// An empty list means that no reference is held, nullopt that a row could not be read. One bad row
// refuses the whole output, since a skipped one would make its token look released.
std::optional<std::vector<Reference>> parseReferences(std::string_view output) {
  std::vector<Reference> found;
  bool table = false;
  for (auto line : lines(output)) {
    // Blank lines have to go here, because line.front() below needs at least one character.
    if (line == "TOKENS:" || line.empty()) continue;
    if (line.starts_with("PID") && line.find("TOKEN") != std::string_view::npos) {
      table = true;
      continue;
    }
    // A row begins with its pid; anything else is pfctl's notice (ALTQ),
    // which standard error may put anywhere, or "No pf starter references held".
    if (!table || !(line.front() >= '0' && line.front() <= '9')) continue;
    // PID, the process name (which may hold blanks), TOKEN, "D days HH:MM:SS".
    auto words = fields(line);
    // The fields after the name are counted from the end, as the name's word count varies. In "412
    // my tool 77 3 days 01:00:00" the fourth from the end is the token 77 and the third from the
    // end the 3 days.
    if (words.size() < 6 || words[words.size() - 2] != "days") return std::nullopt;
    auto pid = number<pid_t>(words[0]);
    auto token = number<std::uint64_t>(words[words.size() - 4]);
    auto days = number<int>(words[words.size() - 3]);
    auto time = clock(words.back());
    if (!pid || !token || !days || !time) return std::nullopt;
    Reference reference;
    reference.pid = *pid;
    reference.token = *token;
    // 3 days and 01:00:00 make 73 hours.
    reference.age = std::chrono::hours(24 * *days) + *time;
    // Both fields are views into this line, so their pointers give the name's offset and length:
    // from the second field to the end of the one before the token, inner blanks as printed.
    const auto name = line.substr(words[1].data() - line.data(),
                                  words[words.size() - 5].data() + words[words.size() - 5].size() - words[1].data());
    reference.process = std::string(name);
    found.push_back(std::move(reference));
  }
  return found;
}

std::vector<std::string> ruleLabels(std::string_view rules, std::string_view ourPrefix, bool& other) {
  std::vector<std::string> labels;
  other = false;
  for (auto line : lines(rules)) {
    // A rule begins with its action; pfctl's complaints and notices do not.
    if (!line.starts_with("pass") && !line.starts_with("block") && !line.starts_with("match") &&
        !line.starts_with("anchor")) {
      continue;
    }
    auto at = line.find("label \"");
    std::string_view label;
    if (at != std::string_view::npos) {
      // Seven characters, label, a blank and the quote, are skipped; the text up to the next quote
      // is the label.
      label = line.substr(at + 7);
      label = label.substr(0, label.find('"'));
    }
    // A rule without a label has an empty one here, which lacks any non-empty prefix and so counts
    // as someone else's.
    if (label.substr(0, ourPrefix.size()) != ourPrefix) {
      other = true;
      continue;
    }
    // pfctl may expand one written rule into several that carry the same label. Neighbours are
    // merged, so A A B gives A B, but A B A stays as it is.
    if (labels.empty() || labels.back() != label) labels.emplace_back(label);
  }
  return labels;
}

bool listed(const std::vector<Reference>& references, std::uint64_t token) {
  for (const auto& reference : references) {
    if (reference.token == token) return true;
  }
  return false;
}

// The stricter form: a token now held by another pid does not count.
bool listed(const std::vector<Reference>& references, std::uint64_t token, pid_t taker) {
  for (const auto& reference : references) {
    if (reference.token == token && reference.pid == taker) return true;
  }
  return false;
}

Result<bool> appleAnchorsEvaluated(const Admission& admit) {
  auto result = pfctl({"-s", "rules"}, admit);
  if (result.error) return {false, result.error};
  return {evaluatesAppleAnchors(result.output), {}};
}

Error loadAnchor(std::string_view rules, const std::vector<std::string>& labels, const Admission& admit) {
  auto loaded = runWithInput(cfg::pfctlTool, {"-a", cfg::pfAnchor, "-f", "-"}, rules, admit);
  if (loaded.error) return loaded.error;
  auto back = pfctl({"-a", cfg::pfAnchor, "-s", "rules"}, admit);
  if (back.error) return back.error;
  bool other = false;
  // ruleLabels sets other before it is read, as the left side of || runs first. Labels must match
  // in order, so the caller lists them in rule order with equal neighbours given once.
  if (ruleLabels(back.output, labelPrefix, other) != labels || other) return fixedError("PF_RULES_NOT_LOADED");
  return {};
}

Error flushAnchor(const Admission& admit) {
  // On an anchor that is not there it still exits 0, with a complaint.
  auto flushed = pfctl({"-a", cfg::pfAnchor, "-F", "all"}, admit);
  // Unlike in the listing below, a non-zero exit is an error here.
  if (flushed.error) return flushed.error;
  // An anchor that is gone is refused ("DIOCGETRULES: Invalid argument"): judged by what it lists.
  auto back = pfctl({"-a", cfg::pfAnchor, "-s", "rules"}, admit);
  if (!endedByItself(back)) return back.error;
  bool other = false;
  if (!ruleLabels(back.output, labelPrefix, other).empty() || other) return fixedError("PF_RULES_NOT_FLUSHED");
  return {};
}

Result<std::uint64_t> enable(const Admission& admit) {
  auto result = pfctl({"-E"}, admit);
  if (result.error) return {0, result.error};
  auto token = enableToken(result.output);
  // pfctl has already succeeded at this point, so pf may be enabled although no token can be
  // returned.
  if (!token) return {0, fixedError("PF_NO_TOKEN")};
  return {*token, {}};
}

Result<std::vector<Reference>> references(const Admission& admit) {
  auto result = pfctl({"-s", "References"}, admit);
  if (result.error) return {{}, result.error};
  auto parsed = parseReferences(result.output);
  if (!parsed) return {{}, fixedError("PF_REFERENCES_UNREADABLE")};
  return {std::move(*parsed), {}};
}

Error release(std::uint64_t token, const Admission& admit) {
  // Gives back this one reference; those held by others are left in place. The run's own result is
  // the answer, with no listing afterwards.
  return pfctl({"-X", std::to_string(token)}, admit).error;
}

}  // namespace varnok::pf
