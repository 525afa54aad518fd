/*
 * Reads and changes the DNS servers of network services by running networksetup and parsing the
 * text it prints. Listings become service names, and a service's answer becomes a server list that
 * setServers accepts again as it stands. Setting ends with a fresh read and a comparison, so
 * success rests on what the system reports.
 */
#include "recovery/dns_servers.h"

#include "build_config.h"
#include "validation/dns_text.h"
#include "validation/ipaddr.h"
#include "validation/textrules.h"

namespace varnok {
namespace {

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> result;
  for (std::size_t i = 0; i < s.size();) {
    while (i < s.size() && text::isSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !text::isSpace(s[i])) ++i;
    if (i > start) result.push_back(s.substr(start, i - start));
  }
  return result;
}

// The first line is a heading and is skipped by its number. A leading '*' marks a disabled
// service: "*Wi-Fi" is dropped, or with `disabledToo` returned as "Wi-Fi", the name without its
// mark.
std::vector<std::string> services(std::string_view listing, bool disabledToo) {
  listing = text::trimSpace(listing);
  std::vector<std::string> names;
  for (std::size_t number = 0; !listing.empty(); ++number) {
    auto newline = listing.find('\n');
    std::string_view line = text::trimSpace(listing.substr(0, newline));
    listing.remove_prefix(newline == std::string_view::npos ? listing.size() : newline + 1);
    if (number == 0 || line.empty()) continue;
    if (line.front() == '*') {
      if (!disabledToo) continue;
      line = text::trimSpace(line.substr(1));
      if (line.empty()) continue;
    }
    names.emplace_back(line);
  }
  return names;
}

}  // namespace

std::vector<std::string> enabledServices(std::string_view listing) { return services(listing, false); }

std::vector<std::string> allServices(std::string_view listing) { return services(listing, true); }

std::vector<std::string> previousServers(std::string_view output) {
  std::vector<std::string> servers;
  for (std::string_view field : fields(output)) {
    // A sentence ("There aren't any DNS Servers set on ...") does not begin
    // with a server; inside a list, a field that is no server is left out.
    if (dns::isServerText(field)) {
      servers.emplace_back(field);
    } else if (servers.empty()) {
      break;
    }
  }
  // "Empty" is the word networksetup takes to clear the list, so a service without servers can be
  // restored by passing this result to setServers.
  if (servers.empty()) return {"Empty"};
  return servers;
}

bool sameServers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t n = 0; n < a.size(); ++n) {
    // Text is compared first because "Empty" is no address, yet must equal itself. Parsing then
    // lets two spellings of one address match. Order counts: the same servers swapped are
    // different.
    if (a[n] == b[n]) continue;
    auto x = ip::parseAddress(a[n]);
    auto y = ip::parseAddress(b[n]);
    if (!x || !y || !(*x == *y)) return false;
  }
  return true;
}

Result<std::vector<std::string>> listServices(bool disabledToo, const Admission& admit) {
  auto listing = run(cfg::networksetupTool, {"-listallnetworkservices"}, admit);
  if (listing.error) return {{}, listing.error};
  return {services(listing.output, disabledToo), {}};
}

Result<ServiceList> listAllServices(const Admission& admit) {
  auto listing = run(cfg::networksetupTool, {"-listallnetworkservices"}, admit);
  if (listing.error) return {{}, listing.error};
  // Both lists come from one run, so they describe the same moment; the full list goes first.
  return {{services(listing.output, true), services(listing.output, false)}, {}};
}

Result<std::vector<std::string>> readServers(const std::string& service, const Admission& admit) {
  auto query = run(cfg::networksetupTool, {"-getdnsservers", service}, admit);
  if (query.error) return {{}, query.error};
  return {previousServers(query.output), {}};
}

Error setServers(const std::string& service, const std::vector<std::string>& servers, const Admission& admit) {
  std::vector<std::string> args = {"-setdnsservers", service};
  args.insert(args.end(), servers.begin(), servers.end());
  (void)run(cfg::networksetupTool, args, admit);  // its status is not known to tell
  // Clearing passes this check too: with no servers left, the read gives {"Empty"}, equal to the
  // {"Empty"} that was asked for.
  auto now = readServers(service, admit);
  if (now.error) return now.error;
  return sameServers(now.value, servers) ? Error{} : fixedError("DNS_NOT_SET");
}

}  // namespace varnok
