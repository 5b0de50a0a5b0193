// dma_mem_map.cpp - device mappings of DMA memory and stale mappings.
#include "foundation/dma_mem_map.h"

#include <cerrno>

#include "foundation/log.h"

int qlx_dma_map_checked(qlx_dma_map_fn map, qlx_dma_unmap_fn unmap, void *ctx, uint64_t va, uint64_t iova,
                        uint64_t len) {
  if (map == nullptr || unmap == nullptr || len == 0) return -EINVAL;
  int r = map(ctx, va, iova, len);
  // Success and every error other than -EEXIST go straight back to the caller; only an existing
  // mapping needs the decision below.
  if (r != -EEXIST) return r;
  if (iova == 0) {
    QLX_LOG(QLX_LOG_DEBUG, "Memory segment is already mapped\n");
    return 0;  // the common area: mapped by another process, same object
  }
  QLX_LOG(QLX_LOG_WARNING, "stale device mapping at iova 0x%lx size 0x%lx, mapping again\n",
          static_cast<unsigned long>(iova), static_cast<unsigned long>(len));
  // The unmap covers exactly the range about to be mapped, so neighbouring mappings in the window
  // are not named in the request.
  int u = unmap(ctx, iova, len);
  if (u != 0) {
    QLX_LOG(QLX_LOG_ERR, "cannot remove stale mapping at iova 0x%lx, error %d\n", static_cast<unsigned long>(iova), u);
    // A positive unmap result becomes -EEXIST, which keeps the promise of 0 or a negative errno.
    return u < 0 ? u : -EEXIST;
  }
  r = map(ctx, va, iova, len);
  if (r != 0) QLX_LOG(QLX_LOG_ERR, "cannot map iova 0x%lx again, error %d\n", static_cast<unsigned long>(iova), r);
  return r;
}
