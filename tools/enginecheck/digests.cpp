// Digest and HMAC comparisons shared by the SM3 and SHA-2 checks: the
// engine's value against a stored answer or against OpenSSL's own digest.
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include "tools/enginecheck/enginecheck.h"
#include "tools/test_util/accel.h"

namespace {

// One digest of |msg| with |md| and |eng| into |out| (EVP_MAX_MD_SIZE).
bool Digest(const EVP_MD *md, ENGINE *eng, const void *msg, size_t len, unsigned char *out) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // When eng is NULL OpenSSL uses whichever engine is registered for the digest, so a software
  // value needs the engine unregistered first.
  const bool ok = ctx != NULL && EVP_DigestInit_ex(ctx, md, eng) == 1 && EVP_DigestUpdate(ctx, msg, len) == 1 &&
                  EVP_DigestFinal_ex(ctx, out, NULL) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// One HMAC of |msg| under |key| with |md| and |eng| into |out|.
bool Hmac(const EVP_MD *md, ENGINE *eng, const unsigned char *key, int key_len, const unsigned char *msg,
          size_t len, unsigned char *out) {
  HMAC_CTX *ctx = HMAC_CTX_new();
  unsigned int out_len = 0;
  const bool ok = ctx != NULL && HMAC_Init_ex(ctx, key, key_len, md, eng) == 1 && HMAC_Update(ctx, msg, len) == 1 &&
                  HMAC_Final(ctx, out, &out_len) == 1;
  HMAC_CTX_free(ctx);
  return ok;
}

}  // namespace

// Compares only want_len bytes, so a stored answer may be shorter than the digest; it must not
// exceed EVP_MAX_MD_SIZE.
extern "C" int md_known_answer(const EVP_MD *md, const void *msg, size_t len, const unsigned char *want,
                               size_t want_len) {
  unsigned char out[EVP_MAX_MD_SIZE] = {0};
  return Digest(md, e, msg, len, out) && memcmp(out, want, want_len) == 0;
}

extern "C" int md_cmp_sw(const EVP_MD *md, size_t len) {
  unsigned char msg[EVP_MAX_MD_SIZE] = {0};
  unsigned char mine[EVP_MAX_MD_SIZE] = {0}, theirs[EVP_MAX_MD_SIZE] = {0};
  const size_t size = static_cast<size_t>(QLX_MD_SIZE(md));
  // The message lives in a digest-sized buffer, so a len above EVP_MAX_MD_SIZE (64) returns false
  // before anything is hashed.
  bool ok = len <= sizeof msg && get_trandom_bytes(msg, static_cast<uint32_t>(len)) == 0;
  ok = ok && Digest(md, e, msg, len, mine);
  // Must come after the engine's digest and before the second one; otherwise the NULL engine below
  // could resolve to e and the engine would be compared with itself.
  if (ok && e != NULL) ENGINE_unregister_digests(e);
  ok = ok && Digest(md, NULL, msg, len, theirs) && memcmp(mine, theirs, size) == 0;
  // Runs after a failure as well, so that later checks find the engine's digests registered
  // whatever happened here.
  if (e != NULL) ENGINE_register_digests(e);
  return ok;
}

extern "C" int hmac_known_answer(const EVP_MD *md, const unsigned char *key, int key_len, const unsigned char *msg,
                                 size_t len, const unsigned char *want, size_t want_len) {
  unsigned char out[EVP_MAX_MD_SIZE] = {0};
  return Hmac(md, e, key, key_len, msg, len, out) && memcmp(out, want, want_len) == 0;
}

extern "C" int hmac_cmp_sw(const EVP_MD *md, size_t len, int key_len) {
  unsigned char mine[EVP_MAX_MD_SIZE] = {0}, theirs[EVP_MAX_MD_SIZE] = {0};
  const size_t size = static_cast<size_t>(QLX_MD_SIZE(md));
  // An empty message still gets one byte, so a NULL result can only mean that the allocation
  // failed.
  auto *msg = static_cast<unsigned char *>(OPENSSL_malloc(len > 0 ? len : 1));
  auto *key = static_cast<unsigned char *>(OPENSSL_malloc(key_len > 0 ? static_cast<size_t>(key_len) : 1));
  bool ok = msg != NULL && key != NULL && key_len > 0 && get_trandom_bytes(msg, static_cast<uint32_t>(len)) == 0 &&
            get_trandom_bytes(key, static_cast<uint32_t>(key_len)) == 0;
  ok = ok && Hmac(md, e, key, key_len, msg, len, mine);
  // Same switch as in md_cmp_sw: the engine's HMAC is already in mine, and the second one has to
  // come from OpenSSL's own digest.
  if (ok && e != NULL) ENGINE_unregister_digests(e);
  // Compares the full digest size of md, for instance 32 bytes for SHA-256.
  ok = ok && Hmac(md, NULL, key, key_len, msg, len, theirs) && memcmp(mine, theirs, size) == 0;
  if (e != NULL) ENGINE_register_digests(e);
  OPENSSL_free(msg);
  OPENSSL_clear_free(key, key != NULL ? static_cast<size_t>(key_len) : 0);
  return ok;
}
