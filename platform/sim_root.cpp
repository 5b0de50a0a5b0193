#include "platform/sim_root.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {
std::mutex g_root_mu;
std::atomic<int> g_root_state{0};  // 0 unread, 1 real machine, 2 simulated
char g_root[4096];
}  // namespace

extern "C" const char *qlx_plat_sim_root(void) {
  int st = g_root_state.load(std::memory_order_acquire);  // pairs with the release below
  if (st == 0) {
    std::lock_guard<std::mutex> lk(g_root_mu);
    st = g_root_state.load(std::memory_order_relaxed);
    if (st == 0) {
      const char *r = secure_getenv("QLX_SIM_ROOT");
      st = 1;
      if (r != nullptr && r[0] == '/' && std::strlen(r) < sizeof(g_root) - 256) {
        std::strcpy(g_root, r);
        size_t n = std::strlen(g_root);
        while (n > 1 && g_root[n - 1] == '/') g_root[--n] = '\0';
        st = 2;
      }
      g_root_state.store(st, std::memory_order_release);
    }
  }
  return st == 2 ? g_root : nullptr;
}

extern "C" void qlx_plat_sim_reset(void) {
  std::lock_guard<std::mutex> lk(g_root_mu);
  g_root_state.store(0, std::memory_order_release);
}
