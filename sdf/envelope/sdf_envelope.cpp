// sdf_envelope.cpp - the envelope building blocks: keys made for an
// envelope, the export to a public key with its size check, the opening by
// a device key, and the SM2 envelope's two forms.
#include "sdf/envelope/sdf_envelope.h"

#include <openssl/crypto.h>

#include <cstddef>
#include <cstring>

#include "foundation/log.h"
#include "qlx_zor.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_sesskey.h"
#include "sdf/sdf_sm2_point.h"

namespace {

constexpr uint32_t kKeep = 0x00010002u;  // generated and kept in a slot
constexpr uint32_t kKeyForm = 4;
constexpr uint32_t kKindRsa = 1;  // PKCS#1 v1.5
constexpr uint32_t kKindSm2 = 11;
constexpr uint32_t kHalf = 32;  // bytes of an SM2 coordinate

// A new key of |type| kept in a slot: its id into *id, its random code
// into |code|.
int NewKept(uint32_t type, uint8_t code[4], uint32_t *id) {
  zor_sym_keygen_req q;
  std::memset(&q, 0, sizeof q);
  q.flags = kKeep;
  q.key = type << 24;
  q.padding = kKeyForm;
  int r = fill_auth_info(&q.wrap_auth, nullptr);
  if (r == 0) r = fill_auth_info(&q.key_auth, nullptr);
  if (r == 0) {
    std::memcpy(code, q.key_auth.code, 4);
    const int rc = zor_sym_keygen_sym_encrypt_batch(&q, 1);
    r = sdf_sesskey_pair_result("zor_sym_keygen_sym_encrypt_batch", rc, q.status, 0, 1);
    if (r == 0) *id = q.key;
  }
  OPENSSL_cleanse(&q, sizeof q);
  return r;
}

// A 128-bit key K and its twin C from one value wrapped under a transport
// key T, which is gone again when this returns.
int NewPairByTransport(uint8_t code[4], uint32_t *k, uint32_t *c) {
  uint32_t t = 0;
  int r = NewKept(SDF_KT_SM4_SESSION, code, &t);
  if (r != 0) return r;
  zor_key_blob blob;
  uint8_t same[4];
  r = sdf_sesskey_wrap_new(t, code, ZOR_KT_APP_SYM_128, code, same, &blob);
  if (r == 0) r = sdf_sesskey_load_wrapped(t, code, ZOR_KT_APP_SYM_128 << 24, true, code, &blob, k, c);
  OPENSSL_cleanse(&blob, sizeof blob);
  OPENSSL_cleanse(same, sizeof same);
  const int d = destroy_zor_key(t & ZOR_KEY_INDEX_ALL, SDF_KT_SM4_SESSION, code);
  if (r == 0 && d != 0) {
    QLX_LOG(QLX_LOG_ERR, "destroy_zor_key failed %d\n", d);
    sdf_sesskey_drop(*k, *c, code);
    *k = *c = 0;
    r = d;
  }
  return r;
}

uint32_t WantLength(uint32_t bits, const sdf_env_target &to) {
  return to.rsa != nullptr ? to.rsa->bits / 8 : SDF_ENV_SM2_HEAD + bits / 8;
}

}  // namespace

void sdf_env_rsa_key(const RSArefPublicKey *in, zor_rsa_pubkey *out) {
  RSArefPublicKey fw;
  convert_struct_format(&fw, in, SDF_RECORD_RSAPUBKEY, SDF_TO_FIRMWARE);
  std::memset(out, 0, sizeof *out);
  out->bits = fw.bits;
  std::memcpy(out->m, fw.m, sizeof fw.m);
  std::memcpy(out->e, fw.e, sizeof fw.e);
}

void sdf_env_ecc_key(const ECCrefPublicKey *in, zor_ecc_pubkey *out) {
  static_assert(sizeof *out == sizeof *in);
  convert_struct_format(out, in, SDF_RECORD_ECCPUBKEY, SDF_TO_FIRMWARE);
}

int sdf_env_export(uint32_t key_id, const uint8_t code[4], uint32_t bits, const sdf_env_target &to,
                   zor_key_blob *out) {
  std::memset(out, 0, sizeof *out);
  int rc = 0, st = 0;
  const char *fn;
  if (to.rsa != nullptr) {
    fn = "zor_rsa_pubkey_encrypt_key_export_batch";
    zor_rsa_pubkey_encrypt_key_export_req q;
    std::memset(&q, 0, sizeof q);
    q.key = key_id;
    rc = fill_auth_info(&q.auth, code);
    q.padding = kKindRsa;
    q.rsa_pub = to.rsa;
    q.enc_key = out;
    if (rc == 0) rc = zor_rsa_pubkey_encrypt_key_export_batch(&q, 1);
    st = q.status;
    OPENSSL_cleanse(&q, sizeof q);
  } else {
    fn = "zor_ecc_pubkey_encrypt_key_export_batch";
    zor_epk_export_req q;
    std::memset(&q, 0, sizeof q);
    q.key = key_id;
    rc = fill_auth_info(&q.auth, code);
    q.padding = kKindSm2;
    q.ecc_pub = to.ecc;
    q.enc_key = out;
    if (rc == 0) rc = zor_ecc_pubkey_encrypt_key_export_batch(&q, 1);
    st = q.status;
    OPENSSL_cleanse(&q, sizeof q);
  }
  if (int r = sdf_sesskey_pair_result(fn, rc, st, 0, 1); r != 0) return r;
  // The caller's buffer has no length: only the size the target implies
  // may be written.
  const uint32_t want = WantLength(bits, to);
  if (out->length != want) {
    QLX_LOG(QLX_LOG_ERR, "%s returned %u bytes, %u expected\n", fn, out->length, want);
    OPENSSL_cleanse(out, sizeof *out);
    return SDR_EXT_SIZE;
  }
  return 0;
}

int sdf_env_generate(sdf_session_handle *s, uint32_t bits, bool transport, const sdf_env_target &to,
                     zor_key_blob *out, void **h) {
  const uint32_t type = get_symkey_type(bits);
  const bool pair = type == ZOR_KT_APP_SYM_128;
  uint8_t code[4] = {};
  uint32_t k = 0, c = 0;
  int r = pair && transport ? NewPairByTransport(code, &k, &c) : NewKept(type, code, &k);
  if (r == 0) r = sdf_env_export(k, code, bits, to, out);
  if (r == 0 && pair && !transport) {
    r = copy_to_sessionkey_sm4(k, code, code, &c);
    if (r != 0) QLX_LOG(QLX_LOG_ERR, "copy_to_sessionkey_sm4 failed %d\n", r);
  }
  if (r != 0) {
    sdf_sesskey_drop(k, c, code);
    OPENSSL_cleanse(out, sizeof *out);
  } else {
    r = sdf_sesskey_handle(s, k, c, bits, code, h);
  }
  OPENSSL_cleanse(code, sizeof code);
  return r;
}

int sdf_env_open(sdf_session_handle *s, uint32_t type, uint32_t index, uint32_t mode, const zor_key_blob *blob,
                 void **h) {
  const uint8_t *code = get_key_authcode(s, index, type);
  if (code == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "uiISKIndex Permission denied\n");
    return SDR_PARDENY;
  }
  return sdf_sesskey_open(s, ZOR_KEY_ID(type, index), code, mode, blob, h);
}

int sdf_env_readdress(sdf_session_handle *s, void *h, const sdf_env_target &to, zor_key_blob *out) {
  const sdf_key_handle *k = get_SessionKey(s, h);
  if (k == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "hKeyHandle is not exist\n");
    return SDR_INARGERR;
  }
  // The key leaves from its own slot, whatever type the firmware gave it
  // when it opened the envelope.
  return sdf_env_export(k->key_id, k->auth_code, k->bits, to, out);
}

int sdf_env_sm2_in(const ECCCipher *in, zor_key_blob *out) {
  ECCCipher head;  // the fixed part (x, y, M, L), read once
  std::memcpy(&head, in, offsetof(ECCCipher, C));
  const uint32_t L = head.L;
  if (L > SDF_ENV_SM2_L_MAX) {
    QLX_LOG(QLX_LOG_ERR, "pucKey->L %u too long, at most %u\n", L, SDF_ENV_SM2_L_MAX);
    return SDR_INARGERR;
  }
  if (int rc = sdf_sm2_c1_check(&head, "pucKey", SDR_INARGERR); rc != 0) return rc;
  std::memset(out, 0, sizeof *out);
  out->key_code = SDF_BLOB_OPEN;
  out->length = SDF_ENV_SM2_HEAD + L;
  out->cipher[0] = 0x04;
  std::memcpy(out->cipher + 1, head.x + kHalf, kHalf);
  std::memcpy(out->cipher + 1 + kHalf, head.y + kHalf, kHalf);
  std::memcpy(out->cipher + 1 + 2 * kHalf, head.M, kHalf);
  std::memcpy(out->cipher + SDF_ENV_SM2_HEAD, reinterpret_cast<const uint8_t *>(in) + offsetof(ECCCipher, C), L);
  return 0;
}

void sdf_env_sm2_out(const zor_key_blob *in, ECCCipher *out) {
  const uint32_t L = in->length - SDF_ENV_SM2_HEAD;
  std::memset(out->x, 0, kHalf);
  std::memcpy(out->x + kHalf, in->cipher + 1, kHalf);
  std::memset(out->y, 0, kHalf);
  std::memcpy(out->y + kHalf, in->cipher + 1 + kHalf, kHalf);
  std::memcpy(out->M, in->cipher + 1 + 2 * kHalf, kHalf);
  std::memcpy(&out->L, &L, sizeof L);
  std::memcpy(reinterpret_cast<uint8_t *>(out) + offsetof(ECCCipher, C), in->cipher + SDF_ENV_SM2_HEAD, L);
}
