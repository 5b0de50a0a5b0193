// The public-key measurement loops: SM2 sign, verify, encrypt and decrypt,
// ECDSA P-256 sign and verify.
#include <limits.h>

#include "tools/benchrun/ecc_data.h"
#include "tools/benchrun/loops.h"
#include "tools/test_util/harness_log.h"

namespace {

// Each loop repeats one operation until Running() gives 0 or the count reaches INT_MAX, and
// returns the count, or -1 after a logged failure. The argument is the address of a record
// pointer, not the record itself. SM2 results pass through the record: signing leaves buf2 and
// sigsize for verification, encryption leaves buf2 and sm2_outlen for decryption. Each producer
// must therefore run right before its consumer, as both pairs share buf2.
loopargs_t *Record(void *args) { return *static_cast<loopargs_t **>(args); }

// One SM2 encryption of the first 16 bytes of buf into buf2: 1, or 0.
int Sm2EncryptOnce(loopargs_t *la, EVP_PKEY_CTX *ctx) {
  // The first call only asks for the size, the second writes the ciphertext and sets its real
  // length. Both are part of one counted operation.
  size_t &outlen = la->sm2_outlen[la->testnum];
  return EVP_PKEY_encrypt(ctx, nullptr, &outlen, la->buf, 16) > 0 && EVP_PKEY_encrypt(ctx, la->buf2, &outlen, la->buf, 16) > 0;
}

// One SM2 decryption of the ciphertext in buf2 into buf: 1, or 0.
int Sm2DecryptOnce(loopargs_t *la, EVP_PKEY_CTX *ctx) {
  const size_t inlen = la->sm2_outlen[la->testnum];
  size_t outlen = 0;
  return EVP_PKEY_decrypt(ctx, nullptr, &outlen, la->buf2, inlen) > 0 &&
         EVP_PKEY_decrypt(ctx, la->buf, &outlen, la->buf2, inlen) > 0;
}

}  // namespace

extern "C" int SM2_sign_loop(void *args) {
  loopargs_t *la = Record(args);
  EVP_PKEY_CTX *ctx = EVP_MD_CTX_get_pkey_ctx(la->sm2_ctx[la->testnum]);
  int count = 0;
  for (; Running() != 0 && count < INT_MAX; ++count) {
    // Set again each time because the call replaces the capacity with the actual length; after a
    // 70-byte signature the next call would see room for only 70. A DER signature with two 256-bit
    // numbers needs at most 2 + 2 * (2 + 33) = 72 bytes.
    size_t sl = 72;
    if (EVP_PKEY_sign(ctx, la->buf2, &sl, la->buf, 32) <= 0) {
      HARNESS_LOG(HARNESS_LOG_ERR, "SM2 sign failure\n");
      return -1;
    }
    la->sigsize = sl;
  }
  return count;
}

extern "C" int SM2_verify_loop(void *args) {
  loopargs_t *la = Record(args);
  EVP_PKEY_CTX *ctx = EVP_MD_CTX_get_pkey_ctx(la->sm2_vfy_ctx[la->testnum]);
  int count = 0;
  for (; Running() != 0 && count < INT_MAX; ++count) {
    // A mismatch gives 0 and an error a negative value, so only 1 counts as success.
    if (EVP_PKEY_verify(ctx, la->buf2, la->sigsize, la->buf, 32) != 1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "SM2 verify failure\n");
      return -1;
    }
  }
  return count;
}

extern "C" int SM2_enc_loop(void *args) {
  loopargs_t *la = Record(args);
  EVP_PKEY_CTX *ctx = la->sm2_pctx[la->testnum];
  int count = 0;
  // Unlike the signing loops this runs at least once, so a ciphertext exists for SM2_dec_loop even
  // if the run has already been stopped.
  do {
    if (Sm2EncryptOnce(la, ctx) == 0) {
      HARNESS_LOG(HARNESS_LOG_ERR, "SM2 encryption failure\n");
      return -1;
    }
  } while (++count < INT_MAX && Running() != 0);
  return count;
}

extern "C" int SM2_dec_loop(void *args) {
  loopargs_t *la = Record(args);
  EVP_PKEY_CTX *ctx = la->sm2_pctx[la->testnum];
  int count = 0;
  do {
    if (Sm2DecryptOnce(la, ctx) == 0) {
      HARNESS_LOG(HARNESS_LOG_ERR, "SM2 decryption failure\n");
      return -1;
    }
  } while (++count < INT_MAX && Running() != 0);
  return count;
}

extern "C" int ECC_sign_loop(void *args) {
  loopargs_t *la = Record(args);
  int count = 0;
  for (; Running() != 0 && count < INT_MAX; ++count) {
    size_t sl = 72;
    if (EVP_PKEY_sign(la->ecc_ctx, la->buf, &sl, ecc_msg_sha256_digest_data, sizeof ecc_msg_sha256_digest_data) != 1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "ECC sign failure\n");
      return -1;
    }
  }
  return count;
}

extern "C" int ECC_verify_loop(void *args) {
  loopargs_t *la = Record(args);
  int count = 0;
  for (; Running() != 0 && count < INT_MAX; ++count) {
    // The signature and digest are constants, so this loop does not depend on an earlier
    // ECC_sign_loop.
    if (EVP_PKEY_verify(la->ecc_ctx, ecc_msg_sign_data_der, sizeof ecc_msg_sign_data_der, ecc_msg_sha256_digest_data,
                        sizeof ecc_msg_sha256_digest_data) != 1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "ECC verify failure\n");
      return -1;
    }
  }
  return count;
}
