// eng_aes_gcm.cpp - the engine's AES-GCM (12-byte IV, 16-byte tag).
//
// One message: key and IV (in one init or two), AAD as output-less
// updates (at most 127 bytes on the co-processor, whose limit it is),
// data updates, final; encrypting, the tag is read after the final;
// decrypting, the expected tag is set before the final, which checks it in
// constant time and fails on a mismatch. Co-processor: qlx_ccp_aes_gcm_*,
// which holds back 1 to 16 bytes of each update until the next one or the
// final (an update may return fewer or more bytes than it was given, never
// more than the caller's total). Its output goes through a staging buffer
// so that the caller's buffer is written only where OpenSSL expects.
// Software: OpenSSL's GCM over its low-level AES.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/modes.h>

#include "modules/engine/eng_aes_gcm.h"
#include "modules/engine/eng_cipher_meth.h"
#include "modules/engine/eng_log.h"
#include "modules/engine/internal.h"
#include "qlx_ccp_aes_gcm.h"

namespace qlx::eng {
namespace {

constexpr int kIvLen = 12;
constexpr int kTagLen = 16;

struct GcmCtx {
  Backend backend;  // kNone until a message has key and IV
  int has_key, has_iv;
  int tag_set;    // decrypting: the expected tag is in tag
  int tag_ready;  // encrypting: the final left the tag in tag
  uint8_t key[32];
  uint8_t iv[kIvLen];
  uint8_t tag[kTagLen];
  QLX_AES_CIPHER_CTX ccp;
  AES_KEY sw_key;
  GCM128_CONTEXT *sw;
  uint8_t *stage;  // co-processor output staging (malloc)
  size_t stage_cap;
};

EVP_CIPHER *g_ciphers[3] = {};
constexpr int kNids[3] = {NID_aes_128_gcm, NID_aes_192_gcm, NID_aes_256_gcm};

GcmCtx *Ctx(EVP_CIPHER_CTX *ctx) { return static_cast<GcmCtx *>(EVP_CIPHER_CTX_get_cipher_data(ctx)); }

// OpenSSL's GCM over its low-level AES block function.
void AesBlock(const unsigned char in[16], unsigned char out[16], const void *key) {
  AES_encrypt(in, out, static_cast<const AES_KEY *>(key));
}

// Ends the running message: frees the engine parts (not key, IV or tag).
void EndMessage(GcmCtx *g) {
  if (g->backend == Backend::kCcp) (void)qlx_ccp_aes_gcm_cleanup(&g->ccp);
  OPENSSL_cleanse(&g->ccp, sizeof(g->ccp));
  if (g->sw != nullptr) CRYPTO_gcm128_release(g->sw);  // wipes its state
  g->sw = nullptr;
  OPENSSL_cleanse(&g->sw_key, sizeof(g->sw_key));
  g->backend = Backend::kNone;
  g->tag_ready = 0;
}

void ReleaseAll(GcmCtx *g) {
  EndMessage(g);
  if (g->stage != nullptr) {
    OPENSSL_cleanse(g->stage, g->stage_cap);
    free(g->stage);
  }
  OPENSSL_cleanse(g, sizeof(*g));
}

bool StartMessage(EVP_CIPHER_CTX *ctx, GcmCtx *g) {
  EndMessage(g);
  const int key_len = EVP_CIPHER_CTX_get_key_length(ctx);
  const int enc = EVP_CIPHER_CTX_is_encrypting(ctx) ? 1 : 0;
  g->backend = PickBackend(CCP_AES_GCM, false);
  if (g->backend == Backend::kCcp) {
    const int rc = qlx_ccp_aes_gcm_init_key(&g->ccp, g->key, key_len, g->iv, enc);
    if (rc != 0) {
      ENG_LOG(ENG_LOG_ERR, "aes-gcm set-up failed %d\n", rc);
      EndMessage(g);
      return false;
    }
    return true;
  }
  if (AES_set_encrypt_key(g->key, key_len * 8, &g->sw_key) != 0 ||
      (g->sw = CRYPTO_gcm128_new(&g->sw_key, AesBlock)) == nullptr) {
    ENG_LOG(ENG_LOG_ERR, "aes-gcm software set-up failed\n");
    EndMessage(g);
    return false;
  }
  CRYPTO_gcm128_setiv(g->sw, g->iv, kIvLen);
  return true;
}

int Init(EVP_CIPHER_CTX *ctx, const unsigned char *key, const unsigned char *iv, int) {
  GcmCtx *g = Ctx(ctx);
  if (key != nullptr) {
    memcpy(g->key, key, static_cast<size_t>(EVP_CIPHER_CTX_get_key_length(ctx)));
    g->has_key = 1;
  }
  if (iv != nullptr) {
    memcpy(g->iv, iv, kIvLen);
    g->has_iv = 1;
  }
  if (key == nullptr && iv == nullptr) return 1;
  g->tag_set = 0;
  if (!g->has_key || !g->has_iv) {
    EndMessage(g);
    return 1;
  }
  return StartMessage(ctx, g) ? 1 : 0;
}

bool Stage(GcmCtx *g, size_t need) {
  if (g->stage_cap >= need) return true;
  auto *p = static_cast<uint8_t *>(malloc(need));
  if (p == nullptr) return false;
  if (g->stage != nullptr) {
    OPENSSL_cleanse(g->stage, g->stage_cap);
    free(g->stage);
  }
  g->stage = p;
  g->stage_cap = need;
  return true;
}

int Aad(GcmCtx *g, const unsigned char *in, size_t len) {
  if (len == 0) return 0;  // nothing to add, in every mode
  const int rc = g->backend == Backend::kCcp ? qlx_ccp_aes_gcm_aad(&g->ccp, in, len)
                                             : CRYPTO_gcm128_aad(g->sw, in, len);
  if (rc != 0) {
    ENG_LOG(ENG_LOG_ERR, "aes-gcm: %zu bytes of AAD refused (%d)\n", len, rc);
    return -1;
  }
  return static_cast<int>(len);
}

int Data(GcmCtx *g, bool enc, unsigned char *out, const unsigned char *in, size_t len) {
  if (g->backend == Backend::kSw) {
    const int rc = enc ? CRYPTO_gcm128_encrypt(g->sw, in, out, len) : CRYPTO_gcm128_decrypt(g->sw, in, out, len);
    return rc == 0 ? static_cast<int>(len) : -1;
  }
  if (!Stage(g, len + kTagLen)) return -1;
  const int n = qlx_ccp_aes_gcm_cipher(&g->ccp, g->stage, in, len);
  if (n < 0) return -1;
  memcpy(out, g->stage, static_cast<size_t>(n));
  return n;
}

int Final(GcmCtx *g, bool enc, unsigned char *out) {
  if (!enc && !g->tag_set) {
    ENG_LOG(ENG_LOG_ERR, "aes-gcm: no tag to check\n");
    return -1;
  }
  if (g->backend == Backend::kSw) {
    if (enc) {
      CRYPTO_gcm128_tag(g->sw, g->tag, kTagLen);
      g->tag_ready = 1;
      return 0;
    }
    return CRYPTO_gcm128_finish(g->sw, g->tag, kTagLen) == 0 ? 0 : -1;  // constant-time compare
  }
  if (!enc && qlx_ccp_aes_gcm_ctrl(&g->ccp, GCM_CTRL_AEAD_SET_TAG, kTagLen, g->tag) != 0) return -1;
  if (!Stage(g, kTagLen)) return -1;
  const int n = qlx_ccp_aes_gcm_cipher(&g->ccp, g->stage, nullptr, 0);  // checks the tag in constant time
  if (n < 0 || (n > 0 && out == nullptr)) return -1;
  if (n > 0) memcpy(out, g->stage, static_cast<size_t>(n));
  if (enc) {
    if (qlx_ccp_aes_gcm_get_tag(&g->ccp, g->tag, kTagLen) != 0) return -1;
    g->tag_ready = 1;
  }
  return n;
}

int DoCipher(EVP_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
  GcmCtx *g = Ctx(ctx);
  const bool enc = EVP_CIPHER_CTX_is_encrypting(ctx) != 0;
  if (g->backend == Backend::kNone || len > static_cast<size_t>(INT_MAX - kTagLen)) {
    ENG_LOG(ENG_LOG_ERR, "aes-gcm: no key and IV, or %zu bytes\n", len);
    return -1;
  }
  if (in != nullptr && out == nullptr) return Aad(g, in, len);
  if (ActiveFault() == Fault::kFailUpdate && in != nullptr) return -1;
  const int n = in != nullptr ? Data(g, enc, out, in, len) : Final(g, enc, out);
  if (n < 0) {
    ENG_LOG(ENG_LOG_ERR, "aes-gcm %s failed\n", in != nullptr ? "update" : "final");
    return -1;
  }
  if (ActiveFault() == Fault::kWrongDecrypt && !enc && n > 0) out[0] ^= 1;
  return n;
}

int Cleanup(EVP_CIPHER_CTX *ctx) {
  if (GcmCtx *g = Ctx(ctx); g != nullptr) ReleaseAll(g);
  return 1;
}

int Copy(GcmCtx *src_bytes, GcmCtx *dst) {
  // dst is a byte copy: every pointer in it is still the source's.
  const GcmCtx src = *src_bytes;
  dst->stage = nullptr;
  dst->stage_cap = 0;
  dst->sw = nullptr;
  if (src.backend == Backend::kSw && src.sw != nullptr) {
    // OpenSSL's GCM state cannot be duplicated from outside: a running
    // software message stays with its first context.
    ENG_LOG(ENG_LOG_ERR, "aes-gcm: a software message cannot be copied\n");
    OPENSSL_cleanse(dst, sizeof(*dst));
    return 0;
  }
  if (src.backend == Backend::kCcp) {
    const int rc = qlx_ccp_aes_gcm_cipher_dupctx(&dst->ccp, &src.ccp);
    if (rc != 0) {
      ENG_LOG(ENG_LOG_ERR, "aes-gcm context copy failed %d\n", rc);
      OPENSSL_cleanse(dst, sizeof(*dst));
      return 0;
    }
  }
  return 1;
}

int Ctrl(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr) {
  GcmCtx *g = Ctx(ctx);
  const bool enc = EVP_CIPHER_CTX_is_encrypting(ctx) != 0;
  switch (type) {
    case EVP_CTRL_INIT:
      ReleaseAll(g);
      return 1;
    case EVP_CTRL_AEAD_SET_IVLEN:
      if (arg == kIvLen) return 1;
      ENG_LOG(ENG_LOG_ERR, "aes-gcm: IV length %d refused (12 only)\n", arg);
      return 0;
    case EVP_CTRL_GET_IVLEN:
      if (ptr == nullptr) return 0;
      *static_cast<int *>(ptr) = kIvLen;
      return 1;
    case EVP_CTRL_AEAD_SET_TAG:
      if (enc || arg != kTagLen || ptr == nullptr) {
        ENG_LOG(ENG_LOG_ERR, "aes-gcm: tag of %d bytes refused\n", arg);
        return 0;
      }
      memcpy(g->tag, ptr, kTagLen);
      g->tag_set = 1;
      return 1;
    case EVP_CTRL_AEAD_GET_TAG:
      if (!enc || !g->tag_ready || arg <= 0 || arg > kTagLen || ptr == nullptr) {
        ENG_LOG(ENG_LOG_ERR, "aes-gcm: no tag to read (%d bytes asked)\n", arg);
        return 0;
      }
      memcpy(ptr, g->tag, static_cast<size_t>(arg));
      return 1;
    case EVP_CTRL_COPY:
      return Copy(g, Ctx(static_cast<EVP_CIPHER_CTX *>(ptr)));
    default:
      return -1;
  }
}

}  // namespace

bool CreateAesGcmCiphers() {
  const CipherFns fns{Init, DoCipher, Cleanup, Ctrl, static_cast<int>(sizeof(GcmCtx))};
  constexpr unsigned long kFlags = EVP_CIPH_GCM_MODE | EVP_CIPH_FLAG_CUSTOM_CIPHER | EVP_CIPH_CUSTOM_IV |
                                   EVP_CIPH_ALWAYS_CALL_INIT | EVP_CIPH_CTRL_INIT | EVP_CIPH_CUSTOM_COPY |
                                   EVP_CIPH_FLAG_AEAD_CIPHER | EVP_CIPH_FLAG_DEFAULT_ASN1;
  for (size_t i = 0; i < 3; ++i) {
    g_ciphers[i] = MakeCipher({kNids[i], 1, static_cast<int>(16 + 8 * i), kIvLen, kFlags}, fns);
    if (g_ciphers[i] == nullptr) {
      FreeAesGcmCiphers();
      return false;
    }
  }
  return true;
}

void FreeAesGcmCiphers() {
  for (EVP_CIPHER *&c : g_ciphers) {
    EVP_CIPHER_meth_free(c);
    c = nullptr;
  }
}

const EVP_CIPHER *AesGcmCipher(int nid) {
  for (size_t i = 0; i < 3; ++i)
    if (kNids[i] == nid) return g_ciphers[i];
  return nullptr;
}

}  // namespace qlx::eng
