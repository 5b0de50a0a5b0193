// SDF multi-part encryption from two threads on one session: they take
// turns on the session's encryption context (each operation's output
// equals OpenSSL's), and a thread's join buffer goes when the thread
// ends. Oracles: OpenSSL 3 and the C library's allocation counters.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/sdf_sym_support.h"

namespace {

using namespace qlx::test::sdf;
using namespace qlx::test::sdf::sym;

// One CTR operation in pieces 7 + 30 + 11 (bytes held back, then joined).
std::string Operation(void *s, void *h, uint32_t seed) {
  const Bytes key = KeyOf(kKinds[0]), iv = Pattern(16, seed), pt = Pattern(48, seed + 1);
  Bytes ivc = iv, ct;
  if (SDF_EncryptInit(s, h, SGD_SM4_CTR, ivc.data(), 16) != SDR_OK) return "init\n";
  size_t at = 0;
  for (uint32_t p : {7u, 30u, 11u}) {
    Bytes piece(pt.begin() + static_cast<long>(at), pt.begin() + static_cast<long>(at + p)), o(p + 16);
    uint32_t n = 0;
    if (SDF_EncryptUpdate(s, piece.data(), p, o.data(), &n) != SDR_OK) return "update\n";
    ct.insert(ct.end(), o.begin(), o.begin() + n);
    at += p;
  }
  Bytes last(16);
  uint32_t n = 0;
  if (SDF_EncryptFinal(s, last.data(), &n) != SDR_OK) return "final\n";
  ct.insert(ct.end(), last.begin(), last.begin() + n);
  return ct == Ossl(SGD_SM4, key, 0x20, iv, pt, true) ? "" : "output\n";
}

TEST(SdfSymThreads, TwoThreadsTakeTurnsOnOneSession) {
  SymMachine m(SymConfig(false));
  EXPECT_EQ(m.WithSession([&](void *s) -> std::string {
              void *h = Import(s, kKinds[0]);
              std::atomic<int> bad{0};
              std::vector<std::thread> ts;
              for (int t = 0; t < 2; ++t)
                ts.emplace_back([&, t] {
                  for (uint32_t i = 0; i < 8; ++i)
                    if (!Operation(s, h, static_cast<uint32_t>(t * 50) + i).empty()) bad.fetch_add(1);
                });
              for (auto &t : ts) t.join();
              return bad.load() == 0 ? "" : std::to_string(bad.load()) + " operations wrong";
            }),
            "");
}

TEST(SdfSymThreads, JoinBufferGoesWithItsThread) {
  SymMachine m(SymConfig(false));
  EXPECT_EQ(m.WithSession([&](void *s) -> std::string {
              void *h = Import(s, kKinds[0]);
              std::string e = Operation(s, h, 1);  // this thread's buffers exist from here on
              const size_t mapped = mallinfo2().hblkhd;
              for (int round = 0; round < 3; ++round) {
                std::thread t([&] { e += Operation(s, h, 2); });
                t.join();
              }
              if (mallinfo2().hblkhd > mapped) e += "a 2 MiB buffer outlived its thread\n";
              return e;
            }),
            "");
}

}  // namespace
