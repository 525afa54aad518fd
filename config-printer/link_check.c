/* A C program that links the printer the way the control tool does: compiled
 * and linked as C, without the C++ library. Every build makes it, so a module
 * that needs anything from the C++ runtime fails to link. With no device
 * reader behind it, it prints the error for an interface that is not there. */
#include <errno.h>
#include <stddef.h>

#include "control_tool.h"
#include "showconf.h"

int ipc_get_device(struct wgdevice **dev, const char *interface) {
  (void)interface;
  *dev = NULL;
  errno = ENODEV;
  return -1;
}

int main(int argc, char *argv[]) {
  static char subcommand[] = "showconf";
  static char fallback[] = "utun9";
  char *args[3];
  args[0] = subcommand;
  args[1] = argc > 1 ? argv[1] : fallback;
  args[2] = NULL;
  return showconf_main(2, args);
}
