#include "session/dns.h"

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

Error setServiceDns(Journal& journal, const std::string& service, const std::vector<std::string>& servers,
                    std::vector<std::string>& had) {
  if (!dns::isServiceName(service)) return fixedError("SERVICE_NAME");
  auto before = readServers(service, journal.admitTool());
  if (before.error) return before.error;
  had = before.value;
  if (auto error = recordServiceDns(journal, service, before.value, servers)) return error;
  // A failed change is not marked: it may have taken effect in part, and
  // every undo compares or restores anyway.
  return setServers(service, servers, journal.admitTool());
}

Error recordServiceDns(Journal& journal, const std::string& service, const std::vector<std::string>& before,
                       const std::vector<std::string>& servers) {
  if (!dns::isServiceName(service)) return fixedError("SERVICE_NAME");
  if (before.size() > dns::maxRecordedServers) return fixedError("DNS_LIST_TOO_LONG");
  JournalEntry intent;
  intent.step = Step::dns;
  intent.name = service;
  intent.before = before;
  intent.set = servers;
  return journal.append(intent, true);
}

Error applyDns(Journal& journal, const std::vector<std::string>& servers,
               std::map<std::string, std::vector<std::string>>& changed) {
  auto services = listServices(false, journal.admitTool());
  if (services.error) return services.error;
  // A service listed twice keeps what it had before this session, not the
  // servers the session itself has just set.
  for (const auto& service : services.value) {
    if (changed.count(service)) continue;
    std::vector<std::string> had;
    const Error error = setServiceDns(journal, service, servers, had);
    if (!had.empty()) changed[service] = std::move(had);
    if (error) return error;
  }
  return {};
}

}  // namespace varnok
