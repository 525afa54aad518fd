// The DNS servers of macOS's network services, through networksetup: listing
// the services, reading a service's servers, setting them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "system/runner.h"

namespace varnok {

// The service names of a "-listallnetworkservices" listing: the header line,
// blank lines and disabled ("*") services left out.
std::vector<std::string> enabledServices(std::string_view listing);
// Every service of a listing, disabled ones included: they keep their servers.
std::vector<std::string> allServices(std::string_view listing);

// The servers a "-getdnsservers" query printed, scoped IPv6 servers
// ("fe80::1%en0") included, or {"Empty"} when its first field is not a server
// (macOS prints a sentence then).
std::vector<std::string> previousServers(std::string_view output);
// The same list: equal texts, or the same addresses.
bool sameServers(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Lists the services (all of them, or only the enabled ones).
Result<std::vector<std::string>> listServices(bool disabledToo, const Admission& admit = {});
// Both lists from one listing.
struct ServiceList {
  std::vector<std::string> all;
  std::vector<std::string> enabled;
};
Result<ServiceList> listAllServices(const Admission& admit = {});
// A service's servers, {"Empty"} for none.
Result<std::vector<std::string>> readServers(const std::string& service, const Admission& admit = {});
// Sets a service's servers ({"Empty"} clears them) and reads them back: the
// read-back, not networksetup's exit status, says whether it took. Error
// "DNS_NOT_SET" when the service holds other servers afterwards.
Error setServers(const std::string& service, const std::vector<std::string>& servers, const Admission& admit = {});

}  // namespace varnok
