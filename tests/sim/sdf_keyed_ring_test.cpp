// labels: sim;mp
// Import-and-crypt and KDF-and-crypt requests on the shared request ring
// (sub-rings 3 and 4): 4 processes x 2 threads batching SM4 requests
// (outputs equal OpenSSL, commands of more than one request); where the
// pool block of a KDF request lies (the thread's block while IV, data,
// output and KDF data fit it, one of the call's own beyond) and that no
// data stays in the pool; a caller whose batch is held past the time-out
// gets SDR_EXT_TIMEOUT with its IV, output and length untouched, and its
// next request is right. Oracles: OpenSSL 3 and the simulated firmware's
// trace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sdf/sdf_pool.h"
#include "sdf/sym/sym_stage.h"
#include "support/multiproc.h"
#include "tests/sim/sdf_keyed_crypt_support.h"

namespace {

using namespace qlx::test::sdf;
using namespace qlx::test::sdf::keyed;

constexpr int kProcs = 4, kThreads = 2, kCalls = 12;
const Bytes kData = {'r', 'i', 'n', 'g', '-', 'k', 'd', 'f'};

// One SM4 request of |len| bytes in |mode|: wrapped by the KEK (|kdf|
// false) or derived from the derivation KEK with |kdf_data|, against
// OpenSSL.
std::string OneRequest(void *s, bool kdf, uint32_t mode, uint32_t len, uint32_t seed,
                       const Bytes &kdf_data = kData) {
  const Bytes key = kdf ? Kbkdf(kKdfValue, kdf_data, 16) : Pattern(16, 40), iv0 = Pattern(16, seed),
              pt = Pattern(len, seed + 1);
  Bytes iv = iv0, ct(len), next, wrapped = KekWrap(key);
  uint32_t n = 0;
  auto *in = const_cast<uint8_t *>(pt.data());
  const int rc =
      kdf ? VQSDF_KDFAndEncrypt(s, 128, SGD_SM4 | mode, 0x02, kKdfKek, const_cast<uint8_t *>(kdf_data.data()),
                                static_cast<uint32_t>(kdf_data.size()), iv.data(), in, len, ct.data(), &n)
          : VQSDF_ImportKeyWithKEKAndEncrypt(s, SGD_SM4, kKek, wrapped.data(), 16, SGD_SM4 | mode, iv.data(), in, len,
                                             ct.data(), &n);
  const Bytes want = sym::Ossl(SGD_SM4, key, mode, iv0, pt, true, &next);
  if (rc != SDR_OK || ct != want || n != len || (mode != 0x01 && iv != next))
    return std::string(kdf ? "kdf" : "import") + " len " + std::to_string(len) + " rc " + std::to_string(rc) + "\n";
  return "";
}

TEST(SdfKeyedRing, ProcessesAndThreadsBatch) {
  KeyedMachine m;
  m.Ctl("psp latency 1000");
  m.Ctl("psp km cost 200");
  const uint32_t lens[] = {16, 20, 1024, 65536, 48, 4096};
  const std::vector<int> rcs = qlx::test::RunChildren(
      kProcs,
      [&](int proc) -> int {
        qlx::test::PspAttach::ForgetInherited();
        void *d = nullptr, *s = nullptr;
        if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return 2;
        sym::FixLevel(SDF_RING_SYM_ENCKEY, 16);
        sym::FixLevel(SDF_RING_SYM_KDF, 16);
        std::atomic<int> bad{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t)
          ts.emplace_back([&, t] {
            std::string e;
            for (int i = 0; i < kCalls; ++i) {
              const uint32_t mode = kModes[(i + t) % 5];
              const uint32_t len = mode <= 0x02 ? lens[i % 6] / 16 * 16 : lens[i % 6];  // ECB, CBC: whole blocks
              e += OneRequest(s, (i + proc) % 2 == 0, mode, len, static_cast<uint32_t>(proc * 100 + t * 10 + i));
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
  for (const char *sub : {"0x1115", "0x1116"}) {
    size_t sum = 0, lines = 0, largest = 0;
    m.Counts(sub, &sum, &lines, &largest);
    EXPECT_EQ(sum, static_cast<size_t>(kProcs * kThreads * kCalls / 2)) << sub;
    std::printf("%s: %zu requests in %zu commands, largest %zu\n", sub, sum, lines, largest);
    EXPECT_GT(largest, 1u) << sub << ": no batch above 1 in " << lines << " commands";
  }
}

// The pool blocks in use while the batch runs (read at the leader's stop
// point, the caller leading its own batch).
std::atomic<uint64_t> g_in_batch{0};
void CountBlocks(int point, int ring, uint32_t) {
  if (ring == SDF_RING_SYM_KDF && point == SDF_RING_STOP_IN_BATCH)
    g_in_batch.store(static_cast<const sdf_pool_head *>(g_sdf_mem_pool)->blocks_in_use);
}

// 16 bytes of data with 70,000 bytes of KDF data (70,048 in all) fit the
// thread's block; with 131,057 (131,105 in all) the request takes a block
// of its own, returned afterwards. No data is left in the pool.
TEST(SdfKeyedRing, KdfBlocksAndWipe) {
  KeyedMachine m;
  EXPECT_EQ(m.WithSession([&](void *s) -> std::string {
              sym::FixLevel(SDF_RING_SYM_KDF, 16);
              __atomic_store_n(&sdf_ring_test_stop, &CountBlocks, __ATOMIC_RELEASE);
              std::string e = OneRequest(s, true, 0x02, 32, 1);  // the thread's block taken
              const auto *head = static_cast<const sdf_pool_head *>(g_sdf_mem_pool);
              void *thread_block = sdf_sm4_alloc_data;
              struct Row {
                uint32_t kdf_len;
                bool own;
              };
              for (const Row r : {Row{70000, false}, Row{131057, true}}) {
                const uint64_t before = head->blocks_in_use;
                const Bytes kdf = Pattern(r.kdf_len, r.kdf_len);
                e += OneRequest(s, true, 0x20, 16, 2, kdf);
                const uint64_t during = g_in_batch.load();
                if (during != before + (r.own ? 1 : 0) || head->blocks_in_use != before)
                  e += std::to_string(r.kdf_len) + ": blocks " + std::to_string(before) + " " +
                       std::to_string(during) + " " + std::to_string(head->blocks_in_use) + "\n";
                if (sdf_sm4_alloc_data != thread_block) e += "thread block replaced\n";
                const auto *area = reinterpret_cast<const uint8_t *>(head) + SDF_POOL_HEAD_SIZE;
                if (memmem(area, SDF_MEM_POOL_SIZE, kdf.data() + 1000, 64) != nullptr)
                  e += std::to_string(r.kdf_len) + ": KDF data left in the pool\n";
              }
              __atomic_store_n(&sdf_ring_test_stop, nullptr, __ATOMIC_RELEASE);
              return e;
            }),
            "");
}

// An import request of 70,000 bytes (143,128 with its blob) takes a block
// of its own; neither its data nor its wrapped key stays in the pool.
// Sizes are 64-bit: a request whose block would pass the pool (here 2 x
// 4 GiB, which 32 bits would wrap to 3,096 bytes) goes the direct way.
TEST(SdfKeyedRing, ImportBlockWipedAndOversizeDirect) {
  KeyedMachine m;
  EXPECT_EQ(m.WithSession([&](void *s) -> std::string {
              sym::FixLevel(SDF_RING_SYM_ENCKEY, 16);
              std::string e = OneRequest(s, false, 0x20, 70000, 5);
              const auto *head = static_cast<const sdf_pool_head *>(g_sdf_mem_pool);
              const auto *area = reinterpret_cast<const uint8_t *>(head) + SDF_POOL_HEAD_SIZE;
              const Bytes pt = Pattern(70000, 6), wrapped = KekWrap(Pattern(16, 40));
              if (memmem(area, SDF_MEM_POOL_SIZE, pt.data() + 1000, 64) != nullptr) e += "data left in the pool\n";
              if (memmem(area, SDF_MEM_POOL_SIZE, wrapped.data(), 16) != nullptr) e += "wrapped key left in the pool\n";
              bool own = true;
              const uint64_t huge = 2 * uint64_t{0xFFFFFFF0u} + 16 + 3112;  // 3,096 as a 32-bit sum
              if (sdf_sym_stage_block(SDF_RING_SYM_ENCKEY, huge, &own) != nullptr || own)
                e += "a block beyond the pool was given\n";
              void *small = sdf_sym_stage_block(SDF_RING_SYM_ENCKEY, huge & 0xFFFFFFFFu, &own);
              if (small == nullptr || small != sdf_sm4_alloc_data || own)
                e += "the thread's block not given for a small request\n";
              return e;
            }),
            "");
}

// The batch that holds a follower's request is stopped inside the batch
// call until the follower gave up after the time-out.
std::atomic<int> g_phase{0};  // 1 leader elected, 2 follower posted, 3 follower returned
std::atomic<int> g_ring{SDF_RING_SYM_ENCKEY};
thread_local bool t_leader = false;

void WaitPhase(int p) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_phase.load() < p && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Stop(int point, int ring, uint32_t) {
  if (ring != g_ring.load()) return;
  if (t_leader && point == SDF_RING_STOP_ELECTED) {
    g_phase.store(1);
    WaitPhase(2);
  } else if (t_leader && point == SDF_RING_STOP_IN_BATCH) {
    WaitPhase(3);
  } else if (!t_leader && point == SDF_RING_STOP_POSTED) {
    g_phase.store(2);
  }
}

TEST(SdfKeyedRing, HeldBatchTimesOut) {
  KeyedMachine m;
  for (int ring : {SDF_RING_SYM_ENCKEY, SDF_RING_SYM_KDF}) {
    const bool kdf = ring == SDF_RING_SYM_KDF;
    EXPECT_EQ(InChild([&]() -> std::string {
                setenv("ZOR_TIMEOUT_MS", "400", 1);
                void *d = nullptr, *s = nullptr;
                if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
                sym::FixLevel(ring, 8);
                g_ring.store(ring);
                g_phase.store(0);
                __atomic_store_n(&sdf_ring_test_stop, &Stop, __ATOMIC_RELEASE);
                std::string leader_err, e;
                std::thread leader([&] {
                  t_leader = true;
                  leader_err = OneRequest(s, kdf, 0x02, 64, 1);
                });
                WaitPhase(1);
                const Bytes pt = Pattern(48, 9), wrapped = KekWrap(Pattern(16, 40));
                Bytes iv(16, 0xA5), out(48, 0x5A);
                uint32_t n = 0x77;
                auto *in = const_cast<uint8_t *>(pt.data());
                const int rc =
                    kdf ? VQSDF_KDFAndEncrypt(s, 128, SGD_SM4_CBC, 0x02, kKdfKek, const_cast<uint8_t *>(kData.data()),
                                              static_cast<uint32_t>(kData.size()), iv.data(), in, 48, out.data(), &n)
                        : VQSDF_ImportKeyWithKEKAndEncrypt(s, SGD_SM4, kKek, const_cast<uint8_t *>(wrapped.data()), 16,
                                                           SGD_SM4_CBC, iv.data(), in, 48, out.data(), &n);
                if (rc != static_cast<int>(SDR_EXT_TIMEOUT)) e += "held: " + std::to_string(rc) + "\n";
                if (iv != Bytes(16, 0xA5) || out != Bytes(48, 0x5A) || n != 0x77) e += "IV, output or length touched\n";
                g_phase.store(3);
                leader.join();
                __atomic_store_n(&sdf_ring_test_stop, nullptr, __ATOMIC_RELEASE);
                e += leader_err;
                e += OneRequest(s, kdf, 0x02, 48, 9);  // the next request is intact
                e += OneRequest(s, kdf, 0x20, 65536, 10);
                SDF_CloseDevice(d);
                return e;
              }),
              "")
        << (kdf ? "sub-ring 4" : "sub-ring 3");
  }
}

}  // namespace
