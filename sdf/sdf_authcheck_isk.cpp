// Trial checks of a code against the SM2 device-class keys of an index: a
// signature of random bytes, and a decryption of a dummy ciphertext that
// the key opens but cannot decrypt.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "qlx_zor_helpers.h"
#include "qlx_zor_sm2.h"
#include "sdf/sdf_authcheck.h"

namespace {

// The dummy ciphertext: 200 bytes of 0x01 with a 32-byte C2, whose C1 is
// the curve's base point, so that both ways of decrypting reach the C3
// comparison (and fail it) once the key has opened.
constexpr size_t kDummyCipherBytes = 200;
constexpr uint32_t kDummyCipherLen = 32;
constexpr uint8_t kGx[32] = {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04,
                             0x46, 0x6A, 0x39, 0xC9, 0x94, 0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66,
                             0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7};
constexpr uint8_t kGy[32] = {0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE,
                             0xE3, 0x6B, 0x69, 0x21, 0x53, 0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A,
                             0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};
// The firmware's refusal of a whole ciphertext whose C3 does not match.
constexpr int kFirmwareBadC3 = 28;

}  // namespace

int check_isk_sign_authcode_valid(uint32_t index, const uint8_t *code) {
  uint8_t digest[32];
  zor_ecc_sig sig;
  (void)ccp_rand_get(digest, sizeof digest);  // any bytes will do
  zor_ecc_sign_req r;
  std::memset(&r, 0, sizeof r);
  r.key = ZOR_KEY_ID(ZOR_KT_ISK_SM2_SIGN, index);
  (void)fill_auth_info(&r.auth, code);
  r.digest = digest;
  r.digest_len = sizeof digest;
  r.sig = &sig;
  const int rc = zor_ecc_sign_batch(&r, 1);
  OPENSSL_cleanse(r.auth.code, sizeof r.auth.code);
  return static_cast<int>(convert_to_sdf_err(rc != 0 ? rc : r.status));
}

int check_isk_encrypt_authcode_valid(uint32_t index, const uint8_t *code) {
  auto *enc = static_cast<zor_ecc_cipher *>(std::malloc(kDummyCipherBytes));
  if (enc == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "malloc for enc_data failed\n");
    return SDR_INARGERR;
  }
  std::memset(enc, 0x01, kDummyCipherBytes);
  std::memcpy(enc->x, kGx, sizeof kGx);
  std::memcpy(enc->y, kGy, sizeof kGy);
  enc->L = kDummyCipherLen;
  uint8_t out[kDummyCipherLen];
  zor_ecc_decrypt_req r;
  std::memset(&r, 0, sizeof r);
  r.key = ZOR_KEY_ID(ZOR_KT_ISK_SM2_ENCRYPT, index);
  (void)fill_auth_info(&r.auth, code);
  r.enc_data = enc;
  r.dest_data = out;
  r.dest_len = sizeof out;
  const int rc = zor_ecc_decrypt_batch(&r, 1);
  OPENSSL_cleanse(r.auth.code, sizeof r.auth.code);
  OPENSSL_cleanse(out, sizeof out);
  std::free(enc);
  const int res = rc != 0 ? rc : r.status;
  // The key opened and refused the ciphertext: the code is right (-22 from
  // the library's way, the firmware's bad-C3 status from its own way).
  if (res == -22 || res == kFirmwareBadC3 || res == -kFirmwareBadC3) return 0;
  return static_cast<int>(convert_to_sdf_err(res));
}
