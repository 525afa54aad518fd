/* Start-up baseline: a C program that prints one JSON object and exits. */
#include <stdio.h>
#include <string.h>

#include "self_peak.h"

int main(int argc, char** argv) {
  fputs("{\"hello\":\"0123456789abcdef\"}\n", stdout);
  fflush(stdout);
  if (argc > 1 && strcmp(argv[1], "--peak") == 0) printSelfPeak();
  return 0;
}
