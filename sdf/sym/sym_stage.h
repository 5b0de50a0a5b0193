/* sym_stage.h - a symmetric request staged in the shared request pool for
 * a sub-ring of the SDF request ring, and its submission through that
 * sub-ring: the steps every batched symmetric back-end shares.
 *
 * A staged SM4 request lies in one pool block, back to back: the IV (16
 * bytes; zeros when the caller gave none), the input (n), the output room
 * (n), then an extra area (the wrapped key of an import-and-crypt request,
 * the derivation data of a KDF request; none for the plain request). The
 * block is the thread's sdf_sm4_alloc_data block when it fits, else one
 * of the call's own; sizes are 64-bit, and a block the pool cannot give
 * sends the request the direct way (the caller's own buffers, a batch of
 * one). After a ring time-out a late batch may still write the block:
 * nothing is read from it and it is neither wiped nor freed here (the ring
 * retired it). Otherwise the block is wiped once the results are out. */
#ifndef QLX_SDF_SYM_SYM_STAGE_H
#define QLX_SDF_SYM_SYM_STAGE_H

#include <openssl/crypto.h>
#include <stdint.h>

#include <cstring>

#include "foundation/log.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_ring.h"
#include "sdf/sym/sym_internal.h"
#include "sdf/sym/sym_ring.h"

/* sdf_sym_stage_block: the pool block of |size| bytes for an SM4 request
 * while sub-ring |ring| batches (threshold 2 or more): the thread's block
 * when it fits, else one of its own (*own set); NULL when the sub-ring
 * does not batch or the pool has none. */
void *sdf_sym_stage_block(int ring, uint64_t size, bool *own);

/* sdf_sym_staged: where a staged request's areas lie in its block. */
struct sdf_sym_staged {
  void *block; /* NULL: not staged (or retired after a time-out) */
  uint64_t size;
  bool own;
  uint8_t *iv, *in, *out, *extra;
};

/* sdf_sym_stage: stages |len| bytes of |in|, the IV (when given) and
 * |extra_len| bytes of |extra| for sub-ring |ring|. false (nothing taken)
 * when the request is to go direct. */
bool sdf_sym_stage(int ring, const uint8_t *iv, const uint8_t *in, uint32_t len, const void *extra, uint64_t extra_len,
                   sdf_sym_staged *st);

/* sdf_sym_unstage: after the ring call. Unless the block was retired: the
 * block's IV back into |iv| (when given; the firmware ran, success or
 * not), on |ok| the |len| output bytes into |out|; then the block wiped
 * and, when it was the call's own, freed. */
void sdf_sym_unstage(sdf_sym_staged *st, uint8_t *iv, uint8_t *out, uint32_t len, bool ok);

/* sdf_sym_submit_piece: one symmetric record |r| (the fields status, iv,
 * src_data, src_len, dest_data, dest_len of the sub-ring's record type)
 * through sub-ring |ring| with |batch|: staged when |may_stage| and the
 * sub-ring batches, else with the caller's buffers (a batch of one that
 * still trains the sub-ring). |set_extra| points the record at the extra
 * area (staged or the caller's). The result is the batch result, else the
 * record's status; a failure is logged under |batch_name|. Output and
 * *out_len (the record's output length) are written only on success; the
 * IV as the firmware left it, never after a time-out. */
template <class Req, class SetExtra>
int sdf_sym_submit_piece(int ring, Req *r, sdf_ring_batch_fn batch, const char *batch_name, bool may_stage,
                         uint8_t *iv, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len,
                         const void *extra, uint64_t extra_len, SetExtra set_extra) {
  sdf_sym_staged st{};
  const bool staged = may_stage && sdf_sym_stage(ring, iv, in, len, extra, extra_len, &st);
  r->status = 0;
  r->iv = staged ? st.iv : iv;
  r->src_data = staged ? st.in : in;
  r->src_len = len;
  r->dest_data = staged ? st.out : out;
  r->dest_len = len;
  set_extra(staged ? static_cast<const void *>(st.extra) : extra);
  if (staged) sdf_sym_ring_checkers();
  const int rc = sdf_ring_call(ring, r, &st.block, batch, len);
  const bool ok = rc == 0;
  if (!ok) sdf_log_batch_failure(batch_name, rc == r->status ? 0 : rc, r->status);
  if (staged) sdf_sym_unstage(&st, iv, out, len, ok);
  if (ok) *out_len = r->dest_len;
  return rc;
}

/* sdf_sym_submit: as sdf_sym_submit_piece for data of any length: data
 * longer than SDF_SYM_PIECE goes in pieces of that size, each a record of
 * its own chained from the IV the previous one left (the extra area goes
 * with every piece). The first failing piece ends the call with its
 * result (output length not set; the output of earlier pieces and the IV
 * as they left them); on success *out_len = |len|. */
template <class Req, class SetExtra>
int sdf_sym_submit(int ring, Req *r, sdf_ring_batch_fn batch, const char *batch_name, bool may_stage, uint8_t *iv,
                   const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len, const void *extra,
                   uint64_t extra_len, SetExtra set_extra) {
  if (len <= SDF_SYM_PIECE)
    return sdf_sym_submit_piece(ring, r, batch, batch_name, may_stage, iv, in, len, out, out_len, extra, extra_len,
                                set_extra);
  for (uint32_t done = 0; done < len;) {
    const uint32_t n = len - done < SDF_SYM_PIECE ? len - done : SDF_SYM_PIECE;
    uint32_t got = 0;
    const int rc = sdf_sym_submit_piece(ring, r, batch, batch_name, may_stage, iv, in + done, n, out + done, &got,
                                        extra, extra_len, set_extra);
    if (rc != 0) return rc;
    if (got != n) {
      QLX_LOG(QLX_LOG_ERR, "%s gave %u bytes for %u\n", batch_name, got, n);
      return SDR_UNKNOWERR;
    }
    done += n;
  }
  *out_len = len;
  return 0;
}

#endif
