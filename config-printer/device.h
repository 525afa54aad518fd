/*
 * The tunnel device as the control tool's device reader hands it over: one
 * device record, a list of peers, a list of allowed IPs per peer and up to
 * five I-texts, every block from malloc/calloc so that free releases it.
 *
 * The fields the printer reads keep the reader's order and widths; the
 * "not read by the printer" fields only stand where the reader keeps other
 * data, so the printer must find its fields by name and never by position.
 * Usable from C and C++.
 */
#ifndef CONFIG_PRINTER_DEVICE_H
#define CONFIG_PRINTER_DEVICE_H

#include <stdint.h>

#define WG_KEY_LEN 32
/* Base64 text of a key: 44 characters and the terminating zero. */
#define WG_KEY_B64_LEN (((WG_KEY_LEN + 2) / 3) * 4 + 1)

/* Address families as the reader stores them (the macOS numbering), in
 * allowed IPs and in endpoints alike. */
#define WG_FAMILY_IPV4 2
#define WG_FAMILY_IPV6 30

struct u16_range {
  uint16_t min;
  uint16_t max;
};

struct u32_range {
  uint32_t min;
  uint32_t max;
};

/* A socket address in the BSD layout: length byte, family byte, then the
 * port in network byte order. Room for the 28-byte IPv6 form. */
union wg_endpoint {
  struct {
    uint8_t len;
    uint8_t family;
  } sa;
  struct {
    uint8_t len;
    uint8_t family;
    uint16_t port;
    uint8_t addr[4];
    uint8_t zero[8];
  } v4;
  struct {
    uint8_t len;
    uint8_t family;
    uint16_t port;
    uint32_t flowinfo;
    uint8_t addr[16];
    uint32_t scope_id;
  } v6;
};

struct wgallowedip {
  uint16_t family;
  uint8_t addr[16]; /* network byte order; IPv4 uses the first 4 */
  uint8_t cidr;
  struct wgallowedip *next;
};

enum wgpeer_flag {
  WGPEER_HAS_PRESHARED_KEY = 0x8,
  WGPEER_HAS_ADVANCED_SECURITY = 0x20
};

struct wgpeer {
  uint32_t flags;
  uint8_t public_key[WG_KEY_LEN];
  uint8_t preshared_key[WG_KEY_LEN];
  union wg_endpoint endpoint;

  /* not read by the printer */
  int64_t last_handshake_sec;
  int64_t last_handshake_nsec;
  uint64_t rx_bytes;
  uint64_t tx_bytes;

  struct u16_range persistent_keepalive; /* all zero: none */
  uint8_t advanced_security;             /* lowest bit only */
  struct wgallowedip *first_allowedip;

  /* not read by the printer */
  struct wgallowedip *last_allowedip;

  struct wgpeer *next_peer;
};

enum wgdevice_flag {
  WGDEVICE_HAS_PRIVATE_KEY = 0x2,
  WGDEVICE_HAS_JC = 0x20,
  WGDEVICE_HAS_JMIN = 0x40,
  WGDEVICE_HAS_JMAX = 0x80,
  WGDEVICE_HAS_S1 = 0x100,
  WGDEVICE_HAS_S2 = 0x200,
  WGDEVICE_HAS_H1 = 0x400,
  WGDEVICE_HAS_H2 = 0x800,
  WGDEVICE_HAS_H3 = 0x1000,
  WGDEVICE_HAS_H4 = 0x2000,
  WGDEVICE_HAS_S3 = 0x4000,
  WGDEVICE_HAS_S4 = 0x8000,
  WGDEVICE_HAS_I1 = 0x10000,
  WGDEVICE_HAS_I2 = 0x20000,
  WGDEVICE_HAS_I3 = 0x40000,
  WGDEVICE_HAS_I4 = 0x80000,
  WGDEVICE_HAS_I5 = 0x100000,
  WGDEVICE_HAS_HEADER_PROTECTION_KEY = 0x200000,
  WGDEVICE_HAS_CONTENT_PADDING_ADDITION = 0x400000,
  WGDEVICE_HAS_REKEY_AFTER_TIME = 0x800000,
  WGDEVICE_HAS_REKEY_TIMEOUT = 0x1000000,
  WGDEVICE_HAS_REJECT_AFTER_TIME = 0x2000000,
  WGDEVICE_HAS_KEEPALIVE_TIMEOUT = 0x4000000,
  WGDEVICE_HAS_MAX_HANDSHAKE_ATTEMPTS = 0x8000000,
  WGDEVICE_HAS_RANDOM_TRAILERS = 0x10000000,
  WGDEVICE_HAS_DISABLE_COOKIES = 0x20000000
};

struct wgdevice {
  /* not read by the printer */
  char name[16];
  uint32_t ifindex;

  uint32_t flags; /* enum wgdevice_flag bits */

  /* not read by the printer */
  uint8_t public_key[WG_KEY_LEN];

  uint8_t private_key[WG_KEY_LEN];
  uint32_t fwmark;      /* 0: none */
  uint16_t listen_port; /* 0: none */
  struct wgpeer *first_peer;

  /* not read by the printer */
  struct wgpeer *last_peer;

  uint16_t jc;
  uint16_t jmin;
  uint16_t jmax;
  uint16_t s1;
  uint16_t s2;
  uint16_t s3;
  uint16_t s4;
  struct u32_range h1;
  struct u32_range h2;
  struct u32_range h3;
  struct u32_range h4;
  struct u16_range content_padding_addition;
  struct u16_range rekey_after_time;
  struct u16_range rekey_timeout;
  struct u16_range reject_after_time;
  struct u16_range keepalive_timeout;
  struct u16_range max_handshake_attempts;
  uint8_t header_protection_key[WG_KEY_LEN];
  char *i1; /* owned; null when absent */
  char *i2;
  char *i3;
  char *i4;
  char *i5;
  uint8_t random_trailers; /* lowest bit only */
  uint8_t disable_cookies; /* lowest bit only */
};

#endif
