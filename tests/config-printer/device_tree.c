/*
 * Allocates the device, peers, allowed IPs and I-texts of a test tree and passes each block
 * through remember, which logs it in a fixed table. New peers and allowed IPs go to the tail of
 * their list, so list order follows the order of the calls, as block order does. tree_block turns
 * a table entry back into a pointer. tree_forget_blocks only empties the table: it frees nothing.
 */
#include "device_tree.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Kept disguised, so that LeakSanitizer does not take this list for a
 * reference that keeps a block the printer leaked alive. */
enum { max_blocks = 1024 };
static uintptr_t blocks[max_blocks];
static size_t block_count;

/* XOR with the same constant undoes itself, so reveal returns the exact pointer that disguise
   took. */
static uintptr_t disguise(void *block) { return (uintptr_t)block ^ (uintptr_t)0x5a5a5a5a5a5a5a5aull; }
static void *reveal(uintptr_t entry) { return (void *)(entry ^ (uintptr_t)0x5a5a5a5a5a5a5a5aull); }

static void *remember(void *block) {
  if (!block || block_count == max_blocks) {
    fputs("device_tree: out of memory or too many blocks\n", stderr);
    abort();
  }
  blocks[block_count++] = disguise(block);
  return block;
}

static void parse_address(const char *text, void *out, size_t out_size) {
  int family = strchr(text, ':') ? AF_INET6 : AF_INET;
  /* The room is checked before the call because inet_pton writes 4 or 16 bytes without being told
     the size of the buffer. */
  if (out_size < (family == AF_INET6 ? 16u : 4u) || inet_pton(family, text, out) != 1) {
    fprintf(stderr, "device_tree: bad address %s\n", text);
    abort();
  }
}

struct wgdevice *tree_new_device(void) {
  return remember(calloc(1, sizeof(struct wgdevice)));
}

struct wgpeer *tree_add_peer(struct wgdevice *dev) {
  struct wgpeer *peer = remember(calloc(1, sizeof *peer));
  if (dev->last_peer)
    dev->last_peer->next_peer = peer;
  else
    dev->first_peer = peer;
  dev->last_peer = peer;
  return peer;
}

struct wgallowedip *tree_add_allowed_ip(struct wgpeer *peer, uint16_t family,
                                        const char *address, uint8_t cidr) {
  struct wgallowedip *ip = remember(calloc(1, sizeof *ip));
  ip->family = family;
  parse_address(address, ip->addr, sizeof ip->addr);
  ip->cidr = cidr;
  if (peer->last_allowedip)
    peer->last_allowedip->next = ip;
  else
    peer->first_allowedip = ip;
  peer->last_allowedip = ip;
  return ip;
}

void tree_set_endpoint_v4(struct wgpeer *peer, const char *address, uint16_t port) {
  /* Clears what an earlier call left, so an endpoint can be set again with either family. */
  memset(&peer->endpoint, 0, sizeof peer->endpoint);
  peer->endpoint.v4.len = 16;
  peer->endpoint.v4.family = WG_FAMILY_IPV4;
  peer->endpoint.v4.port = htons(port);
  parse_address(address, peer->endpoint.v4.addr, sizeof peer->endpoint.v4.addr);
}

void tree_set_endpoint_v6(struct wgpeer *peer, const char *address, uint16_t port) {
  memset(&peer->endpoint, 0, sizeof peer->endpoint);
  peer->endpoint.v6.len = 28;
  peer->endpoint.v6.family = WG_FAMILY_IPV6;
  peer->endpoint.v6.port = htons(port);
  parse_address(address, peer->endpoint.v6.addr, sizeof peer->endpoint.v6.addr);
}

void tree_set_i_text(struct wgdevice *dev, int index, const char *text) {
  char **slots[] = {&dev->i1, &dev->i2, &dev->i3, &dev->i4, &dev->i5};
  size_t size = strlen(text) + 1;
  /* Index 1 maps to slots[0] and 5 to slots[4]. A slot already filled is refused, since storing
     over it would lose the tree's pointer to the first text. */
  if (index < 1 || index > 5 || *slots[index - 1]) {
    fprintf(stderr, "device_tree: bad or repeated I-text %d\n", index);
    abort();
  }
  *slots[index - 1] = memcpy(remember(malloc(size)), text, size);
}

size_t tree_block_count(void) { return block_count; }

void *tree_block(size_t index) { return index < block_count ? reveal(blocks[index]) : NULL; }

void tree_forget_blocks(void) { block_count = 0; }
