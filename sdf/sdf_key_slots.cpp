// sdf_key_slots.cpp - firmware session-key slots: destroying one, loading a
// wrapped key into a fresh SM4 slot, and the SM4 copy of a key through a
// temporary wrapping key.
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_zor.h"
#include "qlx_zor_keys.h"
#include "sdf/sdf_err_map.h"
#include "sdf/sdf_key_handle.h"

namespace {

constexpr uint32_t kImportKek = 4;    // a blob under a KEK or another symmetric key
constexpr uint32_t kImportRsa = 1;    // a blob under an RSA key
constexpr uint32_t kTempKeyFlags = 0x00010002u;
constexpr uint32_t kTempKeyForm = 4;

int Mapped(int r) { return static_cast<int>(sdf_err_code(r)); }

// A one-request batch call's result, logged under |fn| when it failed.
int Checked(const char *fn, int rc, int status) {
  const int r = sdf_batch_result(rc, status);
  if (r != 0) sdf_log_batch_failure(fn, rc, status);
  return r;
}

}  // namespace

int destroy_zor_key(uint32_t index, uint32_t type, const uint8_t *code) {
  zor_key_destroy_req req;
  std::memset(&req, 0, sizeof req);
  req.key_id = (type << 24) | (index & ZOR_KEY_INDEX_ALL);
  if (int r = fill_auth_info(&req.auth, code); r != 0) return r;
  const int rc = zor_key_destroy_batch(&req, 1);
  const int r = Checked("zor_key_destroy_batch", rc, req.status);
  OPENSSL_cleanse(&req, sizeof req);
  return Mapped(r);
}

int fill_keyimport_req(zor_keyimport_req *req, uint32_t wrap_key_id, const uint8_t *wrap_code, uint32_t attr,
                       const uint8_t *new_code, zor_key_blob *blob, uint32_t import_mode) {
  std::memset(req, 0, sizeof *req);
  req->wrap_key = wrap_key_id;
  req->key = attr;
  req->padding = import_mode;
  req->enc_key = blob;
  if (int r = fill_auth_info(&req->wrap_auth, wrap_code); r != 0) return r;
  return fill_auth_info(&req->key_auth, new_code);
}

int sessionkey_sm4_import(sdf_session_handle *session, uint32_t wrap_key_id, zor_key_blob *blob,
                          const uint8_t *new_code, uint32_t *new_id) {
  const uint32_t type = wrap_key_id >> 24;
  // No grant: a random code goes out, which the firmware refuses.
  const uint8_t *wrap_code = get_key_authcode(session, wrap_key_id & ZOR_KEY_INDEX_ALL, type);
  if (new_id == nullptr) return -1;
  zor_keyimport_req req;
  int r = fill_keyimport_req(&req, wrap_key_id, wrap_code, SDF_KT_SM4_SESSION << 24, new_code, blob,
                             type == ZOR_KT_KEK ? kImportKek : kImportRsa);
  if (r == 0) {
    const int rc = zor_keyimport_decrypt_and_load_batch(&req, 1);
    r = Checked("zor_keyimport_decrypt_and_load_batch", rc, req.status);
    if (r == 0) *new_id = req.key;
  }
  OPENSSL_cleanse(&req, sizeof req);
  return Mapped(r);
}

namespace {

// Generates the temporary SM4 key in a slot: its id into *id, its random
// code into |code|.
int TempKey(uint32_t *id, uint8_t code[4]) {
  zor_sym_keygen_req req;
  std::memset(&req, 0, sizeof req);
  req.flags = kTempKeyFlags;
  req.key = SDF_KT_SM4_SESSION << 24;
  req.padding = kTempKeyForm;
  int r = fill_auth_info(&req.wrap_auth, nullptr);
  if (r == 0) r = fill_auth_info(&req.key_auth, nullptr);
  if (r == 0) {
    const int rc = zor_sym_keygen_sym_encrypt_batch(&req, 1);
    r = Checked("zor_sym_keygen_sym_encrypt_batch", rc, req.status);
    if (r == 0) {
      *id = req.key;
      std::memcpy(code, req.key_auth.code, 4);
    }
  }
  OPENSSL_cleanse(&req, sizeof req);
  return r;
}

// Exports |src_id| wrapped by the temporary key into |blob| and loads it
// into a fresh SM4 slot under |copy_code|.
int ExportImport(uint32_t tmp_id, const uint8_t tmp_code[4], uint32_t src_id, const uint8_t *src_code,
                 const uint8_t *copy_code, zor_key_blob *blob, uint32_t *new_id) {
  zor_keyimport_req req;
  int r = fill_keyimport_req(&req, tmp_id, tmp_code, src_id, src_code, blob, kImportKek);
  if (r == 0) {
    const int rc = zor_symkey_encrypt_key_export_batch(&req, 1);
    r = Checked("zor_symkey_encrypt_key_export_batch", rc, req.status);
  }
  if (r == 0) r = fill_keyimport_req(&req, tmp_id, tmp_code, SDF_KT_SM4_SESSION << 24, copy_code, blob, kImportKek);
  if (r == 0) {
    const int rc = zor_keyimport_decrypt_and_load_batch(&req, 1);
    r = Checked("zor_keyimport_decrypt_and_load_batch", rc, req.status);
    if (r == 0) *new_id = req.key;
  }
  OPENSSL_cleanse(&req, sizeof req);
  return r;
}

}  // namespace

int copy_to_sessionkey_sm4(uint32_t src_id, const uint8_t *src_code, const uint8_t *copy_code, uint32_t *new_id) {
  if (new_id == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "load_handle is null pointer\n");
    return SDR_INARGERR;
  }
  if (src_code == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "from_auth_code is null pointer\n");
    return SDR_INARGERR;
  }
  const uint32_t type = src_id >> 24;
  if (type != SDF_KT_SM4_SESSION && type != ZOR_KT_APP_SYM_128 && type != ZOR_KT_KEK) {
    QLX_LOG(QLX_LOG_ERR, "type 0x%x doesn't support copying to sm4 session key\n", type);
    return SDR_INARGERR;
  }
  uint32_t tmp_id = 0;
  uint8_t tmp_code[4] = {};
  int r = TempKey(&tmp_id, tmp_code);
  if (r == 0) {
    zor_key_blob blob;
    std::memset(&blob, 0, sizeof blob);
    r = ExportImport(tmp_id, tmp_code, src_id, src_code, copy_code != nullptr ? copy_code : src_code, &blob, new_id);
    OPENSSL_cleanse(&blob, sizeof blob);
    // The temporary key never outlives the call; its result is not reported.
    (void)destroy_zor_key(tmp_id & ZOR_KEY_INDEX_ALL, tmp_id >> 24, tmp_code);
  }
  OPENSSL_cleanse(tmp_code, sizeof tmp_code);
  return Mapped(r);
}

uint32_t get_symkey_bits(uint32_t type) {
  static const uint32_t kBits[5] = {128, 0, 128, 192, 256};
  return type >= 0x82 && type <= 0x86 ? kBits[type - 0x82] : 0;
}
