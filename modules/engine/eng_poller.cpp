// eng_poller.cpp - the engine's poll thread: finds completed co-processor
// requests of paused jobs and writes their eventfds (see eng_async.h).
//
// Jobs hand their waiting records over through a lock-free stack (push by
// any thread, taken whole by the poll thread); from then on only the poll
// thread reads a record, until it marks it delivered. The thread sleeps on
// an epoll set holding its wake-up eventfd and the interrupt eventfds of
// the queues that event-mode requests went to; while a request needs
// polling (notified mode, or a queue without an interrupt) it passes over
// the queues with a short, growing pause. It never schedules or collects:
// the jobs do that on their own threads.
//
// Fork: the child has no poll thread; the first request there starts one
// (the process id tells, as the library's own start-up does).
#include <errno.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "modules/engine/eng_async.h"
#include "modules/engine/eng_log.h"
#include "modules/engine/internal.h"

namespace qlx::eng {
namespace {

constexpr int kMaxIrqFds = 256;
constexpr long kMinPauseNs = 5000;
constexpr long kMaxPauseNs = 200000;
constexpr int kIrqWaitMs = 2;
constexpr int kPassesAfterIrq = 8;  // bounds an event-mode wait: a lost interrupt costs this

Pending *g_incoming = nullptr;  // pushed with release, taken with acquire
int g_idle = 0;                 // 1 while the thread may block on epoll without a deadline
int g_stop = 0;

std::mutex g_mu;       // start and stop
pid_t g_pid = 0;       // the process whose thread runs (under g_mu)
bool g_running = false;
pthread_t g_thread;
int g_kick = -1, g_ep = -1;

// Poll thread only.
Pending *g_list = nullptr;
int g_irq[kMaxIrqFds];
int g_nirq = 0;

void Kick() {
  const uint64_t one = 1;
  (void)!write(g_kick, &one, sizeof one);
}

void AddIrq(int fd) {
  for (int i = 0; i < g_nirq; ++i)
    if (g_irq[i] == fd) return;
  if (g_nirq == kMaxIrqFds) return;  // it still gets polled within kIrqWaitMs
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (epoll_ctl(g_ep, EPOLL_CTL_ADD, fd, &ev) == 0 || errno == EEXIST) g_irq[g_nirq++] = fd;
}

// Waits on the epoll set; reads one count of each ready descriptor (the
// interrupt eventfds count one per interrupt). Returns the interrupts seen.
int WaitEvents(int timeout_ms) {
  epoll_event evs[16];
  const int n = epoll_wait(g_ep, evs, 16, timeout_ms);
  int irqs = 0;
  for (int i = 0; i < n; ++i) {
    uint64_t v = 0;
    (void)!read(evs[i].data.fd, &v, sizeof v);
    if (evs[i].data.fd != g_kick) ++irqs;
  }
  return irqs;
}

void Pause(long ns) {
  timespec ts{0, ns};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void TakeIncoming() {
  Pending *in = __atomic_exchange_n(&g_incoming, nullptr, __ATOMIC_ACQUIRE);
  while (in != nullptr) {
    Pending *next = in->next;
    in->next = g_list;
    g_list = in;
    if (__atomic_load_n(&in->held, __ATOMIC_ACQUIRE) == 0 && in->irq_fd >= 0) {
      AddIrq(in->irq_fd);
      in->irq_seen = 1;
    }
    in = next;
  }
}

// One pass; returns how many were delivered and whether any needs polling.
int Pass(bool *needs_poll) {
  const uint64_t now = NowNs();
  int delivered = 0;
  *needs_poll = false;
  for (Pending **pp = &g_list; *pp != nullptr;) {
    Pending *p = *pp;
    if (PendingDone(p, now)) {
      *pp = p->next;
      DeliverByEventfd(p);  // p is the job's from here on
      ++delivered;
      continue;
    }
    // A held request (its scheduling still to come) is looked at again
    // by polling; its interrupt, once known, joins the epoll set.
    if (__atomic_load_n(&p->held, __ATOMIC_ACQUIRE) != 0) {
      *needs_poll = true;
    } else if (p->irq_fd < 0) {
      *needs_poll = true;
    } else if (p->irq_seen == 0) {
      AddIrq(p->irq_fd);
      p->irq_seen = 1;
    }
    pp = &p->next;
  }
  return delivered;
}

void *Main(void *) {
  long pause = kMinPauseNs;
  int after_irq = 0;  // passes still polled after an interrupt
  for (;;) {
    TakeIncoming();
    if (__atomic_load_n(&g_stop, __ATOMIC_ACQUIRE)) break;
    bool needs_poll = false;
    if (Pass(&needs_poll) > 0) pause = kMinPauseNs;
    // The device raises a descriptor's interrupt as it finishes it, just
    // before its head moves on: a few polled passes follow each interrupt.
    if (after_irq > 0) {
      --after_irq;
      needs_poll = true;
    }
    if (g_list == nullptr || !needs_poll) {
      __atomic_store_n(&g_idle, 1, __ATOMIC_SEQ_CST);
      int irqs = 0;
      if (__atomic_load_n(&g_incoming, __ATOMIC_SEQ_CST) == nullptr && !__atomic_load_n(&g_stop, __ATOMIC_SEQ_CST))
        irqs = WaitEvents(g_list == nullptr ? -1 : kIrqWaitMs);
      __atomic_store_n(&g_idle, 0, __ATOMIC_SEQ_CST);
      if (irqs > 0) {
        after_irq = kPassesAfterIrq;
        pause = kMinPauseNs;
      }
      continue;
    }
    if (WaitEvents(0) > 0) after_irq = kPassesAfterIrq;
    Pause(pause);
    pause = pause * 2 > kMaxPauseNs ? kMaxPauseNs : pause * 2;
  }
  // Stopped with requests still waiting: their jobs resume with a failure.
  TakeIncoming();
  while (g_list != nullptr) {
    Pending *p = g_list;
    g_list = p->next;
    p->timed_out = 1;
    DeliverByEventfd(p);
  }
  return nullptr;
}

// Under g_mu: forgets a thread that belongs to the parent of a fork.
void ForgetParent(pid_t me) {
  if (g_pid == me) return;
  if (g_running) {
    if (g_kick >= 0) close(g_kick);
    if (g_ep >= 0) close(g_ep);
  }
  g_running = false;
  g_kick = g_ep = -1;
  g_incoming = nullptr;
  g_list = nullptr;
  g_nirq = 0;
  g_idle = 0;
  g_pid = me;
}

pid_t g_up_pid = 0;  // the process whose thread runs, published for the fast path

bool EnsureRunning() {
  const pid_t me = SelfPid();
  if (__atomic_load_n(&g_up_pid, __ATOMIC_ACQUIRE) == me) return true;
  std::lock_guard<std::mutex> lock(g_mu);
  ForgetParent(me);
  if (g_running) return true;
  g_kick = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  g_ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = g_kick;
  g_stop = 0;
  g_nirq = 0;
  if (g_kick < 0 || g_ep < 0 || epoll_ctl(g_ep, EPOLL_CTL_ADD, g_kick, &ev) != 0 ||
      pthread_create(&g_thread, nullptr, Main, nullptr) != 0) {
    ENG_LOG(ENG_LOG_ERR, "cannot start the poll thread, errno %d\n", errno);
    if (g_kick >= 0) close(g_kick);
    if (g_ep >= 0) close(g_ep);
    g_kick = g_ep = -1;
    return false;
  }
  g_running = true;
  __atomic_store_n(&g_up_pid, me, __ATOMIC_RELEASE);
  return true;
}

}  // namespace

bool PollerAdd(Pending *p) {
  if (!EnsureRunning()) return false;
  Pending *head = __atomic_load_n(&g_incoming, __ATOMIC_RELAXED);
  do {
    p->next = head;
  } while (!__atomic_compare_exchange_n(&g_incoming, &head, p, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
  if (__atomic_exchange_n(&g_idle, 0, __ATOMIC_SEQ_CST) == 1) Kick();
  return true;
}

void PollerStop() {
  std::lock_guard<std::mutex> lock(g_mu);
  ForgetParent(SelfPid());
  if (!g_running) return;
  __atomic_store_n(&g_up_pid, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&g_stop, 1, __ATOMIC_SEQ_CST);
  Kick();
  pthread_join(g_thread, nullptr);
  close(g_kick);
  close(g_ep);
  g_kick = g_ep = -1;
  g_running = false;
}

}  // namespace qlx::eng
