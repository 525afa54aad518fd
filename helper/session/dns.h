// The profile's DNS servers on every enabled network service. Each service's
// own servers reach the disk in the journal before its change: DNS settings
// outlive a power loss.
#pragma once

#include <string_view>

#include "core/error.h"
#include "recovery/journal.h"

namespace varnok {

// Errors: the listing's or a query's, "SERVICE_NAME" for a service whose name
// could not be recorded, "DNS_LIST_TOO_LONG" for one with more servers than can
// be, "DNS_NOT_SET" when a service does not hold the profile's servers after
// its change.
Error applyDns(Journal& journal, std::string_view profileDns);

}  // namespace varnok
