// The cross-process lock-owner table "qlx_device_state_table".
#include "foundation/lock_owner.h"

#include <errno.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/log.h"
#include "foundation/shm_object.h"

static_assert(sizeof(qlx_lock_record) == 232);
static_assert(offsetof(qlx_lock_record, lock) == 8);
static_assert(offsetof(qlx_lock_record, program) == 16);
static_assert(offsetof(qlx_lock_record, api) == 80);
static_assert(offsetof(qlx_lock_record, function) == 144);
static_assert(offsetof(qlx_lock_record, pid) == 208);
static_assert(offsetof(qlx_lock_record, tid) == 212);
static_assert(offsetof(qlx_lock_record, taken_sec) == 216);
static_assert(offsetof(qlx_lock_record, taken_usec) == 224);
static_assert(8 + 232 * QLX_LOCK_TYPE_COUNT == QLX_DEVICE_STATE_TABLE_SIZE);

namespace {

constexpr size_t kHeader = 8;

enum : int { kDetached = 0, kAttaching = 1, kDone = 2 };

int g_state = kDetached;            // per-process attachment state
unsigned char *g_table = nullptr;   // published with release before g_state = kDone
int g_warned_uninit = 0;            // once-only warning of set

qlx_lock_record *Record(unsigned char *table, int type) {
  return reinterpret_cast<qlx_lock_record *>(table + kHeader + 232 * static_cast<size_t>(type));
}

unsigned char *Table() { return __atomic_load_n(&g_table, __ATOMIC_ACQUIRE); }

void Finish() { __atomic_store_n(&g_state, kDone, __ATOMIC_RELEASE); }

// Sizes and zeroes a new object; called while holding its exclusive flock.
int InitialiseLocked(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    QLX_LOG(QLX_LOG_ERR, "fstat failed: %s\n", std::strerror(errno));
    return -1;
  }
  if (st.st_size != 0) return 0;  // an earlier process's table: keep its records
  if (int r = qlx_shm_allocate(fd, QLX_DEVICE_STATE_TABLE_SIZE, QLX_DEVICE_STATE_TABLE_NAME); r != 0) {
    QLX_LOG(QLX_LOG_ERR, "ftruncate failed: %s\n", std::strerror(-r));
    return -1;
  }
  void *p = mmap(nullptr, QLX_DEVICE_STATE_TABLE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    QLX_LOG(QLX_LOG_ERR, "mmap failed: %s\n", std::strerror(errno));
    return -1;
  }
  std::memset(p, 0, QLX_DEVICE_STATE_TABLE_SIZE);
  munmap(p, QLX_DEVICE_STATE_TABLE_SIZE);
  QLX_LOG(QLX_LOG_DEBUG, "%s initialised\n", QLX_DEVICE_STATE_TABLE_NAME);
  return 0;
}

int Attach() {
  int fd = qlx_shm_create_or_open(QLX_DEVICE_STATE_TABLE_NAME, nullptr);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "shm_open failed: %s\n", std::strerror(errno));
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    int rc = InitialiseLocked(fd);
    flock(fd, LOCK_UN);
    if (rc != 0) {
      close(fd);
      return -1;
    }
  }
  // Waits (bounded) for an initialiser; the shared lock is kept for life.
  if (qlx_flock_shared_timed(fd, QLX_SHM_ATTACH_TIMEOUT_MS) != 0) {
    QLX_LOG(QLX_LOG_ERR, "flock LOCK_SH failed: %s\n", std::strerror(errno));
    close(fd);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < QLX_DEVICE_STATE_TABLE_SIZE) {
    QLX_LOG(QLX_LOG_ERR, "%s has a bad size\n", QLX_DEVICE_STATE_TABLE_NAME);
    close(fd);
    return -1;
  }
  void *p = mmap(nullptr, QLX_DEVICE_STATE_TABLE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    QLX_LOG(QLX_LOG_ERR, "mmap failed: %s\n", std::strerror(errno));
    close(fd);  // drops the shared lock
    return -1;
  }
  // The descriptor stays open (with its shared lock) for the life of the process.
  __atomic_store_n(&g_table, static_cast<unsigned char *>(p), __ATOMIC_RELEASE);
  return 0;
}

// The recording process's and thread's ids, read once (getpid and gettid
// are system calls, two per record otherwise, that is two per PSP command)
// and forgotten in a fork child, whose only thread is the forking one.
int g_pid = 0;
__thread int t_tid = 0;
void ForgetIds() {
  __atomic_store_n(&g_pid, 0, __ATOMIC_RELAXED);
  t_tid = 0;
}
void OwnIds(int32_t *pid, int32_t *tid) {
  static const int kAtFork = pthread_atfork(nullptr, nullptr, ForgetIds);
  (void)kAtFork;
  int p = __atomic_load_n(&g_pid, __ATOMIC_RELAXED);
  if (p == 0) {
    p = getpid();
    __atomic_store_n(&g_pid, p, __ATOMIC_RELAXED);
  }
  if (t_tid == 0) t_tid = static_cast<int>(syscall(SYS_gettid));
  *pid = p;
  *tid = t_tid;
}

// At most 63 characters, zeros to the end of the field.
void CopyText(char *dst, const char *src) {
  const size_t n = src == nullptr ? 0 : strnlen(src, QLX_LOCK_TEXT_LEN - 1);
  if (n > 0) std::memcpy(dst, src, n);
  std::memset(dst + n, 0, QLX_LOCK_TEXT_LEN - n);
}

// The field text of a literal, kept per thread for the few literals a
// thread records in turn (a lock taken by alternating call sites rewrites
// its function field at every take): one fixed-size copy on a hit.
struct FieldText {
  const char *src;
  char text[QLX_LOCK_TEXT_LEN];
};
__thread FieldText t_texts[4];
__thread unsigned t_next_text = 0;

void CopyLiteral(char *dst, const char *src) {
  for (FieldText &f : t_texts) {
    if (f.src == src && src != nullptr) {
      std::memcpy(dst, f.text, QLX_LOCK_TEXT_LEN);
      return;
    }
  }
  FieldText &f = t_texts[t_next_text++ % 4];
  CopyText(f.text, src);
  f.src = src;
  std::memcpy(dst, f.text, QLX_LOCK_TEXT_LEN);
}

// What this thread last wrote into each record: a thread that takes the
// same lock again from the same call site finds its texts still there
// (only the lock's holder writes its record, so a record whose ids are
// this thread's and that was left whole holds this thread's last texts).
struct LastTexts {
  const qlx_lock_record *record;
  const char *api;
  const char *function;
};
__thread LastTexts t_last[QLX_LOCK_TYPE_COUNT];

}  // namespace

extern "C" {

int qlx_device_state_table_init(void) {
  for (;;) {
    int expected = kDetached;
    if (__atomic_compare_exchange_n(&g_state, &expected, kAttaching, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
      break;
    if (expected == kDone) return 0;
    usleep(1);
  }
  int rc = Attach();
  Finish();
  return rc;
}

int qlx_set_lock_record(int type, const void *lock, const char *api, const char *function) {
  unsigned char *table = Table();
  if (__atomic_load_n(&g_state, __ATOMIC_ACQUIRE) != kDone || table == nullptr) {
    if (__atomic_exchange_n(&g_warned_uninit, 1, __ATOMIC_RELAXED) == 0)
      QLX_LOG(QLX_LOG_WARNING, "qlx_device_state_table uninitialized %s\n", std::strerror(EAGAIN));
    return -EAGAIN;
  }
  if (lock == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "input lock is NULL\n");
    return -EINVAL;
  }
  if (type < 0 || type >= QLX_LOCK_TYPE_COUNT) {
    QLX_LOG(QLX_LOG_ERR, "type %d invalid\n", type);
    return -EINVAL;
  }
  qlx_lock_record *r = Record(table, type);
  // in_use 0 before the other fields change and 1 after them (release),
  // so a reader that sees 1 with acquire sees a whole record in the usual
  // case.
  // Only the lock's holder writes: a load and a store do. The release
  // fence keeps the writes below after in_use 0 for a reader.
  const int32_t was_whole = __atomic_load_n(&r->in_use, __ATOMIC_RELAXED);
  __atomic_store_n(&r->in_use, 0, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  int32_t pid, tid;
  OwnIds(&pid, &tid);
  LastTexts &last = t_last[type];
  // A text is rewritten unless this thread wrote the record last and wrote
  // this very text (api and function are literals: the same pointer is the
  // same text).
  const bool mine = was_whole == 1 && r->pid == pid && r->tid == tid && last.record == r;
  if (!mine) CopyText(r->program, program_invocation_short_name);
  if (!mine || last.function != function) CopyLiteral(r->function, function);
  if (!mine || last.api != api) CopyLiteral(r->api, api);
  r->pid = pid;
  r->tid = tid;
  last = {r, api, function};
  // The coarse clock (a few milliseconds' resolution) reads no time
  // counter: locks are recorded on every take, and the dump that reads the
  // time comes only after a wait of seconds.
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  r->taken_sec = ts.tv_sec;
  r->taken_usec = ts.tv_nsec / 1000;
  r->lock = reinterpret_cast<uintptr_t>(lock);
  __atomic_store_n(&r->in_use, 1, __ATOMIC_RELEASE);
  return 0;
}

int qlx_get_lock_record(int type, qlx_lock_record *out) {
  unsigned char *table = Table();
  if (__atomic_load_n(&g_state, __ATOMIC_ACQUIRE) != kDone || table == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "qlx_device_state_table uninitialized %s\n", std::strerror(EAGAIN));
    return -EAGAIN;
  }
  if (out == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "input info is NULL\n");
    return -EINVAL;
  }
  if (type < 0 || type >= QLX_LOCK_TYPE_COUNT) {
    QLX_LOG(QLX_LOG_ERR, "type %d invalid\n", type);
    return -EINVAL;
  }
  const qlx_lock_record *r = Record(table, type);
  int in_use = __atomic_load_n(&r->in_use, __ATOMIC_ACQUIRE);
  std::memcpy(out, r, sizeof *out);
  out->in_use = in_use;
  return 0;
}

void dump_qlx_lock_record(void) {
  if (Table() == nullptr) return;  // no table: nothing to print
  for (int t = 0; t < QLX_LOCK_TYPE_COUNT; ++t) {
    qlx_lock_record r;
    if (qlx_get_lock_record(t, &r) != 0 || r.in_use == 0) continue;
    r.program[QLX_LOCK_TEXT_LEN - 1] = r.api[QLX_LOCK_TEXT_LEN - 1] = '\0';
    r.function[QLX_LOCK_TEXT_LEN - 1] = '\0';
    char when[128] = "";
    time_t sec = static_cast<time_t>(r.taken_sec);
    struct tm tm;
    if (localtime_r(&sec, &tm) != nullptr) {
      snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d.%06ld", tm.tm_year + 1900,
               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
               static_cast<long>(r.taken_usec));
    }
    QLX_LOG(QLX_LOG_WARNING, "%s %s[%d]-[%d]: locked path %s -> %s <%p>\n", when, r.program, r.pid,
            r.tid, r.api, r.function, reinterpret_cast<void *>(r.lock));
  }
}

}  // extern "C"
