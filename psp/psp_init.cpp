// psp_init.cpp - psp_dev_init: the per-process claim, the state file, the
// election under the OFD lock, and the common ending of a failed bring-up.
#include "psp/psp_init.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

#include "foundation/global_share.h"
#include "foundation/lock_owner.h"
#include "foundation/log.h"
#include "foundation/shm_object.h"
#include "platform/path.h"
#include "psp/psp_config.h"
#include "psp/psp_lock.h"
#include "psp/psp_state.h"
#include "qlx_config.h"
#include "qlx_zor.h"

extern "C" {
void (*psp_init_gap_hook_for_test)(void) = nullptr;
void (*psp_init_convert_hook_for_test)(void) = nullptr;
}

namespace {

// What later calls of a brought-up process return (-1 after a guest's old
// attach, 0 otherwise), and whether the key-management start ran here.
int g_done_result = 0;
bool g_zor_started = false;
std::mutex g_zor_late_mutex;

bool FileExists(const char *path) {
  char p[PATH_MAX];
  if (qlx_plat_path(path, p, sizeof p) != 0) return false;
  return access(p, F_OK) == 0;
}

// Marker: the page file of the normal heap's first page, or "/run/psp_inited"
// in reserved-memory mode (and when the record names no page).
bool MarkerExists() {
  const char *first = g_psp_config->heap.pages[0].path;
  if (first[0] == '\0' || strcmp(first, "/dev/mem") == 0) return FileExists(PSP_INITED_PATH);
  return FileExists(first);
}

void Unclaim() {
  int one = 1;
  __atomic_compare_exchange_n(&psp_state, &one, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Fail: the common ending; the state file's contents stay as they are.
int Fail(int code) {
  psp_init_release_attach();
  if (psp_config_fd >= 0) {
    if (flock(psp_config_fd, LOCK_UN) != 0) QLX_LOG(QLX_LOG_ERR, "flock unlock failed with %s\n", strerror(errno));
    psp_config_unmap();
    close(psp_config_fd);
    psp_config_fd = -1;
  }
  use_legacy_mapping = 0;
  Unclaim();
  return code;
}

int OpenAndMap() {
  const int fd = qlx_plat_open(PSP_CONFIG_PATH, O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "No Permission to read and write %s\n", PSP_CONFIG_PATH);
    return -256;
  }
  psp_config_fd = fd;
  struct stat st;
  const bool fresh = fstat(fd, &st) == 0 && st.st_size == 0;
  if (fresh) (void)qlx_shm_restrict(fd, PSP_CONFIG_PATH);
  // The record's blocks are allocated, not only its size set: a sparse
  // record on a full file system would fault (SIGBUS) when first written.
  // A record this call could not allocate is left empty, as it was found.
  if (const int ar = qlx_shm_allocate(fd, PSP_CONFIG_SIZE, PSP_CONFIG_PATH); ar != 0) {
    QLX_LOG(QLX_LOG_ERR, "truncate config file size failed with %s\n", strerror(-ar));
    if (fresh && ftruncate(fd, 0) != 0) QLX_LOG(QLX_LOG_WARNING, "%s not emptied\n", PSP_CONFIG_PATH);
    return -260;
  }
  if (psp_config_map(fd) != 0) return -261;
  return 0;
}

// Elect: the flock election under the OFD write lock; initialises,
// re-attaches or attaches shared. 0 or a bring-up code.
int Elect() {
  const int wait_ms = psp_init_wait_ms();
  if (qlx_ofd_lock(psp_config_fd, F_WRLCK, wait_ms) != 0) {
    QLX_LOG(QLX_LOG_ERR, "flock exclusive failed with %s\n", strerror(errno));
    return -262;
  }
  int r = 0;
  if (flock(psp_config_fd, LOCK_EX | LOCK_NB) == 0) {
    const bool inited = (g_psp_config->ver_inited & 1) != 0;
    if (inited && !MarkerExists()) g_psp_config->ver_inited &= static_cast<uint8_t>(~1u);
    if ((g_psp_config->ver_inited & 1) != 0) {
      r = psp_attach_exclusive();
      if (r != 0) QLX_LOG(QLX_LOG_ERR, "__psp_dev_attach_exclusive failed\n");
    } else {
      r = psp_init_exclusive();
      if (r != 0) QLX_LOG(QLX_LOG_ERR, "__psp_dev_init_exclusive failed\n");
    }
    if (r == 0 && psp_init_gap_hook_for_test != nullptr) psp_init_gap_hook_for_test();
    // The kernel's conversion of a flock is not atomic: it drops the
    // exclusive lock before it grants the shared one, so another starter
    // could win an exclusive lock in between. The OFD write lock, held
    // across the conversion, keeps every other starter out of the election
    // until this one holds its shared lock. The two steps are written out
    // so that the moment between them is the same in every build.
    if (r == 0 && flock(psp_config_fd, LOCK_UN) != 0) {
      QLX_LOG(QLX_LOG_ERR, "flock unlock failed with %s\n", strerror(errno));
      r = -262;
    }
    if (r == 0 && psp_init_convert_hook_for_test != nullptr) psp_init_convert_hook_for_test();
    if (r == 0 && flock(psp_config_fd, LOCK_SH) != 0) {
      QLX_LOG(QLX_LOG_ERR, "flock with LOCK_SH %s\n", strerror(errno));
      r = -262;
    }
    (void)qlx_ofd_lock(psp_config_fd, F_UNLCK, 0);
    return r;
  }
  const int e = errno;
  (void)qlx_ofd_lock(psp_config_fd, F_UNLCK, 0);
  if (e != EWOULDBLOCK) {
    QLX_LOG(QLX_LOG_ERR, "flock exclusive failed with %s\n", strerror(e));
    return -262;
  }
  if (qlx_flock_shared_timed(psp_config_fd, wait_ms) != 0) {
    QLX_LOG(QLX_LOG_ERR, "flock config_fd with LOCK_SH %s\n", strerror(errno));
    return -262;
  }
  r = psp_attach_shared();
  if (r != 0) QLX_LOG(QLX_LOG_ERR, "__psp_dev_attach_shared failed\n");
  return r;
}

int ZorStart() {
  const int r = psp_zor_start();
  if (r != 0) {
    QLX_LOG(QLX_LOG_ERR, "__zor_dev_init failed\n");
    return r;
  }
  g_zor_started = true;
  return 0;
}

// LateZorStart: a process brought up without the key-management start
// runs it when first asked, once.
int LateZorStart() {
  std::lock_guard<std::mutex> g(g_zor_late_mutex);
  if (g_zor_started || g_done_result != 0) return g_done_result;
  return ZorStart();
}

}  // namespace

extern "C" {

int psp_init_wait_ms(void) {
  const uint64_t ms = psp_lock_timeout_ms(PSP_HEAP_TIMEOUT_MS);
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int get_zor_max_timeout(void) {
  const char *v = getenv("ZOR_TIMEOUT_MS");
  if (v == nullptr) {
    __atomic_store_n(&global_zor_timeout, 0, __ATOMIC_RELAXED);
    return 0;
  }
  char *end = nullptr;
  errno = 0;
  const long x = strtol(v, &end, 10);
  if ((errno == ERANGE && (x == LONG_MIN || x == LONG_MAX)) || (errno != 0 && x == 0) || end == v) {
    QLX_LOG(QLX_LOG_ERR, "parse environment variables ZOR_TIMEOUT_MS: %s failed\n", v);
  } else if (*end != '\0' || x < 0) {
    QLX_LOG(QLX_LOG_ERR, "invalid environment variables ZOR_TIMEOUT_MS : %s\n", v);
  } else {
    __atomic_store_n(&global_zor_timeout, static_cast<uint64_t>(x), __ATOMIC_RELAXED);
    return 0;
  }
  __atomic_store_n(&global_zor_timeout, 0, __ATOMIC_RELAXED);
  QLX_LOG(QLX_LOG_WARNING, "get_zor_max_timeout failed\n");
  return -1;
}

int psp_dev_init(int with_zor) {
  // Process-wide (the last caller's entry point): written only when it
  // changes, as threads call this at any time.
  if (__atomic_load_n(&zor_trace_fname, __ATOMIC_RELAXED) != sdf_trace_fname)
    __atomic_store_n(&zor_trace_fname, sdf_trace_fname, __ATOMIC_RELAXED);
  (void)qlx_device_state_table_init();
  (void)qlx_config_file_parse();
  if (qlx_optimize_nc_enabled() == 0) (void)zor_write_log_to_file("ZOR Version: %s\n", "3.2.1");
  (void)get_zor_max_timeout();

  for (;;) {
    int zero = 0;
    if (__atomic_compare_exchange_n(&psp_state, &zero, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) break;
    if (__atomic_load_n(&psp_state, __ATOMIC_ACQUIRE) == 2) return with_zor == 1 ? LateZorStart() : g_done_result;
    usleep(1);
  }

  int r = OpenAndMap();
  if (r != 0) return Fail(r);
  psp_dev_ready = 0;
  const bool old = static_cast<int8_t>(g_psp_config->ver_inited) <= 5 && (g_psp_config->ver_inited & 1) != 0 &&
                   MarkerExists();
  int result = 0;
  if (old) {
    r = psp_init_old();
    if (r == -1) {
      result = -1;  // a guest: stays so for the life of the process
    } else if (r != 0) {
      QLX_LOG(QLX_LOG_ERR, "__psp_dev_init_old failed\n");
      return Fail(r);
    }
  } else {
    r = Elect();
    if (r != 0) return Fail(r);
    if (with_zor == 1) {
      r = ZorStart();
      if (r != 0) return Fail(r);
    }
  }
  g_done_result = result;
  psp_dev_ready = 1;
  PSP_DBG("ringbuffer overcommit %s\n", g_psp_config->overcommit ? "support" : "unsupport");
  int one = 1;
  __atomic_compare_exchange_n(&psp_state, &one, 2, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  return result;
}

int zor_dev_init(void) { return psp_dev_init(1) == 0 ? 0 : -ZOR_ERR_INIT; }

}  // extern "C"
