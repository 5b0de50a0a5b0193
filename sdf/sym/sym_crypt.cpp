// sym_crypt.cpp - zor_do_crypt: one symmetric operation with a key the
// firmware holds, in requests of at most SDF_SYM_PIECE bytes chained by
// their IV, each sent alone or, for SM4 while the sub-ring batches, staged
// in the shared pool and batched with other callers' requests through
// sub-ring 2; and the direct entry that never touches the pool.

#include <openssl/crypto.h>

#include <cstring>

#include "foundation/dma_copy.h"
#include "foundation/log.h"
#include "qlx_zor_sym.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_pool.h"
#include "sdf/sdf_ring.h"
#include "sdf/sym/sym_internal.h"
#include "sdf/sym/sym_ring.h"
#include "sdf/sym/sym_stage.h"

namespace {

#define SYM_REFUSE(msg, code)              \
  do {                                     \
    QLX_LOG(QLX_LOG_ERR, msg "\n");        \
    return code;                           \
  } while (0)

int SymBatch(void *records, uint32_t n) { return zor_sym_crypt_batch(static_cast<zor_sym_crypt_req *>(records), n); }

// The checks of a request, in their order; |*k| the session's handle.
int Checks(void *h, void *key, uint32_t alg, const uint8_t *iv, const uint8_t *in, uint32_t len, const uint8_t *out,
           const uint32_t *out_len, sdf_key_handle **k) {
  if (out_len == nullptr) SYM_REFUSE("puiEncDataLength is null", SDR_OUTARGERR);
  if (out == nullptr) SYM_REFUSE("pucEncData is null", SDR_OUTARGERR);
  if (len == 0) SYM_REFUSE("uiInputlength is zero", SDR_INARGERR);
  if (sdf_sym_mode(alg) != SDF_SYM_MODE_ECB && iv == nullptr) SYM_REFUSE("pucIV is NULL", SDR_INARGERR);
  if (key == nullptr) SYM_REFUSE("hKeyHandle is null", SDR_INARGERR);
  if (in == nullptr) SYM_REFUSE("pucData is null", SDR_INARGERR);
  sdf_session_handle *s = nullptr;
  if (int rc = sdf_check_session(h, &s); rc != 0) return rc;
  *k = get_SessionKey(s, key);
  if (*k == nullptr) SYM_REFUSE("hKeyHandle is not exist", SDR_INARGERR);
  if (sdf_sym_block_mode(alg) && len % 16 != 0) {
    QLX_LOG(QLX_LOG_ERR, "uiInputlength %d invalid\n", static_cast<int>(len));
    return SDR_INARGERR;
  }
  return 0;
}

int KeyAndMode(const sdf_key_handle *k, uint32_t alg, uint32_t *key_id) {
  const uint32_t family = sdf_sym_family(alg);
  if (family != SGD_SM4 && family != SGD_AES) {
    QLX_LOG(QLX_LOG_ERR, "uiAlgID 0x%x not support, only support sm4 or aes\n", alg);
    return SDR_ALGNOTSUPPORT;
  }
  if (int rc = sdf_sym_key_id(k, alg, key_id); rc != 0) return rc;
  if (!sdf_sym_alg_known(alg)) SYM_REFUSE("only support SGD_ECB SGD_CBC SGD_CFB SGD_OFB SGD_CTR mode", SDR_ALGMODNOTSUPPORT);
  return 0;
}

void FillRequest(zor_sym_crypt_req *r, const sdf_key_handle *k, uint32_t key_id, uint32_t alg, int direction) {
  std::memset(r, 0, sizeof *r);
  r->flags = direction != 0 ? ZOR_SYM_DECRYPT : 0;
  r->key_id = key_id;
  (void)fill_auth_info(&r->auth, k->auth_code);
  r->padding = ZOR_PADDING_NONE;
  r->crypt_mode = alg;
}

int Finish(int rc, const zor_sym_crypt_req &r, uint32_t len, uint32_t *out_len) {
  if (rc != 0) {
    sdf_log_batch_failure("zor_sym_crypt_batch", rc, r.status);
    return rc;
  }
  *out_len = len;  // the batch reported r.dest_len == len: no padding here
  return 0;
}

// The caller's buffers, a batch of one.
int Direct(zor_sym_crypt_req *r, uint8_t *iv, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len) {
  r->iv = iv;
  r->src_data = in;
  r->src_len = len;
  r->dest_data = out;
  r->dest_len = len;
  const int rc = zor_sym_crypt_batch(r, 1);
  return Finish(sdf_batch_result(rc, r->status), *r, len, out_len);
}

// Staged in |block| (IV, input, output: 2n + 16 bytes) and sent through
// sub-ring 2. The data goes in and out with the DMA copy routine, whose
// speed does not depend on where the caller's buffers lie against the
// block (the C library's copy slows down many times over when source and
// destination lie a little apart modulo 4 KiB). After a time-out a late batch may still write the block:
// nothing is read from it (no output, no IV) and the ring keeps it.
// Otherwise the block is wiped once the results are out.
int ThroughRing(zor_sym_crypt_req *r, void **block, uint64_t size, uint8_t *iv, const uint8_t *in, uint32_t len,
                uint8_t *out, uint32_t *out_len) {
  uint8_t *b = static_cast<uint8_t *>(*block);
  if (iv != nullptr)
    std::memcpy(b, iv, 16);
  else
    std::memset(b, 0, 16);
  qlx_dma_memcpy(b + 16, in, len);
  r->iv = b;
  r->src_data = b + 16;
  r->src_len = len;
  r->dest_data = b + 16 + len;
  r->dest_len = len;
  const int rc = sdf_ring_call(SDF_RING_SYM_CRYPT, r, block, SymBatch, len);
  if (*block == nullptr) {  // retired after a time-out: not ours to read or wipe
    sdf_log_batch_failure("zor_sym_crypt_batch", rc, r->status);
    return rc;
  }
  if (iv != nullptr) std::memcpy(iv, b, 16);  // the firmware ran: its chaining value, success or not
  const int result = Finish(rc, *r, len, out_len);
  if (result == 0) qlx_dma_memcpy(out, b + 16 + len, len);
  sdf_sym_wipe(b, static_cast<size_t>(size));
  return result;
}

// The pool block of an SM4 request while sub-ring 2 batches (see
// sym_stage.h); NULL when the request goes direct.
void *StageBlock(uint64_t size, bool *own) { return sdf_sym_stage_block(SDF_RING_SYM_CRYPT, size, own); }

// One piece of at most SDF_SYM_PIECE bytes: staged through the ring or
// sent with the caller's buffers.
int Piece(zor_sym_crypt_req *r, uint32_t alg, uint8_t *iv, const uint8_t *in, uint32_t len, uint8_t *out,
          uint32_t *out_len, bool may_batch) {
  const uint64_t size = 2 * uint64_t{len} + 16;
  bool own = false;
  void *block = may_batch && sdf_sym_family(alg) == SGD_SM4 ? StageBlock(size, &own) : nullptr;
  if (block == nullptr) return Direct(r, iv, in, len, out, out_len);
  sdf_sym_ring_checkers();
  const int rc = ThroughRing(r, &block, size, iv, in, len, out, out_len);
  if (own && block != nullptr) sdf_mem_free(block);
  return rc;
}

// Data longer than one firmware command takes goes in pieces of
// SDF_SYM_PIECE bytes (whole blocks), each chained from the chaining value
// the previous one left in |iv|; the first failing piece ends the call
// (its result; the output length is not set).
int Crypt(void *h, void *key, uint32_t alg, uint8_t *iv, const uint8_t *in, uint32_t len, uint8_t *out,
          uint32_t *out_len, int direction, bool may_batch) {
  sdf_key_handle *k = nullptr;
  if (int rc = Checks(h, key, alg, iv, in, len, out, out_len, &k); rc != 0) return rc;
  uint32_t key_id = 0;
  if (int rc = KeyAndMode(k, alg, &key_id); rc != 0) return rc;
  sdf::Frame frame(__func__);
  frame.BlockSignals();
  zor_sym_crypt_req r;
  int rc = 0;
  for (uint32_t done = 0; done < len && rc == 0;) {
    const uint32_t n = len - done < SDF_SYM_PIECE ? len - done : SDF_SYM_PIECE;
    FillRequest(&r, k, key_id, alg, direction);
    uint32_t piece_out = 0;
    rc = Piece(&r, alg, iv, in + done, n, out + done, &piece_out, may_batch);
    done += n;
  }
  OPENSSL_cleanse(&r.auth, sizeof r.auth);
  if (rc == 0) *out_len = len;
  return rc;
}

}  // namespace

int sdf_sym_crypt_direct(void *session, void *key, uint32_t alg, uint8_t *iv, const uint8_t *in, uint32_t len,
                         uint8_t *out, uint32_t *out_len, int direction) {
  return Crypt(session, key, alg, iv, in, len, out, out_len, direction, false);
}

extern "C" int zor_do_crypt(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID, uint8_t *pucIV,
                            const uint8_t *pucData, uint32_t uiDataLength, uint8_t *pucOut, uint32_t *puiOutLength,
                            int direction) {
  const int rc = Crypt(hSessionHandle, hKeyHandle, uiAlgID, pucIV, pucData, uiDataLength, pucOut, puiOutLength,
                       direction, true);
  return static_cast<int>(convert_to_sdf_err(rc));
}
