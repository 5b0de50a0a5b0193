// agreement_keys.cpp - the firmware requests of the SM2 key exchange: the
// temporary key pair, the agreed key kept or handed back, and the SM4 twin
// of a 128-bit agreed key.
#include "sdf/agreement/agreement_keys.h"

#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_zor.h"
#include "qlx_zor_agree.h"
#include "qlx_zor_batch.h"
#include "sdf/sdf_err_map.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_sesskey.h"
#include "sdf/sdf_sm2_ops.h"
#include "sdf/sdf_stats.h"

namespace {

// Builds and submits the firmware requests of the SM2 key exchange. Each request is zeroed,
// filled, sent as a batch of one, and its return code and entry status are merged into one result.
// Requests that carry authorisation codes are wiped before the function returns. For a session
// key, Keep leaves the agreed key in a slot, Twin adds an SM4 copy for 128 bits, and a handle then
// names both; the export path hands the key bytes back instead.
constexpr int kKeyNotExist = 15;              // the firmware's "no key in that slot"
constexpr uint32_t kKeepFlags = 0x00010002u;  // the agreed key stays in a slot
constexpr uint32_t kExportFlags = 0;
constexpr uint32_t kEncryptKind = 11;         // an SM2 public key encrypts the export
constexpr uint32_t kOpenBlob = 0x000100FFu;   // type from the unwrapped key, flag bit 0
constexpr uint32_t kAgreeOp = 6;              // the statistics' SM2 key-agreement operation

uint32_t IskId(uint32_t index) { return ZOR_KEY_ID(ZOR_KT_ISK_SM2_ENCRYPT, index); }

zor_ecc_pubkey Firmware(const ECCrefPublicKey *k) {
  zor_ecc_pubkey f;
  // The converter is told only the record kind, not the sizes, so a size mismatch has to stop the
  // build here.
  static_assert(sizeof f == sizeof *k);
  convert_struct_format(&f, k, SDF_RECORD_ECCPUBKEY, SDF_TO_FIRMWARE);
  return f;
}

// Common: the fields both agreement requests share. |pubs| receives the
// two peer keys in the firmware layout (the request points at them).
template <typename R>
int Common(R *q, const sdf_agree_side &side, uint32_t flags, zor_ecc_pubkey pubs[2]) {
  std::memset(q, 0, sizeof *q);
  pubs[0] = Firmware(side.peer);
  pubs[1] = Firmware(side.peer_tmp);
  q->flags = flags;
  q->role = side.role;
  q->key = IskId(side.isk_index);
  q->tmp_key = side.tmp_key;
  // The request holds pointers, not copies, so pubs belongs to the caller and must live until the
  // batch has been submitted.
  q->ecc_pub1 = &pubs[0];
  q->ecc_pub2 = &pubs[1];
  q->uid_self = side.id_self;
  q->uid_self_len = side.id_self_len;
  q->uid_other = side.id_other;
  q->uid_other_len = side.id_other_len;
  int r = fill_auth_info(&q->auth, side.grant);
  if (r == 0) r = fill_auth_info(&q->tmp_auth, side.tmp_code);
  return r;
}

// Keep: the agreed key kept by the firmware as |type|; *k and |code|.
int Keep(const sdf_agree_side &side, uint32_t type, uint32_t *k, uint8_t code[4]) {
  zor_ecc_sharedkey_gen_req q;
  zor_ecc_pubkey pubs[2];
  int r = Common(&q, side, kKeepFlags, pubs);
  // The key type sits in the top byte of a key id, which is also where sdf_agree_tmp_drop reads it
  // back.
  q.new_key = type << 24;
  if (r == 0) r = fill_auth_info(&q.new_auth, nullptr);
  if (r == 0) {
    // The code is copied out before submission, so |code| is filled even if the batch fails; *k is
    // set only on success.
    std::memcpy(code, q.new_auth.code, 4);
    const int rc = zor_ecc_sharedkey_gen_batch(&q, 1);
    r = sdf_sesskey_pair_result("zor_ecc_sharedkey_gen_batch", rc, q.status, 0, 1);
    if (r == 0) *k = q.new_key;
  }
  OPENSSL_cleanse(&q, sizeof q);
  return r;
}

// Twin: K's SM4 twin, through K exported under the device key's public
// half |dev_pub| and loaded back with the device key at |index|.
int Twin(sdf_session_handle *s, uint32_t index, const ECCrefPublicKey *dev_pub, uint32_t k, const uint8_t code[4],
         uint32_t *c) {
  zor_ecc_pubkey pub = Firmware(dev_pub);
  zor_key_blob blob;
  std::memset(&blob, 0, sizeof blob);
  zor_epk_export_req q;
  std::memset(&q, 0, sizeof q);
  q.key = k;
  q.padding = kEncryptKind;
  q.ecc_pub = &pub;
  q.enc_key = &blob;
  int r = fill_auth_info(&q.auth, code);
  if (r == 0) {
    const int rc = zor_ecc_pubkey_encrypt_key_export_batch(&q, 1);
    r = sdf_sesskey_pair_result("zor_ecc_pubkey_encrypt_key_export_batch", rc, q.status, 0, 1);
  }
  OPENSSL_cleanse(&q, sizeof q);
  // The length was filled in by the export, so it is checked against the blob's capacity before
  // the import relies on it.
  if (r == 0 && blob.length > sizeof blob.cipher) {
    QLX_LOG(QLX_LOG_ERR, "exported key length %u beyond its blob\n", blob.length);
    r = SDR_UNKNOWERR;
  }
  if (r == 0) {
    blob.key_code = kOpenBlob;
    // The twin is loaded with K's own code, so the single code later given to the handle serves
    // both keys.
    r = sessionkey_sm4_import(s, IskId(index), &blob, code, c);
    if (r != 0) QLX_LOG(QLX_LOG_ERR, "sessionkey_sm4_import failed %d\n", r);
  }
  OPENSSL_cleanse(&blob, sizeof blob);
  return r;
}

}  // namespace

const uint8_t *sdf_agree_grant(sdf_session_handle *s, uint32_t index) {
  const uint8_t *code = get_key_authcode(s, index, ZOR_KT_ISK_SM2_ENCRYPT);
  if (code == nullptr) QLX_LOG(QLX_LOG_ERR, "uiISKIndex Permission denied\n");
  return code;
}

int sdf_agree_peer_key(const ECCrefPublicKey *k, const char *name) {
  if (k->bits != 256) {
    QLX_LOG(QLX_LOG_ERR, "%s bits only support 256\n", name);
    return SDR_INARGERR;
  }
  uint8_t point[64];
  // Values are right-aligned, so the coordinate is the tail of its field: in a 64-byte x the copy
  // starts at byte 32.
  std::memcpy(point, k->x + sizeof k->x - 32, 32);
  std::memcpy(point + 32, k->y + sizeof k->y - 32, 32);
  // The checker returns 0 for a valid point, the reverse of what its name suggests.
  if (ccp_sm2_is_pubkey_valid(point, false) != 0) {
    QLX_LOG(QLX_LOG_ERR, "%s is not a point of the curve\n", name);
    return SDR_INARGERR;
  }
  return 0;
}

// Works in two requests, generating the pair and then exporting its public half. The key already
// exists when the second one runs, so a failure there has to destroy it.
int sdf_agree_tmp_new(uint32_t index, const uint8_t *grant, uint32_t flags, uint32_t *id, uint8_t code[4],
                      ECCrefPublicKey *pub) {
  zor_asym_keygen_req q;
  std::memset(&q, 0, sizeof q);
  q.flags = flags;
  q.wrap_key = IskId(index);
  // The key-parameter words {2, 1, 0, 1}: an SM2 pair.
  q.alg = ZOR_ASYM_ALG_SM2;
  q.alg_param = 1;
  q.bits = 0;
  q.exponent = 1;
  q.key = static_cast<uint32_t>(ZOR_KT_APP_SM2) << 24;
  int r = fill_auth_info(&q.wrap_auth, grant);
  if (r == 0) r = fill_auth_info(&q.key_auth, nullptr);
  if (r == 0) {
    const int rc = zor_asym_keygen_sym_encrypt_batch(&q, 1);
    r = sdf_sesskey_pair_result("zor_asym_keygen_sym_encrypt_batch", rc, q.status, 0, 1);
  }
  // The id and code must be taken out before the request is wiped; both the export and its cleanup
  // depend on them.
  if (r == 0) {
    *id = q.key;
    std::memcpy(code, q.key_auth.code, 4);
  }
  OPENSSL_cleanse(&q, sizeof q);
  if (r != 0) return r;
  zor_ecc_pubkey fw;
  std::memset(&fw, 0, sizeof fw);
  zor_pubkey_export_req e;
  std::memset(&e, 0, sizeof e);
  e.key = *id;
  e.ecc_pub = &fw;
  const int rc = zor_ecc_pubkey_export_batch(&e, 1);
  r = sdf_sesskey_pair_result("zor_ecc_pubkey_export_batch", rc, e.status, 0, 1);
  // The drop's result is ignored so that the caller sees why the export failed, and the id is
  // zeroed so that it no longer names a key.
  if (r != 0) {
    (void)sdf_agree_tmp_drop(*id, code);
    *id = 0;
    return r;
  }
  convert_struct_format(pub, &fw, SDF_RECORD_ECCPUBKEY, SDF_TO_API);
  return 0;
}

int sdf_agree_tmp_drop(uint32_t id, const uint8_t code[4]) {
  if (id == 0) return 0;
  // The id is split into slot index and type: an id starting with 0x89 gives type 0x89 from its
  // top byte.
  const int r = destroy_zor_key(id & ZOR_KEY_INDEX_ALL, id >> 24, code);
  // The destroy call reports mapped codes, so the firmware's 15 goes through the same mapping
  // before the comparison.
  return r == static_cast<int>(convert_to_sdf_err(kKeyNotExist)) ? 0 : r;
}

int sdf_agree_session_key(sdf_session_handle *s, const sdf_agree_side &side, uint32_t bits,
                          const ECCrefPublicKey *dev_pub, void **out) {
  uint8_t code[4] = {};
  uint32_t k = 0, c = 0;
  int r = Keep(side, get_symkey_type(bits), &k, code);
  // Other key lengths get no twin and pass c as 0. If the twin fails, K is dropped here because no
  // handle owns it yet.
  if (r == 0 && bits == 128) {
    r = Twin(s, side.isk_index, dev_pub, k, code, &c);
    if (r != 0) sdf_sesskey_drop(k, 0, code);
  }
  if (r == 0) r = sdf_sesskey_handle(s, k, c, bits, code, out);
  // Reached on success and failure alike, so the code never stays on the stack.
  OPENSSL_cleanse(code, sizeof code);
  return r;
}

int sdf_agree_export(const sdf_agree_side &side, uint8_t *out, uint32_t len) {
  zor_ecc_sharedkey_export_req q;
  zor_ecc_pubkey pubs[2];
  int r = Common(&q, side, kExportFlags, pubs);
  // The firmware writes straight into the caller's buffer, so wiping the request afterwards leaves
  // the key intact. No slot is filled, and a failure has no key to destroy.
  q.shared_key = out;
  q.shared_key_len = len;
  if (r == 0) {
    const int rc = zor_ecc_sharedkey_export_batch(&q, 1);
    r = sdf_sesskey_pair_result("zor_ecc_sharedkey_export_batch", rc, q.status, 0, 1);
  }
  OPENSSL_cleanse(&q, sizeof q);
  return r;
}

// The mapped code goes only to the statistics; rc itself comes back unchanged, so a caller can
// wrap its return value in this call.
int sdf_agree_count(const char *fn, int rc) {
  (void)sdf_asym_exit(fn, SDF_QLM_CLASS_SM2, kAgreeOp, static_cast<int>(sdf_err_code(rc)));
  return rc;
}
