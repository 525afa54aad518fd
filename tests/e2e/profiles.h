// Profiles used by the end-to-end tests.
#pragma once

#include <string>

namespace e2e {

inline std::string profileWith(const std::string& endpoint, const std::string& address = "10.8.0.2/32, fd00::2/128") {
  return "[Interface]\n"
         "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
         "Address = " + address + "\n"
         "DNS = 10.8.0.1, fd00::1\n"
         "MTU = 1420\n"
         "Jc = 4\n"
         "H1 = 1-100\n"
         "[Peer]\n"
         "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
         "Endpoint = " + endpoint + "\n"
         "AllowedIPs = 0.0.0.0/0, ::/0\n"
         "PersistentKeepalive = 25\n";
}

// A documentation address: resolving a literal sends nothing anywhere, and the
// simulated tools never open a socket.
inline const std::string normalProfile = profileWith("203.0.113.7:51820");
inline const std::string probeProfile = profileWith("127.0.0.1:51820");

}  // namespace e2e
