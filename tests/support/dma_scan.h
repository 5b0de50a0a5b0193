// dma_scan.h - looks for secret bytes left in the process's DMA memory: the
// burst area (every burst buffer) and every queue's DMA slice (its queue
// half and its vq slot half).
#ifndef QLX_TESTS_SUPPORT_DMA_SCAN_H
#define QLX_TESTS_SUPPORT_DMA_SCAN_H

#include <stdint.h>

#include <string>
#include <vector>

namespace qlx::test {

// Where |needle| (at least 16 bytes to mean anything) lies in DMA memory:
// "" when nowhere, else a description ("burst area offset N", "vq V DMA
// slice offset N").
std::string FindInDmaMemory(const std::vector<uint8_t> &needle);

}  // namespace qlx::test

#endif
