/*
 * Keeps one pending answer, a tree and an error, which the next ipc_get_device hands out and uses
 * up. A further call stores a null tree and fails with ENODEV until reader_double_serve is called
 * again.
 */
#include "reader_double.h"

#include <errno.h>
#include <stdio.h>

#include "control_tool.h"

static struct wgdevice *served_tree;
static int served_error = ENODEV;
static int calls;
static char last_interface[64];

void reader_double_serve(struct wgdevice *tree, int error) {
  served_tree = tree;
  served_error = error;
}

int reader_double_calls(void) { return calls; }

const char *reader_double_interface(void) { return last_interface; }

void reader_double_reset(void) {
  served_tree = NULL;
  served_error = ENODEV;
  calls = 0;
  last_interface[0] = '\0';
}

/* Unserved, it behaves like a reader that finds no such device. */
int ipc_get_device(struct wgdevice **dev, const char *interface) {
  ++calls;
  snprintf(last_interface, sizeof last_interface, "%s", interface);
  *dev = served_tree;
  /* The caller owns the tree now; keeping the pointer could hand the same blocks out twice. */
  served_tree = NULL;
  if (served_error) {
    errno = served_error;
    served_error = ENODEV;
    return -1;
  }
  served_error = ENODEV;
  return 0;
}
