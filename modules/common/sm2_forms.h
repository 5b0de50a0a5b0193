/* sm2_forms.h - SM2 forms shared by the qlx OpenSSL modules (engine and
 * provider), which sit between OpenSSL's encodings and the library's:
 *
 * - ciphertext: the library's C1 (x1 || y1, 64 bytes) || C3 (32) || C2,
 *   and the DER SEQUENCE { INTEGER x1, INTEGER y1, OCTET STRING C3,
 *   OCTET STRING C2 } that OpenSSL's own SM2 encryption reads and writes;
 * - signature: the library's r || s (64 bytes) and DER ECDSA-Sig-Value;
 * - Z: the fixed curve part of Z's input and the identity's bit length;
 * - the three sets of library calls an SM2 operation runs on. */
#ifndef QLX_MODULES_COMMON_SM2_FORMS_H
#define QLX_MODULES_COMMON_SM2_FORMS_H

#include <stddef.h>
#include <stdint.h>

#include "azn.h"

namespace qlx::mod {

// Upper bound of the DER form of a |msg_len|-byte message.
size_t Sm2DerBound(size_t msg_len);
// Library form (|len| >= 97) to DER into |out| of capacity *outlen;
// *outlen becomes the DER length. false when it does not fit.
bool Sm2ToDer(const uint8_t *ct, size_t len, uint8_t *out, size_t *outlen);
// DER to the library form: an OPENSSL_malloc'd buffer (freed by the
// caller) of *outlen bytes, or NULL for anything but one well-formed
// ciphertext (coordinates of at most 32 bytes, a 32-byte C3, a C2 of at
// least one byte).
uint8_t *Sm2FromDer(const uint8_t *der, size_t len, size_t *outlen);
// The length of C2 in a DER ciphertext without copying it: 0 for anything
// Sm2FromDer refuses.
size_t Sm2DerMessageLen(const uint8_t *der, size_t len);

// Largest DER signature of two 32-byte numbers.
constexpr size_t kMaxDerSig = 72;
// r || s to DER into |out| (capacity *outlen); *outlen becomes the DER
// length. false when it does not fit.
bool RsToDer(const uint8_t rs[64], uint8_t *out, size_t *outlen);
// DER to r || s: false for anything but one canonical DER signature whose
// numbers fit 32 bytes.
bool DerToRs(const uint8_t *der, size_t len, uint8_t rs[64]);

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA): kSm2ZCurve is
// a || b || xG || yG of the SM2 curve; ENTL the identity's length in bits
// in two bytes, so identities hold at most kSm2MaxIdLen bytes.
extern const uint8_t kSm2ZCurve[128];
constexpr size_t kSm2MaxIdLen = 8190;
inline void Sm2Entl(size_t id_len, uint8_t entl[2]) {
  entl[0] = static_cast<uint8_t>((id_len * 8) >> 8);
  entl[1] = static_cast<uint8_t>(id_len * 8);
}

// Sm2Ops: one implementation's SM2 calls on a front-end context.
struct Sm2Ops {
  int (*init)(QLX_SM2_AKCIPHER_CTX *);
  int (*cleanup)(QLX_SM2_AKCIPHER_CTX *);
  int (*sign)(QLX_SM2_AKCIPHER_CTX *, const uint8_t *, size_t, uint8_t *, size_t *);
  int (*verify)(QLX_SM2_AKCIPHER_CTX *, const uint8_t *, size_t, const uint8_t *, size_t);
  int (*encrypt)(QLX_SM2_AKCIPHER_CTX *, const uint8_t *, size_t, uint8_t *, size_t *);
  int (*decrypt)(QLX_SM2_AKCIPHER_CTX *, const uint8_t *, size_t, uint8_t *, size_t *);
};
// The co-processor driver, the balanced front-end and the software engine.
extern const Sm2Ops kSm2CcpOps;
extern const Sm2Ops kSm2FrontOps;
extern const Sm2Ops kSm2SwOps;

}  // namespace qlx::mod

#endif
