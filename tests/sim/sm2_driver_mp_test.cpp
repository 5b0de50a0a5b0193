// labels: sim;mp
// Four processes of four threads each run synchronous SM2 sign, verify,
// encryption and decryption at once on one simulated machine: kernel ccp
// driver (queue mode), mediated devices (slot mode) and vfio-pci through
// the device-broker daemon. Every signature and ciphertext is checked with
// OpenSSL in the child; afterwards no queue lock word and no vq DMA slot is
// left taken.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "ccp/alg/sm2/ccp_sm2.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/vq_dma_slots.h"
#include "qlx_ccp.h"
#include "soft/pk/sm2/sm2_oracle.h"
#include "tests/sim/ccp_sim_checks.h"
#include "tests/sim/sm2_device_fixture.h"
#include "tests/sim/sm2_ossl.h"
#include "support/ccp_machines.h"
#include "support/mp_tally.h"
#include "support/qlxd_start.h"
#include "support/sim_machine.h"

namespace {

using qlx::test::SimMachine;
// stage: bit set of the steps that failed (sign, verify, encrypt, decrypt).
using ThreadTally = qlx::test::Tally;

constexpr int kProcs = 4, kThreads = 4, kOps = 12;

using sm2test::OsslVerify;

bool OsslDecrypt(const uint8_t d[32], const uint8_t pub[64], const std::vector<uint8_t> &ct,
                 const std::vector<uint8_t> &want) {
  std::vector<uint8_t> m;
  return sm2test::OsslDecrypt(d, pub, ct, &m) && m == want;
}

void Worker(ThreadTally *t) {
  uint8_t d[32], pub[64];
  QLX_SM2_AKCIPHER_CTX ctx;
  if (qlx::test::InitWithNewKey(&ctx, d, pub) != 0) {
    t->bad++;
    return;
  }
  for (size_t i = 0; i < static_cast<size_t>(kOps); ++i) {
    uint8_t e[32], sig[64];
    size_t n = 64;
    RAND_bytes(e, 32);
    const bool signed_ok = qlx_ccp_sm2_akcipher_sign(&ctx, e, 32, sig, &n) == 0 && OsslVerify(pub, e, sig);
    const bool verified = signed_ok && qlx_ccp_sm2_akcipher_verify(&ctx, e, 32, sig, 64) == 0;
    const size_t mlen = 1 + i * 37;
    std::vector<uint8_t> msg(mlen), ct(mlen + 96), back(mlen);
    RAND_bytes(msg.data(), static_cast<int>(msg.size()));
    const bool enc = qlx_ccp_sm2_akcipher_encrypt(&ctx, msg.data(), msg.size(), ct.data(), &n) == 0 &&
                     OsslDecrypt(d, pub, ct, msg);
    const bool dec = enc && qlx_ccp_sm2_akcipher_decrypt(&ctx, ct.data(), ct.size(), back.data(), &n) == 0 &&
                     back == msg;
    if (signed_ok && verified && enc && dec) {
      t->ok++;
    } else {
      t->bad++;
      t->stage |= (signed_ok ? 0 : 1) | (verified || !signed_ok ? 0 : 2) | (enc ? 0 : 4) | (dec || !enc ? 0 : 8);
    }
  }
  if (qlx_ccp_sm2_akcipher_cleanup(&ctx) != 0) t->bad++;
}

void RunProcesses(const SimMachine &m) {
  (void)m;
  qlx::test::SharedTallies res(kProcs, kThreads);
  ASSERT_TRUE(res.mapped());
  const std::vector<int> rcs =
      qlx::test::RunThreadedChildren(res, [](int, ThreadTally *t) { Worker(t); }, 240000);
  qlx::test::ExpectTallies(rcs, res, [](int) { return kOps; });
  // A later process finds every lock word and slot free.
  qlx::test::ExpectQueuesAndSlotsFree();
}

TEST(Sm2DriverProcesses, KernelCcpQueueMode) {
  SimMachine m(qlx::test::KernelCcpMachine());
  RunProcesses(m);
}

TEST(Sm2DriverProcesses, MediatedDevicesSlotMode) {
  SimMachine m(qlx::test::MdevMachine(6));
  RunProcesses(m);
}

// Sixteen threads over the queues of vfio-pci devices held by the broker
// daemon: queues change hands all the time, so an encryption that gave its
// queue back before it had read its result from the queue's own area (the
// next holder staged its operands there) shows as wrong ciphertexts and
// signatures here.
TEST(Sm2DriverProcesses, VfioPciThroughTheDaemon) {
  SimMachine m(R"({"cpu": {"hypervisor": false},
    "devices": [
      {"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5, "numa_node": 0},
      {"bdf": "0000:06:00.2", "iommu_group": 8, "version": 6, "numa_node": 0}]})");
  qlx::test::QlxdGuard guard;
  int first_rc = -1;
  guard.pid = qlx::test::StartQlxd(m, &first_rc);
  ASSERT_GT(guard.pid, 0) << "qlxd did not start (" << first_rc << ")";
  RunProcesses(m);
}

}  // namespace
