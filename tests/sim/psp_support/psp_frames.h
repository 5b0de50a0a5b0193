// psp_frames.h - key-management test frames in the library's normal DMA
// heap, for tests of the library's PSP transport (the process is attached
// with support/psp_attach.h).
#ifndef QLX_TESTS_SIM_PSP_SUPPORT_PSP_FRAMES_H
#define QLX_TESTS_SIM_PSP_SUPPORT_PSP_FRAMES_H

#include <cstdint>
#include <cstring>

#include "psp/psp_heap.h"
#include "psp/psp_lock.h"
#include "tests/sim/psp_support/psp_client.h"

namespace qlx::test::psp {

// HeapFrame: a frame of |size| bytes with value |v| at 12 and sub-command
// |sub| at 8 (0: the firmware test command, answering v + 1); null when the
// heap has no room. Freed with psp_mem_free.
inline uint8_t *HeapFrame(uint32_t v, uint32_t sub = 0, uint32_t size = 4096) {
  auto *p = static_cast<uint8_t *>(psp_mem_alloc(size));
  if (p == nullptr) return nullptr;
  KmTest(p, v, size);
  std::memcpy(p + 8, &sub, 4);
  return p;
}

// HeapPa: the physical address of a heap block, as callers pass it.
inline uint64_t HeapPa(const void *p) { return psp_cmdbuf_addr_virt2phy(reinterpret_cast<uint64_t>(p)); }

}  // namespace qlx::test::psp

#endif
