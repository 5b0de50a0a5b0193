// The key objects of the public-key checks.
#include "tools/enginecheck/pk_keys.h"

#include <openssl/crypto.h>

#include "tools/test_util/harness_log.h"

// Builds the key objects for one side of a public-key check and tests that a verifier refuses
// signatures it should not accept. Both builders fill a fresh PkKeys and return false if a step
// fails, leaving whatever was made for this destructor, whose OpenSSL free calls accept null. The
// builders overwrite the pointers without freeing them, so a PkKeys is filled only once.
// pk_verify_refusals takes its foreign key from the public-only builder.
PkKeys::~PkKeys() {
  EVP_PKEY_free(pkey);
  EC_POINT_free(pt);
  EC_KEY_free(key);
  BN_clear_free(priv);
  EC_GROUP_free(group);
}

namespace {

bool Wrap(PkKeys *k) {
  k->pkey = EVP_PKEY_new();
  // EVP_PKEY_set1_EC_KEY takes its own reference, so the destructor releases pkey and key
  // separately.
  return k->pkey != nullptr && EVP_PKEY_set1_EC_KEY(k->pkey, k->key) == 1;
}

}  // namespace

bool pk_keys_from_private(PkKeys *k, int nid, const BIGNUM *d) {
  k->group = EC_GROUP_new_by_curve_name(nid);
  k->priv = d != nullptr ? BN_dup(d) : nullptr;
  k->pt = k->group != nullptr ? EC_POINT_new(k->group) : nullptr;
  k->key = EC_KEY_new();
  // A failed group shows up as a null pt, so it needs no test of its own. The group is set before
  // the point because EC_KEY_set_public_key copies the point by the key's group.
  return k->priv != nullptr && k->pt != nullptr && k->key != nullptr &&
         EC_POINT_mul(k->group, k->pt, k->priv, nullptr, nullptr, nullptr) == 1 &&
         EC_KEY_set_group(k->key, k->group) == 1 && EC_KEY_set_private_key(k->key, k->priv) == 1 &&
         EC_KEY_set_public_key(k->key, k->pt) == 1 && Wrap(k);
}

bool pk_keys_from_public(PkKeys *k, int nid, const EC_POINT *pub, const EC_GROUP *pub_group) {
  k->group = EC_GROUP_new_by_curve_name(nid);
  k->pt = k->group != nullptr && pub != nullptr && pub_group != nullptr ? EC_POINT_dup(pub, pub_group) : nullptr;
  k->key = EC_KEY_new();
  return k->pt != nullptr && k->key != nullptr && EC_KEY_set_group(k->key, k->group) == 1 &&
         EC_KEY_set_public_key(k->key, k->pt) == 1 && Wrap(k);
}

bool pk_refused(int answer, const char *who, const char *what) {
  if (answer == 0) return true;
  HARNESS_LOG(HARNESS_LOG_ERR, "%s verification answered %d for %s, not a refusal\n", who, answer, what);
  return false;
}

void pk_damaged_copy(const unsigned char *sig, size_t len, unsigned char *out) {
  for (size_t i = 0; i < len; ++i) out[i] = sig[i];
  out[len - 1] ^= 1;
}

bool pk_verify_refusals(EVP_PKEY_CTX *verify_ctx, int nid, ENGINE *eng, PkCtxMaker make, const unsigned char *sig,
                        size_t siglen, const unsigned char *dgst, const char *who) {
  // pk_damaged_copy writes at len - 1, which would wrap around for an empty signature.
  if (siglen == 0) return false;
  auto *bad = static_cast<unsigned char *>(OPENSSL_malloc(siglen));
  if (bad == nullptr) return false;
  pk_damaged_copy(sig, siglen, bad);
  const int damaged = EVP_PKEY_verify(verify_ctx, bad, siglen, dgst, 32);
  OPENSSL_free(bad);
  if (!pk_refused(damaged, who, "a damaged signature")) return false;
  // Another key: generated, then only its public point on the verifier's side.
  PkKeys other_pub;
  EC_KEY *gen = EC_KEY_new_by_curve_name(nid);
  bool ok = gen != nullptr && EC_KEY_generate_key(gen) == 1 &&
            pk_keys_from_public(&other_pub, nid, EC_KEY_get0_public_key(gen), EC_KEY_get0_group(gen));
  // other_pub holds its own duplicate of the point, so the generated key can go before the
  // verification.
  EC_KEY_free(gen);
  EVP_PKEY_CTX *ctx = ok ? make(other_pub.pkey, eng) : nullptr;
  // ctx is also null when the key could not be built, so this branch covers both failures.
  if (ctx == nullptr || EVP_PKEY_verify_init(ctx) <= 0) {
    HARNESS_LOG(HARNESS_LOG_ERR, "no verification context for another key\n");
    EVP_PKEY_CTX_free(ctx);
    return false;
  }
  const int foreign = EVP_PKEY_verify(ctx, sig, siglen, dgst, 32);
  EVP_PKEY_CTX_free(ctx);
  return pk_refused(foreign, who, "a signature under another key");
}
