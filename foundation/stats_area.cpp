// The statistics area format: creation, one-time preparation, sections.
#include "foundation/stats_area.h"

#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "foundation/log.h"
#include "foundation/shm_object.h"
#include "platform/fixed_addr.h"

static_assert(sizeof(qlm_shared_mem_head) == QLM_HEAD_SIZE);
static_assert(offsetof(qlm_shared_mem_head, name) == 12);
static_assert(offsetof(qlm_shared_mem_head, section_count) == 76);
static_assert(offsetof(qlm_shared_mem_head, sections) == 80);
static_assert(sizeof(qlm_section_desc) == 12);
static_assert(sizeof(qlm_status_counters) == QLM_COUNTERS_SIZE);
static_assert(sizeof(qlm_failure_record) == 232);
static_assert(offsetof(qlm_failure_record, time) == 32);
static_assert(offsetof(qlm_failure_record, pid) == 40);
static_assert(offsetof(qlm_failure_record, tid) == 48);
static_assert(offsetof(qlm_failure_record, function) == 56);
static_assert(offsetof(qlm_failure_record, cmdline) == 96);
static_assert(offsetof(qlm_failure_record, error) == 224);
static_assert(offsetof(qlm_failure_section, ring) == 8);
static_assert(sizeof(qlm_failure_section) <= QLM_FAILURES_SIZE);
static_assert(QLM_COUNTERS_OFFSET + QLM_COUNTERS_SIZE == QLM_FAILURES_OFFSET);
static_assert(QLM_FAILURE_SEQ_OFFSET == 132200 && QLM_FAILURE_SEQ_OFFSET % 8 == 0);
static_assert(QLM_FAILURE_SEQ_OFFSET + QLM_FAILURE_SEQ_SIZE <= QLM_AREA_SIZE);
static_assert((QLM_FAILURES_OFFSET + offsetof(qlm_failure_section, ring)) % 8 == 0 &&
              sizeof(qlm_failure_record) % 8 == 0);  // records are copied as 64-bit words

extern "C" {
QLX_EXPORT void *g_azn_qlm_head = nullptr;
QLX_EXPORT void *g_sdf_qlm_head = nullptr;
}

namespace {

bool DescribeSection(qlm_shared_mem_head *h, int i, uint32_t type, uint32_t off, uint32_t size,
                     uint32_t len) {
  if (static_cast<uint64_t>(off) + size > len) {
    QLX_LOG(QLX_LOG_ERR, "offset: %u + size: %u is beyond max_size: %u\n", off, size, len);
    return false;
  }
  h->sections[i] = {type, off, size};
  return true;
}

// Writes header and sections of a new area (called by the one process that
// holds the object's exclusive flock).
void PrepareArea(void *area, const char *name, uint32_t len) {
  std::memset(area, 0, len);
  auto *h = static_cast<qlm_shared_mem_head *>(area);
  std::strncpy(h->name, name, sizeof h->name - 1);
  h->area_size = len;
  h->head_size = QLM_HEAD_SIZE;
  h->section_count = 2;
  if (!DescribeSection(h, 0, QLM_SECTION_COUNTERS, QLM_COUNTERS_OFFSET, QLM_COUNTERS_SIZE, len) ||
      !DescribeSection(h, 1, QLM_SECTION_FAILURES, QLM_FAILURES_OFFSET, QLM_FAILURES_SIZE, len)) {
    QLX_LOG(QLX_LOG_ERR, "__qlm_shared_mem_init failed\n");
    return;
  }
  auto *f = reinterpret_cast<qlm_failure_section *>(static_cast<char *>(area) + QLM_FAILURES_OFFSET);
  f->capacity = QLM_FAILURE_CAPACITY;
  // Release: a process that sees 1 sees the whole header.
  __atomic_store_n(&h->initialised, 1, __ATOMIC_RELEASE);
  QLX_LOG(QLX_LOG_DEBUG, "%s initialised\n", name);
}

}  // namespace

extern "C" {

void *qlm_shared_mem_create(const char *name, uint32_t len, uint64_t addr) {
  return qlm_shared_mem_create_fd(name, len, addr, nullptr);
}

}  // extern "C"

void *qlm_shared_mem_create_fd(const char *name, uint32_t len, uint64_t addr, int *fd_out) {
  if (fd_out != nullptr) *fd_out = -1;
  if (name == nullptr || std::strlen(name) >= 32 || len < QLM_HEAD_SIZE) {
    QLX_LOG(QLX_LOG_ERR, "shm_open %s\n", "invalid name or length");
    return nullptr;
  }
  int fd = qlx_shm_create_or_open(name, nullptr);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "shm_open %s\n", std::strerror(errno));
    return nullptr;
  }
  void *area = nullptr;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Sized and backed now: a full /dev/shm is an error here, never a
    // SIGBUS when the area is prepared or counted into.
    int r = qlx_shm_allocate(fd, len, name);
    if (r != 0) {
      QLX_LOG(QLX_LOG_ERR, "ftruncate failed %s\n", std::strerror(-r));
      close(fd);
      return nullptr;
    }
    area = qlx_shm_map_fixed(fd, len, addr);
    if (area == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "mmap failed %s\n", std::strerror(errno));
      close(fd);
      return nullptr;
    }
    if (__atomic_load_n(&static_cast<qlm_shared_mem_head *>(area)->initialised, __ATOMIC_ACQUIRE) == 0)
      PrepareArea(area, name, len);
    flock(fd, LOCK_UN);
  }
  // Waits (bounded) while another process prepares the object; the shared
  // lock is kept for the life of the process.
  if (qlx_flock_shared_timed(fd, QLX_SHM_ATTACH_TIMEOUT_MS) != 0) {
    QLX_LOG(QLX_LOG_ERR, "flock with LOCK_SH %s\n", std::strerror(errno));
    if (area != nullptr) munmap(area, len);
    close(fd);
    return nullptr;
  }
  if (area == nullptr) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(len)) {
      QLX_LOG(QLX_LOG_ERR, "mmap failed %s\n", "object smaller than the area");
      close(fd);
      return nullptr;
    }
    area = qlx_shm_map_fixed(fd, len, addr);
    if (area == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "mmap failed %s\n", std::strerror(errno));
      close(fd);
      return nullptr;
    }
  }
  if (fd_out != nullptr) *fd_out = fd;
  return area;  // fd stays open: it holds the shared lock
}

extern "C" {

int qlm_shared_mem_clean(void *area, uint32_t len) {
  if (area == nullptr || len == 0) return 0;
  return munmap(area, len);
}

void *get_qlm_status_section(uint32_t type, void *area) {
  if (area == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "invalid section type: %d\n", static_cast<int>(type));
    return nullptr;
  }
  auto *h = static_cast<qlm_shared_mem_head *>(area);
  if (__atomic_load_n(&h->initialised, __ATOMIC_ACQUIRE) != 1) return nullptr;
  uint32_t n = h->section_count < 2 ? h->section_count : 2;
  for (uint32_t i = 0; i < n; ++i) {
    const qlm_section_desc &d = h->sections[i];
    if (d.type != type) continue;
    // A damaged header never sends a writer outside the area.
    if (d.offset < QLM_HEAD_SIZE || static_cast<uint64_t>(d.offset) + d.size > h->area_size)
      return nullptr;
    return static_cast<char *>(area) + d.offset;
  }
  return nullptr;
}

}  // extern "C"

namespace {

// The descriptors of the attached areas (each holds the area's shared lock).
int g_azn_fd = -1;
int g_sdf_fd = -1;

void *Attach(void **head, const char *name, uint64_t addr, std::mutex &m, int *fd) {
  void *cur = __atomic_load_n(head, __ATOMIC_ACQUIRE);
  if (cur != nullptr) return cur;
  // One attacher at a time: a second mapping at the fixed address would
  // fail and must not overwrite the first one's pointer.
  std::lock_guard<std::mutex> guard(m);
  cur = __atomic_load_n(head, __ATOMIC_ACQUIRE);
  if (cur != nullptr) return cur;
  void *area = qlm_shared_mem_create_fd(name, QLM_AREA_SIZE, addr, fd);
  // Release: a thread that sees the pointer sees the mapped area.
  __atomic_store_n(head, area, __ATOMIC_RELEASE);
  return area;
}

void Detach(void **head, int *fd_slot) {
  void *area = __atomic_exchange_n(head, nullptr, __ATOMIC_ACQ_REL);
  (void)qlm_shared_mem_clean(area, QLM_AREA_SIZE);
  // The descriptor holding the shared lock goes with the mapping: nothing
  // of this process keeps the object in use afterwards.
  const int fd = __atomic_exchange_n(fd_slot, -1, __ATOMIC_ACQ_REL);
  if (area != nullptr && fd >= 0) close(fd);
}

std::mutex azn_attach_mutex, sdf_attach_mutex;

}  // namespace

void *qlx_azn_qlm_attach(void) {
  return Attach(&g_azn_qlm_head, QLM_AZN_STATUS_NAME, QLX_VA_AZN_STATS, azn_attach_mutex, &g_azn_fd);
}

void qlx_azn_qlm_detach(void) { Detach(&g_azn_qlm_head, &g_azn_fd); }

void *qlx_sdf_qlm_attach(void) {
  return Attach(&g_sdf_qlm_head, QLM_SDF_STATUS_NAME, QLX_VA_SDF_STATS, sdf_attach_mutex, &g_sdf_fd);
}

void qlx_sdf_qlm_detach(void) { Detach(&g_sdf_qlm_head, &g_sdf_fd); }
