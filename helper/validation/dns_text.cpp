/*
 * Vets DNS server texts and service names, leaving address syntax to ip::parseAddress.
 */
#include "validation/dns_text.h"

#include "validation/ipaddr.h"
#include "validation/textrules.h"

namespace varnok::dns {

bool isServerText(std::string_view s) {
  const auto percent = s.find('%');
  // Without "%" the whole text is the address.
  auto address = ip::parseAddress(s.substr(0, percent));
  if (!address) return false;
  if (percent == std::string_view::npos) return true;
  std::string_view zone = s.substr(percent + 1);
  if (!address->v6 || zone.empty() || zone.size() > 15) return false;
  for (char c : zone) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '_' || c == '-';
    if (!safe) return false;
  }
  return true;
}

bool isServiceName(std::string_view s) {
  if (s.empty() || s.size() > 255 || s.front() == '*' || text::trimSpace(s) != s) return false;
  // Unsigned matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and fail the
  // control test below.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return text::isUtf8(s);
}

}  // namespace varnok::dns
