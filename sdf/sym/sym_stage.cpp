// sym_stage.cpp - symmetric requests staged in the shared request pool
// for the sub-rings of the symmetric back-ends.
#include "sdf/sym/sym_stage.h"

#include "foundation/dma_copy.h"
#include "qlx_sdf.h"
#include "sdf/sdf_pool.h"
#include "sdf/sym/sym_internal.h"

void *sdf_sym_stage_block(int ring, uint64_t size, bool *own) {
  *own = false;
  const sdf_sub_ring *r = sdf_ring_get(ring);
  if (r == nullptr || __atomic_load_n(&r->threshold, __ATOMIC_RELAXED) < 2) return nullptr;
  if (size <= sdf_thread_buf_size(SDF_BUF_SM4)) return sdf_thread_buf(SDF_BUF_SM4);
  if (size > SDF_MEM_POOL_SIZE || g_sdf_mem_pool == nullptr) return nullptr;  // never fits: the direct way
  void *b = sdf_mem_alloc(g_sdf_mem_pool, static_cast<size_t>(size));
  *own = b != nullptr;
  return b;
}

bool sdf_sym_stage(int ring, const uint8_t *iv, const uint8_t *in, uint32_t len, const void *extra, uint64_t extra_len,
                   sdf_sym_staged *st) {
  *st = sdf_sym_staged{};
  st->size = 2 * uint64_t{len} + 16 + extra_len;
  st->block = sdf_sym_stage_block(ring, st->size, &st->own);
  if (st->block == nullptr) return false;
  uint8_t *b = static_cast<uint8_t *>(st->block);
  st->iv = b;
  st->in = b + 16;
  st->out = st->in + len;
  st->extra = st->out + len;
  // The data goes in and out with the DMA copy routine, as the plain
  // request's staging does (its speed does not depend on where the
  // caller's buffers lie against the block).
  if (iv != nullptr)
    std::memcpy(st->iv, iv, 16);
  else
    std::memset(st->iv, 0, 16);
  qlx_dma_memcpy(st->in, in, len);
  if (extra_len > 0) qlx_dma_memcpy(st->extra, extra, static_cast<size_t>(extra_len));
  return true;
}

void sdf_sym_unstage(sdf_sym_staged *st, uint8_t *iv, uint8_t *out, uint32_t len, bool ok) {
  if (st->block == nullptr) return;  // retired after a time-out: not ours to read or wipe
  if (iv != nullptr) std::memcpy(iv, st->iv, 16);
  if (ok) qlx_dma_memcpy(out, st->out, len);
  sdf_sym_wipe(st->block, static_cast<size_t>(st->size));
  if (st->own) sdf_mem_free(st->block);
  st->block = nullptr;
}
