/* The tool that the spawn benchmarks run: prints a few bytes and exits. Linked
 * statically where the platform allows, so its start is the exec alone. */
#include <string.h>
#include <unistd.h>

#include "self_peak.h"

int main(int argc, char** argv) {
  static const char text[] = "ok\n";
  if (write(1, text, sizeof text - 1) != (ssize_t)(sizeof text - 1)) return 1;
  if (argc > 1 && strcmp(argv[1], "--peak") == 0) printSelfPeak();
  return 0;
}
