/* A tiny static stand-in for /sbin/route, for the yardstick of the helper's
 * own CPU per tool run: the direct routes' additions and deletions are
 * answered here at once, with the result line a Mac's route prints on
 * success, so that each costs the exec alone and the helper's share shows.
 * Everything else (the endpoint's host route, the tunnel's half routes, get,
 * monitor) goes on to the simulated route, whose state the rest of the
 * simulated Mac reads.
 *
 * Built with STAND_IN_FORWARD, the simulated route's path. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int isHalfRoute(const char* destination) {
  return strcmp(destination, "0.0.0.0/1") == 0 || strcmp(destination, "128.0.0.0/1") == 0;
}

/* "-q -n add -net P G" or "-q -n delete -net P": the direct routes' words. */
static int answersItself(int argc, char** argv) {
  if (argc < 6 || strcmp(argv[1], "-q") != 0 || strcmp(argv[2], "-n") != 0) return 0;
  if (strcmp(argv[4], "-net") != 0 || isHalfRoute(argv[5])) return 0;
  if (strcmp(argv[3], "add") == 0) return argc == 7 && argv[6][0] != '-';
  if (strcmp(argv[3], "delete") == 0) return argc == 6;
  return 0;
}

int main(int argc, char** argv) {
  if (!answersItself(argc, argv)) {
    argv[0] = (char*)STAND_IN_FORWARD;
    execv(STAND_IN_FORWARD, argv);
    perror("stand-in route: " STAND_IN_FORWARD);
    return 71;
  }
  /* route(8)'s result line: "<cmd> net <destination>[: gateway <gateway>]". */
  char line[256];
  int n = argc == 7 ? snprintf(line, sizeof line, "%s net %s: gateway %s\n", argv[3], argv[5], argv[6])
                    : snprintf(line, sizeof line, "%s net %s\n", argv[3], argv[5]);
  if (n <= 0 || (size_t)n >= sizeof line) return 70;
  return write(1, line, (size_t)n) == n ? 0 : 1;
}
