// sdf_sesskey.cpp - session-key slots and handles shared by the session-key
// entry points: the clean-up of a failed call and the handle at the end.
#include "sdf/sdf_sesskey.h"

#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_slot_ledger.h"

// Puts symmetric session keys into firmware slots and turns them into key handles. A key id
// carries its type in the top byte (0x84000012 is type 0x84) and its slot index below; id 0 stands
// for no key and is skipped when slots are destroyed. Callers either make a wrapped key and load
// it with its optional twin, or open an envelope in one call that ends in a handle. The access
// code ties the steps together: the one a key was loaded under is needed again to load its twin,
// build the handle or destroy the slot.
void sdf_sesskey_drop(uint32_t k, uint32_t c, const uint8_t code[4]) {
  if (k != 0) (void)destroy_zor_key(k & ZOR_KEY_INDEX_ALL, k >> 24, code);
  if (c != 0) (void)destroy_zor_key(c & ZOR_KEY_INDEX_ALL, SDF_KT_SM4_SESSION, code);
}

int sdf_sesskey_handle(sdf_session_handle *s, uint32_t k, uint32_t c, uint32_t bits, const uint8_t code[4],
                       void **out) {
  sdf_key_handle *h = new_KeyHandle(s, k, c, static_cast<int32_t>(bits), code, 4);
  if (h == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "new_KeyHandle failed\n");
    // The slots are gone after this, so a caller that sees the failure must not destroy them
    // again.
    sdf_sesskey_drop(k, c, code);
    return SDR_NOBUFFER;
  }
  // Destroyed by a later process if this one ends without destroying them.
  sdf_slot_note(k, code);
  sdf_slot_note(c, code);
  *out = h;
  return 0;
}

int sdf_sesskey_pair_result(const char *fn, int rc, int32_t st0, int32_t st1, uint32_t n) {
  int32_t st = st0;
  // The second status counts only when there was a second request: statuses 0 and 5 give 5 for n =
  // 2, but success for n = 1.
  if (st == 0 && n > 1) st = st1;
  const int r = sdf_batch_result(rc, st);
  if (r != 0) sdf_log_batch_failure(fn, rc, st);
  return r;
}

int sdf_sesskey_class_check(uint32_t id, uint32_t bits) {
  const uint32_t t = id >> 24;
  const uint32_t class_bits = get_symkey_bits(t);  // 0 for a class no session key has
  // Type 0x83 is refused by name, whatever length get_symkey_bits gives for it. A bits of 0
  // accepts the class's own length.
  if (t != 0x83 && class_bits != 0 && (bits == 0 || bits == class_bits)) return 0;
  QLX_LOG(QLX_LOG_ERR, "session key class 0x%x (%u bits) cannot be used, refused\n", t, bits);
  return SDR_KEYTYPEERR;
}

namespace {
constexpr uint32_t kWrapOut = 0x00010000u;  // handed back wrapped, not kept
constexpr uint32_t kKeyForm = 4;
constexpr uint32_t kAnyType = 0xFF000000u;  // the firmware picks type and slot
}  // namespace

int sdf_sesskey_wrap_new(uint32_t wrap, const uint8_t *wrap_code, uint32_t type, const uint8_t *new_code,
                         uint8_t code[4], zor_key_blob *blob) {
  zor_sym_keygen_req q;
  std::memset(&q, 0, sizeof q);
  std::memset(blob, 0, sizeof *blob);
  q.flags = kWrapOut;
  q.wrap_key = wrap;
  // Only the type byte is set: 0x84 becomes 0x84000000, with no slot index.
  q.key = type << 24;
  q.padding = kKeyForm;
  q.enc_key = blob;
  int r = fill_auth_info(&q.wrap_auth, wrap_code);
  if (r == 0) r = fill_auth_info(&q.key_auth, new_code);
  if (r == 0) {
    // Taken from the filled request, not from new_code, which may be null; it must happen before
    // the request is wiped.
    std::memcpy(code, q.key_auth.code, 4);
    const int rc = zor_sym_keygen_sym_encrypt_batch(&q, 1);
    r = sdf_sesskey_pair_result("zor_sym_keygen_sym_encrypt_batch", rc, q.status, 0, 1);
  }
  OPENSSL_cleanse(&q, sizeof q);
  return r;
}

int sdf_sesskey_load_wrapped(uint32_t wrap, const uint8_t *wrap_code, uint32_t attr, bool twin,
                             const uint8_t code[4], const zor_key_blob *blob, uint32_t *k, uint32_t *c) {
  zor_key_blob blobs[2];
  zor_keyimport_req reqs[2];
  std::memcpy(&blobs[0], blob, sizeof *blob);
  std::memcpy(&blobs[1], blob, sizeof *blob);
  const uint32_t n = twin ? 2 : 1;
  int r = fill_keyimport_req(&reqs[0], wrap, wrap_code, attr, code, &blobs[0], SDF_IMPORT_SYM);
  if (r == 0 && twin)
    r = fill_keyimport_req(&reqs[1], wrap, wrap_code, SDF_KT_SM4_SESSION << 24, code, &blobs[1], SDF_IMPORT_SYM);
  if (r == 0) {
    const int rc = zor_keyimport_decrypt_and_load_batch(reqs, n);
    r = sdf_sesskey_pair_result("zor_keyimport_decrypt_and_load_batch", rc, reqs[0].status, reqs[1].status, n);
    if (r == 0) {
      *k = reqs[0].key;
      *c = twin ? reqs[1].key : 0;
    } else if (rc == 0) {
      // The batch ran but one request failed, so the other may have left a key loaded. With
      // statuses 0 and 5, K is destroyed and C is passed as 0, which the drop skips.
      sdf_sesskey_drop(reqs[0].status == 0 ? reqs[0].key : 0, twin && reqs[1].status == 0 ? reqs[1].key : 0, code);
    }
  }
  OPENSSL_cleanse(blobs, sizeof blobs);
  OPENSSL_cleanse(reqs, sizeof reqs);
  return r;
}

int sdf_sesskey_open(sdf_session_handle *s, uint32_t wrap, const uint8_t *wrap_code, uint32_t mode,
                     const zor_key_blob *blob, void **out) {
  // The firmware may hand its response area back in the blob: each load
  // reads a copy of the caller's envelope.
  zor_key_blob first, again;
  std::memcpy(&first, blob, sizeof first);
  std::memcpy(&again, blob, sizeof again);
  uint8_t code[4] = {};
  uint32_t k = 0, c = 0;
  zor_keyimport_req q;
  int r = fill_keyimport_req(&q, wrap, wrap_code, kAnyType, nullptr, &first, mode);
  if (r == 0) {
    // The load was given no code, so the one in the request is kept: the twin, the handle and any
    // clean-up below need it.
    std::memcpy(code, q.key_auth.code, 4);
    const int rc = zor_keyimport_decrypt_and_load_batch(&q, 1);
    r = sdf_sesskey_pair_result("zor_keyimport_decrypt_and_load_batch", rc, q.status, 0, 1);
    if (r == 0) k = q.key;
  }
  OPENSSL_cleanse(&q, sizeof q);
  const uint32_t t = k >> 24;
  // k is still 0 if the load failed, and r then skips every later step. The 0 for bits accepts any
  // length the class has.
  if (r == 0 && (r = sdf_sesskey_class_check(k, 0)) != 0) sdf_sesskey_drop(k, 0, code);
  if (r == 0 && t == ZOR_KT_APP_SYM_128) {
    r = sessionkey_sm4_import(s, wrap, &again, code, &c);
    if (r != 0) {
      QLX_LOG(QLX_LOG_ERR, "sessionkey_sm4_import failed %d\n", r);
      sdf_sesskey_drop(k, 0, code);
    }
  }
  // Needs no clean-up here, since a failed sdf_sesskey_handle has already destroyed both slots.
  if (r == 0) r = sdf_sesskey_handle(s, k, c, get_symkey_bits(t), code, out);
  OPENSSL_cleanse(&first, sizeof first);
  OPENSSL_cleanse(&again, sizeof again);
  OPENSSL_cleanse(code, sizeof code);
  return r;
}
