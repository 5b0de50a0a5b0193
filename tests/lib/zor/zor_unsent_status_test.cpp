// labels: sim
// A command that never reached the firmware leaves the callers' records as
// they were: in a guest in legacy mode each allocation of a command
// (command buffer, areas, data blocks, the map table last) is made to fail
// in turn, the map table last; every call that fails that way returns -10
// with each status still the caller's -9 and nothing else written. One
// row per family whose results copy statuses. Oracles: the records themselves, the heap's
// live-block count.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "psp/psp_heap.h"
#include "qlx_zor_hmac.h"
#include "qlx_zor_rsa.h"
#include "qlx_zor_sm2.h"
#include "tests/lib/zor/zor_key_oracle.h"

namespace {

using namespace qlx::test::zor;

constexpr uint32_t kSm4Key = 0x82000001, kRsa2048 = 0x90000001;

// Row: a family's call on its records; |status| reads record i's status;
// |untouched| whether every other field the call may write is as set.
struct Row {
  const char *name;
  std::function<int()> call;
  std::function<int32_t(uint32_t)> status;
  std::function<bool()> untouched;
  uint32_t num;
};

class ZorUnsentStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(Mode::kGuest), "");
    live_ = ZorMachine::Live();
  }
  void TearDown() override {
    psp_heap_fail_nth_alloc_for_test(0);
    EXPECT_EQ(ZorMachine::Live(), live_);
  }

  // Check: allocation n = 1, 2, ... of the command failing in turn, up to
  // its map table (its last; what fails after it fails inside the
  // dispatch, whose result the family's own rule reports).
  void Check(const Row &row) {
    SCOPED_TRACE(row.name);
    bool map_table = false;
    for (uint32_t n = 1; n < 64 && !map_table; ++n) {
      int rc = 0;
      psp_heap_fail_nth_alloc_for_test(n);
      const std::string err = StderrOf([&] { rc = row.call(); });
      psp_heap_fail_nth_alloc_for_test(0);
      ASSERT_EQ(rc, -10) << "allocation " << n << ": " << err;
      map_table = err.find("map_tbls malloc failed") != std::string::npos;
      for (uint32_t i = 0; i < row.num; ++i) EXPECT_EQ(row.status(i), -9) << "allocation " << n << ", record " << i;
      EXPECT_TRUE(row.untouched()) << "allocation " << n;
    }
    EXPECT_TRUE(map_table);
  }

  ZorMachine zm_;
  uint64_t live_ = 0;
};

TEST_F(ZorUnsentStatus, RecordsStayAsTheyWere) {
  const Bytes msg(40, 0x5A), iv(16, 1), info = {'i', 'n', 'f', 'o'};
  Bytes out(64, 0xEE);
  const Bytes fresh = out;
  auto same = [&] { return out == fresh; };

  zor_hmac_req hmac[2] = {};
  for (auto &q : hmac) {
    q.status = -9, q.key_id = kSm4Key, q.alg = ZOR_HMAC_SM3, q.auth = OwnAuth();
    q.src_data = msg.data(), q.src_len = 40, q.dest_data = out.data(), q.dest_len = 32;
  }
  zor_hmac_kdf_req hkdf{};
  hkdf.status = -9, hkdf.alg_id = 0x400, hkdf.key_bits = 128, hkdf.kdf_alg = ZOR_KDF_SM3_HMAC;
  hkdf.kdf_key_id = kSm4Key, hkdf.kdf_auth = OwnAuth(), hkdf.kdf_data = info.data(), hkdf.kdf_len = 4;
  hkdf.alg = ZOR_HMAC_SM3, hkdf.src_data = msg.data(), hkdf.src_len = 40, hkdf.dest_data = out.data(), hkdf.dest_len = 32;
  zor_cmac_req cmac{};
  cmac.status = -9, cmac.key = kSm4Key, cmac.alg_id = 1024, cmac.auth = OwnAuth(), cmac.iv = iv.data();
  cmac.src_data = msg.data(), cmac.src_len = 40, cmac.mac = out.data(), cmac.mac_len = 16;
  zor_key_cipher blob{};
  zor_kdf_req kdf{};
  kdf.status = -9, kdf.flags = ZOR_KEYGEN_KEEP, kdf.kek_auth = OwnAuth(), kdf.wrap_param = ZOR_PADDING_NONE;
  kdf.alg_id = ZOR_KDF_ALG_SM4, kdf.key_bits = 128, kdf.kdf_mode = ZOR_KDF_MODE_WORD;
  kdf.kdf.m0.kdf_alg = ZOR_KDF_SM3_HMAC, kdf.kdf.m0.kdf_key_id = kSm4Key, kdf.kdf.m0.kdf_auth = OwnAuth();
  kdf.kdf.m0.src_data = info.data(), kdf.kdf.m0.src_len = 4;
  kdf.new_key_id = 0x82000000, kdf.new_key_auth = OwnAuth(7), kdf.enc_key = &blob;
  EVP_PKEY *pk = Sm2Key();
  const zor_ecc_pubkey pub = EccPub(pk);
  EVP_PKEY_free(pk);
  Bytes rec(164 + 16 + 8, 0xEE);
  const Bytes rec0 = rec;
  auto *cipher = reinterpret_cast<zor_ecc_cipher *>(rec.data());
  cipher->L = 16;
  zor_ecc_encrypt_req enc{};
  enc.status = -9, enc.ecckey_type = 0x0B, enc.ecc_pub = &pub, enc.src = msg.data(), enc.src_len = 16;
  enc.enc_data = cipher;
  Bytes sig(256, 0xEE);
  const Bytes sig0 = sig;
  zor_rsa_sign_req sign{};
  sign.status = -9, sign.key = kRsa2048, sign.hash_alg = ZOR_RSA_HASH_SHA256, sign.padding = ZOR_RSA_PKCS1;
  sign.auth = OwnAuth(), sign.src = msg.data(), sign.src_len = 40, sign.sign_data = sig.data(), sign.sign_data_len = 256;
  const Bytes block(256, 0x11);
  zor_rsa_decrypt_req dec{};
  dec.status = -9, dec.key = kRsa2048, dec.padding = 3, dec.auth = OwnAuth(), dec.src = block.data(), dec.src_len = 256;
  dec.dest = sig.data(), dec.dest_len = 256;
  zor_hmac_init_req start{};
  start.status = -9, start.key_id = kSm4Key, start.alg = ZOR_HMAC_SM3, start.auth = OwnAuth();
  start.src_len = 40, start.src_data = msg.data();
  memset(&start.ctx, 0x66, sizeof start.ctx);
  const zor_hmac_ctx ctx0 = start.ctx;

  const Row rows[] = {
      {"hmac", [&] { return zor_hmac_batch(hmac, 2); }, [&](uint32_t i) { return hmac[i].status; }, same, 2},
      {"hmac_with_kdf", [&] { return zor_hmac_with_kdf_batch(&hkdf, 1); }, [&](uint32_t) { return hkdf.status; }, same, 1},
      {"cmac", [&] { return zor_cmac_batch(&cmac, 1); }, [&](uint32_t) { return cmac.status; }, same, 1},
      {"kdf", [&] { return zor_kdf_batch(&kdf, 1); }, [&](uint32_t) { return kdf.status; },
       [&] { return kdf.new_key_id == 0x82000000u; }, 1},
      {"ecc_encrypt_psp", [&] { return zor_ecc_encrypt_psp_batch(&enc, 1); }, [&](uint32_t) { return enc.status; },
       [&] { return memcmp(rec.data(), rec0.data(), 160) == 0; }, 1},
      {"rsa_sign", [&] { return zor_rsa_sign_batch(&sign, 1); }, [&](uint32_t) { return sign.status; },
       [&] { return sig == sig0 && sign.sign_data_len == 256; }, 1},
      {"rsa_decrypt", [&] { return zor_rsa_decrypt_batch(&dec, 1); }, [&](uint32_t) { return dec.status; },
       [&] { return sig == sig0 && dec.dest_len == 256; }, 1},
      {"hmac_init", [&] { return zor_hmac_init_batch(&start, 1); }, [&](uint32_t) { return start.status; },
       [&] { return memcmp(&start.ctx, &ctx0, sizeof ctx0) == 0; }, 1},
  };
  for (const Row &row : rows) Check(row);
}

}  // namespace
