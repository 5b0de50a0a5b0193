// qlxd: starts the device-broker daemon ("qlxd"), or with a positive
// number N asks the running daemon for N more VCCP groups ("qlxd N").
#include <cstdio>
#include <cstdlib>

#include "qlx_daemon.h"

int main(int argc, char **argv) {
  int n = 0;
  if (argc > 2) {
    fprintf(stderr, "usage: %s [vccp-groups]\n", argv[0]);
    return 2;
  }
  if (argc == 2) {
    char *end = nullptr;
    long v = strtol(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0' || v < 0 || v > 1024) {
      fprintf(stderr, "%s: the group count must be 0 to 1024\n", argv[0]);
      return 2;
    }
    n = static_cast<int>(v);
  }
  return qlx_daemon_create(n) == 0 ? 0 : 1;
}
