// The profile's DNS servers on every enabled network service. Each service's
// own servers reach the disk in the journal before its change: DNS settings
// outlive a power loss.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "recovery/journal.h"

namespace varnok {

// The profile's DNS value ("10.8.0.1, fd00::1") as the server list it sets.
std::vector<std::string> profileServers(std::string_view profileDns);

// Gives one service the servers, its own recorded first; `had` gets its own
// once they are read, also when a later step fails. Errors: a query's,
// "SERVICE_NAME" for a service whose name could not be recorded,
// "DNS_LIST_TOO_LONG" for one with more servers than can be, "DNS_NOT_SET" when
// the service does not hold the servers after its change.
Error setServiceDns(Journal& journal, const std::string& service, const std::vector<std::string>& servers,
                    std::vector<std::string>& had);
// Records, on the disk, that the service had `before` (read by the caller) and
// is about to get `servers`; setServers then makes the change.
Error recordServiceDns(Journal& journal, const std::string& service, const std::vector<std::string>& before,
                       const std::vector<std::string>& servers);

// Every enabled service in turn; the listing's error or the first service's.
// `changed` gets each service given the servers (the one that failed too),
// with the servers it had.
Error applyDns(Journal& journal, const std::vector<std::string>& servers,
               std::map<std::string, std::vector<std::string>>& changed);

}  // namespace varnok
