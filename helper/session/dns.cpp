#include "session/dns.h"

#include <set>
#include <string>
#include <vector>

#include "recovery/dns_servers.h"
#include "validation/dns_text.h"
#include "validation/textrules.h"

namespace varnok {

std::vector<std::string> profileServers(std::string_view profileDns) {
  std::vector<std::string> values;
  for (std::string_view rest = profileDns;;) {
    auto comma = rest.find(',');
    values.emplace_back(text::trimSpace(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return values;
}

Error setServiceDns(Journal& journal, const std::string& service, const std::vector<std::string>& servers) {
  const Admission admit = journal.admitTool();
  if (!dns::isServiceName(service)) return fixedError("SERVICE_NAME");
  auto before = readServers(service, admit);
  if (before.error) return before.error;
  if (before.value.size() > dns::maxRecordedServers) return fixedError("DNS_LIST_TOO_LONG");
  JournalEntry intent;
  intent.step = Step::dns;
  intent.name = service;
  intent.before = std::move(before.value);
  intent.set = servers;
  if (auto error = journal.append(intent, true)) return error;
  // A failed change is not marked: it may have taken effect in part, and
  // every undo compares or restores anyway.
  return setServers(service, servers, admit);
}

Error applyDns(Journal& journal, const std::vector<std::string>& servers, std::vector<std::string>& changed) {
  auto services = listServices(false, journal.admitTool());
  if (services.error) return services.error;
  // A service listed twice keeps what it had before this session, not the
  // servers the session itself has just set.
  std::set<std::string> seen;
  for (const auto& service : services.value) {
    if (!seen.insert(service).second) continue;
    changed.push_back(service);
    if (auto error = setServiceDns(journal, service, servers)) return error;
  }
  return {};
}

}  // namespace varnok
