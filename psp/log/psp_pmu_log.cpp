// psp_pmu_log.cpp - the PMU log: registration (command 0x303), saving the
// firmware's records to "perf.data", unregistration.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "foundation/shm_object.h"
#include "psp/log/psp_log.h"
#include "psp/log/psp_log_area.h"
#include "psp/psp_cmd_block.h"
#include "psp/psp_config.h"

using qlx::psp::Align;
using qlx::psp::CmdBlock;
using qlx::psp::GetLe32;
using qlx::psp::PutLe32;
using qlx::psp::PutLe64;

namespace {

constexpr uint64_t kCmdBlock = 192;
constexpr uint64_t kRawBlock = 0x1FFFB0;
constexpr uint32_t kRecord = 16;
constexpr uint32_t kHeader = 16;

// This process's "perf.data" (only the registering process saves).
std::mutex g_file_mu;
FILE *g_file = nullptr;
pid_t g_file_pid = 0;

void CloseFile() {
  std::lock_guard<std::mutex> g(g_file_mu);
  if (g_file != nullptr && g_file_pid == getpid()) fclose(g_file);
  g_file = nullptr;
  g_file_pid = 0;
}

}  // namespace

extern "C" {

int psp_pmu_log_register(uint32_t arg) {
  if (g_psp_config == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "psp config is not mapped\n");
    return -11;
  }
  if (g_psp_config->pmu_log_raw != 0) {
    QLX_LOG(QLX_LOG_ERR, "psp pmu log already register\n");
    return -11;
  }
  // Whatever the name holds (a symbolic link too, dangling or not) moves
  // aside; the new file is made here, never through a link placed since,
  // with the mode and group of the other PSP objects.
  if (rename("perf.data", "perf.data_old") != 0 && errno != ENOENT) {
    QLX_LOG(QLX_LOG_ERR, "rename failed %s\n", strerror(errno));
    return -11;
  }
  const int fd = open("perf.data", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "fopen failed %s\n", strerror(errno));
    return -11;
  }
  (void)qlx_shm_restrict(fd, "perf.data");
  FILE *f = fdopen(fd, "w");
  if (f == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "fopen failed %s\n", strerror(errno));
    close(fd);
    return -11;
  }
  CmdBlock b(kCmdBlock, Align::k64);
  if (!b.ok()) {
    QLX_LOG(QLX_LOG_ERR, "psp_pmu_log_register malloc failed\n");
    fclose(f);
    return -10;
  }
  QLX_LOG(QLX_LOG_INFO, "pmu log buf capacity %u\n", PSP_PMU_LOG_CAPACITY);
  void *raw = psp_mem_alloc_global(kRawBlock);
  if (raw == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "psp_pmu_log_register malloc failed\n");
    fclose(f);
    return -10;
  }
  const uint64_t area = (reinterpret_cast<uint64_t>(raw) + 15) & ~uint64_t{15};
  memset(reinterpret_cast<void *>(area), 0, kHeader);
  PutLe64(b.buf() + 8, psp_cmdbuf_addr_virt2phy(area));
  PutLe32(b.buf() + 0x10, PSP_PMU_LOG_AREA_SIZE);
  PutLe32(b.buf() + 0x14, 0);
  PutLe32(b.buf() + 0x18, arg);
  uint32_t status = 0;
  const int r = psp_dispatch_cmd(PSP_CMD_PMU_LOG, b.pa(), &status, 0);
  if (r < 0) {
    if (r == -17) {
      QLX_LOG(QLX_LOG_DEBUG, "unsupport PSP_CMD_PMU_LOG command\n");
      PSP_DBG("unsupport PSP_CMD_PMU_LOG command");
    } else {
      QLX_LOG(QLX_LOG_ERR, "psp_dispatch_cmd failed with ret: %d, pspret: %d\n", r, static_cast<int>(status));
    }
    qlx::psp::ReleaseArea("pmu log", raw, r);
    fclose(f);
    return r;
  }
  {
    std::lock_guard<std::mutex> g(g_file_mu);
    if (g_file != nullptr && g_file_pid == getpid()) fclose(g_file);
    g_file = f;
    g_file_pid = getpid();
  }
  g_psp_config->pmu_log = area;
  g_psp_config->pmu_log_raw = reinterpret_cast<uint64_t>(raw);
  return 0;
}

int psp_pmu_log_unregister(uint32_t *out1, uint32_t *out2) {
  if (g_psp_config == nullptr || g_psp_config->pmu_log_raw == 0) return 0;
  if (out1 == nullptr || out2 == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "input null pointer\n");
    return -10;
  }
  CmdBlock b(kCmdBlock, Align::k64);
  if (!b.ok()) {
    QLX_LOG(QLX_LOG_ERR, "psp_pmu_log_unregister malloc failed\n");
    return -10;
  }
  PutLe32(b.buf() + 0x14, 1);
  const int r = PSP_SEND(PSP_CMD_PMU_LOG, b);
  if (r < 0) return r;
  void *raw = reinterpret_cast<void *>(g_psp_config->pmu_log_raw);
  g_psp_config->pmu_log_raw = 0;
  g_psp_config->pmu_log = 0;
  qlx::psp::ReleaseArea("pmu log", raw, r);
  CloseFile();
  *out1 = GetLe32(b.buf());
  *out2 = GetLe32(b.buf() + 4);
  return r;
}

int psp_pmu_log_save(void) {
  if (g_psp_config == nullptr || g_psp_config->pmu_log_raw == 0) return 0;
  std::lock_guard<std::mutex> g(g_file_mu);
  if (g_file == nullptr || g_file_pid != getpid()) return 0;
  uint8_t *area = reinterpret_cast<uint8_t *>(g_psp_config->pmu_log);
  uint32_t *head = reinterpret_cast<uint32_t *>(area);
  const uint32_t w = __atomic_load_n(&head[0], __ATOMIC_ACQUIRE);
  uint32_t r = __atomic_load_n(&head[1], __ATOMIC_RELAXED);
  const uint32_t off = __atomic_load_n(&head[2], __ATOMIC_RELAXED);
  const uint32_t wrap = __atomic_load_n(&head[3], __ATOMIC_RELAXED);
  // Every index is bounded by the area: records [off, off + wrap * 16)
  // must lie inside it; read and write indexes run from 0 to wrap (wrap
  // standing for record 0).
  const bool off_ok = off >= kHeader && off <= PSP_PMU_LOG_AREA_SIZE - kRecord;
  const uint32_t cap = off_ok ? (PSP_PMU_LOG_AREA_SIZE - off) / kRecord : 0;
  // The firmware's write index is 0 only before its first record (after
  // record 0 has been written it is 1, and the wrap index stands for record
  // 0): a read index ahead of it is a header nothing could have written.
  if (!off_ok || wrap == 0 || wrap > cap || r > wrap || w > wrap || (w == 0 && r != 0)) {
    QLX_LOG(QLX_LOG_ERR, "pmu log header out of range: write %u read %u offset %u wrap %u\n", w, r, off, wrap);
    return -1;
  }
  // One wrap at most: wrap + 1 index values, so at most wrap records.
  for (uint32_t n = 0; r != w && n < wrap; ++n) {
    const uint32_t idx = r == wrap ? 0 : r;
    const uint8_t *rec = area + off + uint64_t{idx} * kRecord;
    uint32_t a;
    int32_t b;
    uint64_t c;
    memcpy(&a, rec, 4);
    memcpy(&b, rec + 4, 4);
    memcpy(&c, rec + 8, 8);
    fprintf(g_file, "%08x %d %lu\n", a, b, static_cast<unsigned long>(c));
    r = idx + 1;
  }
  fflush(g_file);
  __atomic_store_n(&head[1], w, __ATOMIC_RELEASE);
  return 0;
}

}  // extern "C"
