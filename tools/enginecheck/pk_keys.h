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

/* PkCtxMaker: a verification context for |pkey| with engine |eng| (NULL:
 * OpenSSL's software), as the calling check makes its contexts. */
typedef EVP_PKEY_CTX *(*PkCtxMaker)(EVP_PKEY *pkey, ENGINE *eng);

/* pk_damaged_copy: |sig| (a DER signature of |len| bytes, at least one)
 * into |out| with the low bit of its last byte flipped: still a
 * well-formed signature, of another s. */
void pk_damaged_copy(const unsigned char *sig, size_t len, unsigned char *out);

/* pk_refused: true when |answer| (EVP_PKEY_verify's or
 * EVP_DigestVerifyFinal's) is 0, a refusal; otherwise false after the
 * error line "<who> verification answered <answer> for <what>, not a
 * refusal". */
bool pk_refused(int answer, const char *who, const char *what);

/* pk_verify_refusals: a verifier must refuse (EVP_PKEY_verify answers 0)
 * both the signature |sig| over the 32-byte |dgst| damaged by
 * pk_damaged_copy, on |verify_ctx| (initialised for the signer's public
 * key), and the signature as it stands under a freshly generated key of
 * curve |nid|, on a context |make| gives for |eng|. true when both are
 * refused; otherwise false after an error line naming |who| and the case.
 * A verifier that answers an error (below 0) is no refusal either. */
bool pk_verify_refusals(EVP_PKEY_CTX *verify_ctx, int nid, ENGINE *eng, PkCtxMaker make, const unsigned char *sig,
                        size_t siglen, const unsigned char *dgst, const char *who);

#endif
