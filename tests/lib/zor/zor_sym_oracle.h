// zor_sym_oracle.h - OpenSSL oracles and fixtures of the one-shot
// symmetric batch tests: the cipher of a key type and crypt_mode (SM4,
// AES-128/192/256, two-key Triple DES for type 0x87 with CTR built here on
// its ECB), the chaining value a run leaves, the data as the firmware
// receives it, and a request record. Nothing here calls the library's own
// cryptography.
#ifndef QLX_TESTS_LIB_ZOR_ZOR_SYM_ORACLE_H
#define QLX_TESTS_LIB_ZOR_ZOR_SYM_ORACLE_H

#include <openssl/evp.h>

#include "qlx_zor_sym.h"
#include "tests/lib/zor/zor_key_oracle.h"

namespace qlx::test::zor {

inline constexpr uint32_t kSymModes[] = {0x401,      0x402,      0x404,      0x408,      0x420,
                                         0x10000401, 0x10000402, 0x10000404, 0x10000408, 0x10000420};
inline bool BlockId(uint32_t m) { return (m & 3) != 0; }
inline bool EcbId(uint32_t m) { return (m & ~0x10000000u) == 0x401; }
inline size_t BlockOf(uint8_t type) { return type == 0x87 ? 8 : 16; }

// CipherOf: OpenSSL's cipher of |type| in the mode byte of |mode| (null:
// Triple-DES CTR, built on ECB below).
inline const EVP_CIPHER *CipherOf(uint8_t type, uint32_t mode) {
  const int col = (mode & 0xFF) == 1 ? 0 : (mode & 0xFF) == 2 ? 1 : (mode & 0xFF) == 4 ? 2 : (mode & 0xFF) == 8 ? 3 : 4;
  switch (type) {
    case 0x02: case 0x82: {
      const EVP_CIPHER *t[] = {EVP_sm4_ecb(), EVP_sm4_cbc(), EVP_sm4_cfb128(), EVP_sm4_ofb(), EVP_sm4_ctr()};
      return t[col];
    }
    case 0x84: {
      const EVP_CIPHER *t[] = {EVP_aes_128_ecb(), EVP_aes_128_cbc(), EVP_aes_128_cfb128(), EVP_aes_128_ofb(), EVP_aes_128_ctr()};
      return t[col];
    }
    case 0x85: {
      const EVP_CIPHER *t[] = {EVP_aes_192_ecb(), EVP_aes_192_cbc(), EVP_aes_192_cfb128(), EVP_aes_192_ofb(), EVP_aes_192_ctr()};
      return t[col];
    }
    case 0x86: {
      const EVP_CIPHER *t[] = {EVP_aes_256_ecb(), EVP_aes_256_cbc(), EVP_aes_256_cfb128(), EVP_aes_256_ofb(), EVP_aes_256_ctr()};
      return t[col];
    }
    default: {
      const EVP_CIPHER *t[] = {EVP_des_ede_ecb(), EVP_des_ede_cbc(), EVP_des_ede_cfb64(), EVP_des_ede_ofb(), nullptr};
      return t[col];
    }
  }
}

// Run: |in| through the cipher (|pad|: OpenSSL's PKCS#7); *iv (the IV
// length of the type) becomes the next chaining value.
inline Bytes SymRun(uint8_t type, const Bytes &key, uint32_t mode, Bytes *iv, const Bytes &in, bool enc, bool pad) {
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int a = 0, b = 0;
  const EVP_CIPHER *ci = CipherOf(type, mode);
  if (ci == nullptr) {  // Triple-DES CTR: encrypted big-endian counter blocks
    EVP_EncryptInit_ex(x, EVP_des_ede_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(x, 0);
    out.resize(in.size());
    for (size_t at = 0; at < in.size(); at += 8) {
      uint8_t ks[8];
      EVP_EncryptUpdate(x, ks, &a, iv->data(), 8);
      for (size_t i = 0; i < 8 && at + i < in.size(); ++i) out[at + i] = in[at + i] ^ ks[i];
      for (size_t i = 8; i-- > 0 && ++(*iv)[i] == 0;) {
      }
    }
    EVP_CIPHER_CTX_free(x);
    return out;
  }
  const bool has_iv = EVP_CIPHER_get_iv_length(ci) > 0;
  EVP_CipherInit_ex(x, ci, nullptr, key.data(), has_iv ? iv->data() : nullptr, enc ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(x, pad ? 1 : 0);
  bool ok = EVP_CipherUpdate(x, out.data(), &a, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(x, out.data() + a, &b) == 1;
  if (has_iv) EVP_CIPHER_CTX_get_updated_iv(x, iv->data(), iv->size());
  EVP_CIPHER_CTX_free(x);
  out.resize(ok ? static_cast<size_t>(a + b) : 0);
  return out;
}

enum class Form { kGeneral, kSm4, kNoSm4 };

// Staged: the bytes the firmware works on: in ECB/CBC the PKCS#7-padded
// data of an encryption (else the data); in the other modes of the general
// and SM4 forms the data zero-filled to 16-byte blocks (SM4-CTR as it is),
// in the no-SM4 form PKCS#7-filled to the block size (CTR as it is).
inline Bytes Staged(Form f, uint8_t type, uint32_t mode, bool pkcs7, const Bytes &in, bool enc) {
  const size_t b = BlockOf(type);
  Bytes s = in;
  if (BlockId(mode)) {
    if (pkcs7 && enc) s.insert(s.end(), b - in.size() % b, static_cast<uint8_t>(b - in.size() % b));
  } else if (f != Form::kNoSm4) {
    if (mode != 0x420) s.resize((in.size() + 15) / 16 * 16, 0);
  } else if (pkcs7 && (mode & 0x20) == 0 && in.size() % b != 0) {
    s.insert(s.end(), b - in.size() % b, static_cast<uint8_t>(b - in.size() % b));
  }
  return s;
}

// NextIv: the chaining value the firmware hands back after |staged|.
inline Bytes NextIv(uint8_t type, const Bytes &key, uint32_t mode, const Bytes &iv, const Bytes &staged, bool enc) {
  Bytes v = iv;
  (void)SymRun(type, key, mode, &v, staged, enc, false);
  return v;
}

inline zor_sym_crypt_req SymReq(uint32_t key, uint32_t mode, uint32_t padding, bool decrypt, uint8_t *iv,
                                const Bytes &src, Bytes *dest) {
  zor_sym_crypt_req r{};
  r.status = -9;
  r.flags = decrypt ? ZOR_SYM_DECRYPT : 0;
  r.key_id = key;
  r.auth = OwnAuth();
  r.padding = padding;
  r.crypt_mode = mode;
  r.iv = iv;
  r.src_data = src.data();
  r.src_len = static_cast<uint32_t>(src.size());
  r.dest_data = dest->data();
  r.dest_len = static_cast<uint32_t>(dest->size());
  return r;
}

// The keys every test seeds (code 1): SM4 and KEK share the SM4 material.
inline const Bytes kSymSm4Key = Unhex("0123456789abcdeffedcba9876543210");
inline Bytes SymKeyOf(uint8_t type) {
  switch (type) {
    case 0x84: return Unhex("2b7e151628aed2a6abf7158809cf4f3c");
    case 0x85: return Unhex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
    case 0x86: return Unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    case 0x87: return Unhex("0123456789abcdef23456789abcdef01");
    default: return kSymSm4Key;
  }
}
inline uint32_t SymKeyId(uint8_t type) { return ZOR_KEY_ID(type, 1); }
inline void SeedSymKeys(ZorMachine &zm) {
  for (uint8_t t : {0x02, 0x82, 0x84, 0x85, 0x86, 0x87}) Seed(zm, SymKeyId(t), SymKeyOf(t));
}

}  // namespace qlx::test::zor

#endif
