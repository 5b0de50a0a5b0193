#include "platform/sim_root.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

enum RootState { kUnread = 0, kReal = 1, kSimulated = 2, kRefused = 3 };

std::mutex g_root_mu;
std::atomic<int> g_root_state{kUnread};
char g_root[4096];

// Room left after the root for the longest system path the seam resolves.
constexpr size_t kMaxRootLen = sizeof(g_root) - 256;

// Refuse prints the one line that says why QLX_SIM_ROOT is not used.
int Refuse(const char *value, const char *why) {
  std::fprintf(stderr,
               "qlx: QLX_SIM_ROOT=\"%.200s\" %s: refused; the real machine is not used instead, "
               "so system files, shared memory and devices are unavailable in this process\n",
               value, why);
  std::snprintf(g_root, sizeof g_root, "%s", value);
  return kRefused;
}

// Judge decides the state for the variable's value |r| (may be NULL).
int Judge(const char *r) {
  if (r == nullptr || r[0] == '\0') return kReal;
  if (r[0] != '/') return Refuse(r, "is not an absolute path");
  if (std::strlen(r) >= kMaxRootLen) return Refuse(r, "is too long");
  struct stat st;
  if (stat(r, &st) != 0) {
    char why[160];
    std::snprintf(why, sizeof why, "is not a directory (%s)", std::strerror(errno));
    return Refuse(r, why);
  }
  if (!S_ISDIR(st.st_mode)) return Refuse(r, "is not a directory");
  std::strcpy(g_root, r);
  size_t n = std::strlen(g_root);
  while (n > 1 && g_root[n - 1] == '/') g_root[--n] = '\0';
  return kSimulated;
}

int State() {
  int st = g_root_state.load(std::memory_order_acquire);  // pairs with the release below
  if (st != kUnread) return st;
  std::lock_guard<std::mutex> lk(g_root_mu);
  st = g_root_state.load(std::memory_order_relaxed);
  if (st == kUnread) {
    const int saved = errno;
    st = Judge(secure_getenv("QLX_SIM_ROOT"));
    errno = saved;
    g_root_state.store(st, std::memory_order_release);
  }
  return st;
}

}  // namespace

extern "C" const char *qlx_plat_sim_root(void) { return State() == kReal ? nullptr : g_root; }

extern "C" int qlx_plat_sim_refused(void) { return State() == kRefused; }

extern "C" void qlx_plat_sim_reset(void) {
  std::lock_guard<std::mutex> lk(g_root_mu);
  g_root_state.store(kUnread, std::memory_order_release);
}
