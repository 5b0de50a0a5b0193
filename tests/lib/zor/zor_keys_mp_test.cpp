// labels: sim;mp
// Four processes at once against one simulated firmware: two convert data
// between two SM4 keys, one destroys keys one by one, one creates and
// destroys virtual instances and exports the device certificate. Every
// status a process sees must agree with the firmware's store dump
// afterwards (destroyed keys gone, the others and one instance left), and
// every converted output must be the OpenSSL SM4 encryption under the
// to-key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "qlx_vzor.h"
#include "qlx_zor_keys.h"
#include "support/multiproc.h"
#include "tests/lib/zor/zor_machine.h"

namespace {

using namespace qlx::test::zor;
using qlx::test::WaitChild;

// The dump checks at the end spell these ids out as text, so a change here must be repeated there.
constexpr uint32_t kFrom = 0x82000001, kTo = 0x02000001, kRounds = 20;
constexpr const char *kFromHex = "00112233445566778899aabbccddeeff", *kToHex = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// The padding is off, so the input must be whole 16-byte blocks and the output has the input's
// length; the spare 16 bytes are cut off by the final resize.
std::vector<uint8_t> Ecb(const char *hex, const std::vector<uint8_t> &in) {
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(in.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(c, out.data() + n, &m);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// The first code byte is 1 and the rest zero, the same bytes as the 01000000 that ends each seed
// line.
zor_auth_info Own() {
  zor_auth_info a{};
  a.type = ZOR_AUTH_OWN;
  a.code[0] = 1;
  return a;
}

TEST(ZorKeysMp, FourProcessesAgreeWithTheStore) {
  ZorMachine zm;
  ASSERT_EQ(zm.Start(Mode::kOffset), "");
  zm.Ctl(std::string("psp km seed 0 ") + std::to_string(kFrom) + " " + kFromHex + " 01000000");
  zm.Ctl(std::string("psp km seed 0 ") + std::to_string(kTo) + " " + kToHex + " 01000000");
  // One key for each round of the destroying process, numbered 1 to 20.
  for (uint32_t i = 1; i <= kRounds; ++i)
    zm.Ctl("psp km seed 0 " + std::to_string(ZOR_KEY_ID(0x86, i)) + " " + kFromHex + " 01000000");
  const std::vector<uint8_t> plain(64, 0x42), in = Ecb(kFromHex, plain), want = Ecb(kToHex, plain);

  // Each process body returns the round it failed in, counted from 1, so 0 can only mean that
  // every round passed.
  auto convert = [&] {
    for (uint32_t k = 1; k <= kRounds; ++k) {
      std::vector<uint8_t> src = in, out(96, 0);
      zor_key_convert_req r{};
      r.from = {0, kFrom, Own(), ZOR_PADDING_NONE, ZOR_CRYPT_MODE_ECB, nullptr, 64, src.data()};
      // The length goes in as the room, 96 bytes, and must come back as the 64 bytes produced.
      r.to = {0, kTo, Own(), ZOR_PADDING_NONE, ZOR_CRYPT_MODE_ECB, nullptr, 96, out.data()};
      if (zor_key_encrypt_convert_batch(&r, 1) != 0 || r.status != 0 || r.to.data_len != 64) return static_cast<int>(k);
      if (std::vector<uint8_t>(out.begin(), out.begin() + 64) != want) return static_cast<int>(k);
    }
    return 0;
  };
  auto destroy = [&] {
    for (uint32_t k = 1; k <= kRounds; ++k) {
      // The second id, 1001 to 1020, was never seeded: that record must get status 15 while the
      // batch returns 0 and its neighbour succeeds. This holds only while kRounds stays below
      // 1001.
      zor_key_destroy_req r[2] = {{-1, ZOR_KEY_ID(0x86, k), Own()}, {-1, ZOR_KEY_ID(0x86, 1000 + k), Own()}};
      if (zor_key_destroy_batch(r, 2) != 0 || r[0].status != 0 || r[1].status != 15) return static_cast<int>(k);
    }
    return 0;
  };
  auto instances = [&] {
    for (uint32_t k = 1; k <= kRounds; ++k) {
      uint16_t vid = 0;
      uint32_t len = 0;
      std::vector<uint8_t> cert(4096);
      if (vzor_create(0, nullptr, &vid, "mp") != 0 || vid == 0) return static_cast<int>(k);
      len = static_cast<uint32_t>(cert.size());
      if (zor_dev_pubkey_cert_export(0, cert.data(), &len) != 0 || memcmp(cert.data(), "QLXSIM-DEVCERT", 14) != 0)
        return static_cast<int>(k);
      // The last round keeps its instance, which is the single one the dump must show.
      if (k < kRounds && vzor_destroy_by_vid(vid) != 0) return static_cast<int>(k);
    }
    return 0;
  };
  // All four are forked before the first wait, so that their rounds can overlap.
  const pid_t kids[4] = {ForkAttached(convert, 60000), ForkAttached(convert, 60000), ForkAttached(destroy, 60000),
                         ForkAttached(instances, 60000)};
  for (pid_t p : kids) EXPECT_EQ(WaitChild(p, 240000), 0);

  const std::string d = zm.Ctl("psp km dump");
  EXPECT_EQ(qlx::test::psp::Count(d, "key=0x86"), 0u) << d;
  EXPECT_EQ(qlx::test::psp::Count(d, "key=0x82000001 "), 1u) << d;
  // The dump is matched without the leading zero of 0x02000001, and the trailing space stops a
  // longer id from matching.
  EXPECT_EQ(qlx::test::psp::Count(d, "key=0x2000001 "), 1u) << d;
  EXPECT_EQ(qlx::test::psp::Count(d, "instance vid="), 1u) << d;
  // Two converters of 20 rounds give 40. CountSub looks at 256 trace lines, so a larger kRounds
  // may need a longer trace.
  EXPECT_EQ(zm.CountSub(0x1128), 2 * kRounds);
  EXPECT_EQ(zm.CountSub(0x1106), kRounds);
}

}  // namespace
