// sdf_key_read.cpp - key values into and out of firmware slots, each
// SM2-encrypted on the way: to the device's own encryption key (import),
// to a key pair made for the one read (export).
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_sm_frontend.h"
#include "qlx_zor.h"
#include "qlx_zor_batch.h"
#include "sdf/sdf_authcode.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_key_transfer.h"
#include "sdf/sdf_keys.h"
#include "sdf/sdf_settings.h"

namespace {

// One prefix byte, two 32-byte coordinates and the 32-byte C3 make 97, so a blob length minus this
// is the length of the key itself.
constexpr uint32_t kC1C3 = 97;   // 0x04 || x || y || C3 before C2
constexpr uint8_t kDeviceForm = 4;  // blob form byte: SM2 to the device key
constexpr uint32_t kEncryptKind = ZOR_KT_ISK_SM2_ENCRYPT;

// An SM2 front-end context whose key material is wiped and whose engine
// parts are released on every path.
struct Sm2Ctx {
  QLX_SM2_AKCIPHER_CTX c{};
  // Set only by a successful Init, so the destructor never cleans up engine parts that were not
  // set up.
  bool ready = false;
  int Init() {
    const int rc = qlx_sm2_akcipher_init(&c);
    ready = rc == 0;
    return rc;
  }
  ~Sm2Ctx() {
    if (ready) (void)qlx_sm2_akcipher_cleanup(&c);
    // Runs even when Init failed or was never reached, because callers may already have put key
    // bytes into the context; it comes after the cleanup, which still needs the contents.
    OPENSSL_cleanse(&c, sizeof c);
  }
};

// A blob on the heap (3112 bytes), wiped when released.
struct Blob {
  // Zeroed, so header bytes nobody writes go out as 0. May be NULL: each user checks b before its
  // first access.
  zor_key_blob *b = static_cast<zor_key_blob *>(std::calloc(1, sizeof(zor_key_blob)));
  ~Blob() {
    if (b != nullptr) OPENSSL_cleanse(b, sizeof *b);
    std::free(b);
  }
};

// A 4-byte authorisation code on the stack, wiped on every return path.
struct Code {
  uint8_t b[4] = {};
  ~Code() { OPENSSL_cleanse(b, sizeof b); }
};

// SM2-encrypts |plain| to the device's encryption key into |blob| (from
// offset 8: 0x04 || x || y || C3 || C2; the length at 4).
int EncryptToDevice(void *h, uint32_t type, const uint8_t *plain, uint32_t len, zor_key_blob *blob) {
  // Index 0 names the device's own encryption key, the one the import request later states as its
  // wrapping key.
  ECCrefPublicKey dev;
  if (int rc = SDF_ExportEncPublicKey_ECC(h, 0, &dev); rc != SDR_OK) {
    QLX_LOG(QLX_LOG_ERR, "export device public key failed\n");
    return rc;
  }
  Sm2Ctx ctx;
  // Coordinates sit right-aligned in ECCref_MAX_LEN-byte fields, so the 32 bytes of a 256-bit
  // curve are the last ones.
  std::memcpy(ctx.c.e_key, dev.x + ECCref_MAX_LEN - 32, 32);
  std::memcpy(ctx.c.e_key + 32, dev.y + ECCref_MAX_LEN - 32, 32);
  // The front end writes x, y, C3 and C2 without the 0x04 prefix: 96 bytes plus the key. A 16-byte
  // key gives 112, and any other size counts as a failure.
  size_t out_len = size_t{len} + 96;
  int rc = ctx.Init();
  if (rc == 0) rc = qlx_sm2_akcipher_encrypt(&ctx.c, plain, len, blob->cipher + 1, &out_len);
  if (rc != 0 || out_len != size_t{len} + 96) {
    QLX_LOG(QLX_LOG_ERR, "SDF_ExternalEncrypt_ECC failed 0x%x\n", static_cast<unsigned>(rc));
    return SDR_PKOPERR;
  }
  // Written byte by byte, so the header layout does not depend on the host's byte order.
  auto *head = reinterpret_cast<uint8_t *>(&blob->key_code);
  head[0] = static_cast<uint8_t>(type);
  head[1] = kDeviceForm;
  head[2] = 1;
  // Counts the prefix too: 16 key bytes give 113, the 112 encrypted ones and the 0x04 stored in
  // front of them.
  blob->length = len + kC1C3;
  blob->cipher[0] = 0x04;
  return SDR_OK;
}

int ImportChecks(void *h, uint32_t index, uint32_t type, const uint8_t *pwd, const uint8_t *plain, uint32_t plain_len,
                 const uint8_t *sys_pwd) {
  if (check_keytype_is_valid(type) != 0) {
    QLX_LOG(QLX_LOG_ERR, "uiKeyType 0x%x invalid\n", type);
    return SDR_KEYTYPEERR;
  }
  if (index == 0) {
    QLX_LOG(QLX_LOG_ERR, "uiKeyIndex 0x%x invalid\n", index);
    return SDR_INARGERR;
  }
  if (sys_pwd == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pucSysPassword is NULL\n");
    return SDR_INARGERR;
  }
  if (plain == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "plainkey is NULL\n");
    return SDR_INARGERR;
  }
  if (plain_len == 0 || plain_len > SDF_PLAIN_KEY_MAX) {
    QLX_LOG(QLX_LOG_ERR, "plainkey length %u invalid, max %u\n", plain_len, SDF_PLAIN_KEY_MAX);
    return SDR_INARGERR;
  }
  sdf_session_handle *s = nullptr;
  if (int rc = sdf_check_session(h, &s); rc != 0) return rc;
  // A NULL password passes only for a KEK while unified KEK authorisation is off; with it on, or
  // for any other type, the password is required.
  if (pwd == nullptr && !(type == ZOR_KT_KEK && !sdf_unified_kek_auth_on())) {
    QLX_LOG(QLX_LOG_ERR, "pucPassword is NULL\n");
    return SDR_INARGERR;
  }
  return SDR_OK;
}

// The session's code for a device key, or the handle's.
int KeyOf(void *h, void *key, uint32_t index, uint32_t type, uint32_t *id, const uint8_t **code) {
  // A handle takes precedence: index and type are then ignored. *code is borrowed from the handle
  // record, not copied, so the handle must stay open until the read is over.
  if (key != nullptr) {
    sdf_key_handle *k = get_SessionKey(h, key);
    if (k == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "hKeyHandle is not exist\n");
      return SDR_INARGERR;
    }
    *id = k->key_id;
    *code = k->auth_code;
    return SDR_OK;
  }
  *code = get_key_authcode(h, index, type);
  if (*code == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "uiKeyIndex Permission denied\n");
    return SDR_PARDENY;
  }
  *id = ZOR_KEY_ID(type, index);
  return SDR_OK;
}

}  // namespace

// Loads a plain key into a device slot: the value is encrypted to the device key first, so the
// request carries only ciphertext, and the firmware decrypts it into the slot.
int zor_import_internalkey_with_plaintext(void *session, uint32_t index, uint32_t type, const uint8_t *pwd,
                                          uint32_t pwd_len, const uint8_t *plain, uint32_t plain_len,
                                          const uint8_t *sys_pwd, uint32_t sys_pwd_len) {
  if (int rc = ImportChecks(session, index, type, pwd, plain, plain_len, sys_pwd); rc != SDR_OK) return rc;
  Blob blob;
  if (blob.b == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "malloc failed\n");
    return SDR_NOBUFFER;
  }
  if (int rc = EncryptToDevice(session, type, plain, plain_len, blob.b); rc != SDR_OK) return rc;
  Code key_code, sys_code;
  // The two codes are bound to different keys: the new key's to its own index and type, the system
  // one to index 0 of the signing type, although it is presented for the encryption key of index
  // 0.
  if (calculate_authcode_from_password(pwd, pwd_len, key_code.b, index, type) != 0 ||
      calculate_authcode_from_password(sys_pwd, sys_pwd_len, sys_code.b, 0, ZOR_KT_ISK_SM2_SIGN) != 0) {
    QLX_LOG(QLX_LOG_ERR, "calculate_authcode_from_password failed\n");
    return SDR_PRKRERR;
  }
  zor_keyimport_req req;
  if (int rc = fill_keyimport_req(&req, ZOR_KEY_ID(ZOR_KT_ISK_SM2_ENCRYPT, 0), sys_code.b, ZOR_KEY_ID(type, index),
                                  key_code.b, blob.b, 0);
      rc != 0)
    return rc;
  const int rc = zor_keyimport_decrypt_and_load_batch(&req, 1);
  // The status is taken before the wipe clears it along with the codes in the request.
  const int st = req.status;
  OPENSSL_cleanse(&req, sizeof req);
  if (rc != 0 || st != 0) {
    sdf_log_batch_failure("zor_keyimport_decrypt_and_load_batch", rc, st);
    return sdf_batch_result(rc, st);
  }
  return SDR_OK;
}

// Makes a key pair for this one read, has the firmware encrypt the key to its public half and
// decrypts the answer here; the private half dies with ctx. On entry *len is the capacity of
// |out|, on success the key's length; on failure it is unchanged.
int sdf_read_key_value(uint32_t key_id, const uint8_t *code, uint8_t *out, uint32_t *len) {
  Sm2Ctx ctx;
  int rc = ctx.Init();
  if (rc == 0) rc = qlx_sm2_gen_keypair(&ctx.c);
  if (rc != 0) {
    QLX_LOG(QLX_LOG_ERR, "read_zor_key_by_ecc setup1 failed 0x%x\n", static_cast<unsigned>(rc));
    return SDR_UNKNOWERR;
  }
  zor_ecc_pubkey pub;
  std::memset(&pub, 0, sizeof pub);
  pub.bits = 256;
  std::memcpy(pub.x, ctx.c.e_key, 32);
  std::memcpy(pub.y, ctx.c.e_key + 32, 32);
  Blob blob;
  if (blob.b == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "malloc failed\n");
    return SDR_NOBUFFER;
  }
  zor_epk_export_req req;
  std::memset(&req, 0, sizeof req);
  req.key = key_id;
  (void)fill_auth_info(&req.auth, code);
  req.padding = kEncryptKind;
  // The request only points at pub and the blob, so both must live until the batch call returns.
  req.ecc_pub = &pub;
  req.enc_key = blob.b;
  rc = zor_ecc_pubkey_encrypt_key_export_batch(&req, 1);
  const int st = req.status;
  OPENSSL_cleanse(&req, sizeof req);
  if (rc != 0 || st != 0) {
    sdf_log_batch_failure("read_zor_key_by_ecc setup2", rc, st);
    // Firmware results come back unmapped: with rc 0 and status 15 (no key in the slot) the caller
    // gets 15, not an SDR code.
    return sdf_batch_result(rc, st);
  }
  // The firmware's length decides how much is read: it must leave a C2
  // that fits both the response area and the caller's buffer.
  const uint32_t n = blob.b->length, cap = *len;
  // The lower bound is tested first because n - kC1C3 is unsigned and would wrap. A 128-bit key
  // gives n = 113 and 16 bytes of output, which fits a 32-byte buffer.
  if (n < kC1C3 || n > ZOR_KEY_CIPHER_LEN || n - kC1C3 > cap) {
    QLX_LOG(QLX_LOG_ERR, "privkey_length %d too small, kcipher.len is %d\n", static_cast<int>(cap),
            static_cast<int>(n));
    return SDR_UNKNOWERR;
  }
  size_t got = n - kC1C3;
  // The 0x04 prefix is skipped on both sides: input starts at cipher + 1 and is n - 1 bytes long.
  rc = qlx_sm2_akcipher_decrypt(&ctx.c, blob.b->cipher + 1, n - 1, out, &got);
  if (rc != 0 || got != n - kC1C3) {
    // A failed decryption may leave part of the key in |out|; the length wiped was checked against
    // the capacity above.
    OPENSSL_cleanse(out, n - kC1C3);
    QLX_LOG(QLX_LOG_ERR, "read_zor_key_by_ecc setup3 failed 0x%x\n", static_cast<unsigned>(rc));
    return SDR_SKOPERR;
  }
  *len = n - kC1C3;
  return SDR_OK;
}

// The session-checked entry to sdf_read_key_value: |key| selects a session key by handle, NULL a
// device key by index and type, which needs a grant in the session. |out| receives the plain key,
// so wiping it is up to the caller.
int read_zor_key_by_ecc(void *session, void *key, uint32_t index, uint32_t type, uint8_t *out, uint32_t *len) {
  return sdf::Run("read_zor_key_by_ecc", [&](sdf::Frame &) -> int {
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(session, &s); rc != 0) return rc;
    if (out == nullptr || len == nullptr) return SDR_INARGERR;
    uint32_t id = 0;
    const uint8_t *code = nullptr;
    if (int rc = KeyOf(session, key, index, type, &id, &code); rc != SDR_OK) return rc;
    return sdf_read_key_value(id, code, out, len);
  });
}
