// sm4_front.cpp - the software SM4 front end: the mode table, the block
// selector qlx_sw_sm4_encrypt and qlx_sw_sm4_cipher_init/do_cipher/cleanup
// over the key record held in a front-end context's sw_ctx.
#include <openssl/crypto.h>
#include <stdlib.h>

#include "foundation/log.h"
#include "soft/sm4/internal.h"
#include "soft/sm4/sm4_stats.h"

using namespace qlx::sm4;

extern "C" {

// Rows indexed by alg * 2 + enc (enc 1 encrypt, 0 decrypt).
const sm4_op_funs_t sm4_sw_mode_table[12] = {
    {1, qlx_avx_sm4_cbc_decrypt, qlx_cis_sm4_cbc_decrypt, qlx_avx_sm4_cbc_decrypt_ops, nullptr},
    {0, qlx_avx_sm4_cbc_encrypt, qlx_cis_sm4_cbc_encrypt, qlx_avx_sm4_cbc_encrypt_ops, qlx_cis_sm4_cbc_encrypt_ops},
    {1, qlx_avx_sm4_ctr_crypt, qlx_cis_sm4_ctr_crypt, qlx_avx_sm4_ctr_crypt_ops, nullptr},
    {1, qlx_avx_sm4_ctr_crypt, qlx_cis_sm4_ctr_crypt, qlx_avx_sm4_ctr_crypt_ops, nullptr},
    {1, qlx_avx_sm4_ecb_decrypt, qlx_cis_sm4_ecb_decrypt, qlx_avx_sm4_ecb_decrypt_ops, nullptr},
    {1, qlx_avx_sm4_ecb_encrypt, qlx_cis_sm4_ecb_encrypt, qlx_avx_sm4_ecb_encrypt_ops, nullptr},
    {0, qlx_avx_sm4_ofb_crypt, qlx_cis_sm4_ofb_crypt, qlx_avx_sm4_ofb_crypt_ops, qlx_cis_sm4_ofb_crypt_ops},
    {0, qlx_avx_sm4_ofb_crypt, qlx_cis_sm4_ofb_crypt, qlx_avx_sm4_ofb_crypt_ops, qlx_cis_sm4_ofb_crypt_ops},
    {1, qlx_avx_sm4_cfb_decrypt, qlx_cis_sm4_cfb_decrypt, qlx_avx_sm4_cfb_decrypt_ops, nullptr},
    {0, qlx_avx_sm4_cfb_encrypt, qlx_cis_sm4_cfb_encrypt, qlx_avx_sm4_cfb_encrypt_ops, qlx_cis_sm4_cfb_encrypt_ops},
    {1, qlx_avx_sm4_xts_decrypt, qlx_cis_sm4_xts_decrypt, nullptr, nullptr},
    {1, qlx_avx_sm4_xts_encrypt, qlx_cis_sm4_xts_encrypt, nullptr, nullptr},
};

// Picks the block function on every call. Both take the expanded encryption schedule, so key must
// have been set up beforehand; no pointer is checked.
void qlx_sw_sm4_encrypt(const uint8_t in[16], uint8_t out[16], const sm4_key_t *key) {
  if (cpu_has_sm4_instructions())
    qlx_cis_sm4_encrypt(in, out, key->rkey_enc);
  else
    qlx_avx_sm4_encrypt(in, out, key->rkey_enc);
}

// Validates the arguments, obtains a zeroed key record, then fills in mode, kernel row and
// schedule. Returns -22 for bad arguments, -12 when out of memory, or the result of the key setup.
// If key setup fails, the record stays attached to ctx until cleanup frees it.
int qlx_sw_sm4_cipher_init(QLX_SM4_CIPHER_CTX *ctx, const uint8_t *key, unsigned alg, unsigned enc) {
  int ret = 0;
  if (alg == QLX_CRYPTO_CIPHER_SM4_GCM) {
    QLX_LOG(QLX_LOG_ERR, "alg %s is not support for qlx sw mode.\n", "SM4-GCM");
    ret = -22;
  } else if (ctx == nullptr || key == nullptr) {
    ret = -22;
  } else if (enc > 1 || alg > QLX_CRYPTO_CIPHER_SM4_GCM) {
    QLX_LOG(QLX_LOG_ERR, "enc = %d alg = %d, invalid.\n", enc, alg);
    ret = -22;
  } else {
    auto *k = static_cast<sm4_key_t *>(ctx->sw_ctx);
    if (k != nullptr) {
      // Reusing the record wipes the old key and also resets rem, so a new stream doesn't begin in
      // the middle of the old one's last block.
      OPENSSL_cleanse(k, sizeof(sm4_key_t));
    } else {
      // The extra space holds the single mode-table row stored in op_funs[0]. Cleanup wipes the
      // same total size, so the two expressions must stay equal.
      k = static_cast<sm4_key_t *>(malloc(sizeof(sm4_key_t) + sizeof(sm4_op_funs_t)));
      if (k == nullptr) ret = -12;
      if (k != nullptr) {
        memset(k, 0, sizeof(sm4_key_t));
        ctx->sw_ctx = k;
      }
    }
    if (ret == 0) {
      k->alg = static_cast<uint8_t>(alg);
      // The CPU check is saved with the key, so that do_cipher later chooses by the same answer
      // that selected the key setup here.
      k->qlx_cis_support = static_cast<uint8_t>(cpu_has_sm4_instructions());
      // CBC is alg 0, so encryption takes row 0 * 2 + 1 = 1; CFB is alg 4, so decryption takes row
      // 4 * 2 + 0 = 8.
      k->op_funs[0] = sm4_sw_mode_table[alg * 2 + enc];
      // XTS callers must supply 32 key bytes. The second half is kept unexpanded in key2, while
      // the first half goes through the normal key setup below.
      if (alg == QLX_CRYPTO_CIPHER_SM4_XTS) memcpy(k->key2, key + 16, 16);
      ret = k->qlx_cis_support ? qlx_cis_sm4_set_key(k, key) : qlx_avx_sm4_set_key(k, key);
    }
  }
  stat_failure(__func__, ret);
  return ret;
}

// Checks the request, moves the context to the software path, then runs the function chosen from
// the row saved at init. Empty input is refused with -22 here, although several mode functions
// would accept it.
int qlx_sw_sm4_cipher_do_cipher(QLX_SM4_CIPHER_CTX *ctx, uint8_t *out, uint8_t *iv, const uint8_t *in,
                                size_t len) {
  static const uint32_t kStatIdx[6] = {1, 4, 0, 2, 3, 5};  // by alg: CBC CTR ECB OFB CFB XTS
  int ret = 0;
  sm4_key_t *k = nullptr;
  bool count = false;
  if (ctx == nullptr) {
    ret = -22;
  } else if ((k = static_cast<sm4_key_t *>(ctx->sw_ctx)) == nullptr) {
    ctx->task_pause = 0;
    ret = -22;
  } else {
    // A context last used with CCP has to be switched to software before accel_meth is
    // overwritten, since this test depends on the old value.
    if (ctx->accel_meth == QLX_ACCEL_CCP || ctx->accel_meth == QLX_ACCEL_CCP_FORCED)
      qlx_sm4_switch_ctx(ctx, QLX_ACCEL_SW);
    ctx->accel_meth = QLX_ACCEL_SW;
    if (in == nullptr || len == 0 || out == nullptr) {
      ctx->task_pause = 0;
      ret = -22;
    } else if (len > UINT32_MAX) {
      // The mode functions take 32-bit lengths; never truncate silently.
      QLX_LOG(QLX_LOG_ERR, "len = %zu, too long.\n", len);
      ctx->task_pause = 0;
      ret = -22;
    } else if (iv == nullptr && k->alg != QLX_CRYPTO_CIPHER_SM4_ECB) {
      // ECB is the one mode that runs without an iv.
      QLX_LOG(QLX_LOG_ERR, "iv is null\n");
      ctx->task_pause = 0;
      ret = -22;
      count = true;
    } else {
      const sm4_op_funs_t &row = k->op_funs[0];
      sm4_mode_fn fn;
      // 512 bytes are 32 blocks, one full run of a 32-block AVX-512 kernel. With both CPU features
      // present, ECB of 512 bytes uses row.avx and 496 bytes uses row.cis. CBC encryption, CFB
      // encryption and OFB have the flag at 0 because each block needs the previous result. A
      // stream may change sides between calls, since both keep iv and rem alike.
      if (row.avx512_parallel && len >= 512 && cpu_has_avx512f())
        fn = row.avx;
      else if (!k->qlx_cis_support)
        fn = row.avx;
      else
        fn = row.cis;
      // The cast loses nothing, because lengths above UINT32_MAX were refused earlier.
      ret = fn(k, out, in, iv, static_cast<uint32_t>(len));
      ctx->task_pause = 0;
      count = true;
    }
  }
  // The bound keeps alg inside the six entries of kStatIdx.
  if (count && k->alg < 6) stat_bytes(kStatIdx[k->alg], len);
  if (ret != 0) {
    QLX_LOG(QLX_LOG_ERR, "SM4 failed with %d\n", ret);
    stat_failure(__func__, ret);
  }
  return ret;
}

// Wipes the key material before freeing it. Clearing sw_ctx makes a second cleanup return -22
// instead of freeing twice.
int qlx_sw_sm4_cipher_cleanup(QLX_SM4_CIPHER_CTX *ctx) {
  if (ctx == nullptr || ctx->sw_ctx == nullptr) {
    stat_failure(__func__, -22);
    return -22;
  }
  OPENSSL_cleanse(ctx->sw_ctx, sizeof(sm4_key_t) + sizeof(sm4_op_funs_t));
  free(ctx->sw_ctx);
  ctx->sw_ctx = nullptr;
  return 0;
}

}  // extern "C"
