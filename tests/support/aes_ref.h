// aes_ref.h - AES reference results from outside the library (OpenSSL 3.0,
// libgcrypt), for the co-processor AES tests.
//
// Key sizes are 16, 24 or 32 bytes (XTS: twice that, data key first). All
// functions return false when the oracle refuses (for example XTS below 16
// bytes); outputs are resized to the input length.
#ifndef QLX_TESTS_SUPPORT_AES_REF_H
#define QLX_TESTS_SUPPORT_AES_REF_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace qlx::test {

using Bytes = std::vector<uint8_t>;

Bytes RandomBytes(size_t n);

// ECB (iv ignored) or CBC; |iv_out| (CBC, optional) gets the chaining value
// after the run (the last ciphertext block).
bool RefAesEcb(const Bytes &key, bool enc, const Bytes &in, Bytes *out);
bool RefAesCbc(const Bytes &key, const uint8_t iv[16], bool enc, const Bytes &in, Bytes *out,
               uint8_t iv_out[16] = nullptr);
// One block under |key| (16/24/32 bytes).
void RefAesBlock(const Bytes &key, const uint8_t in[16], uint8_t out[16]);
// XTS-AES of one data unit with ciphertext stealing (IEEE 1619-2007):
// OpenSSL for 32- and 64-byte keys, libgcrypt for 48-byte keys.
bool RefAesXts(const Bytes &key2x, const uint8_t iv[16], bool enc, const Bytes &in, Bytes *out);
// GCM with a 12-byte IV; |tag| gets (enc) or is checked against (dec) the
// 16-byte tag. Decryption returns false on a tag mismatch.
bool RefAesGcm(const Bytes &key, const uint8_t iv[12], const Bytes &aad, bool enc, const Bytes &in,
               Bytes *out, uint8_t tag[16]);

}  // namespace qlx::test

#endif
