/*
 * Test double of the control tool's device reader: ipc_get_device hands
 * over whatever tree the test put up, and fails with a chosen errno, with or
 * without leaving a (partial) tree behind. Usable from C and C++.
 */
#ifndef CONFIG_PRINTER_TESTS_READER_DOUBLE_H
#define CONFIG_PRINTER_TESTS_READER_DOUBLE_H

#include "device.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The next ipc_get_device stores tree (may be null) through its reference.
 * With error 0 it then returns 0; otherwise it sets errno to error and
 * returns -1. The tree then belongs to the caller. */
void reader_double_serve(struct wgdevice *tree, int error);

/* Calls since the last reset, and the interface name of the last one. */
int reader_double_calls(void);
const char *reader_double_interface(void);

void reader_double_reset(void);

#ifdef __cplusplus
}
#endif

#endif
