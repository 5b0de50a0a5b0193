// Context builders: cipher, GCM cipher and digest contexts, optionally
// replaced by a copy of themselves.
#include "tools/test_util/runners.h"

#include "tools/test_util/harness_log.h"

namespace {

// Runs the copy path: a throw-away copy, then the copy handed back. A
// failed creation or copy frees everything and gives NULL.
EVP_CIPHER_CTX *CopyCipherCtx(EVP_CIPHER_CTX *ctx) {
  // |ctx| belongs to this function from here on: every exit frees it, so a caller must carry on
  // with the returned pointer and drop the one it passed in.
  EVP_CIPHER_CTX *tmp = EVP_CIPHER_CTX_new();
  if (tmp == nullptr) {
    EVP_CIPHER_CTX_free(ctx);
    HARNESS_LOG(HARNESS_LOG_ERR, "EVP_CIPHER_CTX_new error !");
    return nullptr;
  }
  int ok = EVP_CIPHER_CTX_copy(tmp, ctx);
  // The first copy is freed before |ctx| is copied again, so a copy that shared state with its
  // source instead of duplicating it can show up in the second copy.
  EVP_CIPHER_CTX_free(tmp);
  EVP_CIPHER_CTX *out = ok == 1 ? EVP_CIPHER_CTX_new() : nullptr;
  if (ok == 1 && out == nullptr) {
    EVP_CIPHER_CTX_free(ctx);
    HARNESS_LOG(HARNESS_LOG_ERR, "EVP_CIPHER_CTX_new error !");
    return nullptr;
  }
  if (ok == 1) ok = EVP_CIPHER_CTX_copy(out, ctx);
  // The source goes away on success too, so |out| has to work on its own. After a failed first
  // copy |out| is NULL here, and freeing NULL does nothing.
  EVP_CIPHER_CTX_free(ctx);
  if (ok != 1) {
    EVP_CIPHER_CTX_free(out);
    HARNESS_LOG(HARNESS_LOG_ERR, "EVP_CIPHER_CTX_copy error !");
    return nullptr;
  }
  return out;
}

// Any nonzero |enc| selects encryption. A failure is logged here but |ctx| is left alone, so the
// caller has to free it.
int CipherInit(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, ENGINE *eng, const unsigned char *key,
               const unsigned char *iv, uint8_t enc) {
  if (enc != 0) {
    if (EVP_EncryptInit_ex(ctx, cipher, eng, key, iv) == 1) return 1;
    HARNESS_LOG(HARNESS_LOG_ERR, "EVP_EncryptInit_ex error !");
    return 0;
  }
  if (EVP_DecryptInit_ex(ctx, cipher, eng, key, iv) == 1) return 1;
  HARNESS_LOG(HARNESS_LOG_ERR, "EVP_DecryptInit_ex error !");
  return 0;
}

}  // namespace

extern "C" EVP_CIPHER_CTX *new_cipher_ctx(const EVP_CIPHER *cipher, ENGINE *eng, const unsigned char *key,
                                          const unsigned char *iv, uint8_t enc, uint8_t cpy_ctx) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) {
    HARNESS_LOG(HARNESS_LOG_ERR, "EVP_CIPHER_CTX_new error !");
    return nullptr;
  }
  if (CipherInit(ctx, cipher, eng, key, iv, enc) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return cpy_ctx != 0 ? CopyCipherCtx(ctx) : ctx;
}

extern "C" EVP_CIPHER_CTX *new_gcm_cipher_ctx(const EVP_CIPHER *cipher, ENGINE *eng, const unsigned char *key,
                                              const unsigned char *iv, uint8_t enc, uint8_t cpy_ctx) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) {
    HARNESS_LOG(HARNESS_LOG_ERR, "EVP_CIPHER_CTX_new error !");
    return nullptr;
  }
  // Only the cipher is chosen in this step. The IV length is a setting of the chosen cipher and
  // must be in place before an IV is read, hence the key and IV wait for the second CipherInit.
  if (CipherInit(ctx, cipher, eng, nullptr, nullptr, enc) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1) {
    HARNESS_LOG(HARNESS_LOG_ERR, "EVP_CIPHER_CTX_ctrl error !");
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  // A NULL cipher keeps the one chosen above, now with its 12-byte IV length. |enc| must be the
  // same in both calls, as each call sets the direction again.
  if (CipherInit(ctx, nullptr, nullptr, key, iv, enc) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return cpy_ctx != 0 ? CopyCipherCtx(ctx) : ctx;
}

extern "C" EVP_MD_CTX *new_md_ctx(const EVP_MD *md, ENGINE *eng, uint8_t cpy_ctx) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_DigestInit_ex(ctx, md, eng) != 1) {
    HARNESS_LOG(HARNESS_LOG_ERR, "EVP_DigestInit_ex fail");
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  if (cpy_ctx == 0) return ctx;
  EVP_MD_CTX *tmp = EVP_MD_CTX_new();
  int ok = tmp != nullptr && EVP_MD_CTX_copy_ex(tmp, ctx) == 1;
  EVP_MD_CTX_free(tmp);
  EVP_MD_CTX *out = ok ? EVP_MD_CTX_new() : nullptr;
  // When the first copy failed, |out| is NULL and this turns |ok| to 0 without trying another
  // copy.
  ok = out != nullptr && EVP_MD_CTX_copy_ex(out, ctx) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    // The message is for a failed second copy only; a failed allocation or first copy returns NULL
    // without a log line.
    if (out != nullptr) HARNESS_LOG(HARNESS_LOG_ERR, "EVP_MD_CTX_copy_ex fail");
    EVP_MD_CTX_free(out);
    return nullptr;
  }
  return out;
}
