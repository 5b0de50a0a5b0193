// labels: sim;mp
// The SM3 and SHA-2 drivers under load: 4 processes x 4 threads run SM3,
// SHA-256 and SHA-512 streams of mixed sizes (buffered only, one run,
// chunked, slot-sized) on machines with two co-processors behind the
// kernel ccp driver, the maker's module (mediated devices) and vfio-pci
// through the device-broker daemon; every digest is checked against
// OpenSSL and every lock word is free afterwards. Two threads interleaving
// SHA-512 and SM3 on two queues of one device keep their LSB contexts
// apart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ccp/alg/sha2/sha2_ccp.h"
#include "ccp/alg/sm3/sm3_ccp.h"
#include "ccp/ccp_queue_pool.h"
#include "qlx_ccp.h"
#include "support/ccp_machines.h"
#include "support/multiproc.h"
#include "support/qlxd_start.h"
#include "tests/ccp/alg/hash_machines.h"

namespace {

using namespace qlx::test::hash;
using qlx::test::SimMachine;

constexpr int kProcs = 4, kThreads = 4, kStreams = 12;

uint64_t Next(uint64_t *s) {
  *s ^= *s << 13;
  *s ^= *s >> 7;
  *s ^= *s << 17;
  return *s;
}

// One stream of algorithm |alg| (0 SM3, 1 SHA-256, 2 SHA-512) over |msg|
// in random updates; true when the digest matches OpenSSL's.
bool Stream(int alg, const std::vector<uint8_t> &msg, uint64_t *seed) {
  std::vector<uint8_t> md(alg == 2 ? 64 : 32);
  const EVP_MD *oracle = alg == 0 ? EVP_sm3() : alg == 1 ? EVP_sha256() : EVP_sha512();
  QLX_SM3_DIGEST_CTX sm3 = {};
  QLX_SHA2_DIGEST_CTX sha = {};
  int rc = alg == 0 ? qlx_ccp_sm3_digest_init(&sm3)
                    : qlx_ccp_sha2_digest_init(&sha, alg == 1 ? CCP_SHA2_TYPE_256 : CCP_SHA2_TYPE_512);
  for (size_t off = 0; rc == 0 && off < msg.size();) {
    size_t n = 1 + Next(seed) % 9000;
    if (n > msg.size() - off) n = msg.size() - off;
    rc = alg == 0 ? qlx_ccp_sm3_digest_update(&sm3, msg.data() + off, n)
                  : qlx_ccp_sha2_digest_update(&sha, msg.data() + off, n);
    off += n;
  }
  if (rc == 0) rc = alg == 0 ? qlx_ccp_sm3_digest_final(&sm3, md.data()) : qlx_ccp_sha2_digest_final(&sha, md.data());
  if (alg == 0) (void)qlx_ccp_sm3_digest_cleanup(&sm3);
  else (void)qlx_ccp_sha2_digest_cleanup(&sha);
  return rc == 0 && md == Digest(oracle, msg.data(), msg.size());
}

struct Tally {
  int ok[kThreads], bad[kThreads];
  int init_rc;
};

void Worker(int seed, int *ok, int *bad) {
  uint64_t s = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(seed + 1) + static_cast<uint64_t>(getpid());
  for (int i = 0; i < kStreams; ++i) {
    static const size_t kSizes[] = {0, 100, 4096, 5000, 20000, 70000, 300000};
    const std::vector<uint8_t> msg = Random(kSizes[Next(&s) % 7] + Next(&s) % 64);
    (Stream(static_cast<int>((i + seed) % 3), msg, &s) ? *ok : *bad) += 1;
  }
}

void RunProcesses(const SimMachine &m) {
  (void)m;
  auto *res = static_cast<Tally *>(mmap(nullptr, sizeof(Tally) * kProcs, PROT_READ | PROT_WRITE,
                                        MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(res, MAP_FAILED);
  std::memset(res, 0, sizeof(Tally) * kProcs);
  const std::vector<int> rcs = qlx::test::RunChildren(
      kProcs,
      [&](int p) {
        res[p].init_rc = qlx_ccp_init(0);
        if (res[p].init_rc != 0) return 2;
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t) ts.emplace_back(Worker, p * kThreads + t, &res[p].ok[t], &res[p].bad[t]);
        for (auto &t : ts) t.join();
        qlx_ccp_destroy();
        return 0;
      },
      300000);
  for (int p = 0; p < kProcs; ++p) {
    EXPECT_EQ(rcs[p], 0) << "child " << p;
    EXPECT_EQ(res[p].init_rc, 0) << p;
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(res[p].bad[t], 0) << p << "/" << t;
      EXPECT_EQ(res[p].ok[t], kStreams) << p << "/" << t;
    }
  }
  munmap(res, sizeof(Tally) * kProcs);
  ASSERT_EQ(qlx_ccp_init(0), 0);
  for (int vq = 0; vq < CCP_MAX_VQ; ++vq)
    if (ccp_vq_queue(vq) != nullptr) {
      const int st = ccp_get_state(vq);
      EXPECT_TRUE(st == 0 || st == 1) << "vq " << vq << " lock word " << st;
    }
  qlx_ccp_destroy();
}

TEST(HashDriversMultiProcess, KernelCcpNodes) {
  SimMachine m(qlx::test::KernelCcpMachine());
  RunProcesses(m);
}

TEST(HashDriversMultiProcess, MediatedDevices) {
  SimMachine m(qlx::test::MdevMachine(6));
  RunProcesses(m);
}

TEST(HashDriversMultiProcess, VfioThroughTheDaemon) {
  SimMachine m(R"({"cpu": {"hypervisor": false}, "devices": [
      {"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5, "numa_node": 0},
      {"bdf": "0000:06:00.2", "iommu_group": 8, "version": 6, "numa_node": 0}]})");
  qlx::test::QlxdGuard guard;
  int first_rc = -1;
  guard.pid = qlx::test::StartQlxd(m, &first_rc);
  ASSERT_GT(guard.pid, 0) << "qlxd did not start (" << first_rc << ")";
  RunProcesses(m);
}

// Two threads interleave SHA-512 and SM3 streams on the queues of one
// device, whose hash LSB contexts do not overlap (SHA-512's spans two
// slots).
TEST(HashDriversLsb, Sha512AndSm3OnQueuesOfOneDeviceKeepApart) {
  SimMachine m(OneDeviceMachine(Kind::kVfio, 6));
  ASSERT_EQ(qlx_ccp_init(0), 0);
  std::vector<int> slots;
  for (int v = 0; v < CCP_MAX_VQ; ++v)
    if (const ccp_cmd_queue *q = ccp_vq_queue(v)) slots.push_back(q->lsb_hash_slot);
  ASSERT_EQ(slots.size(), 5u);
  for (size_t i = 0; i < slots.size(); ++i)
    for (size_t j = i + 1; j < slots.size(); ++j)
      EXPECT_TRUE(slots[i] + 1 < slots[j] || slots[j] + 1 < slots[i]) << slots[i] << " " << slots[j];
  std::atomic<int> bad{0};
  auto run = [&](int alg, int seed) {
    uint64_t s = 0x1234567ull + static_cast<uint64_t>(seed);
    for (int i = 0; i < 60; ++i)
      if (!Stream(alg, Random(5000 + Next(&s) % 40000), &s)) bad++;
  };
  std::thread t1(run, 2, 1), t2(run, 0, 2);
  t1.join();
  t2.join();
  EXPECT_EQ(bad.load(), 0);
  qlx_ccp_destroy();
}

}  // namespace
