// labels: sim;mp
// SDF symmetric requests on the shared request ring: 4 processes x 2
// threads batching SM4 requests (outputs equal OpenSSL, commands of more
// than one request); the pool blocks of 65,536 and 65,537-byte requests
// (the thread's block, a block of the call's own) hold no data afterwards;
// a caller whose batch is held past the time-out gets SDR_EXT_TIMEOUT with
// its IV and output untouched while the late batch completes, and its next
// request is right. Oracles: OpenSSL 3 and the simulated firmware's trace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sdf/sdf_pool.h"
#include "support/multiproc.h"
#include "tests/sim/sdf_sym_support.h"

namespace {

using namespace qlx::test::sdf;
using namespace qlx::test::sdf::sym;

constexpr int kProcs = 4, kThreads = 2, kCalls = 12;

// One SM4 request of |len| bytes in |mode| checked against OpenSSL.
std::string OneSm4(void *s, void *h, uint32_t mode, uint32_t len, uint32_t seed) {
  const Bytes key = KeyOf(kKinds[0]), iv0 = Pattern(16, seed), pt = Pattern(len, seed + 1);
  Bytes iv = iv0, ct(len), next;
  uint32_t n = 0;
  const int rc = SDF_Encrypt(s, h, SGD_SM4 | mode, iv.data(), const_cast<uint8_t *>(pt.data()), len, ct.data(), &n);
  const Bytes want = Ossl(SGD_SM4, key, mode, iv0, pt, true, &next);
  if (rc != SDR_OK || ct != want || (mode != 0x01 && iv != next))
    return "len " + std::to_string(len) + " rc " + std::to_string(rc) + "\n";
  return "";
}

TEST(SdfSymRing, ProcessesAndThreadsBatch) {
  SymMachine m(SymConfig(false));
  m.Ctl("psp latency 1000");
  m.Ctl("psp km cost 200");
  const uint32_t lens[] = {16, 20, 1024, 65536, 65537, 48};
  const std::vector<int> rcs = qlx::test::RunChildren(
      kProcs,
      [&](int proc) -> int {
        qlx::test::PspAttach::ForgetInherited();
        void *d = nullptr, *s = nullptr;
        if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return 2;
        void *h = Import(s, kKinds[0]);
        if (h == nullptr) return 4;
        FixLevel(SDF_RING_SYM_CRYPT, 16);
        std::atomic<int> bad{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t)
          ts.emplace_back([&, t] {
            std::string e;
            for (int i = 0; i < kCalls; ++i) {
              const uint32_t mode = kModes[(i + t) % 5];
              const uint32_t len = mode <= 0x02 ? lens[i % 6] / 16 * 16 : lens[i % 6];  // ECB, CBC: whole blocks
              e += OneSm4(s, h, mode, len, static_cast<uint32_t>(proc * 100 + t * 10 + i));
            }
            if (!e.empty()) {
              std::fprintf(stderr, "process %d thread %d: %s", proc, t, e.c_str());
              bad.fetch_add(1);
            }
          });
        for (auto &t : ts) t.join();
        SDF_CloseDevice(d);
        return bad.load() == 0 ? 0 : 3;
      },
      120000);
  for (int rc : rcs) EXPECT_EQ(rc, 0);
  size_t sum = 0, lines = 0, largest = 0;
  m.Counts("0x1110", &sum, &lines, &largest);
  // Every request ran once (the imports send none of this sub-command).
  EXPECT_EQ(sum, static_cast<size_t>(kProcs * kThreads * kCalls));
  std::printf("symmetric requests: %zu in %zu commands, largest %zu\n", sum, lines, largest);
  EXPECT_GT(largest, 1u) << "no batch above 1 in " << lines << " commands";
}

// No trace of a request's data stays in the shared pool: the thread's
// block (65,536 bytes) and a block of the call's own (65,537) are wiped.
TEST(SdfSymRing, PoolBlocksHoldNoDataAfterwards) {
  SymMachine m(SymConfig(false));
  EXPECT_EQ(m.WithSession([&](void *s) -> std::string {
              void *h = Import(s, kKinds[0]);
              FixLevel(SDF_RING_SYM_CRYPT, 16);
              std::string e;
              const auto *head = static_cast<const sdf_pool_head *>(g_sdf_mem_pool);
              void *block = nullptr;
              for (uint32_t len : {65536u, 65537u}) {
                const uint64_t in_use = head->blocks_in_use;
                const Bytes pt = Pattern(len, 77), iv0(16, 5);
                Bytes iv = iv0, ct(len);
                uint32_t n = 0;
                if (SDF_Encrypt(s, h, SGD_SM4_CTR, iv.data(), const_cast<uint8_t *>(pt.data()), len, ct.data(), &n) !=
                    SDR_OK)
                  e += "encrypt " + std::to_string(len) + "\n";
                if (len == 65536) block = sdf_sm4_alloc_data;
                if (block == nullptr || sdf_sm4_alloc_data != block) e += "thread block not used or replaced\n";
                if (len == 65537 && head->blocks_in_use != in_use) e += "own block kept\n";
                const auto *area = reinterpret_cast<const uint8_t *>(head) + SDF_POOL_HEAD_SIZE;
                for (const Bytes *data : std::vector<const Bytes *>{&pt, &ct}) {
                  if (memmem(area, SDF_MEM_POOL_SIZE, data->data() + 1000, 64) != nullptr)
                    e += std::to_string(len) + ": data left in the pool\n";
                }
              }
              return e;
            }),
            "");
}

// The batch that holds a follower's request is stopped inside the batch
// call until the follower gave up after the time-out.
std::atomic<int> g_phase{0};  // 1 leader elected, 2 follower posted, 3 follower returned
thread_local bool t_leader = false;

void WaitPhase(int p) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_phase.load() < p && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Stop(int point, int ring, uint32_t) {
  if (ring != SDF_RING_SYM_CRYPT) return;
  if (t_leader && point == SDF_RING_STOP_ELECTED) {
    g_phase.store(1);
    WaitPhase(2);
  } else if (t_leader && point == SDF_RING_STOP_IN_BATCH) {
    WaitPhase(3);
  } else if (!t_leader && point == SDF_RING_STOP_POSTED) {
    g_phase.store(2);
  }
}

TEST(SdfSymRing, HeldBatchTimesOut) {
  SymMachine m(SymConfig(false));
  EXPECT_EQ(InChild([&]() -> std::string {
              setenv("ZOR_TIMEOUT_MS", "400", 1);
              void *d = nullptr, *s = nullptr;
              if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
              void *h = Import(s, kKinds[0]);
              FixLevel(SDF_RING_SYM_CRYPT, 8);
              __atomic_store_n(&sdf_ring_test_stop, &Stop, __ATOMIC_RELEASE);
              std::string leader_err, e;
              std::thread leader([&] {
                t_leader = true;
                leader_err = OneSm4(s, h, 0x02, 64, 1);
              });
              WaitPhase(1);
              const Bytes key = KeyOf(kKinds[0]), pt = Pattern(48, 9);
              Bytes iv(16, 0xA5), out(48, 0x5A);
              uint32_t n = 0x77;
              const int rc = SDF_Encrypt(s, h, SGD_SM4_CBC, iv.data(), const_cast<uint8_t *>(pt.data()), 48, out.data(),
                                         &n);
              if (rc != static_cast<int>(SDR_EXT_TIMEOUT)) e += "held: " + std::to_string(rc) + "\n";
              if (iv != Bytes(16, 0xA5) || out != Bytes(48, 0x5A) || n != 0x77) e += "IV or output touched\n";
              g_phase.store(3);
              leader.join();
              __atomic_store_n(&sdf_ring_test_stop, nullptr, __ATOMIC_RELEASE);
              e += leader_err;
              e += OneSm4(s, h, 0x02, 48, 9);  // the next request is intact
              e += OneSm4(s, h, 0x20, 65536, 10);
              SDF_CloseDevice(d);
              return e;
            }),
            "");
}

}  // namespace
