/* Prints this process's own VmHWM line to standard error, with system calls
 * only (no allocation, no stdio), so asking adds nothing to the figure. The
 * baseline programs call it last when given "--peak": a short-lived program
 * is gone before anyone else can read its /proc entry, and wait4's ru_maxrss
 * is useless after posix_spawn (it includes the parent's memory that the child
 * shared until its exec). */
#ifndef VARNOK_BENCH_SELF_PEAK_H
#define VARNOK_BENCH_SELF_PEAK_H

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

static inline void printSelfPeak(void) {
  char text[4096];
  int fd = open("/proc/self/status", O_RDONLY);
  if (fd < 0) return;
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return;
  text[n] = '\0';
  char* line = strstr(text, "VmHWM:");
  if (!line) return;
  char* end = strchr(line, '\n');
  size_t size = end ? (size_t)(end - line + 1) : strlen(line);
  if (write(2, line, size) < 0) return;
}

#endif
