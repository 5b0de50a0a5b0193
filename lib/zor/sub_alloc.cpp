// sub_alloc.cpp - the parameter sub-allocator of one command: carved from
// the command buffer in offset mode, separate DMA blocks in legacy mode.
#include "lib/zor/frame.h"
#include "psp/psp_cmd.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"

extern "C" {

void mem_adaptive_head_init(mem_adaptive_head *head, uint64_t base, uint32_t size, uint32_t start) {
  head->base = base;
  head->size = size;
  head->start = start;
  head->cur = start;
  head->count = 0;
}

void *psp_mem_alloc_adaptive(mem_adaptive_head *head, uint64_t length) {
  if (!cmd_is_offset_mode()) return psp_mem_alloc(length);
  return qlx::zor::Carve(head, length);
}

int psp_mem_free_adaptive(mem_adaptive_head *head, void *p) {
  if (!cmd_is_offset_mode()) {
    if (p != nullptr) (void)psp_cmd_release(p);
    return 0;
  }
  const uint64_t a = reinterpret_cast<uint64_t>(p);
  if (a < head->base || a >= head->base + head->cur || head->count == 0) return 0;
  if (--head->count == 0) head->cur = head->start;
  return 0;
}

uint64_t psp_mem_location_get(mem_adaptive_head *head, void *p) {
  const uint64_t a = reinterpret_cast<uint64_t>(p);
  if (cmd_is_offset_mode()) return (a - head->base) | ZOR_LOC_OFFSET_BIT;
  return psp_cmdbuf_addr_virt2phy(a);
}

}  // extern "C"
