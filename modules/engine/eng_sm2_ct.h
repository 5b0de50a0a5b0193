/* eng_sm2_ct.h - the SM2 ciphertext in the two forms the engine meets:
 * the library's C1 (x1 || y1, 64 bytes) || C3 (32) || C2, and the DER
 * SEQUENCE { INTEGER x1, INTEGER y1, OCTET STRING C3, OCTET STRING C2 }
 * that OpenSSL's own SM2 encryption reads and writes. */
#ifndef QLX_MODULES_ENGINE_ENG_SM2_CT_H
#define QLX_MODULES_ENGINE_ENG_SM2_CT_H

#include <stddef.h>
#include <stdint.h>

namespace qlx::eng {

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

}  // namespace qlx::eng

#endif
