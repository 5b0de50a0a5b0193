/* eng_ec_key.h - key and signature forms shared by the engine's SM2 and
 * P-256 public-key methods.
 *
 * The library's engines take a private key as 32 big-endian bytes, a
 * public key as x || y (64 bytes, no format byte) and a signature as
 * r || s (64 bytes); OpenSSL hands the methods an EC_KEY and exchanges
 * signatures as DER ECDSA-Sig-Value. */
#ifndef QLX_MODULES_ENGINE_ENG_EC_KEY_H
#define QLX_MODULES_ENGINE_ENG_EC_KEY_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/ec.h>
#include <openssl/evp.h>

namespace qlx::eng {

// CtxKeyBytes: the context's key when it lies on curve |nid|, as the
// library's engines take it: the public point as x || y and, when |d| is
// not NULL, the private key as 32 bytes. Takes both forms a key comes in:
// the legacy EC_KEY (keys the engine generates, keys an application
// assigns) and the provider's (keys OpenSSL 3's decoders load from PEM or
// DER, as its own tools do). false (nothing written to |d|) when the
// context has no key, the key lies on another curve, or a part asked for
// is missing or out of range; the caller wipes |d| after use.
bool CtxKeyBytes(EVP_PKEY_CTX *ctx, int nid, uint8_t xy[64], uint8_t d[32]);
// Sets |key|'s private key from 32 bytes and its public point from x || y.
bool SetKeyBytes(EC_KEY *key, const uint8_t d[32], const uint8_t xy[64]);

// r || s to DER into |out| (capacity *outlen; NULL asks for the length
// bound only). false when it does not fit. (The test copy's raw-signature
// fault writes r || s itself.)
bool RawToDerSig(const uint8_t rs[64], uint8_t *out, size_t *outlen);
// A signing request of the test copy's refuse-sign fault (logged).
bool SignRefused();
// DER to r || s: false for anything but one canonical DER signature whose
// numbers fit 32 bytes.
bool DerToRawSig(const uint8_t *der, size_t len, uint8_t rs[64]);

}  // namespace qlx::eng

#endif
