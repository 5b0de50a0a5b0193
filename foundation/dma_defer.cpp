// dma_defer.cpp - the timeout epoch of the deferred DMA releases.
#include "foundation/dma_defer.h"

namespace {
uint64_t g_epoch = 0;  // acq_rel: a release that reads the bump sees the record it follows
}  // namespace

extern "C" uint64_t qlx_dma_timeout_epoch(void) { return __atomic_load_n(&g_epoch, __ATOMIC_ACQUIRE); }
extern "C" uint64_t qlx_dma_timeout_epoch_bump(void) { return __atomic_add_fetch(&g_epoch, 1, __ATOMIC_ACQ_REL); }
