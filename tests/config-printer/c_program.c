/* A C program that links the printer as the control tool does: with the C
 * compiler and without the C++ library. */
#include <errno.h>
#include <stdio.h>

#include "control_tool.h"
#include "device_tree.h"
#include "reader_double.h"
#include "showconf.h"

/* Bytes count up from start, and the cast wraps them past 255. Giving each key its own start makes
   the keys easy to tell apart in the printed text. */
static void fill_key(uint8_t key[WG_KEY_LEN], int start) {
  int i;
  for (i = 0; i < WG_KEY_LEN; ++i) key[i] = (uint8_t)(start + i);
}

/* Builds a device with two contrasting peers: the first has a preshared key, IPv4 and IPv6
   addresses and a keepalive, the second little more than a public key and an IPv6 endpoint. */
static struct wgdevice *build_tree(void) {
  struct wgdevice *dev = tree_new_device();
  struct wgpeer *peer;

  dev->flags = WGDEVICE_HAS_PRIVATE_KEY | WGDEVICE_HAS_JC | WGDEVICE_HAS_S3 | WGDEVICE_HAS_H1 |
               WGDEVICE_HAS_I1 | WGDEVICE_HAS_HEADER_PROTECTION_KEY |
               WGDEVICE_HAS_KEEPALIVE_TIMEOUT | WGDEVICE_HAS_DISABLE_COOKIES;
  dev->listen_port = 51820;
  dev->fwmark = 0x20;
  fill_key(dev->private_key, 0);
  fill_key(dev->header_protection_key, 200);
  dev->jc = 3;
  dev->s3 = 17;
  dev->h1.min = 1000;
  dev->h1.max = 2000;
  /* Equal ends make a range of a single value, in contrast to h1 above, which spans 1000 to 2000. */
  dev->keepalive_timeout.min = 10;
  dev->keepalive_timeout.max = 10;
  dev->disable_cookies = 1;
  tree_set_i_text(dev, 1, "<b 0x0102>");
  tree_set_i_text(dev, 2, "<r 8>");
  tree_set_i_text(dev, 3, "<t>");
  tree_set_i_text(dev, 4, "<c>");
  tree_set_i_text(dev, 5, "<rc 4>");

  peer = tree_add_peer(dev);
  fill_key(peer->public_key, 32);
  fill_key(peer->preshared_key, 96);
  peer->flags = WGPEER_HAS_PRESHARED_KEY;
  tree_add_allowed_ip(peer, WG_FAMILY_IPV4, "10.0.0.2", 32);
  tree_add_allowed_ip(peer, WG_FAMILY_IPV6, "fd00::2", 128);
  tree_set_endpoint_v4(peer, "127.0.0.1", 51820);
  peer->persistent_keepalive.min = 25;
  peer->persistent_keepalive.max = 25;

  peer = tree_add_peer(dev);
  fill_key(peer->public_key, 64);
  /* Prefix length 0 covers the whole IPv6 address space. */
  tree_add_allowed_ip(peer, WG_FAMILY_IPV6, "::", 0);
  tree_set_endpoint_v6(peer, "::1", 443);
  return dev;
}

/* Runs the printer three times in one process: with the full tree, with an empty device and
   ENOENT, and with too few arguments. Results are printed rather than checked, and the exit status
   is 0 whatever they are, so the outcome has to be read from the output. */
int main(void) {
  /* Writable arrays rather than string literals, because args holds plain char pointers as a real
     argv does. */
  char name[] = "showconf";
  char interface[] = "utun4";
  char *args[] = {name, interface, NULL};
  int result;

  reader_double_serve(build_tree(), 0);
  result = showconf_main(2, args);
  printf("result %d\n", result);

  reader_double_serve(tree_new_device(), ENOENT);
  result = showconf_main(2, args);
  printf("result %d\n", result);

  /* A count of 1 leaves out the interface name, although args still contains it. */
  result = showconf_main(1, args);
  printf("result %d\n", result);
  return 0;
}
