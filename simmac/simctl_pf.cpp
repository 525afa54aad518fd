/*
 * Carries out two simctl commands that look at pf without changing it. One takes a copy of the pf
 * state under the host lock and formats it as a report; the other builds a packet from option
 * pairs and has the rule evaluator judge it. Both return the process's exit status: 64 for words
 * they cannot use, 0 once an answer is printed, and 1 when the evaluator reports an error.
 */
#include "simmac/simctl_pf.h"

#include "simmac/pf_eval.h"
#include "simmac/pf_state.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>

namespace simmac {

namespace {

const char* const verdictUsage =
    "usage: simctl verdict [--dir out|in] [--proto tcp|udp|icmp|icmp6|N] [--to ADDR] [--port N]\n"
    "                      [--from ADDR] [--sport N] [--icmp-type N] [--icmp6-type N] [--uid N] [--on IFACE]\n";

// Accepts plain digits only, so signs and spaces are refused. The cap of ten characters keeps the
// value within a 64-bit long, so stol cannot throw for range; the largest limit used below also
// has ten digits.
std::optional<long> number(const std::string& text, long max) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  long n = std::stol(text);
  return n <= max ? std::optional<long>(n) : std::nullopt;
}

// For example, 93784 seconds is one day and 7384 seconds, shown as "1 days 02:03:04".
std::string duration(long long seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld days %02lld:%02lld:%02lld", seconds / 86400, seconds % 86400 / 3600,
                seconds % 3600 / 60, seconds % 60);
  return buf;
}

std::string plural(size_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

}  // namespace

int simctlPf(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fputs("usage: simctl pf\n", stderr);
    return 64;
  }
  PfState pf;
  {
    // The inner block frees the lock as soon as the copy is made, so formatting and printing do
    // not hold up other programs.
    HostLock lock = lockHost();
    pf = loadPf();
  }
  // Read once, so all the durations in one report are measured from the same moment.
  const long long now = static_cast<long long>(std::time(nullptr));
  std::string out = "pf: ";
  out += pf.enabled ? "enabled for " + duration(now - pf.since) : "disabled";
  out += ", " + plural(pf.tokens.size(), "token") + (pf.anonymousRef ? " and the anonymous -e reference" : "") + "\n";
  for (const auto& t : pf.tokens)
    out += "  token " + std::to_string(t.value) + "  taken by " + t.process + " (pid " + std::to_string(t.pid) +
           ") " + duration(now - t.taken) + " ago\n";
  if (!pf.skip.empty()) {
    out += "set skip on";
    for (const auto& i : pf.skip) out += " " + i;
    out += "\n";
  }
  bool hooked = false;
  // The main ruleset is stored under the empty path. Only its own rules are searched, not those
  // inside other anchors.
  if (auto main = pf.rulesets.find(""); main != pf.rulesets.end())
    for (const auto& r : main->second.rules) hooked = hooked || (r.action == PfAction::anchor && r.anchor == "com.apple/*");
  out += std::string("main ruleset calls anchor \"com.apple/*\": ") + (hooked ? "yes" : "no") + "\n\nRulesets\n";
  for (const auto& [path, rs] : pf.rulesets) {
    std::string name = path.empty() ? "(main)" : path;
    // Names are padded to 32 columns; a longer one still gets a single space before the count.
    out += "  " + name + std::string(name.size() < 32 ? 32 - name.size() : 1, ' ') + plural(rs.rules.size(), "rule");
    for (const auto& t : rs.tables)
      out += ", <" + t.name + "> " + std::to_string(t.entries.size()) + (t.entries.size() == 1 ? " entry" : " entries");
    out += "\n";
  }
  if (pf.rulesets.empty()) out += "  (none)\n";
  std::cout << out;
  return 0;
}

int simctlVerdict(const std::vector<std::string>& args) {
  Packet p;
  // Options come in pairs, and when one is repeated the last value wins.
  for (size_t n = 0; n < args.size(); n += 2) {
    if (n + 1 == args.size()) {
      std::fputs(verdictUsage, stderr);
      return 64;
    }
    const std::string& opt = args[n];
    const std::string& value = args[n + 1];
    std::optional<long> v;
    if (opt == "--port" || opt == "--sport" || opt == "--icmp-type" || opt == "--icmp6-type" || opt == "--uid") {
      // The limit depends on the option: the uid limit still fits the 32-bit field it is cast to
      // below, ports end at 65535 and ICMP types at 255.
      v = number(value, opt == "--uid" ? 4294967294L : opt == "--port" || opt == "--sport" ? 65535 : 255);
      if (!v) {
        std::fprintf(stderr, "simctl: %s: bad value %s\n", opt.c_str(), value.c_str());
        return 64;
      }
    }
    // The text options are stored as typed, with no check here.
    if (opt == "--dir") {
      p.dir = value;
    } else if (opt == "--proto") {
      p.proto = value;
    } else if (opt == "--to") {
      p.to = value;
    } else if (opt == "--from") {
      p.from = value;
    } else if (opt == "--on") {
      p.on = value;
    } else if (opt == "--port") {
      p.port = static_cast<int>(*v);
    } else if (opt == "--sport") {
      p.sport = static_cast<int>(*v);
    } else if (opt == "--icmp-type" || opt == "--icmp6-type") {
      // Both ICMP options fill the same field, so the later of the two counts.
      p.icmpType = static_cast<int>(*v);
    } else if (opt == "--uid") {
      p.uid = static_cast<uint32_t>(*v);
    } else {
      std::fputs(verdictUsage, stderr);
      return 64;
    }
  }
  Verdict verdict = pfVerdict(p);
  // Only an evaluation error gives status 1. A "block" verdict is a normal answer and exits with
  // 0, so scripts must read the printed line.
  if (!verdict.error.empty()) {
    std::fprintf(stderr, "simctl: %s\n", verdict.error.c_str());
    return 1;
  }
  std::cout << verdictLine(verdict) << "\n";
  return 0;
}

}  // namespace simmac
