// SM3 digests and HMAC-SM3, SM4 encryption and decryption with padding
// control, and the ECDSA P-256 check against the harness's own key.
#include "tools/test_util/sm_ops.h"

#include <limits.h>

#include <openssl/hmac.h>

#include "tools/test_util/harness_log.h"
#include "tools/test_util/runners.h"

// RFC 6979, A.2.5: the P-256 example key's public point.
extern "C" const unsigned char ecc_key_origin[65] = {
    0x04, 0x60, 0xFE, 0xD4, 0xBA, 0x25, 0x5A, 0x9D, 0x31, 0xC9, 0x61, 0xEB, 0x74, 0xC6, 0x35, 0x6D, 0x68,
    0xC0, 0x49, 0xB8, 0x92, 0x3B, 0x61, 0xFA, 0x6C, 0xE6, 0x69, 0x62, 0x2E, 0x60, 0xF2, 0x9F, 0xB6, 0x79,
    0x03, 0xFE, 0x10, 0x08, 0xB8, 0xBC, 0x99, 0xA4, 0x1A, 0xE9, 0xE9, 0x56, 0x28, 0xBC, 0x64, 0xF2, 0xF1,
    0xB2, 0x0C, 0x2D, 0x7E, 0x9F, 0x51, 0x77, 0xA3, 0xC2, 0x94, 0xD4, 0x46, 0x22, 0x99};

extern "C" int TEST_do_sm3_digest(const uint8_t *msg, int len, uint8_t *out, unsigned *out_len, ENGINE *eng,
                                  uint8_t update_flag, uint8_t cpy_ctx) {
  const EVP_MD *md = EVP_sm3();
  if (md == nullptr) {
    HARNESS_LOG(HARNESS_LOG_ERR, "sm3 evp new md fail");
    return 0;
  }
  EVP_MD_CTX *ctx = new_md_ctx(md, eng, cpy_ctx);
  if (ctx == nullptr) {
    HARNESS_LOG(HARNESS_LOG_ERR, "sm3 evp new md ctx fail");
    return 0;
  }
  // A negative length is treated as an empty message. Converted directly, -1 would become the
  // largest size_t value.
  const size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  // Only the value 1 selects chunked feeding; anything else makes a single update. The digest must
  // be the same either way, since SM3 does not depend on how the input is split.
  const int updated = update_flag == 1 ? digest_multi_update(ctx, msg, n) : EVP_DigestUpdate(ctx, msg, n);
  const bool ok = updated == 1 && EVP_DigestFinal_ex(ctx, out, out_len) == 1;
  // The context is released before the result is examined, so both outcomes share this one free.
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    HARNESS_LOG(HARNESS_LOG_ERR, "sm3 evp digest update and final fail");
    return 0;
  }
  return 1;
}

extern "C" int TEST_do_sm3_hmac(const uint8_t *msg, int len, const uint8_t *key, int key_len, uint8_t *out,
                                unsigned *out_len, ENGINE *eng, uint8_t update_flag) {
  const EVP_MD *md = EVP_sm3();
  if (md == nullptr) {
    HARNESS_LOG(HARNESS_LOG_ERR, "sm3 evp new md fail");
    return 0;
  }
  HMAC_CTX *ctx = HMAC_CTX_new();
  if (ctx == nullptr) {
    HARNESS_LOG(HARNESS_LOG_ERR, "sm3 evp new hmac ctx fail");
    return 0;
  }
  // The key is absorbed here, so it has to be set before any message data. The update and final
  // steps below use the digest and engine bound by this call.
  if (HMAC_Init_ex(ctx, key, key_len, md, eng) != 1) {
    HARNESS_LOG(HARNESS_LOG_ERR, "sm3 evp hmac init fail");
    HMAC_CTX_free(ctx);
    return 0;
  }
  // As in the digest helper, a negative length counts as an empty message.
  const size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  const int updated = update_flag == 1 ? hmac_multi_update(ctx, msg, n) : HMAC_Update(ctx, msg, n);
  const bool ok = updated == 1 && HMAC_Final(ctx, out, out_len) == 1;
  HMAC_CTX_free(ctx);
  if (!ok) {
    HARNESS_LOG(HARNESS_LOG_ERR, "sm3 evp hmac update and final fail");
    return 0;
  }
  return 1;
}

namespace {

// One update and the final step of SM4 into |out|; the total, or -1. The
// caller has checked the capacity.
int Sm4Run(bool enc, const uint8_t *key, const uint8_t *iv, uint8_t *out, const EVP_CIPHER *cipher,
           const uint8_t *in, size_t len, ENGINE *eng, int padding) {
  const char *what = enc ? "SM4 encrypt" : "SM4 decrypt";
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) {
    HARNESS_LOG(HARNESS_LOG_ERR, "%s EVP_CIPHER_CTX_new error !", what);
    return -1;
  }
  int n1 = 0, n2 = 0, ret = -1;
  // Each step of this chain runs only if the one before it succeeded, and ret keeps its -1 unless
  // the last branch is reached, so a partial output length is never returned.
  if (EVP_CipherInit_ex(ctx, cipher, eng, key, iv, enc ? 1 : 0) != 1) {
    HARNESS_LOG(HARNESS_LOG_ERR, "%s %s error !", what, enc ? "EVP_EncryptInit_ex" : "EVP_DecryptInit_ex");
  } else if (EVP_CIPHER_CTX_set_padding(ctx, padding) != 1) {
    HARNESS_LOG(HARNESS_LOG_ERR, "%s EVP_CIPHER_CTX_set_padding error !", what);
  } else if (EVP_CipherUpdate(ctx, out, &n1, in, static_cast<int>(len)) != 1) {
    HARNESS_LOG(HARNESS_LOG_ERR, "%s %s error !", what, enc ? "plaintext message" : "EVP_DecryptUpdate");
  } else if (EVP_CipherFinal_ex(ctx, out + n1, &n2) != 1) {
    HARNESS_LOG(HARNESS_LOG_ERR, "%s plaintext message error !", what);
  } else {
    // Encrypting 20 bytes in CBC with padding gives n1 = 16 and n2 = 16, so 32. Decrypting those
    // 32 holds back the last block, giving 16 + 4 = 20.
    ret = n1 + n2;
  }
  EVP_CIPHER_CTX_free(ctx);
  return ret;
}

}  // namespace

extern "C" int TEST_sm4_encrypt(const uint8_t *key, const uint8_t *iv, uint8_t *out, size_t out_cap,
                                const EVP_CIPHER *cipher, const uint8_t *in, size_t len, ENGINE *eng, int padding) {
  // The limit on len is tested first, so len + 16 cannot wrap. Padding adds 1 to 16 bytes, and the
  // check asks for the full 16: 20 bytes need a capacity of 36 although 32 are written.
  if (len > static_cast<size_t>(INT_MAX) - 16 || out_cap < len || (padding == 1 && out_cap < len + 16)) return -1;
  return Sm4Run(true, key, iv, out, cipher, in, len, eng, padding);
}

extern "C" int TEST_sm4_decrypt(const uint8_t *key, const uint8_t *iv, uint8_t *out, size_t out_cap,
                                const EVP_CIPHER *cipher, const uint8_t *in, size_t len, ENGINE *eng, int padding) {
  // Padded ciphertext is whole blocks, so 33 bytes with padding 1 are refused before OpenSSL is
  // called. The capacity must cover the full input length even though the plaintext is shorter.
  if (len > static_cast<size_t>(INT_MAX) - 16 || out_cap < len || (padding == 1 && len % 16 != 0)) return -1;
  return Sm4Run(false, key, iv, out, cipher, in, len, eng, padding);
}

extern "C" int ecc_sw_verify(ECC_CCP_PKEY_CTX *ctx, const uint8_t *dgst, size_t dgst_len, const uint8_t *sig,
                             size_t sig_len) {
  (void)ctx;
  (void)dgst_len;
  EC_KEY *ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  EVP_PKEY *pkey = nullptr;
  EVP_PKEY_CTX *pctx = nullptr;
  int ret = 0;
  do {
    if (ec == nullptr) {
      HARNESS_LOG(HARNESS_LOG_ERR, "EC_KEY_new_by_curve_name fail");
      break;
    }
    // Decodes the 65-byte uncompressed form, a 0x04 byte and two 32-byte coordinates, into the
    // key; the curve must already be set, as it is by the constructor above.
    if (EC_KEY_oct2key(ec, ecc_key_origin, sizeof ecc_key_origin, nullptr) != 1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "EC_KEY_oct2key fail");
      break;
    }
    if ((pkey = EVP_PKEY_new()) == nullptr) {
      HARNESS_LOG(HARNESS_LOG_ERR, "EVP_PKEY_new fail");
      break;
    }
    if (EVP_PKEY_set1_EC_KEY(pkey, ec) != 1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "EVP_PKEY_set1_EC_KEY fail");
      break;
    }
    if ((pctx = EVP_PKEY_CTX_new(pkey, nullptr)) == nullptr) {
      HARNESS_LOG(HARNESS_LOG_ERR, "EVP_PKEY_CTX_new fail");
      break;
    }
    if (EVP_PKEY_verify_init(pctx) <= 0) {
      HARNESS_LOG(HARNESS_LOG_ERR, "EVP_PKEY_verify_init fail");
      break;
    }
    // The digest length is fixed at 32, so dgst must hold at least that many bytes whatever
    // dgst_len says. A mismatch (0) and an error (negative) both end in a return of 0.
    if (EVP_PKEY_verify(pctx, sig, sig_len, dgst, 32) <= 0) {
      HARNESS_LOG(HARNESS_LOG_ERR, "EVP_PKEY_verify fail");
      break;
    }
    ret = 1;
  } while (false);
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_free(pkey);
  EC_KEY_free(ec);
  return ret;
}
