// labels: sim;mp
// Four processes of four threads each sign (0x110A) and decrypt (the fast
// way, 0x1119) at once with the same two firmware keys: every signature
// verifies with OpenSSL and every plaintext is the one encrypted.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/multiproc.h"
#include "tests/lib/zor/zor_sm2_oracle.h"

namespace {

using namespace qlx::test::zor;
using qlx::test::WaitChild;

// Messages are encrypted once up front, then each forked process runs a worker in its threads that
// repeats a sign batch followed by a decrypt batch. A failure travels from the worker's false
// through a per-process count to the child's result, and the parent finally compares the machine's
// command totals.
constexpr uint32_t kSign = 0x0A000001, kEnc = 0x0B000001, kRounds = 6, kBatch = 4;

TEST(ZorSm2Mp, ProcessesAndThreadsShareTheKeys) {
  ZorMachine zm;
  ASSERT_EQ(zm.Start(Mode::kOffset), "");
  Sm2Fixture sk, ek;
  ASSERT_EQ(sk.Make(zm, kSign), "");
  ASSERT_EQ(ek.Make(zm, kEnc), "");
  std::vector<Bytes> msgs, recs;
  for (uint32_t i = 0; i < kBatch; ++i) {
    msgs.push_back(Rand(20 + i));
    recs.push_back(CipherRecord(Encrypt(ek.pk, msgs.back())));
  }
  // The messages and ciphertexts are only read here, while requests, digests and outputs are
  // locals, so the threads need no lock. A failure ends the worker at once, which also leaves the
  // command totals short.
  auto worker = [&]() -> bool {
    for (uint32_t round = 0; round < kRounds; ++round) {
      zor_ecc_sign_req s[kBatch] = {};
      zor_ecc_sig sig[kBatch];
      Bytes dg[kBatch];
      zor_ecc_decrypt_req d[kBatch] = {};
      Bytes out[kBatch];
      for (uint32_t i = 0; i < kBatch; ++i) {
        dg[i] = Rand(32);
        s[i] = {0, kSign, OwnAuth(), dg[i].data(), 32, &sig[i]};
        out[i].assign(msgs[i].size(), 0);
        d[i] = {0, kEnc, OwnAuth(), reinterpret_cast<const zor_ecc_cipher *>(recs[i].data()), out[i].data(),
                static_cast<uint32_t>(out[i].size())};
      }
      if (zor_ecc_sign_batch(s, kBatch) != 0 || zor_ecc_decrypt_batch(d, kBatch) != 0) return false;
      for (uint32_t i = 0; i < kBatch; ++i)
        if (s[i].status != 0 || !VerifyRaw(sk.pk, dg[i].data(), sig[i].r, sig[i].s) || d[i].status != 0 ||
            out[i] != msgs[i])
          return false;
    }
    return true;
  };
  auto process = [&] {
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) ts.emplace_back([&] { bad += worker() ? 0 : 1; });
    for (auto &t : ts) t.join();
    return bad.load();
  };
  pid_t kids[4];
  // All children are forked before the first wait, so that they can overlap.
  for (pid_t &k : kids) k = ForkAttached(process, 60000);
  for (pid_t k : kids) EXPECT_EQ(WaitChild(k, 240000), 0);
  // Commands are counted, not requests: 4 processes x 4 threads x 6 rounds is 96, though 384
  // digests are signed.
  EXPECT_EQ(zm.CountSub(0x110A), 4u * 4 * kRounds);
  EXPECT_EQ(zm.CountSub(0x1119), 4u * 4 * kRounds);
}

}  // namespace
