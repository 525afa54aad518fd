/*
 * What the printer calls back in the control tool it is linked into.
 * C linkage, usable from C and C++.
 */
#ifndef CONFIG_PRINTER_CONTROL_TOOL_H
#define CONFIG_PRINTER_CONTROL_TOOL_H

#include "device.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the whole configuration of the named interface into a new tree and
 * stores it through dev. 0 on success; otherwise non-zero with errno set,
 * and *dev is still null or a tree that can be freed. */
int ipc_get_device(struct wgdevice **dev, const char *interface);

/* Writes the Base64 text of the key and a terminating zero. */
void key_to_base64(char base64[WG_KEY_B64_LEN], const uint8_t key[WG_KEY_LEN]);

/* Text of a range, valid at least until the next call of either. */
const char *u16_range_to_string(struct u16_range range);
const char *u32_range_to_string(struct u32_range range);

/* Program name heading the usage line. */
extern const char *PROG_NAME;

#ifdef __cplusplus
}
#endif

#endif
