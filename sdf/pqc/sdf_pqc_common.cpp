// sdf_pqc_common.cpp - the checks every Aigis-2 entry point shares and
// the software verification behind both verify calls.
#include <cstring>

#include "foundation/log.h"
#include "qlx_zor_aigis.h"
#include "sdf/pqc/sdf_pqc_internal.h"

namespace sdf::pqc {

int Null(const void *p, const char *name, int code) {
  if (p != nullptr) return SDR_OK;
  QLX_LOG(QLX_LOG_ERR, "%s is null\n", name);
  return code;
}

int Zero(uint32_t v, const char *name) {
  if (v != 0) return SDR_OK;
  QLX_LOG(QLX_LOG_ERR, "%s is zero\n", name);
  return SDR_INARGERR;
}

int CheckAlg(uint32_t alg) {
  if (alg == SGD_AIGIS_SIG2) return SDR_OK;
  QLX_LOG(QLX_LOG_ERR, "uiAlgID 0x%x unsupport, only SGD_AIGIS_SIG2(0x%x)\n", alg, SGD_AIGIS_SIG2);
  return SDR_ALGMODNOTSUPPORT;
}

// Index 0 is valid, and as the type is unsigned one comparison covers the range: 16 passes, 17
// fails, and a caller's -1 arrives as 4294967295 and fails too.
int CheckIndex(uint32_t index) {
  if (index <= kMaxIndex) return SDR_OK;
  QLX_LOG(QLX_LOG_ERR, "uiKeyIndex %d invalid, max index %d\n", static_cast<int>(index),
          static_cast<int>(kMaxIndex));
  return SDR_INARGERR;
}

// Zero passes here, so both verify paths run Zero on the length first.
int CheckSigLen(uint32_t len) {
  if (len <= kSigMax) return SDR_OK;
  QLX_LOG(QLX_LOG_ERR, "uiSignatureLen %u is beyond of the max len: %u\n", len, kSigMax);
  return SDR_INARGERR;
}

// Copies key and signature into fixed fields by the lengths given, so callers must bound both
// first: CheckSigLen for the signature, an exact length or the export buffer's room for the key.
int Verify(const uint8_t *key, uint32_t key_len, const uint8_t *data, uint32_t data_len, const uint8_t *sig,
           uint32_t sig_len) {
  zor_aigis_pubkey pub;
  zor_aigis_sig s;
  memset(&pub, 0, sizeof pub);
  memset(&s, 0, sizeof s);
  // The request counts in bits: a 1,312-byte key gives 10,496.
  pub.bits = 8 * key_len;
  memcpy(pub.key, key, key_len);
  s.bits = 8 * sig_len;
  memcpy(s.sig, sig, sig_len);
  zor_aigis_verify_req q;
  memset(&q, 0, sizeof q);
  q.aigis_pub = &pub;
  q.msg = data;
  q.msg_len = data_len;
  q.sig = &s;
  const int rc = zor_aigis_verify_batch(&q, 1);
  return sdf_batch_result("zor_aigis_verify_batch", rc, q.status);
}

}  // namespace sdf::pqc
