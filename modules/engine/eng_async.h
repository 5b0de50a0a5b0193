/* eng_async.h - co-processor requests made inside OpenSSL ASYNC jobs.
 *
 * Outside a job (or when the calling thread cannot get an asynchronous
 * pool, or the job's wait context cannot get its eventfd) a request runs
 * synchronously, exactly as before. Inside a job the library context's
 * async field is set to the completion mode (1 notified, 2 event: the
 * request also asks for the queue's interrupt), the driver queues the
 * request, this thread schedules it and the job pauses with one eventfd in
 * its wait context (key: the engine; closed by the wait context's
 * cleanup). The job resumes when its eventfd is written (or, in proactive
 * mode, when the driving application took it from the ready list), then
 * collects the request from the ring and calls the driver's finish on the
 * thread that made it. Each completion is delivered once. Before it
 * schedules, a job pauses once, ready at once, so that the other jobs of
 * its thread queue theirs and one scheduler call submits them together.
 * The library's calls run on a per-thread stack of the engine's own (a
 * job's stack is OpenSSL's 32 KiB fibre).
 *
 * Completions are detected by the poll thread (started on first use,
 * stopped by the engine's finish, started again in a fork child): notified
 * mode reads the queue's head and tail after the submission (task_finish);
 * event mode waits on the queue's interrupt eventfd where the device has
 * one (mediated devices) and polls elsewhere. A thread that fetched the
 * proactive functions (do_proactive_poll_ccp_func,
 * get_ready_async_job_func) drives its own jobs' completions with them and
 * the poll thread leaves its requests alone.
 *
 * A request not done within kAsyncBoundSec (10 s) fails: its job resumes
 * with -110. A submitted one's context stays with the ring until the device
 * passes it, when the next collection on that thread gives its DMA chunk
 * back; one no scheduler call took (no ring room all that time) is taken
 * off the preparing ring and freed at once, so it is never submitted or
 * finished later. While the scheduler takes nothing the job tries again
 * every kRetryNs. */
#ifndef QLX_MODULES_ENGINE_ENG_ASYNC_H
#define QLX_MODULES_ENGINE_ENG_ASYNC_H

#include <stdint.h>

#include <type_traits>

#include <openssl/async.h>

struct ccp_async_ctx;

namespace qlx::eng {

constexpr int kAsyncBoundSec = 10;
constexpr uint64_t kRetryNs = 100'000;

// The asynchronous fields of a library context (azn.h), and the driver
// context's asynchronous-context pointer (detached when a request is given
// up, so that the driver's cleanup leaves the ring's context alone).
struct AsyncFields {
  int *async;
  int *task_pause;
  int *ccp_async_ctx_idx;
  ccp_async_ctx **driver_actx;
};

using StartFn = int (*)(void *arg);
using FinishFn = int (*)(int ccp_async_ctx_idx);

// RunRequest: runs |start| (the driver call) synchronously outside a job,
// or as described above inside one, finishing with |finish|. The driver's
// result: 0, negative on failure, -110 when the bound passed.
int RunRequest(const AsyncFields &f, StartFn start, void *arg, FinishFn finish);

template <typename F>
int RunRequest(const AsyncFields &f, F &&start, FinishFn finish) {
  using Fn = std::remove_reference_t<F>;
  return RunRequest(
      f, [](void *a) { return (*static_cast<Fn *>(a))(); }, static_cast<void *>(&start), finish);
}

// Completion mode of later requests: 1 notified (default), 2 event.
void SetCompletionMode(int mode);
int CompletionMode();

// Proactive mode of the calling thread (set when it fetches the functions).
void SetThreadProactive();
// The functions handed out by the two control commands.
void ProactivePoll();
ASYNC_JOB *NextReadyJob();

// Counters since load: pauses of jobs, completions delivered, requests
// given up at the bound.
struct AsyncCounts {
  uint64_t requests, pauses, deliveries, timeouts;
};
AsyncCounts Counts();

// The poll thread (eng_poller.cpp).
struct Pending;
// PollerAdd: hands |p| to the poll thread (started when needed); false
// when no poll thread can run.
bool PollerAdd(Pending *p);
void PollerStop();
// One detection pass over |p| (proactive and poll thread): true when the
// request completed, failed its submission or passed its bound.
bool PendingDone(Pending *p, uint64_t now_ns);
uint64_t NowNs();

struct Pending {
  Pending *next;
  int vq;             // -1: not yet submitted (the job retries scheduling)
  uint32_t pos;       // ring position of its last descriptor
  int efd;            // the job's eventfd (-1 in proactive mode)
  int irq_fd;         // the vq's interrupt eventfd in event mode, else -1
  uint64_t deadline;  // NowNs() bound
  ASYNC_JOB *job;
  int timed_out;      // set by the detector before delivery
  int no_detect;      // test fault: completions are never seen
  int state;          // atomic: 0 waiting, 1 being delivered, 2 delivered
  // Atomic: 1 while the request waits for another job of its thread to
  // schedule it (see AwaitCompletion); that job sets vq, pos and irq_fd,
  // then clears it with release. A request still held at hold_until goes
  // back to its job, which schedules it itself.
  int held;
  uint64_t hold_until;
  int irq_seen;  // poll thread only: irq_fd is in its epoll set
};
// Delivery by the poll thread: marks, writes the job's eventfd, releases.
void DeliverByEventfd(Pending *p);

}  // namespace qlx::eng

#endif
