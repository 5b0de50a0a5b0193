// qlxd: starts the device-broker daemon ("qlxd"), or with a positive
// number N asks the running daemon for N more VCCP groups ("qlxd N").
//
// Exit status: 0 done (for a start: the daemon was forked off), 1 the
// library refused (a daemon already runs, or none runs for "qlxd N"),
// 2 a bad command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qlx_daemon.h"
#include "qlx_version.h"

namespace {

constexpr const char *kUsage = "usage: qlxd [vccp-groups]\n";

void PrintHelp(FILE *out) {
  std::fputs(kUsage, out);
  std::fputs(
      "\n"
      "Without an argument (or with 0), start the device-broker daemon, which\n"
      "holds the co-processor devices and hands their descriptors to library\n"
      "processes over /var/run/qlxd.sock; it logs to /var/log/qlx/daemon.log\n"
      "and stops on SIGTERM or SIGINT.\n"
      "With a number from 1 to 1024, ask the running daemon to create that many\n"
      "more groups of virtual co-processor files under /dev/qlx.\n"
      "\n"
      "  -h, --help     print this text and exit\n"
      "      --version  print the library version and exit\n",
      out);
}

}  // namespace

int main(int argc, char **argv) {
  int n = 0;
  if (argc > 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (argc == 2) {
    const char *a = argv[1];
    if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
      PrintHelp(stdout);
      return 0;
    }
    if (std::strcmp(a, "--version") == 0) {
      std::printf("qlxd %s\n", QLX_VERSION_TEXT);
      return 0;
    }
    if (a[0] == '-' && a[1] != '\0' && (a[1] < '0' || a[1] > '9')) {
      std::fprintf(stderr, "qlxd: unknown option %s\n", a);
      std::fputs(kUsage, stderr);
      return 2;
    }
    char *end = nullptr;
    long v = std::strtol(a, &end, 10);
    if (*a == '\0' || *end != '\0' || v < 0 || v > 1024) {
      std::fprintf(stderr, "qlxd: the group count must be 0 to 1024\n");
      std::fputs(kUsage, stderr);
      return 2;
    }
    n = static_cast<int>(v);
  }
  return qlx_daemon_create(n) == 0 ? 0 : 1;
}
