// labels: sim;mp
// Signatures and decryptions with the device keys from 8 threads in each
// of 4 processes at once, every command costing model time per batch
// entry: every signature verifies with OpenSSL (a distinct digest per
// caller), every plaintext is the caller's own, the firmware ran exactly
// one entry per request, and the ring put several requests into one
// command. Oracles: OpenSSL 3 and the simulator's command trace.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/multiproc.h"
#include "tests/sim/sdf_sm2_support.h"

namespace {

using namespace qlx::test::sdf;

constexpr int kProcs = 4, kThreads = 8, kSigns = 4, kDecrypts = 2;

// One caller's work; "" when every result was right.
std::string Caller(void *s, int proc, int thread, const Bytes &p5, const Bytes &q5) {
  std::string err;
  for (int i = 0; i < kSigns; ++i) {
    Bytes e(32);
    for (int j = 0; j < 32; ++j) e[j] = static_cast<uint8_t>(proc * 97 + thread * 31 + i * 7 + j);
    ECCSignature sig;
    const int rc = SDF_InternalSign_ECC(s, 5, e.data(), 32, &sig);
    const Bytes rs = RawSig(sig);
    if (rc != SDR_OK || !sm2test::OsslVerify(p5.data(), e.data(), rs.data()))
      err += "sign " + std::to_string(rc) + "\n";
  }
  for (int i = 0; i < kDecrypts; ++i) {
    Bytes m(20 + i * 300);
    for (size_t j = 0; j < m.size(); ++j) m[j] = static_cast<uint8_t>(proc + thread * 8 + i + j);
    const Bytes raw = sm2test::OsslEncrypt(q5.data(), m);
    std::vector<uint8_t> rec(168 + m.size());
    CipherRecord(raw, rec.data());
    Bytes out(m.size());
    uint32_t n = 0;
    const int rc =
        SDF_InternalDecrypt_ECC(s, 5, SGD_SM2_3, reinterpret_cast<ECCCipher *>(rec.data()), out.data(), &n);
    if (rc != SDR_OK || out != m) err += "decrypt " + std::to_string(rc) + "\n";
  }
  return err;
}

TEST(SdfSm2Mp, ThreadsAndProcessesShareTheRing) {
  Sm2Machine m(Config());
  m.Ctl("psp latency 1000");
  m.Ctl("psp km cost 200");
  const Bytes p5 = Sm2Pub(FromHex(kSignD)), q5 = Sm2Pub(FromHex(kEncD));
  const std::vector<int> rcs = qlx::test::RunChildren(
      kProcs,
      [&](int proc) -> int {
        qlx::test::PspAttach::ForgetInherited();
        void *d = nullptr, *s = nullptr;
        std::string pw = "password-5";
        if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK ||
            SDF_GetPrivateKeyAccessRight(s, 5, reinterpret_cast<uint8_t *>(pw.data()), 10) != SDR_OK)
          return 2;
        FixLevel(SDF_RING_ECC_SIGN, 16);
        FixLevel(SDF_RING_ECC_DECRYPT, 16);
        std::atomic<int> bad{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t)
          ts.emplace_back([&, t] {
            const std::string e = Caller(s, proc, t, p5, q5);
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
  m.Counts("0x110a", &sum, &lines, &largest);
  EXPECT_EQ(sum, static_cast<size_t>(kProcs * kThreads * kSigns));
  std::printf("signatures: %zu entries in %zu commands, largest %zu\n", sum, lines, largest);
  EXPECT_GT(largest, 1u) << "no signature batch above 1 in " << lines << " commands";
  m.Counts("0x110c", &sum, &lines, &largest);
  EXPECT_EQ(sum, static_cast<size_t>(kProcs * kThreads * kDecrypts));
  EXPECT_GT(largest, 1u) << "no decryption batch above 1 in " << lines << " commands";
}

}  // namespace
