// labels: sim
// The single-engine front ends of AES and SHA-2 on a simulated co-processor
// (v5 and v6): every refusal the table lists gives -22 with its message,
// reaches no engine (no descriptor in the simulator's trace) and leaves the
// record as it was; engine failures come back unchanged with their
// message; successes are silent and equal OpenSSL (AES-ECB/CBC for three
// key sizes, XTS-128/256, SHA-256/512 over random splits and after a
// duplicate). Oracles: OpenSSL and the simulator's trace.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ccp/ccp_setup.h"
#include "qlx_ccp.h"
#include "qlx_single.h"
#include "support/aes_ref.h"
#include "support/sim_machine.h"
#include "tests/ccp/alg/hash_machines.h"

namespace {

using qlx::test::Bytes;
using qlx::test::RandomBytes;
using qlx::test::SimMachine;
using namespace qlx::test::hash;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Drives the single-engine AES and SHA-2 calls on a simulated machine, once with a version 5
// device and once with version 6. SetUp builds the machine and starts the library, TearDown stops
// them in reverse, and Logged pairs a call's return code with what it wrote to stderr. Refusals
// and engine failures are table rows of closures over the test's local contexts, so rows share
// state and run in order. The success tests compare cipher output and digests with references
// computed from the same input, and the last test drives the library's state word by hand.
class SingleFront : public ::testing::TestWithParam<int> {
 protected:
  // The machine must exist before qlx_ccp_init, which is to find its device there. If the ASSERT
  // fails, GoogleTest skips the test body but still runs TearDown.
  void SetUp() override {
    m_ = std::make_unique<SimMachine>(OneDeviceMachine(Kind::kVfio, GetParam()));
    ASSERT_EQ(qlx_ccp_init(0), 0);
  }
  void TearDown() override {
    // Stops the library while its machine still exists; the reset of m_ has to come second.
    qlx_ccp_destroy();
    m_.reset();
  }
  // Runs |call| with stderr captured; the log text in |log|.
  int Logged(const std::function<int()> &call, std::string *log) {
    // GoogleTest allows one stderr capture at a time, so |call| must not start a capture of its
    // own.
    CaptureStderr();
    const int rc = call();
    *log = GetCapturedStderr();
    return rc;
  }
  std::unique_ptr<SimMachine> m_;
};

// One refused call: what it is, the call, the message it must log.
struct Refusal {
  // Label printed with a failed expectation, since the rows share the same check lines.
  const char *what;
  // Captures the test's locals by reference, so a row must not outlive them.
  std::function<int()> call;
  const char *message;
};

TEST_P(SingleFront, RefusalsReachNoEngineAndLeaveTheRecord) {
  // The key has 1 in its first byte and zeros after it; the refusals do not depend on the
  // contents.
  uint8_t key[32] = {1}, buf[64] = {}, iv[16] = {};
  QLX_AES_CIPHER_CTX aes = {};
  ASSERT_EQ(qlx_aes_cipher_init(&aes, key, 16, QLX_CRYPTO_CIPHER_AES_ECB, 1), 0);
  QLX_SHA2_DIGEST_CTX sha = {}, sha2 = {};
  ASSERT_EQ(qlx_sha2_digest_init(&sha, CCP_SHA2_TYPE_256), 0);
  ASSERT_EQ(qlx_sha2_digest_update(&sha, buf, 10), 0);
  // Both contexts are live, and sha has taken in 10 bytes, so there is something a refusal could
  // disturb. The snapshots cover the records themselves, not the driver state behind their
  // pointers.
  const QLX_AES_CIPHER_CTX aes_before = aes;
  const QLX_SHA2_DIGEST_CTX sha_before = sha;
  // A row passes NULL for one argument and valid values for the others, so the refusal can be put
  // down to that argument.
  const std::vector<Refusal> table = {
      {"aes init ctx", [&] { return qlx_aes_cipher_init(nullptr, key, 16, QLX_CRYPTO_CIPHER_AES_ECB, 1); },
       "Invalid parameters"},
      {"aes init key", [&] { return qlx_aes_cipher_init(&aes, nullptr, 16, QLX_CRYPTO_CIPHER_AES_ECB, 1); },
       "Invalid parameters"},
      {"aes cipher ctx", [&] { return qlx_aes_cipher_do_cipher(nullptr, buf, iv, buf, 16); }, "Invalid parameters"},
      {"aes cipher out", [&] { return qlx_aes_cipher_do_cipher(&aes, nullptr, iv, buf, 16); }, "Invalid parameters"},
      {"aes cipher in", [&] { return qlx_aes_cipher_do_cipher(&aes, buf, iv, nullptr, 16); }, "Invalid parameters"},
      {"aes cleanup", [&] { return qlx_aes_cipher_cleanup(nullptr); }, "Invalid aes_ctx"},
      {"aes ctrl", [&] { return qlx_aes_ctrl(nullptr, 8, 0, &aes); }, "Invalid aes_ctx"},
      {"sha2 init", [&] { return qlx_sha2_digest_init(nullptr, CCP_SHA2_TYPE_256); }, "Invalid sha2_ctx"},
      {"sha2 update ctx", [&] { return qlx_sha2_digest_update(nullptr, buf, 1); }, "Invalid parameters"},
      {"sha2 update data", [&] { return qlx_sha2_digest_update(&sha, nullptr, 1); }, "Invalid parameters"},
      {"sha2 final ctx", [&] { return qlx_sha2_digest_final(nullptr, buf); }, "Invalid parameters"},
      {"sha2 final md", [&] { return qlx_sha2_digest_final(&sha, nullptr); }, "Invalid parameters"},
      {"sha2 dup dst", [&] { return qlx_sha2_digest_dupctx(nullptr, &sha); }, "Invalid parameters"},
      {"sha2 dup src", [&] { return qlx_sha2_digest_dupctx(&sha2, nullptr); }, "Invalid parameters"},
      {"sha2 cleanup", [&] { return qlx_sha2_digest_cleanup(nullptr); }, "Invalid sha2_ctx"},
  };
  for (const Refusal &r : table) {
    // Drops descriptors left by earlier calls, so an empty trace below speaks for this row alone.
    ClearTrace(*m_, 0);
    std::string log;
    EXPECT_EQ(Logged(r.call, &log), -22) << r.what;
    EXPECT_NE(log.find(r.message), std::string::npos) << r.what << ": " << log;
    EXPECT_NE(log.find("[error]"), std::string::npos) << r.what << ": " << log;
    EXPECT_TRUE(Trace(*m_, 0, 50).empty()) << r.what;
    EXPECT_EQ(std::memcmp(&aes, &aes_before, sizeof aes), 0) << r.what;
    EXPECT_EQ(std::memcmp(&sha, &sha_before, sizeof sha), 0) << r.what;
  }
  // sha2 was the destination of the duplicate with a NULL source; a null ctx shows that nothing
  // was attached, so it needs no cleanup.
  EXPECT_EQ(sha2.ctx, nullptr);
  // Cleanup answering 0 shows that both contexts are still usable after the refusals.
  EXPECT_EQ(qlx_aes_cipher_cleanup(&aes), 0);
  EXPECT_EQ(qlx_sha2_digest_cleanup(&sha), 0);
}

// One engine failure: the call, the result the engine gives, the message.
struct Failure {
  const char *what;
  std::function<int()> call;
  // The rows expect -22, the same number as a front-end refusal, so the message is what shows that
  // the call got as far as the engine.
  int rc;
  std::string message;
};

TEST_P(SingleFront, EngineFailuresComeBackUnchangedWithTheirMessage) {
  uint8_t key[32] = {1}, buf[64] = {}, iv[16] = {};
  // fresh is never initialised: its address passes the front end's NULL check, and the engine then
  // finds no driver context in it.
  QLX_AES_CIPHER_CTX fresh = {}, aes = {};
  QLX_SHA2_DIGEST_CTX sha = {};
  ccp_crypto_alg_info *info = ccp_get_crypto_alg_info();
  ASSERT_NE(info, nullptr);
  // Kept so that the row that clears the capability word can put it back.
  const int32_t sha2_word = info->sha2;
  // The init rows on sha are meant to fail, which keeps it uninitialised for the update, final and
  // cleanup rows after them. The 65-byte key length is one more than the 64 bytes of the longest
  // XTS key pair used below.
  const std::vector<Failure> table = {
      {"aes alg 4", [&] { return qlx_aes_cipher_init(&aes, key, 16, QLX_CRYPTO_CIPHER_AES_MAX, 1); }, -22,
       "CCP aes cipher init failed"},
      {"aes key 65", [&] { return qlx_aes_cipher_init(&aes, key, 65, QLX_CRYPTO_CIPHER_AES_ECB, 1); }, -22,
       "CCP aes cipher init failed"},
      {"aes cipher no driver ctx", [&] { return qlx_aes_cipher_do_cipher(&fresh, buf, iv, buf, 16); }, -22,
       "qlx_ccp_aes_cipher_do_cipher failed with -22"},
      {"aes cleanup no driver ctx", [&] { return qlx_aes_cipher_cleanup(&fresh); }, -22,
       "CCP aes cipher cleanup failed"},
      {"aes ctrl other type", [&] { return qlx_aes_ctrl(&fresh, 77, 0, &aes); }, -22,
       "qlx_ccp_aes_ctrl failed with -22"},
      {"sha2 type 0", [&] { return qlx_sha2_digest_init(&sha, static_cast<ccp_sha2_type>(0)); }, -22,
       "CCP sha2 digest init failed"},
      {"sha2 type 3", [&] { return qlx_sha2_digest_init(&sha, static_cast<ccp_sha2_type>(3)); }, -22,
       "CCP sha2 digest init failed"},
      {"sha2 type 5", [&] { return qlx_sha2_digest_init(&sha, CCP_SHA2_TYPE__LAST); }, -22,
       "CCP sha2 digest init failed"},
      {"sha2 capability 0",
       [&] {
         info->sha2 = 0;
         const int rc = qlx_sha2_digest_init(&sha, CCP_SHA2_TYPE_256);
         // Restored before returning, or the successful init after the table would fail too.
         info->sha2 = sha2_word;
         return rc;
       },
       -22, "CCP sha2 digest init failed"},
      {"sha2 update before init", [&] { return qlx_sha2_digest_update(&sha, buf, 1); }, -22,
       "qlx_ccp_sha2_digest_update failed with -22"},
      {"sha2 final before init", [&] { return qlx_sha2_digest_final(&sha, buf); }, -22,
       "qlx_ccp_sha2_digest_final failed with -22"},
      {"sha2 cleanup before init", [&] { return qlx_sha2_digest_cleanup(&sha); }, -22,
       "CCP sha2 digest cleanup failed"},
  };
  for (const Failure &f : table) {
    std::string log;
    EXPECT_EQ(Logged(f.call, &log), f.rc) << f.what;
    EXPECT_NE(log.find(f.message), std::string::npos) << f.what << ": " << log;
  }
  // Length 0 passes the front end and is the driver's to judge.
  ASSERT_EQ(qlx_sha2_digest_init(&sha, CCP_SHA2_TYPE_256), 0);
  std::string log;
  // sha is initialised by now, so the zero length alone accounts for the -22.
  EXPECT_EQ(Logged([&] { return qlx_sha2_digest_update(&sha, buf, 0); }, &log), -22);
  EXPECT_NE(log.find("qlx_ccp_sha2_digest_update failed with -22"), std::string::npos) << log;
  EXPECT_EQ(qlx_sha2_digest_cleanup(&sha), 0);
}

TEST_P(SingleFront, AesModesEqualOpenSslAndStaySilent) {
  // Seeded with the version, so the lengths drawn repeat from run to run.
  std::mt19937 rng(GetParam());
  for (int mode : {QLX_CRYPTO_CIPHER_AES_ECB, QLX_CRYPTO_CIPHER_AES_CBC, QLX_CRYPTO_CIPHER_AES_XTS}) {
    for (size_t klen : {16u, 24u, 32u}) {
      if (mode == QLX_CRYPTO_CIPHER_AES_XTS && klen == 24) continue;  // XTS-AES: 128 and 256
      // klen is the size of one AES key; XTS takes two of them, so 16 becomes 32 bytes and 32
      // becomes 64.
      const size_t key_bytes = mode == QLX_CRYPTO_CIPHER_AES_XTS ? 2 * klen : klen;
      const Bytes key = RandomBytes(key_bytes);
      // Whole blocks from 16 to 4800 bytes. XTS adds 0 to 15 more, so 16 + 1 = 17 bytes makes it
      // steal ciphertext for the partial block.
      const size_t len = 16 * (1 + rng() % 300) + (mode == QLX_CRYPTO_CIPHER_AES_XTS ? rng() % 16 : 0);
      const Bytes pt = RandomBytes(len);
      uint8_t iv0[16];
      std::memcpy(iv0, RandomBytes(16).data(), 16);
      for (int enc : {1, 0}) {
        Bytes want;
        const Bytes &in = pt;  // each direction on the same input
        bool ok = mode == QLX_CRYPTO_CIPHER_AES_ECB   ? qlx::test::RefAesEcb(key, enc, in, &want)
                  : mode == QLX_CRYPTO_CIPHER_AES_CBC ? qlx::test::RefAesCbc(key, iv0, enc, in, &want)
                                                      : qlx::test::RefAesXts(key, iv0, enc, in, &want);
        ASSERT_TRUE(ok);
        QLX_AES_CIPHER_CTX ctx = {};
        Bytes out(len);
        uint8_t iv[16];
        // do_cipher gets a writable IV, so each direction works on a copy and iv0 stays as the
        // common start.
        std::memcpy(iv, iv0, 16);
        std::string log;
        const int rc = Logged(
            [&] {
              int r = qlx_aes_cipher_init(&ctx, key.data(), static_cast<int>(key_bytes),
                                          static_cast<qlx_crypto_cipher_aes_algorithm>(mode), enc);
              if (r != 0) return r;
              // A successful cipher call returns the number of bytes processed, not 0, which is
              // why rc is compared with len below.
              r = qlx_aes_cipher_do_cipher(&ctx, out.data(), iv, in.data(), len);
              // Cleanup runs inside the capture, so its silence is checked as well, and its error
              // takes precedence over the cipher's result.
              const int c = qlx_aes_cipher_cleanup(&ctx);
              return c != 0 ? c : r;
            },
            &log);
        EXPECT_EQ(rc, static_cast<int>(len)) << mode << " " << klen << " " << enc;
        EXPECT_EQ(out, want) << mode << " " << klen << " " << enc;
        EXPECT_TRUE(log.empty()) << log;
      }
    }
  }
}

TEST_P(SingleFront, Sha2SplitsAndDuplicatesEqualOpenSsl) {
  std::mt19937 rng(7 + GetParam());
  for (ccp_sha2_type type : {CCP_SHA2_TYPE_256, CCP_SHA2_TYPE_512}) {
    const EVP_MD *md = type == CCP_SHA2_TYPE_256 ? EVP_sha256() : EVP_sha512();
    const size_t dlen = type == CCP_SHA2_TYPE_256 ? 32 : 64;
    for (int round = 0; round < 4; ++round) {
      // The head may be empty, and then the source is duplicated and finished without an update.
      // The tail has at least one byte because the driver refuses a zero-length update.
      const Bytes head = RandomBytes(rng() % 9000), tail = RandomBytes(1 + rng() % 5000);
      Bytes whole = head;
      whole.insert(whole.end(), tail.begin(), tail.end());
      QLX_SHA2_DIGEST_CTX a = {}, b = {};
      std::string log;
      ASSERT_EQ(qlx_sha2_digest_init(&a, type), 0);
      // Random pieces of the head, then a duplicate that finishes the tail
      // beside the source, which finishes the head alone.
      for (size_t off = 0; off < head.size();) {
        // Between 1 and 3000 bytes, cut to what is left, so the loop always advances.
        const size_t n = std::min<size_t>(head.size() - off, 1 + rng() % 3000);
        ASSERT_EQ(qlx_sha2_digest_update(&a, head.data() + off, n), 0);
        off += n;
      }
      ASSERT_EQ(Logged([&] { return qlx_sha2_digest_dupctx(&b, &a); }, &log), 0);
      EXPECT_TRUE(log.empty()) << log;
      ASSERT_EQ(qlx_sha2_digest_update(&b, tail.data(), tail.size()), 0);
      // Sized for SHA-512; SHA-256 fills the first 32 bytes, and dlen limits the comparison.
      uint8_t got_a[64], got_b[64];
      // The source is finished before its copy, so a copy that still leaned on the source's state
      // would show a wrong digest.
      ASSERT_EQ(qlx_sha2_digest_final(&a, got_a), 0);
      ASSERT_EQ(qlx_sha2_digest_final(&b, got_b), 0);
      EXPECT_EQ(Bytes(got_a, got_a + dlen), Digest(md, head.data(), head.size()));
      EXPECT_EQ(Bytes(got_b, got_b + dlen), Digest(md, whole.data(), whole.size()));
      EXPECT_EQ(qlx_sha2_digest_cleanup(&a), 0);
      EXPECT_EQ(qlx_sha2_digest_cleanup(&b), 0);
    }
  }
}

// While the co-processor layer is not ready (low byte of its state other
// than 2: starting, stopping) each co-processor init is the driver's -1,
// logged by the front end; once stopped the capability query refuses first
// (-22). Either way nothing is allocated.
TEST_P(SingleFront, CoprocessorInitsPassTheDriversAnswerWhenNotReady) {
  uint8_t key[16] = {};
  QLX_AES_CIPHER_CTX aes = {};
  QLX_SHA2_DIGEST_CTX sha = {};
  const int32_t state = __atomic_load_n(&qlx_ccp_state, __ATOMIC_ACQUIRE);
  // Replaces the low byte with 1 and keeps the upper bits of the state word.
  __atomic_store_n(&qlx_ccp_state, (state & ~0xFF) | 1, __ATOMIC_RELEASE);
  CaptureStderr();
  const int aes_rc = qlx_aes_cipher_init(&aes, key, 16, QLX_CRYPTO_CIPHER_AES_CBC, 1);
  const int sha_rc = qlx_sha2_digest_init(&sha, CCP_SHA2_TYPE_256);
  std::string log = GetCapturedStderr();
  // The real state has to be back before qlx_ccp_destroy, which is to stop a layer that is
  // running.
  __atomic_store_n(&qlx_ccp_state, state, __ATOMIC_RELEASE);
  EXPECT_EQ(aes_rc, -1);
  EXPECT_EQ(sha_rc, -1);
  EXPECT_NE(log.find("CCP aes cipher init failed"), std::string::npos) << log;
  EXPECT_NE(log.find("CCP sha2 digest init failed"), std::string::npos) << log;
  qlx_ccp_destroy();
  CaptureStderr();
  EXPECT_EQ(qlx_aes_cipher_init(&aes, key, 16, QLX_CRYPTO_CIPHER_AES_CBC, 1), -22);
  EXPECT_EQ(qlx_sha2_digest_init(&sha, CCP_SHA2_TYPE_256), -22);
  log = GetCapturedStderr();
  EXPECT_NE(log.find("CCP aes cipher init failed"), std::string::npos) << log;
  EXPECT_NE(log.find("CCP sha2 digest init failed"), std::string::npos) << log;
  // Both failing rounds used these records, so null pointers here cover the not-ready and the
  // stopped case.
  EXPECT_EQ(aes.ccp_ctx, nullptr);
  EXPECT_EQ(sha.ctx, nullptr);
  ASSERT_EQ(qlx_ccp_init(0), 0);  // as TearDown expects
}

// The generator names the instances v5 and v6.
INSTANTIATE_TEST_SUITE_P(Versions, SingleFront, ::testing::Values(5, 6),
                         [](const auto &i) { return "v" + std::to_string(i.param); });

}  // namespace
