#include "session/dns.h"

#include <set>
#include <string>
#include <vector>

#include "recovery/dns_servers.h"
#include "validation/dns_text.h"
#include "validation/textrules.h"

namespace varnok {

Error applyDns(Journal& journal, std::string_view profileDns) {
  const Admission admit = journal.admitTool();
  auto services = listServices(false, admit);
  if (services.error) return services.error;

  std::vector<std::string> values;
  for (std::string_view rest = profileDns;;) {
    auto comma = rest.find(',');
    values.emplace_back(text::trimSpace(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  // A service listed twice keeps what it had before this session, not the
  // servers the session itself has just set.
  std::set<std::string> changed;
  for (const auto& service : services.value) {
    if (!changed.insert(service).second) continue;
    if (!dns::isServiceName(service)) return fixedError("SERVICE_NAME");
    auto before = readServers(service, admit);
    if (before.error) return before.error;
    if (before.value.size() > dns::maxRecordedServers) return fixedError("DNS_LIST_TOO_LONG");
    JournalEntry intent;
    intent.step = Step::dns;
    intent.name = service;
    intent.before = std::move(before.value);
    intent.set = values;
    if (auto error = journal.append(intent, true)) return error;
    // A failed change is not marked: it may have taken effect in part, and
    // every undo compares or restores anyway.
    if (auto error = setServers(service, values, admit)) return error;
  }
  return {};
}

}  // namespace varnok
