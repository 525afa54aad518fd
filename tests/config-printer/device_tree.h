/*
 * Builds device trees the way the control tool's reader does: every block
 * from malloc/calloc, owned by whoever the tree is handed to. Every block
 * handed out is remembered, so that a test can check that each one is freed
 * exactly once. Usable from C and C++; aborts when memory runs out.
 */
#ifndef CONFIG_PRINTER_TESTS_DEVICE_TREE_H
#define CONFIG_PRINTER_TESTS_DEVICE_TREE_H

#include <stddef.h>
#include <stdint.h>

#include "device.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A zeroed device record. */
struct wgdevice *tree_new_device(void);

/* A zeroed peer appended to the device's list. */
struct wgpeer *tree_add_peer(struct wgdevice *dev);

/* An allowed IP appended to the peer's list. The address is parsed as IPv6
 * when it contains ':' and as IPv4 otherwise, whatever the family says. */
struct wgallowedip *tree_add_allowed_ip(struct wgpeer *peer, uint16_t family,
                                        const char *address, uint8_t cidr);

/* Endpoints in the reader's layout, the port in host order here. */
void tree_set_endpoint_v4(struct wgpeer *peer, const char *address, uint16_t port);
void tree_set_endpoint_v6(struct wgpeer *peer, const char *address, uint16_t port);

/* Stores a malloc'ed copy of text as I-text number index (1 to 5). */
void tree_set_i_text(struct wgdevice *dev, int index, const char *text);

/* The blocks handed out since the last tree_forget_blocks. */
size_t tree_block_count(void);
void *tree_block(size_t index);
void tree_forget_blocks(void);

#ifdef __cplusplus
}
#endif

#endif
