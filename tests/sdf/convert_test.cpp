// convert_struct_format: each kind both ways against hand-made records, a
// 256-bit round trip, the untouched private key, RSA 1,024 and 2,048 bits,
// and the guard against a bits value beyond the field.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qlx_sdf.h"

namespace {

// |n| bytes n0, n0+1, ... as a value.
std::vector<uint8_t> Val(size_t n, uint8_t n0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(n0 + i);
  return v;
}

// A field of |field| bytes holding |v| at its end (api) or start (fw).
void Put(uint8_t *f, size_t field, const std::vector<uint8_t> &v, bool at_start) {
  std::memset(f, 0, field);
  std::memcpy(at_start ? f : f + field - v.size(), v.data(), v.size());
}

template <class T>
void ExpectSame(const T &a, const T &b, const char *what) {
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << what;
}

TEST(SdfConvert, SignatureAndCipherBothWays) {
  const auto r = Val(32, 0x10), s = Val(32, 0x40);
  ECCSignature api, fw, out;
  Put(api.r, 64, r, false);
  Put(api.s, 64, s, false);
  Put(fw.r, 64, r, true);
  Put(fw.s, 64, s, true);
  convert_struct_format(&out, &api, SDF_RECORD_ECCSIGNATURE, SDF_TO_FIRMWARE);
  ExpectSame(out, fw, "signature to firmware");
  convert_struct_format(&out, &fw, SDF_RECORD_ECCSIGNATURE, SDF_TO_API);
  ExpectSame(out, api, "signature back");

  // Cipher: x and y move; M, L and C of the destination are left alone.
  alignas(4) uint8_t api_c[sizeof(ECCCipher) + 8], fw_c[sizeof api_c], out_c[sizeof api_c];
  auto *a = reinterpret_cast<ECCCipher *>(api_c);
  auto *f = reinterpret_cast<ECCCipher *>(fw_c);
  auto *o = reinterpret_cast<ECCCipher *>(out_c);
  std::memset(api_c, 0x77, sizeof api_c);
  std::memset(fw_c, 0x77, sizeof fw_c);
  Put(a->x, 64, r, false);
  Put(a->y, 64, s, false);
  Put(f->x, 64, r, true);
  Put(f->y, 64, s, true);
  std::memset(out_c, 0x77, sizeof out_c);
  convert_struct_format(o, a, SDF_RECORD_ECCCIPHER, SDF_TO_FIRMWARE);
  EXPECT_EQ(std::memcmp(out_c, fw_c, sizeof out_c), 0) << "cipher to firmware";
  std::memset(out_c, 0x77, sizeof out_c);
  convert_struct_format(o, f, SDF_RECORD_ECCCIPHER, SDF_TO_API);
  EXPECT_EQ(std::memcmp(out_c, api_c, sizeof out_c), 0) << "cipher back";
}

TEST(SdfConvert, EccPublicKeyRoundTripInPlace) {
  ECCrefPublicKey api, fw, k;
  api.bits = fw.bits = 256;
  Put(api.x, 64, Val(32, 1), false);
  Put(api.y, 64, Val(32, 0x81), false);
  Put(fw.x, 64, Val(32, 1), true);
  Put(fw.y, 64, Val(32, 0x81), true);
  k = api;
  convert_struct_format(&k, &k, SDF_RECORD_ECCPUBKEY, SDF_TO_FIRMWARE);
  ExpectSame(k, fw, "to firmware in place");
  convert_struct_format(&k, &k, SDF_RECORD_ECCPUBKEY, SDF_TO_API);
  ExpectSame(k, api, "round trip keeps the zero upper halves");
}

TEST(SdfConvert, RsaPublicKeys) {
  for (uint32_t bits : {1024u, 2048u}) {
    const size_t n = bits / 8;
    RSArefPublicKey api, fw, out;
    api.bits = fw.bits = bits;
    const auto m = Val(n, 3);
    std::vector<uint8_t> e(n, 0);
    e[n - 3] = 0x01;  // 65537 right-aligned in n bytes
    e[n - 1] = 0x01;
    Put(api.m, 256, m, false);
    Put(api.e, 256, e, false);
    Put(fw.m, 256, m, true);
    Put(fw.e, 256, e, true);
    std::memset(&out, 0x55, sizeof out);
    convert_struct_format(&out, &api, SDF_RECORD_RSAPUBKEY, SDF_TO_FIRMWARE);
    ExpectSame(out, fw, bits == 1024 ? "1024 to firmware" : "2048 to firmware");
    std::memset(&out, 0x55, sizeof out);
    convert_struct_format(&out, &fw, SDF_RECORD_RSAPUBKEY, SDF_TO_API);
    ExpectSame(out, api, bits == 1024 ? "1024 back" : "2048 back");
  }
}

// bits / 8 beyond the 64- or 256-byte field would copy past it: the
// destination is zeroed instead, whatever the direction.
template <class Key>
bool ZeroedFor(uint32_t bits, int kind, int direction) {
  Key src, dst;
  std::memset(&src, 0x5A, sizeof src);
  src.bits = bits;
  std::memset(&dst, 0x33, sizeof dst);
  convert_struct_format(&dst, &src, kind, direction);
  const Key zero{};
  return std::memcmp(&dst, &zero, sizeof dst) == 0;
}

TEST(SdfConvert, BitsBeyondTheFieldZeroTheDestination) {
  for (int dir : {SDF_TO_FIRMWARE, SDF_TO_API}) {
    EXPECT_TRUE(ZeroedFor<ECCrefPublicKey>(1000, SDF_RECORD_ECCPUBKEY, dir)) << dir;
    EXPECT_TRUE(ZeroedFor<ECCrefPublicKey>(520, SDF_RECORD_ECCPUBKEY, dir)) << dir;
    EXPECT_TRUE(ZeroedFor<RSArefPublicKey>(4096, SDF_RECORD_RSAPUBKEY, dir)) << dir;
    EXPECT_FALSE(ZeroedFor<ECCrefPublicKey>(512, SDF_RECORD_ECCPUBKEY, dir)) << dir;  // fills the field
  }
}

TEST(SdfConvert, OtherKindsUntouched) {
  ECCrefPrivateKey src, dst;
  std::memset(&src, 0x11, sizeof src);
  std::memset(&dst, 0x22, sizeof dst);
  ECCrefPrivateKey before = dst;
  for (int kind : {SDF_RECORD_ECCPRIKEY, 0, 1412, -1}) {
    convert_struct_format(&dst, &src, kind, SDF_TO_FIRMWARE);
    ExpectSame(dst, before, "kind left untouched");
  }
}

}  // namespace
