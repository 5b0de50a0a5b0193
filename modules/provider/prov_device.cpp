// prov_device.cpp - the provider's one start of the co-processor side per
// process, and the test copy's fault switch.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/log.h"
#include "ccp/ccp_lb_switch.h"
#include "modules/provider/prov.h"
#include "qlx_ccp.h"

namespace qlx::prov {
namespace {

std::mutex g_start_lock;
pid_t g_tried_pid = 0;  // the process that made the last attempt (under g_start_lock)
bool g_started = false;

}  // namespace

bool DeviceReady() {
  // A forked child starts with the library's co-processor state cleared,
  // so the attempt is per process, not per load.
  const pid_t pid = getpid();
  std::lock_guard<std::mutex> hold(g_start_lock);
  if (g_tried_pid == pid) return g_started;
  g_tried_pid = pid;
  const int rc = qlx_ccp_init(0);
  g_started = rc == 0;
  if (!g_started)
    QLX_LOG(QLX_LOG_ERR, "co-processor start failed (%d): qlx.mode=ccp and qlx.mode=auto run in software\n", rc);
  return g_started;
}

void NoQueueWaits() {
  if (qlx_load_balance_status() != 1) (void)qlx_set_load_balance(1);
}

#ifdef QLX_MODULE_FAULTS
bool Fault(const char *name) {
  const char *v = std::getenv("QLX_MODULE_FAULT");
  if (v == nullptr) return false;
  const size_t n = std::strlen(name);
  // A comma-separated list names several faults at once.
  for (const char *p = v;; ++p) {
    const char *end = std::strchr(p, ',');
    const size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (len == n && std::strncmp(p, name, n) == 0) return true;
    if (end == nullptr) return false;
    p = end;
  }
}
#endif

}  // namespace qlx::prov
