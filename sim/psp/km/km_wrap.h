// km_wrap.h - how the simulated firmware wraps key values for key export,
// generation and import (OpenSSL only):
//  - under a symmetric firmware key (SM4 for types 0x02/0x82, AES for
//    0x84-0x86): padding 4 ECB, with ciphertext stealing when the value
//    ends in a partial block (values shorter than one block: status 31);
//    padding 2 ECB with PKCS#7; other paddings status 12;
//  - to an SM2 public key: 0x04 || x || y || C3 || C2 (GM/T 0003, SM3 KDF);
//  - to an RSA public key (padding 1): PKCS#1 v1.5 encryption.
// Unwrapping is the reverse; a value that does not unwrap is status 31.
// Statuses are the key-management result codes; 0 success.
#ifndef QLX_SIM_PSP_KM_KM_WRAP_H
#define QLX_SIM_PSP_KM_KM_WRAP_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace qlx::sim::psp::km {

using Bytes = std::vector<uint8_t>;

// Sm3: the SM3 digest of the parts in order.
Bytes Sm3(std::initializer_list<std::pair<const uint8_t *, size_t>> parts);
// Kdf: the SM3 key derivation of GM/T 0003 over |z| (|zlen| bytes).
Bytes Kdf(const uint8_t *z, size_t zlen, size_t len);
// SymWrapType: the firmware key types that wrap symmetrically.
bool SymWrapType(uint8_t type);
// SymWrap: |in| under |key| (of |type|) with |padding|, into |out|.
uint16_t SymWrap(uint8_t type, const Bytes &key, uint32_t padding, const Bytes &in, Bytes *out, bool enc);
// Sm2Encrypt: |in| to the point (|x|, |y|) (32 bytes each); 31 for a point
// off the curve.
uint16_t Sm2Encrypt(const uint8_t *x, const uint8_t *y, const Bytes &in, Bytes *out);
// Sm2Decrypt: with the 32-byte scalar |priv|; 31 when the hash differs.
uint16_t Sm2Decrypt(const Bytes &priv, const Bytes &in, Bytes *out);
// SymLen: the value length of a symmetric type, 0 for others.
inline size_t SymLen(uint8_t t) {
  switch (t) {
    case 0x02: case 0x82: case 0x84: case 0x87: return 16;
    case 0x85: return 24;
    case 0x86: case 0x9F: return 32;
    default: return 0;
  }
}
// RsaType: the RSA key types (internal 0x1A, 0x1B; application 0x8F-0x91).
inline bool RsaType(uint8_t t) { return t == 0x1A || t == 0x1B || (t >= 0x8F && t <= 0x91); }
// RsaEncrypt: to the modulus |n| and exponent |e| (big-endian).
uint16_t RsaEncrypt(const Bytes &n, const Bytes &e, const Bytes &in, Bytes *out);
// RsaDecrypt: with the DER private key |der|.
uint16_t RsaDecrypt(const Bytes &der, const Bytes &in, Bytes *out);
// RsaGenerate: a DER private key of |bits| with public exponent |e|;
// empty when OpenSSL refuses (an even or too small exponent).
Bytes RsaGenerate(uint32_t bits, uint32_t e);
// RsaPublic: the modulus and exponent of a DER private key; its bits, 0
// when it does not parse.
uint32_t RsaPublic(const Bytes &der, Bytes *n, Bytes *e);

}  // namespace qlx::sim::psp::km

#endif
