// sdf_sm2_internal.cpp - signatures and decryptions with the device's SM2
// keys: SDF_InternalSign_ECC (sub-ring 0) and SDF_InternalDecrypt_ECC
// (sub-ring 1) through the shared request ring, the session key cache
// first, and the checkers of both sub-rings.
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "qlx_zor_sm2.h"
#include "sdf/sdf_audit.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_key_cache_testing.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_pool.h"
#include "sdf/sdf_ring.h"
#include "sdf/sdf_sm2_ops.h"
#include "sdf/sdf_sm2_point.h"
#include "sdf/sdf_stats.h"

namespace {

constexpr uint32_t kDigestLen = 32;
constexpr uint32_t kSigArea = 128;      // a firmware-layout ECCSignature
constexpr uint32_t kCipherHead = 164;   // x, y, M, L
constexpr uint32_t kCipherRecord = 168;
constexpr size_t kDecBlock = 1024;       // the thread's decryption block

int SignBatch(void *records, uint32_t n) { return zor_ecc_sign_batch(static_cast<zor_ecc_sign_req *>(records), n); }
int DecryptBatch(void *records, uint32_t n) {
  return zor_ecc_decrypt_batch(static_cast<zor_ecc_decrypt_req *>(records), n);
}

int CheckSign(const void *record) {
  zor_ecc_sign_req q;
  std::memcpy(&q, record, sizeof q);
  return q.digest_len == kDigestLen && sdf_ring_span_in_pool(q.digest, kDigestLen) &&
                 sdf_ring_span_in_pool(q.sig, kSigArea)
             ? 0
             : -22;
}

int CheckDecrypt(const void *record) {
  zor_ecc_decrypt_req q;
  std::memcpy(&q, record, sizeof q);
  if (!sdf_ring_span_in_pool(q.enc_data, kCipherHead) || !sdf_ring_span_in_pool(q.dest_data, q.dest_len)) return -22;
  // The cipher's own L, read once from the pool: C must lie there too and
  // fit the plaintext room.
  uint32_t L;
  std::memcpy(&L, &q.enc_data->L, sizeof L);  // the packed record's field, into a local used from here on
  return L <= q.dest_len && sdf_ring_span_in_pool(q.enc_data, uint64_t{kCipherHead} + L) ? 0 : -22;
}

uint32_t Threshold(int ring) {
  const sdf_sub_ring *r = sdf_ring_get(ring);
  return r == nullptr ? 0 : __atomic_load_n(&r->threshold, __ATOMIC_RELAXED);
}

// The buffer a decryption stages the caller's record in: the thread's
// block or a pool block of this call on the ring path, else heap memory of
// this call. Everything used is wiped when the call is done with it.
class DecStage {
 public:
  // |ring|: the sub-ring batches; |size| bytes, the plaintext room first.
  DecStage(bool ring, uint64_t size) : size_(size) {
    if (ring) {
      if (size <= kDecBlock) {
        block_ = sdf_thread_buf(SDF_BUF_DEC);
      } else {
        block_ = sdf_mem_alloc(g_sdf_mem_pool, static_cast<size_t>(size));
        own_ = block_ != nullptr;
      }
    }
    if (block_ == nullptr) {  // a private copy of the record only
      heap_ = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(size)));
    }
  }
  ~DecStage() {
    if (block_ != nullptr) {
      OPENSSL_cleanse(block_, static_cast<size_t>(size_));
      if (own_) sdf_mem_free(block_);
    }
    if (heap_ != nullptr) {
      OPENSSL_cleanse(heap_, static_cast<size_t>(size_));
      std::free(heap_);
    }
  }
  DecStage(const DecStage &) = delete;
  DecStage &operator=(const DecStage &) = delete;
  uint8_t *pool() const { return static_cast<uint8_t *>(block_); }
  uint8_t *heap() const { return heap_; }
  void **slot() { return &block_; }  // sdf_ring_call clears it after a time-out

 private:
  uint64_t size_;
  void *block_ = nullptr;
  bool own_ = false;
  uint8_t *heap_ = nullptr;
};

// A ciphertext the key-management service refused: the library's check
// (-22) or the firmware's SM2 decryption status.
constexpr int kSm2DecryptRefused = 28;  // ZOR_ERR_SM2_DECRYPT
bool Rejected(int rc) { return rc == -22 || rc == kSm2DecryptRefused || rc == -kSm2DecryptRefused; }

int SignChecks(const uint8_t *data, uint32_t len, const ECCSignature *sig) {
  if (sig == nullptr) return sdf_refuse("pucSignature is null", SDR_OUTARGERR);
  if (data == nullptr) return sdf_refuse("pucData is null", SDR_INARGERR);
  if (len != kDigestLen) {
    QLX_LOG(QLX_LOG_ERR, "uiDataLength is invalid, must is %d\n", static_cast<int>(kDigestLen));
    return SDR_INARGERR;
  }
  return 0;
}

int InternalSign(void *h, uint32_t index, const uint8_t *data, uint32_t len, ECCSignature *out, sdf::Frame &f) {
  if (int rc = SignChecks(data, len, out); rc != 0) return rc;
  sdf_session_handle *s = nullptr;
  if (int rc = sdf_check_session(h, &s); rc != 0) return rc;
  const uint8_t *code = get_key_authcode(s, index, ZOR_KT_ISK_SM2_SIGN);
  if (code == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "uiISKIndex %d Permission denied\n", static_cast<int>(index));
    return SDR_PARDENY;
  }
  {
    // A copy of the cached key, taken whole under the session's key lock.
    ECCrefPrivateKey k;
    if (sdf_sm2_cached_prikey(s, index, 1, &k)) {
      sdf_key_cache_test_pass(SDF_KEY_CACHE_STOP_SERVED, index);
      const int rc = sdf_sm2sign_use_ekey(&k, data, out);
      OPENSSL_cleanse(&k, sizeof k);
      return rc;
    }
  }
  f.BlockSignals();
  sdf_sm2_ring_checkers();
  zor_ecc_sign_req req;
  std::memset(&req, 0, sizeof req);
  req.key = ZOR_KEY_ID(ZOR_KT_ISK_SM2_SIGN, index);
  (void)fill_auth_info(&req.auth, code);
  req.digest_len = kDigestLen;
  zor_ecc_sig local;
  void *block = sdf_thread_buf(SDF_BUF_SIGN);
  zor_ecc_sig *sig = &local;
  if (block != nullptr) {  // the leader may be another process: everything in the pool
    std::memcpy(block, data, kDigestLen);
    req.digest = static_cast<const uint8_t *>(block);
    sig = reinterpret_cast<zor_ecc_sig *>(static_cast<uint8_t *>(block) + kDigestLen);
  } else {
    req.digest = data;
  }
  std::memset(sig, 0, sizeof *sig);
  req.sig = sig;
  const int rc = sdf_ring_call(SDF_RING_ECC_SIGN, &req, &block, SignBatch, 1);
  if (rc != 0) {
    sdf_log_batch_failure("zor_ecc_sign_batch", rc, req.status);
    return rc;
  }
  convert_struct_format(out, sig, SDF_RECORD_ECCSIGNATURE, SDF_TO_API);
  SDF_AUDIT(SDF_AUDIT_INT_SIGN_ECC, static_cast<int>(index), sdf_audit_handle(h));
  return 0;
}

// |L| is the caller's record length, read once by the caller.
int DecryptChecks(uint32_t alg, const ECCCipher *in, uint32_t L, const uint8_t *out, const uint32_t *out_len) {
  if (out == nullptr) return sdf_refuse("pucData is null", SDR_OUTARGERR);
  if (in == nullptr) return sdf_refuse("pucEncData is null", SDR_INARGERR);
  if (out_len == nullptr) return sdf_refuse("uiDataLength is null", SDR_OUTARGERR);
  if (alg != SGD_SM2_1 && alg != SGD_SM2_3) {
    QLX_LOG(QLX_LOG_ERR, "uiAlgID 0x%x unsupport, only SGD_SM2_1 (0x%x) and SGD_SM2_3 (0x%x)\n", alg, SGD_SM2_1,
            SGD_SM2_3);
    return SDR_ALGNOTSUPPORT;
  }
  if (L > SDF_SM2_MAX_CIPHER_LEN) {
    QLX_LOG(QLX_LOG_ERR, "ECCCipher L %u invalid, at most %u\n", L, SDF_SM2_MAX_CIPHER_LEN);
    return SDR_INARGERR;
  }
  return 0;
}

// The firmware part of a decryption: the caller's record is only read
// (staged in a private copy, with the length |L| read once by the caller);
// the plaintext leaves the stage wiped. The staged C1 is what the firmware
// multiplies by the device key: only a point of the curve goes there.
int FirmwareDecrypt(uint32_t key, const uint8_t *code, const ECCCipher *in, uint32_t L, uint8_t *out,
                    uint32_t *out_len) {
  const bool ring = Threshold(SDF_RING_ECC_DECRYPT) > 1;
  const uint64_t cipher = uint64_t{kCipherRecord} + L;
  DecStage stage(ring, ring ? cipher + L : cipher);
  uint8_t *base = stage.pool() != nullptr ? stage.pool() : stage.heap();
  if (base == nullptr) return sdf_refuse("malloc failed", SDR_NOBUFFER);
  zor_ecc_decrypt_req req;
  std::memset(&req, 0, sizeof req);
  req.key = key;
  (void)fill_auth_info(&req.auth, code);
  req.dest_len = L;
  uint8_t *enc = stage.pool() != nullptr ? base + L : base;
  std::memcpy(enc, in, kCipherHead + size_t{L});
  std::memcpy(enc + offsetof(ECCCipher, L), &L, sizeof L);  // the length checked, whatever the caller's says now
  if (int rc = sdf_sm2_c1_check(enc, "ECCCipher", SDR_EXT_DECDATA); rc != 0) return rc;
  convert_struct_format(enc, enc, SDF_RECORD_ECCCIPHER, SDF_TO_FIRMWARE);
  req.enc_data = reinterpret_cast<const zor_ecc_cipher *>(enc);
  req.dest_data = stage.pool() != nullptr ? base : out;
  const int rc = sdf_ring_call(SDF_RING_ECC_DECRYPT, &req, stage.slot(), DecryptBatch, 1);
  if (rc == 0 && req.dest_len > L) {  // never more than the room this call gave
    sdf_log_batch_failure("zor_ecc_decrypt_batch", rc, ZOR_ERR_BEYOND_BOUNDARY);
    return SDR_EXT_DECDATA;
  }
  if (rc != 0) {
    sdf_log_batch_failure("zor_ecc_decrypt_batch", rc, req.status);
    return Rejected(rc) ? static_cast<int>(SDR_EXT_DECDATA) : rc;
  }
  if (stage.pool() != nullptr) std::memcpy(out, base, req.dest_len);
  *out_len = req.dest_len;
  return 0;
}

int InternalDecrypt(void *h, uint32_t index, uint32_t alg, const ECCCipher *in, uint8_t *out, uint32_t *out_len,
                    sdf::Frame &f) {
  uint32_t L = 0;
  if (in != nullptr) std::memcpy(&L, &in->L, sizeof L);  // the caller's length, read once
  if (int rc = DecryptChecks(alg, in, L, out, out_len); rc != 0) return rc;
  sdf_session_handle *s = nullptr;
  if (int rc = sdf_check_session(h, &s); rc != 0) return rc;
  const bool sign_pair = alg == SGD_SM2_1;
  const uint32_t type = sign_pair ? ZOR_KT_ISK_SM2_SIGN : ZOR_KT_ISK_SM2_ENCRYPT;
  const uint8_t *code = get_key_authcode(s, index, type);
  if (code == nullptr) return sdf_refuse("uiISKIndex Permission denied", SDR_PARDENY);
  {
    ECCrefPrivateKey k;
    if (sdf_sm2_cached_prikey(s, index, sign_pair ? 1 : 0, &k)) {
      sdf_key_cache_test_pass(SDF_KEY_CACHE_STOP_SERVED, index);
      const int rc = sdf_sm2decrypt_use_ekey_len(&k, in, L, out, out_len);
      OPENSSL_cleanse(&k, sizeof k);
      return rc;
    }
  }
  f.BlockSignals();
  sdf_sm2_ring_checkers();
  return FirmwareDecrypt(ZOR_KEY_ID(type, index), code, in, L, out, out_len);
}

}  // namespace

void sdf_sm2_ring_checkers(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    sdf_ring_set_checker(SDF_RING_ECC_SIGN, CheckSign);
    sdf_ring_set_checker(SDF_RING_ECC_DECRYPT, CheckDecrypt);
  });
}

extern "C" {

int SDF_InternalSign_ECC(void *hSessionHandle, uint32_t uiISKIndex, uint8_t *pucData, uint32_t uiDataLength,
                         ECCSignature *pucSignature) {
  return SDF_FRAME_RUN({
    const int rc = InternalSign(hSessionHandle, uiISKIndex, pucData, uiDataLength, pucSignature, sdf_frame);
    return sdf_asym_exit(__func__, SDF_QLM_CLASS_SM2, 0, rc);
  });
}

int SDF_InternalDecrypt_ECC(void *hSessionHandle, uint32_t uiISKIndex, uint32_t uiAlgID, ECCCipher *pucEncData,
                            uint8_t *pucData, uint32_t *puiDataLength) {
  return SDF_FRAME_RUN({
    const int rc =
        InternalDecrypt(hSessionHandle, uiISKIndex, uiAlgID, pucEncData, pucData, puiDataLength, sdf_frame);
    return sdf_asym_exit(__func__, SDF_QLM_CLASS_SM2, 5, rc);
  });
}

}  // extern "C"
