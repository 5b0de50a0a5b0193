// psp_state.cpp - the PSP layer's process-local state, the mapping of the
// shared record at its fixed address, and the record's small queries.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "foundation/log.h"
#include "platform/cpu.h"
#include "psp/psp_config.h"
#include "psp/psp_state.h"

extern "C" {

// Maps a shared record, given by a descriptor, at one of two fixed addresses and keeps this
// process's pointers into it. psp_config_map sets the pointers that the queries test for null, and
// psp_config_unmap clears them. use_legacy_mapping selects the address of the record and of both
// heaps, so it has to be settled before a map call.
int psp_state = 0;
uint64_t *p_user_locked = nullptr;
const char *zor_trace_fname = nullptr;
uint64_t global_zor_timeout = 0;
uint8_t use_legacy_mapping = 0;
int psp_dev_ready = 0;
int psp_config_fd = -1;
psp_config *g_psp_config = nullptr;
uint64_t *g_psp_cmd_mutex = nullptr;
uint64_t *g_psp_queue_mutex = nullptr;
__thread const char *sdf_trace_fname = nullptr;

uint64_t psp_config_va(void) { return use_legacy_mapping ? QLX_VA_PSP_CONFIG_OLD : QLX_VA_PSP_CONFIG; }

uint64_t psp_heap_base(int permanent) {
  if (use_legacy_mapping) return permanent ? QLX_VA_PSP_GHEAP_OLD : QLX_VA_PSP_HEAP_OLD;
  return permanent ? QLX_VA_PSP_GHEAP : QLX_VA_PSP_HEAP;
}

int psp_config_map(int fd) {
  void *want = reinterpret_cast<void *>(psp_config_va());
  // A kernel that does not know MAP_FIXED_NOREPLACE treats the address as a hint and may map
  // elsewhere, so the result is compared with the wanted address as well.
  void *p = mmap(want, PSP_CONFIG_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
  if (p == MAP_FAILED || p != want) {
    // errno is saved before munmap and logging can change it.
    const int e = p == MAP_FAILED ? errno : EEXIST;
    if (p != MAP_FAILED) munmap(p, PSP_CONFIG_SIZE);
    QLX_LOG(QLX_LOG_ERR, "mmap on fd %u failed with %s\n", static_cast<unsigned>(fd), strerror(e));
    return -1;
  }
  g_psp_config = static_cast<psp_config *>(p);
  p_user_locked = &g_psp_config->user_locked;
  psp_dev_ready = 0;
  return 0;
}

void psp_config_unmap(void) {
  if (g_psp_config != nullptr) munmap(g_psp_config, PSP_CONFIG_SIZE);
  g_psp_config = nullptr;
  p_user_locked = nullptr;
  g_psp_cmd_mutex = nullptr;
  g_psp_queue_mutex = nullptr;
}

int get_psp_config_version(void) {
  if (g_psp_config == nullptr) return 0;
  // Bit 0 is dropped and the rest is the version: bytes 8 and 9 both give 4. The byte is read as
  // signed, so 0xFF gives -1.
  return static_cast<int8_t>(__atomic_load_n(&g_psp_config->ver_inited, __ATOMIC_ACQUIRE)) >> 1;
}

int check_use_legacy_mapping(void) {
  if (g_psp_config == nullptr) return 0;
  if (static_cast<int8_t>(g_psp_config->ver_inited) >= 8) return 0;
  // Set before psp_config_map, which derives its address from this flag. If that call fails, the
  // flag stays set and both pointers stay null.
  use_legacy_mapping = 1;
  munmap(g_psp_config, PSP_CONFIG_SIZE);
  g_psp_config = nullptr;
  p_user_locked = nullptr;
  if (psp_config_map(psp_config_fd) != 0) return -261;
  return 0;
}

int get_cpu_model(uint32_t *model) {
  uint32_t r[4];
  qlx_plat_cpuid(1, 0, r);
  uint32_t m = (r[0] >> 4) & 0xF;
  // The extended model bits count only for base family 15: EAX 0x00830F10 has model 1 and extended
  // model 3, giving 0x31.
  if (((r[0] >> 8) & 0xF) == 0xF) m += ((r[0] >> 16) & 0xF) << 4;
  if (model != nullptr) *model = m;
  return 0;
}

void psp_read_timeout_env(void) {
  const char *v = getenv("ZOR_TIMEOUT_MS");
  uint64_t ms = 0;
  if (v != nullptr && *v != '\0') {
    char *end = nullptr;
    errno = 0;
    const unsigned long long x = strtoull(v, &end, 10);
    // strtoull would wrap "-1" to a huge value, so a leading minus is refused. Overflow or
    // trailing text, as in "500ms", also leaves 0, which psp_lock_timeout_ms takes as unset.
    if (errno == 0 && end != v && *end == '\0' && v[0] != '-') ms = x;
  }
  __atomic_store_n(&global_zor_timeout, ms, __ATOMIC_RELAXED);
}

uint64_t psp_lock_timeout_ms(uint64_t default_ms) {
  const uint64_t t = __atomic_load_n(&global_zor_timeout, __ATOMIC_RELAXED);
  return t != 0 ? t : default_ms;
}

}  // extern "C"
