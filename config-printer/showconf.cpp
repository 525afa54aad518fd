// The control tool's "showconf" subcommand: reads a running device's whole
// configuration and prints it as INI text, the engine's extended parameters
// included.
//
// The control tool is a C program linked with the C linker, so this module
// uses the C library only: no exceptions, no RTTI, no operator new, nothing
// that needs the C++ runtime library. The tables below are constant-
// initialised, so they need no guard or start-up code either.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "control_tool.h"
#include "showconf.h"

// getnameinfo is told the exact size of each form.
static_assert(sizeof(sockaddr_in) == 16, "IPv4 socket address is 16 bytes");
static_assert(sizeof(sockaddr_in6) == 28, "IPv6 socket address is 28 bytes");
static_assert(sizeof(wg_endpoint) >= 28, "endpoint holds the IPv6 form");
#ifdef __APPLE__
static_assert(AF_INET == WG_FAMILY_IPV4 && AF_INET6 == WG_FAMILY_IPV6,
              "the reader stores the platform's own families");
static_assert((NI_NUMERICHOST | NI_NUMERICSERV | NI_DGRAM) == 0x1a,
              "numeric host, numeric service, datagram service");
#endif

namespace {

struct u16_line {
  uint32_t bit;
  const char *key;
  uint16_t wgdevice::*value;
};

struct u32_range_line {
  uint32_t bit;
  const char *key;
  u32_range wgdevice::*value;
};

struct text_line {
  uint32_t bit;
  const char *key;
  char *wgdevice::*value;
};

struct u16_range_line {
  uint32_t bit;
  const char *key;
  u16_range wgdevice::*value;
};

// Output order. S3 and S4 have bits above H1..H4 but print right after S2.
const u16_line junk_lines[] = {
    {WGDEVICE_HAS_JC, "Jc", &wgdevice::jc},
    {WGDEVICE_HAS_JMIN, "Jmin", &wgdevice::jmin},
    {WGDEVICE_HAS_JMAX, "Jmax", &wgdevice::jmax},
    {WGDEVICE_HAS_S1, "S1", &wgdevice::s1},
    {WGDEVICE_HAS_S2, "S2", &wgdevice::s2},
    {WGDEVICE_HAS_S3, "S3", &wgdevice::s3},
    {WGDEVICE_HAS_S4, "S4", &wgdevice::s4},
};

const u32_range_line header_lines[] = {
    {WGDEVICE_HAS_H1, "H1", &wgdevice::h1},
    {WGDEVICE_HAS_H2, "H2", &wgdevice::h2},
    {WGDEVICE_HAS_H3, "H3", &wgdevice::h3},
    {WGDEVICE_HAS_H4, "H4", &wgdevice::h4},
};

const text_line i_text_lines[] = {
    {WGDEVICE_HAS_I1, "I1", &wgdevice::i1},
    {WGDEVICE_HAS_I2, "I2", &wgdevice::i2},
    {WGDEVICE_HAS_I3, "I3", &wgdevice::i3},
    {WGDEVICE_HAS_I4, "I4", &wgdevice::i4},
    {WGDEVICE_HAS_I5, "I5", &wgdevice::i5},
};

const u16_range_line timing_lines[] = {
    {WGDEVICE_HAS_CONTENT_PADDING_ADDITION, "ContentPaddingAddition",
     &wgdevice::content_padding_addition},
    {WGDEVICE_HAS_REKEY_AFTER_TIME, "RekeyAfterTime", &wgdevice::rekey_after_time},
    {WGDEVICE_HAS_REKEY_TIMEOUT, "RekeyTimeout", &wgdevice::rekey_timeout},
    {WGDEVICE_HAS_REJECT_AFTER_TIME, "RejectAfterTime", &wgdevice::reject_after_time},
    {WGDEVICE_HAS_KEEPALIVE_TIMEOUT, "KeepaliveTimeout", &wgdevice::keepalive_timeout},
    {WGDEVICE_HAS_MAX_HANDSHAKE_ATTEMPTS, "MaxHandshakeAttempts",
     &wgdevice::max_handshake_attempts},
};

}  // namespace

static const char *on_off(uint8_t value) { return (value & 1) ? "on" : "off"; }

// The reader stores families in the macOS numbering; the host's may differ.
static int platform_family(unsigned family) {
  switch (family) {
    case WG_FAMILY_IPV4:
      return AF_INET;
    case WG_FAMILY_IPV6:
      return AF_INET6;
    default:
      return AF_UNSPEC;
  }
}

static void free_wgdevice(wgdevice *dev) {
  if (!dev) return;
  for (wgpeer *peer = dev->first_peer, *next_peer; peer; peer = next_peer) {
    next_peer = peer->next_peer;
    for (wgallowedip *ip = peer->first_allowedip, *next_ip; ip; ip = next_ip) {
      next_ip = ip->next;
      free(ip);
    }
    free(peer);
  }
  free(dev->i1);
  free(dev->i2);
  free(dev->i3);
  free(dev->i4);
  free(dev->i5);
  free(dev);
}

static void print_interface(const wgdevice *dev, char key_text[WG_KEY_B64_LEN]) {
  printf("[Interface]\n");
  if (dev->listen_port) printf("ListenPort = %u\n", static_cast<unsigned>(dev->listen_port));
  if (dev->fwmark) printf("FwMark = 0x%x\n", static_cast<unsigned>(dev->fwmark));
  if (dev->flags & WGDEVICE_HAS_PRIVATE_KEY) {
    key_to_base64(key_text, dev->private_key);
    printf("PrivateKey = %s\n", key_text);
  }
  for (const u16_line &line : junk_lines)
    if (dev->flags & line.bit) printf("%s = %u\n", line.key, static_cast<unsigned>(dev->*line.value));
  for (const u32_range_line &line : header_lines)
    if (dev->flags & line.bit) printf("%s = %s\n", line.key, u32_range_to_string(dev->*line.value));
  for (const text_line &line : i_text_lines)
    if (dev->flags & line.bit) printf("%s = %s\n", line.key, dev->*line.value);
  if (dev->flags & WGDEVICE_HAS_HEADER_PROTECTION_KEY) {
    key_to_base64(key_text, dev->header_protection_key);
    printf("HeaderProtectionKey = %s\n", key_text);
  }
  for (const u16_range_line &line : timing_lines)
    if (dev->flags & line.bit) printf("%s = %s\n", line.key, u16_range_to_string(dev->*line.value));
  if (dev->flags & WGDEVICE_HAS_RANDOM_TRAILERS)
    printf("RandomTrailers = %s\n", on_off(dev->random_trailers));
  if (dev->flags & WGDEVICE_HAS_DISABLE_COOKIES)
    printf("DisableCookies = %s\n", on_off(dev->disable_cookies));
}

// An entry of another family, or one that does not convert, prints nothing,
// not even its separator.
static void print_allowed_ips(const wgallowedip *first) {
  char addr_text[INET6_ADDRSTRLEN];
  static_assert(sizeof addr_text == 46, "address text buffer");

  printf("AllowedIPs = ");
  for (const wgallowedip *ip = first; ip; ip = ip->next) {
    int family = platform_family(ip->family);
    if (family == AF_UNSPEC || !inet_ntop(family, ip->addr, addr_text, sizeof addr_text)) continue;
    printf("%s/%d", addr_text, ip->cidr);
    if (ip->next) printf(", ");
  }
  printf("\n");
}

// The endpoint is kept in the BSD layout (length byte, family byte); the
// host's socket address is rebuilt from its fields, which sit at the same
// offsets, so getnameinfo reads it wherever the printer runs.
static void print_endpoint(const wg_endpoint &endpoint) {
  union {
    sockaddr sa;
    sockaddr_in in;
    sockaddr_in6 in6;
  } addr;
  memset(&addr, 0, sizeof addr);
  socklen_t addr_len;

  if (endpoint.sa.family == WG_FAMILY_IPV4) {
    addr.in.sin_family = AF_INET;
    addr.in.sin_port = endpoint.v4.port;
    memcpy(&addr.in.sin_addr, endpoint.v4.addr, sizeof endpoint.v4.addr);
    addr_len = sizeof addr.in;
  } else if (endpoint.sa.family == WG_FAMILY_IPV6) {
    addr.in6.sin6_family = AF_INET6;
    addr.in6.sin6_port = endpoint.v6.port;
    addr.in6.sin6_flowinfo = endpoint.v6.flowinfo;
    memcpy(&addr.in6.sin6_addr, endpoint.v6.addr, sizeof endpoint.v6.addr);
    addr.in6.sin6_scope_id = endpoint.v6.scope_id;
    addr_len = sizeof addr.in6;
  } else {
    return;
  }
#ifdef __APPLE__
  addr.sa.sa_len = static_cast<uint8_t>(addr_len);
#endif

  char host[4096 + 1];
  char service[512 + 1];
  if (getnameinfo(&addr.sa, addr_len, host, sizeof host, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV | NI_DGRAM) != 0)
    return;
  if (endpoint.sa.family == WG_FAMILY_IPV6 && strchr(host, ':'))
    printf("Endpoint = [%s]:%s\n", host, service);
  else
    printf("Endpoint = %s:%s\n", host, service);
}

static void print_peer(const wgpeer *peer, char key_text[WG_KEY_B64_LEN]) {
  key_to_base64(key_text, peer->public_key);
  printf("[Peer]\nPublicKey = %s\n", key_text);
  if (peer->flags & WGPEER_HAS_PRESHARED_KEY) {
    key_to_base64(key_text, peer->preshared_key);
    printf("PresharedKey = %s\n", key_text);
  }
  if (peer->flags & WGPEER_HAS_ADVANCED_SECURITY)
    printf("AdvancedSecurity = %s\n", on_off(peer->advanced_security));
  if (peer->first_allowedip) print_allowed_ips(peer->first_allowedip);
  print_endpoint(peer->endpoint);
  if (peer->persistent_keepalive.min || peer->persistent_keepalive.max)
    printf("PersistentKeepalive = %s\n", u16_range_to_string(peer->persistent_keepalive));
}

extern "C" int showconf_main(int argc, char *argv[]) {
  if (argc != 2) {
    fprintf(stderr, "Usage: %s %s <interface>\n", PROG_NAME, argv[0]);
    return 1;
  }

  wgdevice *dev = nullptr;
  if (ipc_get_device(&dev, argv[1]) != 0) {
    perror("Unable to access interface");
    free_wgdevice(dev);
    return 1;
  }

  char key_text[WG_KEY_B64_LEN];
  print_interface(dev, key_text);
  printf("\n");
  for (const wgpeer *peer = dev->first_peer; peer; peer = peer->next_peer) {
    print_peer(peer, key_text);
    if (peer->next_peer) printf("\n");
  }

  free_wgdevice(dev);
  return 0;
}
