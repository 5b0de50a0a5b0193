/* pk_keys.h - the key objects the public-key checks build: a group, the
 * private key, the public point, the EC_KEY and the EVP_PKEY holding it. */
#ifndef QLX_TOOLS_ENGINECHECK_PK_KEYS_H
#define QLX_TOOLS_ENGINECHECK_PK_KEYS_H

#include "tools/test_util/ossl_compat.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

/* PkKeys: one side's objects; the destructor frees whatever was made. */
struct PkKeys {
  EC_GROUP *group = nullptr;
  BIGNUM *priv = nullptr;
  EC_POINT *pt = nullptr;
  EC_KEY *key = nullptr;
  EVP_PKEY *pkey = nullptr;
  PkKeys() = default;
  PkKeys(const PkKeys &) = delete;
  PkKeys &operator=(const PkKeys &) = delete;
  ~PkKeys();
};

/* pk_keys_from_private: on curve |nid|, the private key |d| (copied), its
 * public point d x G, the EC_KEY with both and an EVP_PKEY holding a
 * reference to it. true on success. */
bool pk_keys_from_private(PkKeys *k, int nid, const BIGNUM *d);

/* pk_keys_from_public: on curve |nid|, an EC_KEY holding only the point
 * |pub| (of another group of the same curve) and an EVP_PKEY holding it. */
bool pk_keys_from_public(PkKeys *k, int nid, const EC_POINT *pub, const EC_GROUP *pub_group);

#endif
