// The device-broker daemon's waiting connections: accepted clients whose
// request has not arrived yet. The daemon's single thread polls them beside
// the listening socket and serves each as soon as its request is there, so
// clients are served side by side and one that stays silent only uses a
// table slot until its time is up.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "device/qlxd_internal.h"
#include "foundation/log.h"

namespace {

struct Waiting {
  int fd;
  int64_t since_ms;  // CLOCK_MONOTONIC at accept
};

Waiting g_wait[QLXD_MAX_CLIENTS];
int g_nwait = 0;

int64_t NowMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

constexpr int64_t kLimitMs = static_cast<int64_t>(QLXD_CLIENT_IO_TIMEOUT_SEC) * 1000;

void RemoveAt(int i) {
  g_wait[i] = g_wait[--g_nwait];
}

}  // namespace

void qlxd_clients_add(int c) {
  if (g_nwait == QLXD_MAX_CLIENTS) {
    int oldest = 0;
    for (int i = 1; i < g_nwait; ++i)
      if (g_wait[i].since_ms < g_wait[oldest].since_ms) oldest = i;
    QLX_LOG(QLX_LOG_WARNING, "Too many clients waiting (%d), closing the oldest one\n", QLXD_MAX_CLIENTS);
    close(g_wait[oldest].fd);
    RemoveAt(oldest);
  }
  g_wait[g_nwait++] = {c, NowMs()};
}

int qlxd_clients_fill(struct pollfd *p, int max) {
  int n = 0;
  for (; n < g_nwait && n < max; ++n) p[n] = {g_wait[n].fd, POLLIN, 0};
  return n;
}

int qlxd_clients_timeout_ms(void) {
  if (g_nwait == 0) return -1;
  int64_t first = g_wait[0].since_ms;
  for (int i = 1; i < g_nwait; ++i)
    if (g_wait[i].since_ms < first) first = g_wait[i].since_ms;
  int64_t left = first + kLimitMs - NowMs();
  return left < 0 ? 0 : static_cast<int>(left);
}

void qlxd_clients_serve(const struct pollfd *p, int n) {
  // Ready ones first, then the expired: a request that arrived in time is
  // served even when the loop comes round late.
  for (int k = 0; k < n; ++k) {
    if ((p[k].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
    for (int i = 0; i < g_nwait; ++i) {
      if (g_wait[i].fd != p[k].fd) continue;
      RemoveAt(i);
      handle_client(p[k].fd);
      break;
    }
  }
  const int64_t now = NowMs();
  for (int i = 0; i < g_nwait;) {
    if (now - g_wait[i].since_ms < kLimitMs) {
      ++i;
      continue;
    }
    QLX_LOG(QLX_LOG_ERR, "Client sent no request within %d s, closing the connection\n", QLXD_CLIENT_IO_TIMEOUT_SEC);
    close(g_wait[i].fd);
    RemoveAt(i);
  }
}

void qlxd_clients_close_all(void) {
  while (g_nwait > 0) {
    close(g_wait[g_nwait - 1].fd);
    --g_nwait;
  }
}
