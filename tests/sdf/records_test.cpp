// The GM/T 0018 records: sizes and field offsets as the standard lays them
// out, written out here independently of the header's own checks.
#include <gtest/gtest.h>

#include <cstddef>

#include "qlx_sdf.h"
#include "sdf/sdf_records.h"

namespace {

TEST(SdfRecords, SizesAndOffsets) {
  struct Case {
    const char *what;
    size_t got, want;
  };
  const Case cases[] = {
      {"DEVICEINFO", sizeof(DEVICEINFO), 100},
      {"DEVICEINFO.DeviceName", offsetof(DEVICEINFO, DeviceName), 40},
      {"DEVICEINFO.DeviceSerial", offsetof(DEVICEINFO, DeviceSerial), 56},
      {"DEVICEINFO.DeviceVersion", offsetof(DEVICEINFO, DeviceVersion), 72},
      {"DEVICEINFO.AsymAlgAbility", offsetof(DEVICEINFO, AsymAlgAbility), 80},
      {"DEVICEINFO.BufferSize", offsetof(DEVICEINFO, BufferSize), 96},
      {"RSArefPublicKey", sizeof(RSArefPublicKey), 516},
      {"RSArefPublicKey.e", offsetof(RSArefPublicKey, e), 260},
      {"RSArefPrivateKey", sizeof(RSArefPrivateKey), 1412},
      {"RSArefPrivateKey.d", offsetof(RSArefPrivateKey, d), 516},
      {"RSArefPrivateKey.prime", offsetof(RSArefPrivateKey, prime), 772},
      {"RSArefPrivateKey.pexp", offsetof(RSArefPrivateKey, pexp), 1028},
      {"RSArefPrivateKey.coef", offsetof(RSArefPrivateKey, coef), 1284},
      {"ECCrefPublicKey", sizeof(ECCrefPublicKey), 132},
      {"ECCrefPublicKey.y", offsetof(ECCrefPublicKey, y), 68},
      {"ECCrefPrivateKey", sizeof(ECCrefPrivateKey), 68},
      {"ECCSignature", sizeof(ECCSignature), 128},
      {"ECCSignature.s", offsetof(ECCSignature, s), 64},
      {"ECCCipher", sizeof(ECCCipher), 168},
      {"ECCCipher.M", offsetof(ECCCipher, M), 128},
      {"ECCCipher.L", offsetof(ECCCipher, L), 160},
      {"ECCCipher.C", offsetof(ECCCipher, C), 164},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// The session record keeps its tables and caches in the documented order,
// each table a code array of 4097 words and a 513-byte bitmap.
TEST(SdfRecords, SessionRecordOrder) {
  EXPECT_EQ(offsetof(sdf_auth_table, granted), 4097u * 4);
  EXPECT_EQ(sizeof(sdf_auth_table), (4097u * 4 + 513 + 3) / 4 * 4);
  EXPECT_EQ(offsetof(sdf_session_handle, magic), 0u);
  EXPECT_EQ(offsetof(sdf_device_handle, magic), 0u);
  EXPECT_EQ(offsetof(sdf_session_handle, device), 8u);
  EXPECT_LT(offsetof(sdf_session_handle, auth), offsetof(sdf_session_handle, key_handles));
  EXPECT_LT(offsetof(sdf_session_handle, ecc_sign_pubkey_valid), offsetof(sdf_session_handle, rsa_enc_pubkey_cache));
  // Each private-key cache: its bitmap, then (after alignment) its entries.
  EXPECT_EQ(offsetof(sdf_session_handle, sm2_sign_prikey_cache),
            (offsetof(sdf_session_handle, sm2_sign_prikey_valid) + 513 + 3) / 4 * 4);
  EXPECT_EQ(offsetof(sdf_session_handle, sm2_enc_prikey_cache),
            (offsetof(sdf_session_handle, sm2_enc_prikey_valid) + 513 + 3) / 4 * 4);
  EXPECT_GT(sizeof(sdf_session_handle), 2000000u);  // heap only, never a stack record
}

TEST(SdfRecords, CodesAndIds) {
  EXPECT_EQ(SDR_KEYTYPEERR, 0x01000014);
  EXPECT_EQ(SDR_INARGERR, 0x0100001D);
  EXPECT_EQ(SDR_OUTARGERR, 0x0100001E);
  EXPECT_EQ(SDR_EXT_CERTTYPE, 0x02000001);
  EXPECT_EQ(SDR_EXT_TIMEOUT, 0x0200000A);
  EXPECT_EQ(SDR_EXT_ALGO, 0x0200000B);
  EXPECT_EQ(SGD_SM4_CTR, 0x420);
  EXPECT_EQ(SGD_SM2_3, 0x00020800);
  EXPECT_EQ(SDF_HANDLE_MAGIC, 0xA3B5C7D9E2F1A8B6ull);
}

}  // namespace
