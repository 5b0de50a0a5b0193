/* multi.h - benchrun's forked and threaded workers.
 *
 * Process mode: do_multi forks the workers, each reporting its table in
 * machine-readable lines over a pipe; the parent merges them. Thread mode:
 * init_pthread_and_run starts the worker threads and paces every
 * measurement with two barrier passes (start and close). */
#ifndef QLX_TOOLS_BENCHRUN_MULTI_H
#define QLX_TOOLS_BENCHRUN_MULTI_H

#include <pthread.h>
#include <sched.h>

#include <string>

#include "tools/benchrun/bench_state.h"

enum { MAX_PROCESS_NUM = 1024 };

/* do_multi: 0 in each forked worker, 1 in the parent once every worker's
 * lines were read and merged (in worker order). Resource failures, a worker
 * killed by a signal (at once, whatever the others are doing), a worker
 * that printed no result or ended with a non-zero status end the parent
 * with status 1 after a message naming the worker (its workers are ended
 * first: SIGTERM, a bounded wait, SIGKILL). */
int do_multi(int multi, int size_num);
/* merge_worker_line: adds one line of worker |n| to the run's results. 1
 * for a result line, 0 for a line that carries none (logged when not
 * understood). |line| is cut up. */
int merge_worker_line(char *line, int n);
/* check_pstate: 1 when the first min(n, 1024) flags are all set (or n is 0
 * or less). */
int check_pstate(int n, const int *flags);

typedef struct thread_sync {
  pthread_cond_t cond;
  pthread_mutex_t mlock;
  volatile int ready_threads;
  unsigned long generation;  // bumped at each release: a wake-up without it waits again
} thread_sync_t;

extern double *thread_local_result;

void thread_sync_init(thread_sync_t *ts);
void thread_sync_wait(thread_sync_t *ts);
int thread_sync_expect_release_all(thread_sync_t *ts, int expected);
int count_alive_threads(pthread_t *threads, int n);
int thread_sync_check_and_wait_all_threads(thread_sync_t *ts, pthread_t *threads, int n, int timeout_s);
double calculate_threads_summary(const double *results, int n);
double thread_time_F(int stop, int usertime, double start);

/* The worker barrier of thread mode. */
void worker_barrier(void);

/* init_pthread_and_run: thread mode's controller (see above). */
void init_pthread_and_run(int disperse);

/* NUMA topology read from lscpu's text. */
struct numa_topology {
  int online = 0;            // CPUs on line
  int threads_per_core = 0;  //
  int nodes = 0;
  int node_size = 0;         // CPUs of node 0's first range
  bool node_comma = false;   // node 0 lists a second range (sibling threads)
};
/* parse_lscpu: the topology from lscpu's C-locale text; false after a
 * message when a value is missing or unusable. */
bool parse_lscpu(const std::string &text, numa_topology *t);
/* disperse_cpu: the CPU of thread |i| (consecutive threads on consecutive
 * nodes, past the first threshold on the sibling threads). */
int disperse_cpu(int i, const numa_topology &t);
/* allowed_cpu: |cpu| when it is in |allowed|, else the CPUs of |allowed|
 * taken in order (cpu modulo their count); -1 when |allowed| is empty. */
int allowed_cpu(int cpu, const cpu_set_t &allowed);

#endif
