// labels: sim
// SM2 encryption to a caller's public key on the library path with the
// co-processor chosen (balance policy "ccp", optimize_nc on): every length
// the call accepts succeeds every time, also when the co-processor has not
// the DMA memory the request needs (a long message needs about four times
// its length) and while another thread keeps the co-processor's queues and
// memory busy with its own encryptions; OpenSSL decrypts every
// ciphertext. Oracle: OpenSSL 3.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sdf/sdf_sm2_ops.h"
#include "tests/sim/sdf_sm2_support.h"

namespace {

using namespace qlx::test::sdf;

// Calls at the limit: 50; a sanitizer build (unoptimised software SM2,
// about five seconds a call) makes 5 of them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kLimitCalls = 5;
#else
constexpr int kLimitCalls = 50;
#endif

class SdfSm2LongEncrypt : public testing::Test {
 protected:
  SdfSm2LongEncrypt() : m_(Config("ccp", "on"), true) {}
  Sm2Machine m_;
};

// One encryption of |len| bytes, decrypted by OpenSSL: "" or what failed.
std::string EncryptOnce(void *s, const Bytes &d, const Bytes &q, uint32_t len, uint8_t tag) {
  Bytes msg(len);
  for (uint32_t i = 0; i < len; ++i) msg[i] = static_cast<uint8_t>(tag + i * 7);
  std::vector<uint8_t> buf(168 + size_t{len}, 0);
  auto *c = reinterpret_cast<ECCCipher *>(buf.data());
  ECCrefPublicKey pub = PubRecord(q);
  const int rc = SDF_ExternalEncrypt_ECC(s, SGD_SM2_3, &pub, msg.data(), len, c);
  if (rc != SDR_OK) return std::to_string(len) + ": " + std::to_string(rc) + "\n";
  Bytes back;
  if (c->L != len || !sm2test::OsslDecrypt(d.data(), q.data(), RawCipher(c), &back) || back != msg)
    return std::to_string(len) + ": OpenSSL does not decrypt it\n";
  return "";
}

TEST_F(SdfSm2LongEncrypt, EveryAcceptedLengthSucceeds) {
  EXPECT_EQ(m_.WithSession(
                [&](void *s) -> std::string {
                  const Bytes d = FromHex(kEncD), q = Sm2Pub(d);
                  const uint32_t limit = SDF_SM2_MAX_CIPHER_LEN;
                  if (limit < 2 * 1024 * 1024 - 4096) return "limit " + std::to_string(limit);
                  // Another thread keeps encrypting (with its own session)
                  // until this one is done; its first call has begun
                  // before the measured ones start.
                  std::atomic<bool> stop{false};
                  std::atomic<int> started{0};
                  std::string other_err[1];
                  std::vector<std::thread> others;
                  for (int t = 0; t < 1; ++t)
                    others.emplace_back([&, t] {
                      void *dev = nullptr, *ss = nullptr;
                      if (SDF_OpenDevice(&dev) != SDR_OK || SDF_OpenSession(dev, &ss) != SDR_OK) {
                        other_err[t] = "open\n";
                        started.fetch_add(1);
                        return;
                      }
                      bool first = true;
                      while (!stop.load()) {
                        if (first) started.fetch_add(1), first = false;
                        const std::string e = EncryptOnce(ss, d, q, 20000, static_cast<uint8_t>(t));
                        if (!e.empty() && other_err[t].empty()) other_err[t] = "other thread " + e;
                      }
                      SDF_CloseSession(ss);
                      SDF_CloseDevice(dev);
                    });
                  while (started.load() < 1) std::this_thread::yield();
                  std::string e;
                  for (int i = 0; i < kLimitCalls && e.size() < 2000; ++i) e += EncryptOnce(s, d, q, limit, static_cast<uint8_t>(i));
                  for (uint32_t len : {524256u, 524257u, 600000u, 1048576u}) e += EncryptOnce(s, d, q, len, 3);
                  stop.store(true);
                  for (std::thread &t : others) t.join();
                  return e + other_err[0];
                },
                300000),
            "");
}

}  // namespace
