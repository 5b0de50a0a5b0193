// psp_addr.cpp - translation between heap virtual and physical addresses,
// and the readers of the shared record's mode fields.
#include "psp/psp_lock.h"

namespace {

// The heap an address belongs to: the normal heap for its window (and the
// reserved-memory window), the permanent heap otherwise.
const psp_heap *HeapOf(uint64_t va) {
  const uint64_t normal = psp_heap_base(0);
  if (va - normal < PSP_HEAP_WINDOW || va - QLX_VA_PSP_RESERVED < PSP_HEAP_WINDOW) return &g_psp_config->heap;
  return &g_psp_config->global_heap;
}

// The page record holding |va|, or null (unsigned arithmetic: an address
// below the heap wraps to a huge index).
const psp_page *PageOf(uint64_t va) {
  if (g_psp_config == nullptr) return nullptr;
  const psp_heap *h = HeapOf(va);
  const uint64_t size = h->page_size;
  const uint32_t count = __atomic_load_n(&h->page_count, __ATOMIC_ACQUIRE);
  if (size == 0 || count == 0) return nullptr;
  const uint64_t idx = (va - h->pages[0].va) / size;
  if (idx >= count || idx >= PSP_HEAP_MAX_PAGES) return nullptr;
  const psp_page *p = &h->pages[idx];
  if (va - p->va >= size) return nullptr;
  return p;
}

}  // namespace

extern "C" {

uint64_t psp_cmdbuf_addr_virt2phy(uint64_t va) {
  const psp_page *p = PageOf(va);
  return p == nullptr ? ~uint64_t{0} : va - p->va + p->pa;
}

int psp_cmdbuf_virt_addr_get_node_id(const void *va) {
  const psp_page *p = PageOf(reinterpret_cast<uint64_t>(va));
  return p == nullptr ? -1 : static_cast<int>(p->node);
}

void *psp_cmdbuf_addr_phy2virt(uint64_t pa) {
  if (g_psp_config == nullptr) return nullptr;
  const psp_heap *heaps[2] = {&g_psp_config->heap, get_psp_config_version() >= 3 ? &g_psp_config->global_heap : nullptr};
  for (const psp_heap *h : heaps) {
    if (h == nullptr || h->page_size == 0) continue;
    const uint64_t base = pa & ~(h->page_size - 1);
    const uint32_t count = __atomic_load_n(&h->page_count, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < count && i < PSP_HEAP_MAX_PAGES; ++i) {
      const psp_page &p = h->pages[i];
      if (p.pa != 0 && p.pa == base) return reinterpret_cast<void *>(pa - p.pa + p.va);
    }
  }
  return nullptr;
}

uint8_t is_guest_machine(void) { return g_psp_config == nullptr ? 0 : g_psp_config->guest; }

uint32_t get_psp_fw_version(void) {
  return g_psp_config == nullptr ? 0 : __atomic_load_n(&g_psp_config->fw_version, __ATOMIC_ACQUIRE);
}

int cmd_is_offset_mode(void) {
  return g_psp_config == nullptr ? 0 : (__atomic_load_n(&g_psp_config->cmd_mode, __ATOMIC_ACQUIRE) >> 1) & 1;
}

int cmd_mode_is_inited(void) {
  return g_psp_config == nullptr ? 0 : __atomic_load_n(&g_psp_config->cmd_mode, __ATOMIC_ACQUIRE) & 1;
}

int set_zor_cmd_mode(int offset) {
  if (g_psp_config == nullptr) return 0;
  uint8_t old = __atomic_load_n(&g_psp_config->cmd_mode, __ATOMIC_RELAXED);
  uint8_t want;
  do {
    want = static_cast<uint8_t>((old & ~3u) | 1u | ((static_cast<unsigned>(offset) & 1u) << 1));
  } while (!__atomic_compare_exchange_n(&g_psp_config->cmd_mode, &old, want, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED));
  return 0;
}

}  // extern "C"
