// sm4gcm_ref.h - SM4-GCM and SM4-CTR references for tests: libgcrypt's
// SM4-GCM (any IV length) and OpenSSL's SM4-ECB/CTR.
#ifndef QLX_TESTS_SUPPORT_SM4GCM_REF_H
#define QLX_TESTS_SUPPORT_SM4GCM_REF_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qlx::test {

using Bytes = std::vector<uint8_t>;

// Encrypts (or decrypts) |in| with SM4-GCM; |tag| receives the 16-byte tag
// (of the ciphertext: for decryption, the tag the sender would have made).
bool RefSm4Gcm(const Bytes &key, const Bytes &iv, const Bytes &aad, bool enc, const Bytes &in, Bytes *out,
               uint8_t tag[16]);
// SM4-ECB encryption of |in| (whole blocks).
bool RefSm4Ecb(const uint8_t key[16], const uint8_t *in, uint8_t *out, size_t n);
// Hex string to bytes.
Bytes Hex(const char *s);

}  // namespace qlx::test

#endif
