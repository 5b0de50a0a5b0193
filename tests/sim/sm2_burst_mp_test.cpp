// labels: sim;mp
// Two processes each run 80-group SM2 batches (sign and verify of 1,600
// requests) beside slot-mode signers on the same vqs of a mediated-device
// machine: every signature checks with OpenSSL, every verify result is
// right (a bad signature in each batch fails only there), and afterwards
// no queue lock word and no vq DMA slot is left taken.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <vector>

#include "ccp/alg/sm2/ccp_sm2.h"
#include "ccp/alg/sm2/sm2_burst.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/vq_dma_slots.h"
#include "qlx_ccp.h"
#include "support/ccp_machines.h"
#include "support/mp_tally.h"
#include "support/sim_machine.h"
#include "tests/sim/ccp_sim_checks.h"
#include "tests/sim/sm2_device_fixture.h"
#include "tests/sim/sm2_ossl.h"

namespace {

using qlx::test::SimMachine;
using qlx::test::Tally;

constexpr int kProcs = 2, kBatch = 1600, kRounds = 2, kSigners = 2, kOps = 20;

// Sign and verify batches of 1,600 (80 groups each), checked request by
// request.
void BatchWorker(Tally *t) {
  uint8_t d[32], pub[64];
  sm2test::OsslKeyPair(d, pub);
  std::vector<std::array<uint8_t, 32>> e(kBatch);
  std::vector<std::array<uint8_t, 64>> sig(kBatch);
  std::vector<size_t> len(kBatch);
  std::vector<sm2_sign_burst_req> sr(kBatch);
  std::vector<sm2_verify_burst_req> vr(kBatch);
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kBatch; ++i) {
      RAND_bytes(e[i].data(), 32);
      sr[i] = {e[i].data(), sig[i].data(), &len[i], d, 7};
    }
    if (qlx_ccp_sm2_akcipher_sign_burst(sr.data(), kBatch) != 0) t->bad++;
    for (int i = 0; i < kBatch; ++i) {
      if (sr[i].result == 0 && len[i] == 64 && sm2test::OsslVerify(pub, e[i].data(), sig[i].data())) t->ok++;
      else t->bad++;
      vr[i] = {e[i].data(), sig[i].data(), pub, 7};
    }
    const int badone = (round * 577 + 13) % kBatch;
    sig[badone][5] ^= 1;
    if (qlx_ccp_sm2_akcipher_verify_burst(vr.data(), kBatch) != -1) t->bad++;
    for (int i = 0; i < kBatch; ++i) {
      if (vr[i].result == (i == badone ? -1 : 0)) t->ok++;
      else t->bad++;
    }
  }
}

// Synchronous signers (slot mode on mediated devices) on the same vqs.
void SlotSigner(Tally *t) {
  uint8_t d[32], pub[64];
  QLX_SM2_AKCIPHER_CTX ctx;
  if (qlx::test::InitWithNewKey(&ctx, d, pub) != 0) {
    t->bad++;
    return;
  }
  for (int i = 0; i < kOps; ++i) {
    uint8_t e[32], sig[64];
    size_t n = 0;
    RAND_bytes(e, 32);
    if (qlx_ccp_sm2_akcipher_sign(&ctx, e, 32, sig, &n) == 0 && sm2test::OsslVerify(pub, e, sig) &&
        qlx_ccp_sm2_akcipher_verify(&ctx, e, 32, sig, 64) == 0)
      t->ok++;
    else
      t->bad++;
  }
  if (qlx_ccp_sm2_akcipher_cleanup(&ctx) != 0) t->bad++;
}

TEST(Sm2BurstProcesses, BatchesBesideSlotModeSigners) {
  SimMachine m(qlx::test::MdevMachine(6));
  // Thread 0 of each child runs the batches, the others sign one by one.
  qlx::test::SharedTallies res(kProcs, 1 + kSigners);
  ASSERT_TRUE(res.mapped());
  const std::vector<int> rcs = qlx::test::RunThreadedChildren(
      res, [](int t, Tally *tally) { t == 0 ? BatchWorker(tally) : SlotSigner(tally); }, 480000);
  qlx::test::ExpectTallies(rcs, res, [](int t) { return t == 0 ? kRounds * 2 * kBatch : kOps; });
  qlx::test::ExpectQueuesAndSlotsFree();
}

}  // namespace
