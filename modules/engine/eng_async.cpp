// eng_async.cpp - a co-processor request inside an OpenSSL ASYNC job: the
// job's eventfd, scheduling on the job's thread, the pause, collection from
// the ring and the driver's finish; the proactive functions (see
// eng_async.h).
#include "modules/engine/eng_async.h"

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <time.h>
#include <unistd.h>

#include <type_traits>

#include <openssl/crypto.h>

#include "ccp/async/ccp_async.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "modules/engine/eng_log.h"
#include "modules/engine/internal.h"

namespace qlx::eng {
namespace {

int g_mode = 1;  // relaxed: a setting read once per request

// Counters (relaxed: statistics).
uint64_t g_requests = 0, g_pauses = 0, g_deliveries = 0, g_timeouts = 0;
void Bump(uint64_t *c) { __atomic_fetch_add(c, 1, __ATOMIC_RELAXED); }

// The wait context keys of the job's eventfd (the second one only for the
// test fault that adds two).
const char kFdKey = 0;
const char kFdKey2 = 0;

// What one thread keeps: which of its asynchronous contexts a collection
// already took off a ring (by pool index), which were given up at the
// bound, and in proactive mode its waiting and ready requests.
struct ThreadState {
  pid_t pid = 0;
  bool proactive = false;
  uint64_t collected[CCP_ACTX_POOL_SIZE / 64] = {};
  uint64_t abandoned[CCP_ACTX_POOL_SIZE / 64] = {};
  Pending *waiting = nullptr;   // proactive: not yet detected
  Pending *ready_head = nullptr, *ready_tail = nullptr;
  bool own_pool = false;  // this thread made its asynchronous pool
  // A job of this thread paused before scheduling (YieldOnce) and has not
  // resumed: later jobs join its batch instead of pausing ready at once.
  bool leader_waiting = false;
  struct Joined *joined = nullptr;  // requests held for the leader's scheduler call
  uint64_t queued = 0;              // requests queued so far (their order on the ring)
  ~ThreadState();
};

// A request that joined a leader's batch: its record sits with the
// detector (poll thread or proactive list), held; the leader fills in the
// ring position after its scheduler call and releases it. All on one
// thread except the release, which the detector reads.
struct Joined {
  Pending p;
  ccp_async_ctx *a;
  Joined *next;
  int *async;    // the request's completion mode, read by its submission
  uint64_t seq;  // order of queuing on this thread
};
thread_local ThreadState t_state;

// The calling thread's state; a fork child starts with an empty one (its
// copies of the parent's paused jobs never run).
ThreadState &State() {
  ThreadState &t = t_state;
  if (const pid_t me = SelfPid(); t.pid != me) {
    const bool proactive = t.proactive;
    t = ThreadState{};
    t.pid = me;
    t.proactive = proactive;
  }
  return t;
}

bool Bit(const uint64_t *set, int i) { return (set[i / 64] >> (i % 64) & 1) != 0; }
void SetBit(uint64_t *set, int i) { set[i / 64] |= uint64_t{1} << (i % 64); }
void ClearBit(uint64_t *set, int i) { set[i / 64] &= ~(uint64_t{1} << (i % 64)); }

void CloseFd(ASYNC_WAIT_CTX *, const void *, OSSL_ASYNC_FD fd, void *) { close(fd); }

bool AddFd(ASYNC_WAIT_CTX *w, const void *key, int *out) {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    ENG_LOG(ENG_LOG_ERR, "eventfd failed, errno %d\n", errno);
    return false;
  }
  if (ASYNC_WAIT_CTX_set_wait_fd(w, key, fd, nullptr, CloseFd) != 1) {
    close(fd);
    ENG_LOG(ENG_LOG_ERR, "cannot add the eventfd to the wait context\n");
    return false;
  }
  *out = fd;
  return true;
}

// The job's eventfd in its wait context, made on the job's first request.
bool JobFd(ASYNC_JOB *job, int *efd) {
  ASYNC_WAIT_CTX *w = ASYNC_get_wait_ctx(job);
  if (w == nullptr) return false;
  if (ActiveFault() == Fault::kNoWaitFd) {
    *efd = -1;
    return true;
  }
  OSSL_ASYNC_FD fd = -1;
  void *custom = nullptr;
  if (ASYNC_WAIT_CTX_get_fd(w, &kFdKey, &fd, &custom) == 1) {
    *efd = fd;
    return true;
  }
  if (!AddFd(w, &kFdKey, efd)) return false;
  int second = -1;
  if (ActiveFault() == Fault::kTwoWaitFds) (void)AddFd(w, &kFdKey2, &second);
  return true;
}

// A job's stack is small (OpenSSL's fibres hold 32 KiB), and the library's
// calls are not: the scheduler alone keeps its batch (64 KiB) on the stack,
// and log lines format on it. Every library call of a job's request runs
// on a stack of this thread's own, switched to and back on the same thread
// (never across a pause).
struct BigStack {
  static constexpr size_t kSize = 512 * 1024;
  void *mem = nullptr;
  ucontext_t caller{}, callee{};
  void (*fn)(void *) = nullptr;
  void *arg = nullptr;
  ~BigStack() {
    if (mem != nullptr) munmap(mem, kSize);
  }
};
thread_local BigStack t_big;

void BigStackEntry() {
  BigStack &b = t_big;
  b.fn(b.arg);
}

// HaveBigStack: maps the thread's big stack at its first use; false when
// it cannot be had (a job's request then fails rather than run the
// library on the job's own stack).
bool HaveBigStack() {
  BigStack &b = t_big;
  if (ActiveFault() == Fault::kNoBigStack) return false;
  if (b.mem == nullptr) {
    void *m = mmap(nullptr, BigStack::kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (m != MAP_FAILED) b.mem = m;
  }
  return b.mem != nullptr;
}

// The sanitizers follow stack switches only through the ucontext calls.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QLX_ENG_UCONTEXT_SWITCH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QLX_ENG_UCONTEXT_SWITCH 1
#endif
#endif

#if defined(__x86_64__) && !defined(QLX_ENG_UCONTEXT_SWITCH)
// Calls fn(arg) with the stack pointer at |top| (16-byte aligned) and puts
// it back: a plain call on another stack of the same thread. Unlike the
// ucontext calls it leaves the signal mask alone, so it costs no system
// call (three per switch there, a large part of a job's request).
__attribute__((noinline)) void CallOnStack(void (*fn)(void *), void *arg, void *top) {
  __asm__ __volatile__(
      "movq %%rsp, %%rbx\n\t"
      "movq %[top], %%rsp\n\t"
      "callq *%[fn]\n\t"
      "movq %%rbx, %%rsp\n\t"
      : "+D"(arg)
      : [top] "r"(top), [fn] "r"(fn)
      : "rbx", "rax", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory", "cc", "xmm0", "xmm1", "xmm2",
        "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14",
        "xmm15", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)"
#if defined(__AVX512F__)
        ,
        "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26",
        "xmm27", "xmm28", "xmm29", "xmm30", "xmm31", "k1", "k2", "k3", "k4", "k5", "k6", "k7"
#endif
  );
}
#define QLX_ENG_CALL_ON_STACK 1
#endif

thread_local bool t_on_big = false;  // a call on the big stack runs in place

// Runs fn(arg) on the thread's big stack, which RunRequest made sure of
// (in place only should the context switch itself be refused).
void OnBigStack(void (*fn)(void *), void *arg) {
  BigStack &b = t_big;
  if (t_on_big) {
    fn(arg);
    return;
  }
#if defined(QLX_ENG_CALL_ON_STACK)
  if (b.mem != nullptr) {
    t_on_big = true;
    CallOnStack(fn, arg, static_cast<char *>(b.mem) + BigStack::kSize);
    t_on_big = false;
    return;
  }
#endif
  if (b.mem == nullptr || getcontext(&b.callee) != 0) {
    fn(arg);
    return;
  }
  t_on_big = true;
  b.fn = fn;
  b.arg = arg;
  b.callee.uc_stack.ss_sp = b.mem;
  b.callee.uc_stack.ss_size = BigStack::kSize;
  b.callee.uc_link = &b.caller;
  makecontext(&b.callee, BigStackEntry, 0);
  (void)swapcontext(&b.caller, &b.callee);
  t_on_big = false;
}

template <typename F>
void OnBigStack(F &&f) {
  using Fn = std::remove_reference_t<F>;
  OnBigStack([](void *a) { (*static_cast<Fn *>(a))(); }, static_cast<void *>(&f));
}

void Schedule() {
  if (ActiveFault() == Fault::kNoRingRoom) return;
  OnBigStack([] { (void)ccp_enqueue_prepared_async_ctx(nullptr); });
}

// A thread's pool goes with the thread: the slots are few (a server that
// starts a thread per connection would use them all up). Not while a
// request of the thread may still sit on a ring (given up at the bound and
// not yet taken off): that pool stays, said in a log line.
ThreadState::~ThreadState() {
  if (!own_pool || pid != SelfPid()) return;
  bool busy = waiting != nullptr || ready_head != nullptr || joined != nullptr;
  for (uint64_t w : abandoned) busy = busy || w != 0;
  if (busy) {
    ENG_LOG(ENG_LOG_WARNING, "thread ends with requests on the rings: its asynchronous pool stays\n");
    return;
  }
  const int slot = ccp_get_thread_idx();
  if (slot < 0 || is_async_buffer_init() != 1) return;
  ccp_thread_actx_pool_destructor(slot);
  ccp_set_thread_async_buffer(nullptr);
  ccp_set_thread_idx(-1);
}

bool EnsurePool() {
  if (is_async_buffer_init() == 1) return true;
  if (ccp_async_ctx_pool_init() == 0) {
    State().own_pool = true;
    return true;
  }
  ENG_LOG(ENG_LOG_ERR, "no asynchronous pool for this thread: the request runs synchronously\n");
  return false;
}

void DrainFd(int fd) {
  uint64_t v = 0;
  if (fd >= 0) (void)!read(fd, &v, sizeof v);
}

// A context given up at the bound, once a collection takes it off its
// ring: what its submission staged in DMA memory (keys among it) is wiped,
// its chunk given back and the context freed.
void ReleaseAbandoned(ccp_async_ctx *c) {
  const ccp_cmd_queue *q = c->vq >= 0 ? ccp_vq_queue(c->vq) : nullptr;
  if (q != nullptr && c->dma_off >= 0) {
    const uint64_t off = static_cast<uint64_t>(c->dma_off);
    // A context refused by the scheduler staged nothing (its offset is the
    // next context's).
    if (c->failed == 0 && off + c->dma_bytes <= q->usr_half_size)
      OPENSSL_cleanse(reinterpret_cast<uint8_t *>(q->usr_va + q->usr_half_size) + off, c->dma_bytes);
    (void)ccp_vq_mem_release(c->vq, static_cast<unsigned>(c->dma_off));
  }
  (void)ccp_release_async_ctx(c);
}

// Takes everything finished on |vq|'s prepared ring of this thread.
void Collect(ThreadState &t, int vq) {
  ccp_async_ctx *out[64];
  for (;;) {
    uint32_t head = 0, tail = 0;
    if (ccp_get_vq_tail(vq, &tail) != 0 || ccp_get_vq_head(vq, &head) != 0) return;
    int st = 0;
    const int n = ccp_dequeue_async_ctx_arr_by_pos(static_cast<unsigned>(vq), out, 64, head, tail, &st);
    for (int i = 0; i < n; ++i) {
      const int idx = out[i]->index;
      if (Bit(t.abandoned, idx)) {
        ClearBit(t.abandoned, idx);
        ReleaseAbandoned(out[i]);
      } else {
        SetBit(t.collected, idx);
      }
    }
    if (n < 64) return;
  }
}

// Gives the request up: the driver forgets its context. One a scheduler
// call took stays with its ring until the device passes it (Collect then
// frees it). One never taken (no ring room within the bound) is taken back
// off the preparing ring and freed here: a later scheduler call must not
// submit it, since its record points into the caller's context, which the
// application frees once the job failed.
int Abandon(ThreadState &t, const AsyncFields &f, ccp_async_ctx *a) {
  Bump(&g_timeouts);
  ENG_LOG(ENG_LOG_ERR, "request %d not done within %d s\n", a->index, kAsyncBoundSec);
  if (a->vq < 0 && ccp_withdraw_preparing_async_ctx(a) == 0) {
    (void)ccp_release_async_ctx(a);
  } else {
    if (a->vq < 0)
      ENG_LOG(ENG_LOG_ERR, "request %d is neither queued nor submitted: its context is kept\n", a->index);
    SetBit(t.abandoned, a->index);
  }
  if (f.driver_actx != nullptr) *f.driver_actx = nullptr;
  *f.task_pause = 0;
  return -110;
}

int AbandonOnBigStack(ThreadState &t, const AsyncFields &f, ccp_async_ctx *a) {
  int rc = 0;
  OnBigStack([&] { rc = Abandon(t, f, a); });
  return rc;
}

// Waits until |p| was delivered (pausing the job; a resume before the
// delivery pauses again).
void PauseUntilDelivered(Pending *p, int efd) {
  for (;;) {
    Bump(&g_pauses);
    if (ASYNC_pause_job() != 1) sched_yield();
    DrainFd(efd);
    int s = __atomic_load_n(&p->state, __ATOMIC_ACQUIRE);
    while (s == 1) {
      sched_yield();
      s = __atomic_load_n(&p->state, __ATOMIC_ACQUIRE);
    }
    if (s == 2) return;
  }
}

// Pauses the job once, made ready at once: its own eventfd written, or in
// proactive mode itself put on the ready list.
void YieldOnce(ThreadState &t, ASYNC_JOB *job, int efd) {
  Pending p{};
  p.job = job;
  p.state = 2;
  if (t.proactive) {
    if (t.ready_tail != nullptr) t.ready_tail->next = &p;
    else t.ready_head = &p;
    t.ready_tail = &p;
  } else if (efd >= 0) {
    const uint64_t one = 1;
    (void)!write(efd, &one, sizeof one);
  }
  PauseUntilDelivered(&p, efd);
}

// A request's detection record for its job, not yet handed to a detector.
Pending NewPending(ASYNC_JOB *job, uint64_t deadline) {
  Pending p{};
  p.vq = -1;
  p.deadline = deadline;
  p.job = job;
  p.efd = -1;
  p.irq_fd = -1;
  p.no_detect = ActiveFault() == Fault::kNeverDeliver ? 1 : 0;
  return p;
}

// Event mode: of the requests a scheduler call is about to submit (the
// calling job's own, when not yet taken, and the joined ones), only the one
// queued last asks for the queue's interrupt (a notification request is a
// write to the device); the others go as notified requests. Returns that
// one (nullptr outside event mode or when there is none).
ccp_async_ctx *OneInterrupt(ThreadState &t, const AsyncFields &f, ccp_async_ctx *a, uint64_t seq) {
  if (t.proactive || CompletionMode() != 2) return nullptr;
  ccp_async_ctx *last = nullptr;
  int *last_async = nullptr;
  uint64_t newest = 0;
  if (a->vq < 0) {
    last = a;
    last_async = f.async;
    newest = seq;
    *f.async = 1;
  }
  for (Joined *j = t.joined; j != nullptr; j = j->next) {
    *j->async = 1;
    if (j->seq > newest) {
      newest = j->seq;
      last = j->a;
      last_async = j->async;
    }
  }
  if (last_async != nullptr) *last_async = 2;
  return last;
}

// Where the request sits in the ring (after a scheduler call), and the
// queue's interrupt to wait on: its own (submitted in event mode), or that
// of the request |irq_by| that asked for one after it on the same queue in
// the same scheduler call (the queue runs in order). Otherwise (that one
// was not submitted, failed, or went to another queue) it is polled.
void Place(ThreadState &t, Pending *p, const ccp_async_ctx *a, int async, const ccp_async_ctx *irq_by) {
  p->vq = a->vq;
  p->pos = a->pos;
  p->irq_fd = -1;
  if (t.proactive || p->vq < 0) return;
  if (async == 2 || (irq_by != nullptr && irq_by->vq == a->vq && irq_by->failed == 0))
    p->irq_fd = ccp_get_vq_efd(p->vq);
}

// Hands |p| to this thread's detector: the proactive list, else the poll
// thread. False when there is no poll thread.
bool Detect(ThreadState &t, Pending *p, int efd) {
  if (t.proactive) {
    p->next = t.waiting;
    t.waiting = p;
    return true;
  }
  p->efd = efd;
  return PollerAdd(p);
}

// JoinBatch: while another job of this thread waits to schedule, the
// request goes to the detector held and the job pauses without a turn of
// its own: a write and a read of its eventfd fewer a request. Should the
// leader not come back within kHoldNs (its application left it paused),
// the request returns to its job, which schedules it. False when it
// cannot join.
constexpr uint64_t kHoldNs = 50'000'000;
bool JoinBatch(ThreadState &t, Joined *j, int efd) {
  if (!t.leader_waiting) return false;
  j->p.held = 1;
  j->p.hold_until = NowNs() + kHoldNs;
  if (!Detect(t, &j->p, efd)) return false;
  j->next = t.joined;
  t.joined = j;
  return true;
}

// Leaves the batch list (a job resumed before its leader scheduled: the
// hold or the bound passed, or the poll thread stopped).
void LeaveBatch(ThreadState &t, Joined *j) {
  for (Joined **pp = &t.joined; *pp != nullptr; pp = &(*pp)->next)
    if (*pp == j) {
      *pp = j->next;
      return;
    }
}

// After a scheduler call: each joined request gets its ring position and
// is released to its detector.
void ReleaseBatch(ThreadState &t, const ccp_async_ctx *irq_by) {
  Joined *j = t.joined;
  t.joined = nullptr;
  while (j != nullptr) {
    Joined *next = j->next;
    Place(t, &j->p, j->a, *j->async, irq_by);
    __atomic_store_n(&j->p.held, 0, __ATOMIC_RELEASE);
    j = next;
  }
}

// One queued request: schedule, wait, collect. 0 or -110.
int AwaitCompletion(const AsyncFields &f, ASYNC_JOB *job, int efd) {
  ThreadState &t = State();
  ccp_async_ctx *a = ccp_get_async_ctx_by_idx(*f.ccp_async_ctx_idx);
  if (a == nullptr) return -22;
  Bump(&g_requests);
  const int idx = a->index;
  ClearBit(t.collected, idx);
  a->vq = -1;  // the scheduler sets it when it takes the context
  const uint64_t deadline = NowNs() + uint64_t{kAsyncBoundSec} * 1000000000u;
  // First give the thread's other jobs a turn to queue theirs: one
  // scheduler call then submits them together (one doorbell per batch).
  // The first job pauses ready at once and schedules when resumed; jobs
  // that queue meanwhile join its batch.
  Joined j{NewPending(job, deadline), a, nullptr, f.async, ++t.queued};
  bool joined = JoinBatch(t, &j, efd);
  if (!joined) {
    t.leader_waiting = true;
    YieldOnce(t, job, efd);
    t.leader_waiting = false;
  }
  for (;;) {
    Pending &p = j.p;
    if (joined) {
      PauseUntilDelivered(&p, efd);
      LeaveBatch(t, &j);
      joined = false;
      if (__atomic_load_n(&p.held, __ATOMIC_RELAXED) != 0) {
        // Never scheduled (the leader did not come back in time, or the
        // poll thread stopped): this job schedules it now, whatever the
        // record says, so that a request given up is one on a ring (a
        // queued context is never abandoned). Later jobs lead batches of
        // their own.
        t.leader_waiting = false;
        continue;
      }
    } else {
      // Any scheduler call takes every queued request of the thread, the
      // joined ones among them, which it then releases.
      const ccp_async_ctx *irq_by = nullptr;
      if (a->vq < 0 || t.joined != nullptr) {
        irq_by = OneInterrupt(t, f, a, j.seq);
        Schedule();
        ReleaseBatch(t, irq_by);
      }
      p = NewPending(job, deadline);
      Place(t, &p, a, *f.async, irq_by);
      if (p.vq < 0) {
        // Not taken (no ring room): the detector hands it back a little
        // later for another scheduler call, rather than at once.
        p.held = 1;
        p.hold_until = NowNs() + kRetryNs;
      }
      if (!Detect(t, &p, efd)) {
        // No poll thread: detect on this thread.
        while (!PendingDone(&p, NowNs())) sched_yield();
        p.state = 2;
      }
      if (__atomic_load_n(&p.state, __ATOMIC_ACQUIRE) == 2) DrainFd(efd);  // done before the pause
      else PauseUntilDelivered(&p, efd);
    }
    if (p.timed_out) return AbandonOnBigStack(t, f, a);
    if (a->vq >= 0) break;
  }
  while (!Bit(t.collected, idx)) {
    OnBigStack([&] { Collect(t, a->vq); });
    if (Bit(t.collected, idx)) break;
    if (NowNs() >= deadline) return AbandonOnBigStack(t, f, a);
    sched_yield();
  }
  ClearBit(t.collected, idx);
  return 0;
}

}  // namespace

uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

bool PendingDone(Pending *p, uint64_t now_ns) {
  if (now_ns >= p->deadline) {
    p->timed_out = 1;
    return true;
  }
  if (__atomic_load_n(&p->held, __ATOMIC_ACQUIRE) != 0) return now_ns >= p->hold_until;
  if (p->vq < 0) return true;  // back to its job, which schedules again
  if (p->no_detect) return false;
  uint32_t head = 0, tail = 0;
  if (ccp_get_vq_tail(p->vq, &tail) != 0 || ccp_get_vq_head(p->vq, &head) != 0) return false;
  return task_finish(p->pos, head, tail) == 1;
}

void DeliverByEventfd(Pending *p) {
  __atomic_store_n(&p->state, 1, __ATOMIC_RELAXED);
  if (p->efd >= 0) {
    const uint64_t one = 1;
    (void)!write(p->efd, &one, sizeof one);
  }
  Bump(&g_deliveries);
  // After this store the record (on the job's stack) is the job's again.
  __atomic_store_n(&p->state, 2, __ATOMIC_RELEASE);
}

int RunRequest(const AsyncFields &f, StartFn start, void *arg, FinishFn finish) {
  ASYNC_JOB *job = ASYNC_get_current_job();
  int efd = -1;
  if (job == nullptr) {
    *f.async = 0;
    return start(arg);
  }
  if (!HaveBigStack()) {
    ENG_LOG(ENG_LOG_ERR, "no stack for the request's library calls (%s): the request fails\n", strerror(ENOMEM));
    *f.async = 0;
    return -ENOMEM;
  }
  bool ready = false;
  OnBigStack([&] { ready = EnsurePool() && JobFd(job, &efd); });
  if (!ready) {
    *f.async = 0;
    int rc = 0;
    OnBigStack([&] { rc = start(arg); });
    return rc;
  }
  const int mode = CompletionMode();
  *f.async = mode;
  int rc = 0;
  OnBigStack([&] { rc = start(arg); });
  while (rc >= 0 && *f.task_pause != 0) {
    *f.async = mode;  // a batch may have lowered it for the last piece
    rc = AwaitCompletion(f, job, efd);
    if (rc != 0) break;
    OnBigStack([&] { rc = finish(*f.ccp_async_ctx_idx); });  // 1: the next piece is queued
    if (rc > 0) rc = 0;
  }
  *f.async = 0;
  return rc;
}

void SetCompletionMode(int mode) { __atomic_store_n(&g_mode, mode == 2 ? 2 : 1, __ATOMIC_RELAXED); }
int CompletionMode() { return __atomic_load_n(&g_mode, __ATOMIC_RELAXED); }

void SetThreadProactive() { State().proactive = true; }

void ProactivePoll() {
  ThreadState &t = State();
  const uint64_t now = NowNs();
  bool waiting = false, found = false;
  for (Pending **pp = &t.waiting; *pp != nullptr;) {
    Pending *p = *pp;
    if (!PendingDone(p, now)) {
      waiting = true;
      pp = &p->next;
      continue;
    }
    found = true;
    *pp = p->next;
    p->next = nullptr;
    if (t.ready_tail != nullptr) t.ready_tail->next = p;
    else t.ready_head = p;
    t.ready_tail = p;
    Bump(&g_deliveries);
    p->state = 2;
  }
  // Nothing done yet: let the device's side of this processor run (the
  // caller calls again at once; it never sleeps here).
  if (waiting && !found) sched_yield();
}

ASYNC_JOB *NextReadyJob() {
  ThreadState &t = State();
  Pending *p = t.ready_head;
  if (p == nullptr) return nullptr;
  t.ready_head = p->next;
  if (t.ready_head == nullptr) t.ready_tail = nullptr;
  return p->job;
}

AsyncCounts Counts() {
  return {__atomic_load_n(&g_requests, __ATOMIC_RELAXED), __atomic_load_n(&g_pauses, __ATOMIC_RELAXED),
          __atomic_load_n(&g_deliveries, __ATOMIC_RELAXED), __atomic_load_n(&g_timeouts, __ATOMIC_RELAXED)};
}

}  // namespace qlx::eng
