// Thread mode: the worker threads, their barrier, the controller that
// paces every measurement, and the NUMA-dispersed placement.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/objects.h>

#include <vector>

#include "tools/benchrun/multi.h"
#include "tools/benchrun/records.h"
#include "tools/test_util/harness_log.h"

// Runs the benchmark in threads, with the calling thread as controller. init_pthread_and_run lists
// the measurements, starts the workers, pinned to CPUs when asked, and then opens the barrier
// twice per measurement: once to start it and once when the workers have come back from it. After
// the second release it adds up thread_local_result, which has one slot per worker, and stores the
// sum. The arrays shared with the workers exist from before the first pthread_create until after
// the last join.
double *thread_local_result = nullptr;

namespace {

thread_sync_t tsync;
// One flag per worker thread: 1 while its schedule runs.
int *g_alive = nullptr;

struct ThreadArg {
  int index;
};

}  // namespace

void thread_sync_init(thread_sync_t *ts) {
  pthread_cond_init(&ts->cond, nullptr);
  pthread_mutex_init(&ts->mlock, nullptr);
  ts->ready_threads = 0;
  ts->generation = 0;
}

void thread_sync_wait(thread_sync_t *ts) {
  pthread_mutex_lock(&ts->mlock);
  ts->ready_threads = ts->ready_threads + 1;
  // Read under the same lock as the count, so no release can fall between the two. Waiting for
  // this number to change absorbs spurious wakeups, and a fast thread that is already back for the
  // next round cannot hold up those still waking from this one.
  const unsigned long gen = ts->generation;
  while (ts->generation == gen) pthread_cond_wait(&ts->cond, &ts->mlock);
  pthread_mutex_unlock(&ts->mlock);
}

// Returns 1 after releasing the waiters if at least |expected| have arrived, else 0 without
// blocking. The count reset and the new generation happen under one lock, so a later arrival
// counts for the next round.
int thread_sync_expect_release_all(thread_sync_t *ts, int expected) {
  pthread_mutex_lock(&ts->mlock);
  if (ts->ready_threads >= expected) {
    ts->ready_threads = 0;
    ++ts->generation;
    pthread_mutex_unlock(&ts->mlock);
    pthread_cond_broadcast(&ts->cond);
    return 1;
  }
  pthread_mutex_unlock(&ts->mlock);
  return 0;
}

int count_alive_threads(pthread_t *threads, int n) {
  (void)threads;
  int alive = 0;
  for (int i = 0; i < n; ++i)
    if (g_alive != nullptr && __atomic_load_n(&g_alive[i], __ATOMIC_ACQUIRE) != 0) ++alive;
  return alive;
}

// Polls until the barrier opens: 0 when released, 1 on timeout. The first try expects all n
// threads, later ones only those still alive, so a worker that ended early does not block the
// rest: with n = 4 and one gone, 3 arrivals are enough. With none left it opens on the second try.
int thread_sync_check_and_wait_all_threads(thread_sync_t *ts, pthread_t *threads, int n, int timeout_s) {
  int expected = n;
  long polls = 0;
  while (thread_sync_expect_release_all(ts, expected) == 0) {
    usleep(1000);
    expected = count_alive_threads(threads, n);
    ++polls;
    // A poll sleeps at least 1 ms, so a limit of 300 s is passed after 300000 polls and the real
    // wait can be longer. A limit of 0 or less waits forever.
    if (timeout_s > 0 && polls > static_cast<long>(timeout_s) * 1000) return 1;
  }
  return 0;
}

double calculate_threads_summary(const double *r, int n) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += r[i];
  return sum;
}

// With stop 0 the result is the clock reading to pass back later as |start|; otherwise it is the
// seconds since |start|. With ut set the clock is the calling thread's own user CPU time, so both
// calls must come from the same thread and use the same ut.
double thread_time_F(int stop, int ut, double start) {
  double now = 0;
  if (ut != 0) {
    struct rusage ru = {};
    getrusage(RUSAGE_THREAD, &ru);
    now = static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) * 1e-6;
  } else {
    struct timeval tv = {};
    gettimeofday(&tv, nullptr);
    now = static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  }
  return stop != 0 ? now - start : now;
}

void worker_barrier(void) { thread_sync_wait(&tsync); }

void *multi_fn_adapter(void *arg) {
  const int index = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  (void)multi_fn(index);
  // Tells the controller to stop expecting this worker at the barrier. This happens whatever
  // multi_fn returned, so a failed worker is dropped too.
  __atomic_store_n(&g_alive[index], 0, __ATOMIC_RELEASE);
  return nullptr;
}

// ---- placement ----

namespace {

// "key: value" lines: the value after |key| and its spaces, or NULL.
const char *After(const char *line, const char *key) {
  const size_t n = strlen(key);
  if (strncmp(line, key, n) != 0) return nullptr;
  line += n;
  while (*line == ' ' || *line == '\t') ++line;
  return line;
}

[[noreturn]] void NoTopology() {
  HARNESS_LOG(HARNESS_LOG_ERR, "failed to get numa cpu nums\n");
  exit(1);
}

}  // namespace

// Fills |t| only on success. Scanning stops at the node0 line, so the other fields must come
// before it. A node0 list of "0-31,64-95" gives start 0, end 31, node_size 32 and comma set; a
// list such as "0,2,4" yields one number and is refused.
bool parse_lscpu(const std::string &text, numa_topology *t) {
  int first = -1, last = -1, start = -1, end = -1, tpc = 0, nodes = 0, scanned = 0;
  bool comma = false, node_line = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    const char *v = nullptr;
    if ((v = After(line.c_str(), "On-line CPU(s) list:")) != nullptr) {
      (void)sscanf(v, "%d-%d", &first, &last);
    } else if ((v = After(line.c_str(), "Thread(s) per core:")) != nullptr) {
      (void)sscanf(v, "%d", &tpc);
    } else if ((v = After(line.c_str(), "NUMA node(s):")) != nullptr) {
      (void)sscanf(v, "%d", &nodes);
    } else if ((v = After(line.c_str(), "NUMA node0 CPU(s):")) != nullptr) {
      scanned = sscanf(v, "%d-%d", &start, &end);
      comma = strchr(v, ',') != nullptr;
      node_line = true;
      break;
    }
  }
  if (!node_line || scanned != 2) {
    HARNESS_LOG(HARNESS_LOG_ERR, "scan cpu num failed!\n");
    return false;
  }
  if (start < 0 || end < start || tpc < 1) {
    HARNESS_LOG(HARNESS_LOG_ERR, "one of the param: start_cpu[%d], end_cpu[%d],thread_per_core[%d] is Illegal!\n", start,
                end, tpc);
    return false;
  }
  // The placement divides by the node count and the threshold.
  if (first < 0 || last < first || nodes < 1 || (comma && last - first + 1 < 2)) {
    HARNESS_LOG(HARNESS_LOG_ERR, "no usable on-line CPU list or NUMA node count\n");
    return false;
  }
  t->online = last - first + 1;
  t->threads_per_core = tpc;
  t->nodes = nodes;
  t->node_size = end - start + 1;
  t->node_comma = comma;
  return true;
}

// Deals threads to the nodes in turn, using the second half of the CPU numbers only when the first
// is full. With 128 CPUs online, 2 nodes, node_size 32 and a comma, the threshold is 64: threads
// 0, 1, 2 get CPUs 0, 32, 1, thread 64 gets 64 and thread 65 gets 96. Thread 128 starts again at
// 0.
int disperse_cpu(int i, const numa_topology &t) {
  const int threshold = t.node_comma ? t.online / 2 : t.online;
  const int q = i % threshold;
  const int offset = (i % t.online) >= threshold ? threshold : 0;
  return (q % t.nodes) * t.node_size + offset + q / t.nodes;
}

// Keeps |cpu| if it is in the set, else picks the member at position cpu modulo the set's size, in
// ascending order. For CPU 9 and the set 4 to 7 that is position 1, so CPU 5. An empty set gives
// -1.
int allowed_cpu(int cpu, const cpu_set_t &allowed) {
  if (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowed)) return cpu;
  const int count = CPU_COUNT(&allowed);
  if (count == 0) return -1;
  int want = (cpu < 0 ? 0 : cpu) % count;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed) && want-- == 0) return c;
  return -1;
}

namespace {

numa_topology ReadTopology() {
  // The C locale keeps the labels in the English form that parse_lscpu compares against.
  FILE *p = popen("LC_ALL=C lscpu", "r");
  if (p == nullptr) {
    HARNESS_LOG(HARNESS_LOG_ERR, "popen failed\n");
    NoTopology();
  }
  std::string text;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) text += buf;
  if (pclose(p) == -1) {
    HARNESS_LOG(HARNESS_LOG_ERR, "pclose failed\n");
    NoTopology();
  }
  numa_topology t;
  if (!parse_lscpu(text, &t)) NoTopology();
  return t;
}

// The measurements of the schedule, in its order: the test's seconds and
// where its summed rate goes.
struct Step {
  std::string announce;
  int secs;
  double *store;
};

// Each symmetric algorithm gives one step per block length, each key operation one step. The list
// must match the order in which the workers measure, because the controller pairs releases with
// steps only by position.
std::vector<Step> Steps() {
  std::vector<Step> s;
  char line[256];
  auto sym = [&](int k, const char *label) {
    for (unsigned t = 0; t < size_num; ++t) {
      snprintf(line, sizeof line, "Doing %s for %ds on %d size blocks.\n", label, seconds.sym, lengths[t]);
      s.push_back({line, seconds.sym, &results[k][t]});
    }
  };
  auto pkey = [&](const char *op, double *store) {
    snprintf(line, sizeof line, "Doing %u bits %s's %s for %ds.\n", 256u, "CurveSM2", op, seconds.sm2);
    s.push_back({line, seconds.sm2, store});
  };
  if (doit[D_EVP] != 0 && (evp_cipher != nullptr || evp_md != nullptr))
    sym(D_EVP, OBJ_nid2ln(evp_cipher != nullptr ? EVP_CIPHER_get_nid(evp_cipher) : EVP_MD_get_type(evp_md)));
  if (sm2sign_doit[0] != 0) {
    pkey("sign", &sm2sign_results[0][0]);
    pkey("verify", &sm2sign_results[0][1]);
  }
  if (sm2enc_doit[0] != 0) {
    pkey("encryption", &sm2enc_results[0][0]);
    pkey("decryption", &sm2enc_results[0][1]);
  }
  if (ecc_sign_doit != 0) {
    snprintf(line, sizeof line, "Doing ecc sign 256 bit for %ds\n", seconds.sm2);
    s.push_back({line, seconds.sm2, &ecc_sign_results[0]});
    snprintf(line, sizeof line, "Doing ecc verify 256 bit for %ds\n", seconds.sm2);
    s.push_back({line, seconds.sm2, &ecc_sign_results[1]});
  }
  if (doit[D_SM3_HMAC] != 0) sym(D_SM3_HMAC, "sm3-hmac");
  if (doit[D_IPSEC] != 0) sym(D_IPSEC, "ipsec");
  if (doit[D_RAND] != 0) sym(D_RAND, "rand");
  return s;
}

[[noreturn]] void Die(const char *msg) {
  HARNESS_LOG(HARNESS_LOG_ERR, "%s", msg);
  exit(1);
}

}  // namespace

void init_pthread_and_run(int disperse) {
  const int n = multi;
  const std::vector<Step> steps = Steps();  // before any worker can clear a switch
  // At least one element is requested, since malloc(0) may return NULL and would look like a
  // failure here.
  auto *threads = static_cast<pthread_t *>(malloc(sizeof(pthread_t) * static_cast<size_t>(n > 0 ? n : 1)));
  if (threads == nullptr) Die("pthread_t malloc failed!\n");
  thread_local_result = static_cast<double *>(calloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(double)));
  if (thread_local_result == nullptr) Die("thread_local_result malloc failed!\n");
  g_alive = static_cast<int *>(calloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(int)));
  if (g_alive == nullptr) Die("thread_local_result malloc failed!\n");
  thread_sync_init(&tsync);
  numa_topology topo;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (disperse != 0 && n > 0) {
    topo = ReadTopology();
    // An unreadable affinity mask is left empty, which makes the loop below use the computed CPU
    // unchanged.
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) CPU_ZERO(&allowed);
  }
  bool mapped_logged = false;
  for (int i = 0; i < n; ++i) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (disperse != 0) {
      const int want = disperse_cpu(i, topo);
      int cpu = CPU_COUNT(&allowed) > 0 ? allowed_cpu(want, allowed) : want;
      if (cpu != want && !mapped_logged) {
        HARNESS_LOG(HARNESS_LOG_INFO, "CPU %d is outside this process's CPUs: threads go to its CPUs in order\n", want);
        mapped_logged = true;
      }
      if (cpu >= 0 && cpu < 1024) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_attr_setaffinity_np(&attr, sizeof set, &set);
      }
    }
    // Set before the thread exists: the controller then counts a worker that has not run yet, and
    // a worker that ends quickly cannot have its 0 overwritten by this 1.
    __atomic_store_n(&g_alive[i], 1, __ATOMIC_RELEASE);
    if (pthread_create(&threads[i], &attr, multi_fn_adapter, reinterpret_cast<void *>(static_cast<intptr_t>(i))) != 0)
      Die("pthread_create failed!\n");
    pthread_attr_destroy(&attr);
  }
  usleep(2000);
  for (const Step &s : steps) {
    HARNESS_LOG(HARNESS_LOG_INFO, "%s", s.announce.c_str());
    // Must be set before the release, so that no worker starts on the value left by the previous
    // step.
    run.store(1, std::memory_order_relaxed);
    if (thread_sync_check_and_wait_all_threads(&tsync, threads, n, 300) != 0) Die("Wait threads time out! \n");
    alarm(static_cast<unsigned>(s.secs));
    // The second release waits for the measurement itself plus 300 s of slack.
    if (thread_sync_check_and_wait_all_threads(&tsync, threads, n, s.secs + 300) != 0) Die("Wait threads time out! \n");
    *s.store = calculate_threads_summary(thread_local_result, n);
    // Clears the slots so that a worker that has ended adds 0 to later sums instead of its old
    // rate.
    memset(thread_local_result, 0, sizeof(double) * static_cast<size_t>(n > 0 ? n : 1));
  }
  // The workers use the arrays below until they return, so the joins come first.
  for (int i = 0; i < n; ++i)
    if (pthread_join(threads[i], nullptr) != 0) Die("thread join failed!\n");
  free(threads);
  free(thread_local_result);
  thread_local_result = nullptr;
  free(g_alive);
  g_alive = nullptr;
}
