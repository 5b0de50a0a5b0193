// labels: sim;mp
// Two processes against one simulated firmware: process A imports KEK 7
// and a process B started afterwards exports under it (the key store is
// the firmware's, not a process's); then B exports a key over and over
// while A destroys it: B sees only status 0 and then 15, and every blob it
// got unwraps (OpenSSL) to the key's material.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/multiproc.h"
#include "tests/lib/zor/zor_key_oracle.h"

namespace {

using namespace qlx::test::zor;
using qlx::test::WaitChild;

constexpr uint32_t kKek = 0x02000001, kKek7 = 0x02000007, kVictim = 0x82000009;
const Bytes kKekKey = Unhex("00112233445566778899aabbccddeeff");
const Bytes kKek7Key = Unhex("7777777788888888999999990000aaaa");
const Bytes kVictimKey = Unhex("0123456789abcdeffedcba9876543210");

zor_key_wrap_req Req(uint32_t wrap, uint32_t key, zor_key_cipher *blob) {
  zor_key_wrap_req r{};
  r.wrap_key = wrap;
  r.wrap_auth = OwnAuth();
  r.key = key;
  r.key_auth = OwnAuth();
  r.padding = ZOR_PADDING_NONE;
  r.enc_key = blob;
  return r;
}

TEST(ZorExportMp, ImportInOneProcessExportInAnotherAndDestroyUnderAnExporter) {
  ZorMachine zm;
  ASSERT_EQ(zm.Start(Mode::kOffset), "");
  Seed(zm, kKek, kKekKey);
  Seed(zm, kVictim, kVictimKey);
  const uint64_t live = ZorMachine::Live();

  // A: KEK 7 imported under KEK 1.
  zor_key_cipher b{};
  b.key_code = ZOR_KT_KEK;
  const Bytes c = SymCipher(0x02, kKekKey, ZOR_PADDING_NONE, kKek7Key, true);
  b.length = static_cast<uint32_t>(c.size());
  memcpy(b.cipher, c.data(), c.size());
  zor_key_wrap_req imp = Req(kKek, kKek7, &b);
  ASSERT_EQ(zor_keyimport_decrypt_and_load_batch(&imp, 1), 0);
  ASSERT_EQ(imp.status, 0);
  ASSERT_EQ(imp.key, kKek7);

  // B, started after the import: exports the victim under KEK 7.
  const pid_t first = ForkAttached([] {
    zor_key_cipher out{};
    zor_key_wrap_req r = Req(kKek7, kVictim, &out);
    if (zor_symkey_encrypt_key_export_batch(&r, 1) != 0 || r.status != 0) return 1;
    return SymCipher(0x02, kKek7Key, ZOR_PADDING_NONE, BlobValue(out), false) == kVictimKey ? 0 : 2;
  });
  ASSERT_EQ(WaitChild(first, 60000), 0);

  // B exports while A destroys: B tells A when it has started and runs
  // until it has seen the key gone (status 15) several times.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t exporter = ForkAttached([&ready] {
    close(ready[0]);
    int gone = 0;
    bool told = false;
    for (int round = 0; round < 200000 && gone < 5; ++round) {
      zor_key_cipher out{};
      zor_key_wrap_req r = Req(kKek7, kVictim, &out);
      r.status = -9;
      if (zor_symkey_encrypt_key_export_batch(&r, 1) != 0) return 3;
      if (r.status == 15) {
        ++gone;
      } else if (r.status != 0 || gone > 0 ||
                 SymCipher(0x02, kKek7Key, ZOR_PADDING_NONE, BlobValue(out), false) != kVictimKey) {
        return 4;  // another status, a key back after it was gone, or a wrong blob
      }
      if (!told) {
        told = true;
        if (write(ready[1], "x", 1) != 1) return 5;
      }
    }
    return gone >= 5 ? 0 : 6;
  });
  close(ready[1]);
  char x = 0;
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  close(ready[0]);
  zor_key_destroy_req d{-9, kVictim, OwnAuth()};
  ASSERT_EQ(zor_key_destroy_batch(&d, 1), 0);
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(WaitChild(exporter, 120000), 0);
  EXPECT_TRUE(Material(zm, kVictim).empty());
  EXPECT_EQ(ZorMachine::Live(), live);
}

}  // namespace
