// The symmetric measurement loops: EVP cipher and digest, random bytes,
// SM3 HMAC and the ipsec pair (SM4-CBC and SM3 HMAC).
#include <limits.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "tools/benchrun/loops.h"
#include "tools/benchrun/sm3_hmac.h"
#include "tools/test_util/harness_log.h"

namespace {

// The fixed 16-byte key of the sm3-hmac and ipsec loops (benchmark data).
const unsigned char kLoopKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                    0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

using UpdateFn = int (*)(EVP_CIPHER_CTX *, unsigned char *, int *, const unsigned char *, int);
using FinalFn = int (*)(EVP_CIPHER_CTX *, unsigned char *, int *);

// Counts how many symmetric operations finish while Running() stays nonzero. The loops share one
// shape: they fetch their record here, through a pointer to the record pointer, take the length
// from lengths[testnum], and work on buf until they are stopped, the count reaches INT_MAX or a
// call fails. They return the count, or -1 on failure, and the caller turns it into a rate.
loopargs_t *Record(void *args) { return *static_cast<loopargs_t **>(args); }

// One HMAC of |n| bytes of |buf|, keyed (|key|) or restarted (NULL).
int HmacOnce(CUSTOM_HMAC_CTX *h, const unsigned char *key, const unsigned char *buf, int n) {
  unsigned char md[64];
  unsigned int mdlen = 0;
  if (sm3_hmac_init(h, key, key != nullptr ? 16 : 0) != 0 || sm3_hmac_update(h, buf, static_cast<size_t>(n)) != 0 ||
      sm3_hmac_final(h, md, &mdlen) != 0)
    return -1;
  return 0;
}

// One SM4-CBC pass in place over |n| bytes of |buf|: 0, or -1.
int Sm4Once(EVP_CIPHER_CTX *c, int enc, unsigned char *buf, int n) {
  int outl = 0;
  // Key and IV are set again on each call, so passes do not chain into one another. Without
  // padding, n must be a multiple of 16: for 20 bytes the update handles 16 and the final call
  // fails on the other 4.
  if (EVP_CipherInit_ex(c, EVP_sm4_cbc(), e, kLoopKey, iv, enc) == 0 || EVP_CIPHER_CTX_set_padding(c, 0) == 0)
    return -1;
  const int ok = enc != 0 ? EVP_EncryptUpdate(c, buf, &outl, buf, n) != 0 && EVP_EncryptFinal_ex(c, buf + outl, &outl) != 0
                          : EVP_DecryptUpdate(c, buf, &outl, buf, n) != 0 && EVP_DecryptFinal_ex(c, buf + outl, &outl) != 0;
  return ok ? 0 : -1;
}

}  // namespace

// Uses the context that the cipher phase has already keyed and does not reset it between passes,
// so any chaining state runs on through the whole measurement.
extern "C" int EVP_Update_loop(void *args) {
  loopargs_t *la = Record(args);
  unsigned char *buf = la->buf;
  EVP_CIPHER_CTX *ctx = la->ctx;
  const int len = lengths[la->testnum];
  const UpdateFn update = decrypt != 0 ? EVP_DecryptUpdate : EVP_EncryptUpdate;
  const FinalFn final = decrypt != 0 ? EVP_DecryptFinal_ex : EVP_EncryptFinal_ex;
  int outl = 0, count = 0;
  for (; Running() != 0 && count < INT_MAX; ++count) {
    if (update(ctx, buf, &outl, buf, len) != 1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "EVP update failure\n");
      // break skips the loop's ++count, so -1 reaches the caller unchanged.
      count = -1;
      break;
    }
  }
  (void)final(ctx, buf, &outl);
  return count;
}

// One pass is a complete digest, init to final, in a context reused for all passes. If that
// context cannot be allocated, count starts at -1, the loop is skipped and the same error is
// logged.
extern "C" int EVP_Digest_loop(void *args) {
  loopargs_t *la = Record(args);
  unsigned char *buf = la->buf;
  const size_t len = static_cast<size_t>(lengths[la->testnum]);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  int count = ctx == nullptr ? -1 : 0;
  for (; count >= 0 && Running() != 0 && count < INT_MAX; ++count) {
    if (EVP_DigestInit_ex(ctx, evp_md, nullptr) != 1 || EVP_DigestUpdate(ctx, buf, len) != 1 ||
        EVP_DigestFinal_ex(ctx, md, &mdlen) != 1) {
      count = -1;
      break;
    }
  }
  if (count < 0) HARNESS_LOG(HARNESS_LOG_ERR, "digest error\n");
  EVP_MD_CTX_free(ctx);
  return count;
}

extern "C" int RAND_bytes_loop(void *args) {
  loopargs_t *la = Record(args);
  unsigned char *buf = la->buf;
  const int len = lengths[la->testnum];
  int count = 0;
  for (; Running() != 0 && count < INT_MAX; ++count) {
    if (RAND_bytes(buf, len) != 1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "RAND_bytes failure\n");
      // Nothing has been allocated here, so the loop can return directly.
      return -1;
    }
  }
  return count;
}

extern "C" int SM3_hmac_loop(void *args) {
  loopargs_t *la = Record(args);
  unsigned char *buf = la->buf;
  const int len = lengths[la->testnum];
  unsigned char md[64];
  unsigned int mdlen = 0;
  CUSTOM_HMAC_CTX *h = CUSTOM_HMAC_CTX_new();
  // The key is set once before the loop, and the passes restart with a null key. The cost of
  // deriving the pads therefore stays out of the per-pass work.
  int count = h == nullptr || sm3_hmac_init(h, kLoopKey, 16) != 0 ? -1 : 0;
  for (; count >= 0 && Running() != 0 && count < INT_MAX; ++count) {
    if (sm3_hmac_init(h, nullptr, 0) != 0 || sm3_hmac_update(h, buf, static_cast<size_t>(len)) != 0 ||
        sm3_hmac_final(h, md, &mdlen) != 0) {
      count = -1;
      break;
    }
  }
  CUSTOM_HMAC_CTX_free(h);
  return count;
}

// Unlike SM3_hmac_loop, this sets the cipher key and the HMAC key again on each pass, so the key
// setup is part of what is measured.
extern "C" int IPSec_hmac_sm4_loop(void *args) {
  loopargs_t *la = Record(args);
  unsigned char *buf = la->buf;
  const int len = lengths[la->testnum];
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  CUSTOM_HMAC_CTX *h = CUSTOM_HMAC_CTX_new();
  int count = c == nullptr || h == nullptr ? -1 : 0;
  for (; count >= 0 && Running() != 0 && count < INT_MAX; ++count) {
    // The HMAC covers the ciphertext in both directions: encryption runs before it and decryption
    // after it. Both work in place, so swapping the order would hash the plaintext. The HMAC value
    // is computed but not compared with anything.
    const int rc = decrypt == 0 ? (Sm4Once(c, 1, buf, len) != 0 ? -1 : HmacOnce(h, kLoopKey, buf, len))
                                : (HmacOnce(h, kLoopKey, buf, len) != 0 ? -1 : Sm4Once(c, 0, buf, len));
    if (rc != 0) {
      count = -1;
      break;
    }
  }
  // Both hold the key: the frees cleanse them (also on the failure path).
  EVP_CIPHER_CTX_free(c);
  CUSTOM_HMAC_CTX_free(h);
  return count;
}
