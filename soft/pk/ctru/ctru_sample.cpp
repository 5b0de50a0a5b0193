/* ctru_sample.cpp - the ternary sampler: 768 coefficients in {-1, 0, 1}
 * from 384 bytes of SM4-CTR keystream (the software SM4 front end), two
 * coefficients per byte (low nibble first). A nibble b0..b3 gives
 * d = b0 + b1 - b2 - b3 folded modulo 3 into {-1, 0, 1}.
 *
 * The SM4 key is the caller's seed (word0 then word1, 8 little-endian bytes
 * each) when both words are non-zero, else 128 bits from the processor's
 * random source, drawn with a bounded number of retries. Key and keystream
 * are wiped before return. */
#include <openssl/crypto.h>

#include <cstring>

#include "azn.h"
#include "foundation/log.h"
#include "platform/cpu.h"
#include "qlx_sm4.h"
#include "soft/pk/ctru/ctru_internal.h"

namespace qlx::ctru {
namespace {

constexpr int kRandRetries = 10;

void put_le64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool random_key(uint8_t key[16]) {
  for (int attempt = 0; attempt < kRandRetries; ++attempt) {
    uint64_t a = 0, b = 0;
    const int ok_a = qlx_plat_rdrand64(&a);
    const int ok_b = qlx_plat_rdrand64(&b);
    if (ok_a && ok_b) {
      put_le64(key, a);
      put_le64(key + 8, b);
      OPENSSL_cleanse(&a, sizeof a);
      OPENSSL_cleanse(&b, sizeof b);
      return true;
    }
  }
  return false;
}

}  // namespace

int ctru_sample_poly_at(uint16_t count, int16_t *out, const ctru_seed_t *seed, uint32_t block0) {
  if (count != kN) return 1;
  uint8_t key[16];
  if (seed != nullptr && seed->word0 != 0 && seed->word1 != 0) {
    put_le64(key, seed->word0);
    put_le64(key + 8, seed->word1);
  } else if (!random_key(key)) {
    QLX_LOG(QLX_LOG_ERR, "no randomness for the ctru sampler\n");
    return 1;
  }
  QLX_SM4_CIPHER_CTX sm4;
  std::memset(&sm4, 0, sizeof sm4);
  int rc = qlx_sw_sm4_cipher_init(&sm4, key, QLX_CRYPTO_CIPHER_SM4_CTR, 1);
  OPENSSL_cleanse(key, sizeof key);
  if (rc != 0) {
    QLX_LOG(QLX_LOG_ERR, "sm4 init failed %d\n", rc);
    return 1;
  }
  uint8_t ctr[16] = {};
  for (int i = 0; i < 4; ++i) ctr[15 - i] = static_cast<uint8_t>(block0 >> (8 * i));
  static const uint8_t zeros[384] = {};
  uint8_t ks[384];
  rc = qlx_sw_sm4_cipher_do_cipher(&sm4, ks, ctr, zeros, sizeof ks);
  const int rc_clean = qlx_sw_sm4_cipher_cleanup(&sm4);
  OPENSSL_cleanse(ctr, sizeof ctr);
  if (rc != 0 || rc_clean != 0) {
    QLX_LOG(QLX_LOG_ERR, "sm4 keystream failed %d/%d\n", rc, rc_clean);
    OPENSSL_cleanse(ks, sizeof ks);
    return 1;
  }
  for (int i = 0; i < 384; ++i) {
    for (int h = 0; h < 2; ++h) {
      const int n = (ks[i] >> (4 * h)) & 0xF;
      const int d = (n & 1) + ((n >> 1) & 1) - ((n >> 2) & 1) - ((n >> 3) & 1);
      out[2 * i + h] = static_cast<int16_t>(d == 2 ? -1 : d == -2 ? 1 : d);
    }
    ks[i] = 0;
  }
  OPENSSL_cleanse(ks, sizeof ks);
  return 0;
}

int ctru_sample_poly(uint16_t count, int16_t *out, const ctru_seed_t *seed) {
  return ctru_sample_poly_at(count, out, seed, 0);
}

}  // namespace qlx::ctru
