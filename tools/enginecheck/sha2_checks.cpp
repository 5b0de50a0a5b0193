// SHA-256 and SHA-512 checks on the co-processor: the FIPS 180-4 answers,
// HMAC answers (a stored one, RFC 4231 case 1) and comparisons with
// OpenSSL's own digests on random inputs. A size the engine does not
// report is skipped.
#include <openssl/sha.h>

#include "tools/enginecheck/enginecheck.h"
#include "tools/test_util/accel.h"

// Runs the SHA-2 checks against stored answers and against OpenSSL's own digests. Each small check
// hands its vectors or lengths to the shared digest helpers and turns the result into a verdict
// with EC_CHECK. They use the engine handle e, so it must be loaded first; sha2_vfio_ccp_test does
// that, sets the mode, runs the supported sizes and releases the engine.
extern "C" int test_sha256_vfio_hash(void) {
  const int ok = md_known_answer(EVP_sha256(), "abc", 3, sha256_abc_digest, sizeof sha256_abc_digest);
  return EC_CHECK(ok);
}

extern "C" int test_sha256_vfio_hash_cmp_sw(void) {
  // The digest length serves here only as the length of the random message, 32 bytes.
  const int ok = md_cmp_sw(EVP_sha256(), SHA256_DIGEST_LENGTH);
  return EC_CHECK(ok);
}

extern "C" int test_sha256_hmac_ccp_cmp_sw(int sha256_message_len) {
  // The sign is tested before the cast, because -1 would become the largest size_t value.
  const int ok = sha256_message_len >= 0 &&
                 hmac_cmp_sw(EVP_sha256(), static_cast<size_t>(sha256_message_len), SHA256_DIGEST_LENGTH);
  return EC_CHECK(ok);
}

extern "C" int test_sha256_hmac_ccp(void) {
  const int ok = hmac_known_answer(EVP_sha256(), sha256_hmac_key, sizeof sha256_hmac_key, sha256_hmac_plain,
                                   sizeof sha256_hmac_plain, sha256_hmac_digest, sizeof sha256_hmac_digest);
  return EC_CHECK(ok);
}

extern "C" int test_sha512_vfio_hash(void) {
  const int ok = md_known_answer(EVP_sha512(), "abc", 3, sha512_abc_digest, sizeof sha512_abc_digest);
  return EC_CHECK(ok);
}

extern "C" int test_sha512_vfio_hash_cmp_sw(void) {
  const int ok = md_cmp_sw(EVP_sha512(), SHA512_DIGEST_LENGTH);
  return EC_CHECK(ok);
}

extern "C" int test_sha512_hmac_ccp_cmp_sw(int sha512_message_len) {
  // As for SHA-256, a negative length fails before it can turn into a huge size; the last argument
  // gives the random key 64 bytes.
  const int ok = sha512_message_len >= 0 &&
                 hmac_cmp_sw(EVP_sha512(), static_cast<size_t>(sha512_message_len), SHA512_DIGEST_LENGTH);
  return EC_CHECK(ok);
}

extern "C" int test_sha512_hmac_ccp(void) {
  const int ok = hmac_known_answer(EVP_sha512(), sha512_hmac_key, sizeof sha512_hmac_key, sha512_hmac_plain,
                                   sizeof sha512_hmac_plain, sha512_hmac_digest, sizeof sha512_hmac_digest);
  return EC_CHECK(ok);
}

extern "C" int sha2_vfio_ccp_test(void) {
  // A failed start has already released the engine, so returning without ENGINE_free is right
  // here.
  if (!EC_ENGINE_START("use_ccp_all")) return 0;
  // This value stands when neither size is supported, so the check then passes without running
  // anything.
  int ret = 1;
  if (check_crypto_alg_support(CCP_SHA2_256)) {
    ret = EC_CHECK(test_sha256_vfio_hash()) && EC_CHECK(test_sha256_vfio_hash_cmp_sw()) &&
          EC_CHECK(test_sha256_hmac_ccp_cmp_sw(SHA256_DIGEST_LENGTH)) && EC_CHECK(test_sha256_hmac_ccp());
  }
  // A SHA-256 failure skips SHA-512 and keeps its 0 as the result.
  if (ret && check_crypto_alg_support(CCP_SHA2_512)) {
    ret = EC_CHECK(test_sha512_vfio_hash()) && EC_CHECK(test_sha512_vfio_hash_cmp_sw()) &&
          EC_CHECK(test_sha512_hmac_ccp_cmp_sw(SHA512_DIGEST_LENGTH)) && EC_CHECK(test_sha512_hmac_ccp());
  }
  ENGINE_free(e);
  return ret;
}
