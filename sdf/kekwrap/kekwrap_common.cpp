// kekwrap_common.cpp - checks, wrapped-key records, temporary slots and
// record conversions shared by the KEK-wrapped key entry points.
#include <openssl/crypto.h>

#include <cstddef>
#include <cstring>

#include "foundation/log.h"
#include "qlx_zor.h"
#include "sdf/kekwrap/kekwrap_internal.h"
#include "sdf/sdf_sm2_point.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_key_handle.h"

namespace sdf::kekwrap {

namespace {

// Mask that drops the low byte, so identifiers differing only there compare equal.
constexpr uint32_t kSgdSm4Family = 0xFFFFFF00u;

// n and max are byte counts, already divided by 8. Returning the code lets a caller log and refuse
// in one statement.
int TooLong(const char *name, uint32_t n, uint32_t max) {
  QLX_LOG(QLX_LOG_ERR, "%s->bits/8 %d is beyond of %ld\n", name, static_cast<int>(n), static_cast<long>(max));
  return SDR_EXT_SIZE;
}

}  // namespace

// Accepts SGD_SM4 with any low byte, so the bare identifier and its ECB form both pass.
bool AlgOk(uint32_t alg) {
  if ((alg & kSgdSm4Family) == SGD_SM4) return true;
  QLX_LOG(QLX_LOG_ERR, "uiSymAlgID 0x%x not support, only support sm4\n", alg);
  return false;
}

const uint8_t *KekGrant(sdf_session_handle *s, uint32_t index, const char *what) {
  const uint8_t *code = get_key_authcode(s, index, ZOR_KT_KEK);
  if (code == nullptr) QLX_LOG(QLX_LOG_ERR, "%s Permission denied\n", what);
  return code;
}

int NullIn(const void *p, const char *name) {
  if (p != nullptr) return 0;
  QLX_LOG(QLX_LOG_ERR, "%s is null\n", name);
  return SDR_INARGERR;
}

// The null test must come first, since bits is read through the pointer.
int Sm2PubArg(const ECCrefPublicKey *pub, const char *name) {
  if (int r = NullIn(pub, name); r != 0) return r;
  if (pub->bits != 256) {
    QLX_LOG(QLX_LOG_ERR, "%s bits only support 256\n", name);
    return SDR_INARGERR;
  }
  return 0;
}

// On success both outputs are set. If the session is refused, code is not written; if the grant is
// missing, code is set to null and SDR_PARDENY returned.
int CheckSessionAndGrant(void *h, uint32_t index, sdf_session_handle **s, const uint8_t **code) {
  if (int r = sdf_check_session(h, s); r != 0) return r;
  *code = KekGrant(*s, index, "uiKeyIndex");
  return *code == nullptr ? SDR_PARDENY : 0;
}

// The record is a 32-bit bit count followed directly by the wrapped bytes. With bits 2048, n is
// 256 and the result points at offset 4. Nothing is copied, so the record must outlive out.
int RsaWrapped(const uint8_t *record, const char *name, Wrapped *out) {
  uint32_t bits = 0;
  // Read by memcpy because the byte pointer need not be aligned.
  std::memcpy(&bits, record, sizeof bits);
  const uint32_t n = bits >> 3;
  if (n > kRsaWrapMax) return TooLong(name, n, kRsaWrapMax);
  *out = {record + sizeof bits, n};
  return 0;
}

// The wrapped bytes sit at the end of K: with bits 128, n is 16 and the result starts at K + 48 of
// 64. It points into the record, which must outlive out.
int Sm2Wrapped(const ECCrefPrivateKey *record, const char *name, Wrapped *out) {
  const uint32_t n = record->bits >> 3;
  // K holds 64 bytes: a longer length would be read from before the record.
  if (n > kSm2WrapMax) return TooLong(name, n, kSm2WrapMax);
  *out = {record->K + sizeof record->K - n, n};
  return 0;
}

// Folds the call's result and the record's status into one code and logs a failure under the name
// fn.
int BatchResult(const char *fn, int rc, int32_t status) {
  const int r = sdf_batch_result(rc, status);
  if (r != 0) sdf_log_batch_failure(fn, rc, status);
  return r;
}

// Forgets the key without destroying it in the device; Drop is the variant that destroys it first.
void Slot::Release() {
  id_ = 0;
  OPENSSL_cleanse(code_, sizeof code_);
}

// An id of 0 means an empty slot, so a second Drop does nothing. The destroy call needs both id
// and code, so Release has to come after it.
void Slot::Drop() {
  // The id is split again here: its top byte goes in as the second argument, so 0x05000003 gives
  // 5. The result is ignored and the slot ends up empty either way.
  if (id_ != 0) (void)destroy_zor_key(id_ & ZOR_KEY_INDEX_ALL, id_ >> 24, code_);
  Release();
}

// Destroys the slot's previous key before loading, so a slot holds at most one. If the load fails,
// the slot stays empty.
int Slot::Load(uint32_t wrap, const uint8_t *wrap_code, uint32_t attr, uint32_t mode, zor_key_blob *blob,
               const uint8_t *code) {
  Drop();
  zor_keyimport_req q;
  int r = fill_keyimport_req(&q, wrap, wrap_code, attr, code, blob, mode);
  if (r == 0) {
    const int rc = zor_keyimport_decrypt_and_load_batch(&q, 1);
    r = BatchResult("zor_keyimport_decrypt_and_load_batch", rc, q.status);
    if (r == 0) {
      // Both values come back in the request record and are kept because Drop needs them; they
      // must be copied before q is wiped.
      id_ = q.key;
      std::memcpy(code_, q.key_auth.code, sizeof code_);
    }
  }
  OPENSSL_cleanse(&q, sizeof q);
  return r;
}

// w.n is not tested against the blob here: it must already be bounded, as RsaWrapped and
// Sm2Wrapped do.
int LoadTemp(uint32_t kek, const uint8_t *kek_code, const WrapKind &kind, Wrapped w, Slot *t) {
  zor_key_blob blob;
  // Clears the tail beyond w.n, which would otherwise carry stale stack bytes into the request.
  std::memset(&blob, 0, sizeof blob);
  blob.key_code = kind.blob_type;
  blob.length = w.n;
  std::memcpy(blob.cipher, w.p, w.n);
  const int r = t->Load(kek, kek_code, kind.attr, kind.mode, &blob);
  OPENSSL_cleanse(&blob, sizeof blob);
  return r;
}

int CipherToBlob(const ECCCipher *c, const char *name, uint32_t type, zor_key_blob *blob) {
  ECCCipher head;  // the fixed part, read once (C follows at offsetof(C))
  // Working on this copy means the L that was checked is the L used below, even if the caller's
  // record changes meanwhile.
  std::memcpy(&head, c, offsetof(ECCCipher, C));
  if (head.L > kCipherLMax) {
    QLX_LOG(QLX_LOG_ERR, "%s->L %d is beyond of %ld\n", name, static_cast<int>(head.L),
            static_cast<long>(kCipherLMax));
    return SDR_EXT_SIZE;
  }
  // Runs before blob is touched, so a refused cipher leaves it as it was.
  if (int r = sdf_sm2_c1_check(&head, name, SDR_INARGERR); r != 0) return r;
  std::memset(blob, 0, sizeof *blob);
  blob->key_code = type;
  // The head is 1 + 32 + 32 + 32 = 97 bytes (0x04, x, y, M), so an L of 16 gives a length of 113.
  blob->length = kSm2CipherHead + head.L;
  uint8_t *v = blob->cipher;
  v[0] = 0x04;
  // Coordinates are 32 bytes right-aligned in 64-byte fields, hence the skip of the first 32.
  std::memcpy(v + 1, head.x + 32, 32);
  std::memcpy(v + 33, head.y + 32, 32);
  std::memcpy(v + 65, head.M, 32);
  // C is taken from the caller's record because head was filled only up to it.
  std::memcpy(v + kSm2CipherHead, reinterpret_cast<const uint8_t *>(c) + offsetof(ECCCipher, C), head.L);
  return 0;
}

// The reverse of CipherToBlob. max_l must not exceed the room behind c->C, and c is left untouched
// when the length is refused.
int BlobToCipher(const zor_key_blob &blob, uint32_t max_l, ECCCipher *c) {
  // The first comparison keeps the unsigned subtraction in the second from wrapping.
  if (blob.length < kSm2CipherHead || blob.length - kSm2CipherHead > max_l) {
    QLX_LOG(QLX_LOG_ERR, "cipher length %u unexpected\n", blob.length);
    return SDR_UNKNOWERR;
  }
  const uint8_t *v = blob.cipher;
  // The unused upper half of each coordinate field is zeroed, as c may arrive uninitialised.
  std::memset(c->x, 0, 32);
  std::memcpy(c->x + 32, v + 1, 32);
  std::memset(c->y, 0, 32);
  std::memcpy(c->y + 32, v + 33, 32);
  std::memcpy(c->M, v + 65, 32);
  c->L = blob.length - kSm2CipherHead;
  std::memcpy(c->C, v + kSm2CipherHead, c->L);
  return 0;
}

// Converts in two steps: record layout first, into a local, then field by field into the
// firmware's struct. The copies use the sizes of fw's fields, so m and e must be as large in both
// types.
void RsaPubToFirmware(const RSArefPublicKey *in, zor_rsa_pubkey *out) {
  RSArefPublicKey fw;
  convert_struct_format(&fw, in, SDF_RECORD_RSAPUBKEY, SDF_TO_FIRMWARE);
  std::memset(out, 0, sizeof *out);
  out->bits = fw.bits;
  std::memcpy(out->m, fw.m, sizeof fw.m);
  std::memcpy(out->e, fw.e, sizeof fw.e);
}

// Runs the same two steps backwards, fields first and layout conversion last.
void RsaPubFromFirmware(const zor_rsa_pubkey &in, RSArefPublicKey *out) {
  RSArefPublicKey fw;
  fw.bits = in.bits;
  std::memcpy(fw.m, in.m, sizeof fw.m);
  std::memcpy(fw.e, in.e, sizeof fw.e);
  convert_struct_format(out, &fw, SDF_RECORD_RSAPUBKEY, SDF_TO_API);
}

}  // namespace sdf::kekwrap
