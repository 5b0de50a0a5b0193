// eng_aes.cpp - the engine's AES-128/192/256 ECB and CBC.
//
// Co-processor: qlx_aes_cipher_* (whole blocks; the CBC chaining value in
// OpenSSL's running IV). Software: OpenSSL's low-level AES. OpenSSL hands
// these modes whole blocks only. GCM lives in eng_aes_gcm.cpp.
#include <string.h>

#include <openssl/aes.h>
#include <openssl/crypto.h>

#include "modules/engine/eng_aes_gcm.h"
#include "modules/engine/eng_cipher_meth.h"
#include "modules/engine/eng_log.h"
#include "modules/engine/internal.h"
#include "qlx_single.h"

namespace qlx::eng {
namespace {

// Builds the engine's ECB and CBC cipher tables and runs them on the co-processor or on OpenSSL's
// low-level AES. Init keeps the key in the per-context AesCtx, picks a backend and sets the key up
// there; DoCipher follows the backend Init recorded and refuses data while it is kNone. Ctrl gives
// a copied context its own driver state, and Cleanup wipes everything. AesCipher has tables to
// return only after CreateAesCiphers has succeeded.
struct AesCtx {
  Backend backend;
  int has_key;
  uint8_t key[32];
  QLX_AES_CIPHER_CTX ccp;
  AES_KEY sw;
};

struct AesMode {
  int nid;
  int key_len;
  bool cbc;
};
constexpr AesMode kModes[] = {{NID_aes_128_ecb, 16, false}, {NID_aes_192_ecb, 24, false},
                              {NID_aes_256_ecb, 32, false}, {NID_aes_128_cbc, 16, true},
                              {NID_aes_192_cbc, 24, true},  {NID_aes_256_cbc, 32, true}};
EVP_CIPHER *g_ciphers[6] = {};

AesCtx *Ctx(EVP_CIPHER_CTX *ctx) { return static_cast<AesCtx *>(EVP_CIPHER_CTX_get_cipher_data(ctx)); }
bool IsCbc(const EVP_CIPHER_CTX *ctx) { return EVP_CIPHER_CTX_get_mode(ctx) == EVP_CIPH_CBC_MODE; }

// Leaves key and has_key alone, so Init can rebuild the backend state from the stored key.
void ReleaseParts(AesCtx *a) {
  if (a->backend == Backend::kCcp && a->ccp.ccp_ctx != nullptr) (void)qlx_aes_cipher_cleanup(&a->ccp);
  OPENSSL_cleanse(&a->ccp, sizeof(a->ccp));
  OPENSSL_cleanse(&a->sw, sizeof(a->sw));
  a->backend = Backend::kNone;
}

int Init(EVP_CIPHER_CTX *ctx, const unsigned char *key, const unsigned char *, int) {
  AesCtx *a = Ctx(ctx);
  const int key_len = EVP_CIPHER_CTX_get_key_length(ctx);
  if (key_len != 16 && key_len != 24 && key_len != 32) return 0;
  if (key != nullptr) {
    memcpy(a->key, key, static_cast<size_t>(key_len));
    a->has_key = 1;
  }
  // EVP_CIPH_ALWAYS_CALL_INIT brings calls without a key here too; until one arrives the backend
  // stays unset.
  if (!a->has_key) return 1;
  // Later inits, even IV-only ones, set up again from the stored key, since direction may have
  // changed; the old driver context must go before ccp is reused.
  ReleaseParts(a);
  const bool cbc = IsCbc(ctx);
  const int enc = EVP_CIPHER_CTX_is_encrypting(ctx) ? 1 : 0;
  a->backend = PickBackend(cbc ? CCP_AES_CBC : CCP_AES_ECB, false);
  int rc;
  if (a->backend == Backend::kCcp) {
    rc = qlx_aes_cipher_init(&a->ccp, a->key, key_len, cbc ? QLX_CRYPTO_CIPHER_AES_CBC : QLX_CRYPTO_CIPHER_AES_ECB,
                             enc);
  } else {
    // The software schedule depends on direction; the length is in bits, so 16 bytes become 128.
    rc = enc ? AES_set_encrypt_key(a->key, key_len * 8, &a->sw) : AES_set_decrypt_key(a->key, key_len * 8, &a->sw);
  }
  if (rc != 0) {
    ENG_LOG(ENG_LOG_ERR, "aes init failed %d\n", rc);
    ReleaseParts(a);
    return 0;
  }
  return 1;
}

int DoCipher(EVP_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
  if (len == 0) return 1;
  if (ActiveFault() == Fault::kFailUpdate) return 0;
  AesCtx *a = Ctx(ctx);
  const bool cbc = IsCbc(ctx);
  const int enc = EVP_CIPHER_CTX_is_encrypting(ctx) ? 1 : 0;
  // Both paths chain through EVP's own IV buffer, so a CBC message may span several updates.
  uint8_t *iv = cbc ? EVP_CIPHER_CTX_iv_noconst(ctx) : nullptr;
  // For example, 20 bytes leave 20 % 16 = 4 and are refused before any output is written.
  if (len % 16 != 0 || a->backend == Backend::kNone) {
    ENG_LOG(ENG_LOG_ERR, "aes: %zu bytes, or no key\n", len);
    return 0;
  }
  if (a->backend == Backend::kCcp) {
    const int rc = qlx_aes_cipher_do_cipher(&a->ccp, out, iv, in, len);
    if (rc < 0) {
      ENG_LOG(ENG_LOG_ERR, "aes cipher failed %d\n", rc);
      return 0;
    }
  } else if (cbc) {
    AES_cbc_encrypt(in, out, len, &a->sw, iv, enc);
  } else {
    // AES_ecb_encrypt handles one block per call: 48 bytes run at offsets 0, 16 and 32.
    for (size_t i = 0; i < len; i += 16) AES_ecb_encrypt(in + i, out + i, &a->sw, enc);
  }
  if (ActiveFault() == Fault::kWrongDecrypt && !enc) out[0] ^= 1;
  return 1;
}

int Cleanup(EVP_CIPHER_CTX *ctx) {
  if (AesCtx *a = Ctx(ctx); a != nullptr) {
    ReleaseParts(a);
    OPENSSL_cleanse(a, sizeof(*a));
  }
  return 1;
}

int Ctrl(EVP_CIPHER_CTX *, int type, int, void *ptr) {
  if (type != EVP_CTRL_COPY) return -1;
  AesCtx *dst = Ctx(static_cast<EVP_CIPHER_CTX *>(ptr));
  // A software context needs nothing more: AES_KEY holds no pointers, so the byte copy is
  // complete.
  if (dst == nullptr || dst->backend != Backend::kCcp || dst->ccp.ccp_ctx == nullptr) return 1;
  QLX_AES_CIPHER_CTX src = dst->ccp;  // the byte copy still names the source's parts
  const int rc = qlx_aes_ctrl(&src, CCP_CTRL_COPY, 0, &dst->ccp);
  if (rc != 0) {
    ENG_LOG(ENG_LOG_ERR, "aes context copy failed %d\n", rc);
    // Wiped without a driver cleanup, because the copied pointers may still be the source's.
    OPENSSL_cleanse(dst, sizeof(*dst));
    return 0;
  }
  return 1;
}

}  // namespace

const int kAesNids[9] = {NID_aes_128_ecb, NID_aes_192_ecb, NID_aes_256_ecb, NID_aes_128_cbc, NID_aes_192_cbc,
                         NID_aes_256_cbc, NID_aes_128_gcm, NID_aes_192_gcm, NID_aes_256_gcm};

bool CreateAesCiphers() {
  const CipherFns fns{Init, DoCipher, Cleanup, Ctrl, static_cast<int>(sizeof(AesCtx))};
  for (size_t i = 0; i < 6; ++i) {
    const AesMode &m = kModes[i];
    // EVP_CIPH_CUSTOM_COPY is what makes EVP call Ctrl with EVP_CTRL_COPY after its byte copy.
    const unsigned long flags =
        (m.cbc ? EVP_CIPH_CBC_MODE : EVP_CIPH_ECB_MODE) | EVP_CIPH_CUSTOM_COPY | EVP_CIPH_ALWAYS_CALL_INIT;
    g_ciphers[i] = MakeCipher({m.nid, 16, m.key_len, m.cbc ? 16 : 0, flags}, fns);
    if (g_ciphers[i] == nullptr) {
      FreeAesCiphers();
      return false;
    }
  }
  if (!CreateAesGcmCiphers()) {
    FreeAesCiphers();
    return false;
  }
  return true;
}

void FreeAesCiphers() {
  for (EVP_CIPHER *&c : g_ciphers) {
    EVP_CIPHER_meth_free(c);
    // Nulling lets this run after a partial creation or twice, as freeing a null method does
    // nothing.
    c = nullptr;
  }
  FreeAesGcmCiphers();
}

const EVP_CIPHER *AesCipher(int nid) {
  for (size_t i = 0; i < 6; ++i)
    if (kModes[i].nid == nid) return g_ciphers[i];
  // Other nids go to the GCM lookup, which returns nullptr for one it does not know.
  return AesGcmCipher(nid);
}

}  // namespace qlx::eng
