// labels: sim;mp
// The balanced SM2, SM3 and SM4 interface on simulated machines (one
// co-processor of version 5 or 6; policies 0, 1 and 2 from the machine's
// configuration file, each case in a child of its own): results against
// OpenSSL (SM4-XTS against the software engine alone), the engine that ran
// read from accel_meth and the device's descriptor count, streams moved
// between engines, the probe cycle with the real engines, requests while
// another process holds every queue, injected engine failures under policy
// 1, the init/cleanup cases and eight threads with their own contexts.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ccp/alg/sm4/ccp_sm4.h"
#include "ccp/async/ccp_async.h"
#include "ccp/ccp_queue_pool.h"
#include "frontend/lb/lb_balance.h"
#include "qlx_ccp.h"
#include "qlx_config.h"
#include "qlx_sm2.h"
#include "qlx_sm3.h"
#include "qlx_sm4.h"
#include "qlx_sm_frontend.h"
#include "support/ccp_machines.h"
#include "support/multiproc.h"
#include "support/queue_holder.h"
#include "support/sim_machine.h"
#include "support/text_count.h"
#include "tests/ccp/async_sched_support.h"
#include "tests/sim/sm2_ossl.h"

namespace {

using qlx::test::CountOf;
using qlx::test::RunInChild;
using qlx::test::SimCcpCounter;
using qlx::test::SimMachine;

// Runs the balanced SM2, SM3 and SM4 calls in child processes with a simulated machine each, and
// checks both the result and the engine that produced it. InMachine writes the policy, starts the
// library, runs the test body on a new thread and stops the library again. Bodies steer the
// balancer through Prefer or the probe state and compare Descriptors before and after a call: a
// rise means the co-processor worked. References come from OpenSSL or from one engine driven
// directly. The asynchronous tests turn the scheduler themselves through DriveUntilBack, and the
// migration test builds its own child and machine.
std::string Machine(int version) {
  return std::string(R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [
    {"bdf": "0000:05:00.2", "driver": "ccp", "ccp_node": 0, "version": )") +
         std::to_string(version) + R"(, "device": "0x14b9"}]})";
}

// Policy 1 is "ccp", 2 is "cis" and any other number "auto"; InMachine reads the parsed policy
// back to confirm the mapping.
const char *PolicyText(int policy) { return policy == 1 ? "ccp" : policy == 2 ? "cis" : "auto"; }

// Runs |body| on a fresh thread of a child process with a started library
// on a fresh machine whose configuration names |policy|.
void InMachine(int version, int policy, const std::function<void(SimMachine &)> &body) {
  // An expectation that fails in the child does not count in the parent, so the child reports
  // through its returned string: empty for success, otherwise the step that failed.
  EXPECT_EQ(RunInChild(
                [&]() -> std::string {
                  SimMachine m(Machine(version));
                  // The stream is a temporary, so the file is flushed and closed at the end of
                  // this statement, before its mode is set and it is parsed.
                  std::ofstream(m.Sys("/etc/qlx_config"))
                      << R"({"balance_policy":")" << PolicyText(policy) << R"("})";
                  chmod(m.Sys("/etc/qlx_config").c_str(), 0600);
                  if (qlx_config_file_parse() != 0) return "parse";
                  // Catches a configuration that parses but yields another policy, which would
                  // make the test check the wrong engine.
                  if (get_qlx_balance_policy() != policy) return "policy";
                  if (qlx_ccp_init(0) != 0) return "init";
                  // The balancer keeps its data per thread, so a new thread starts without
                  // preferences or probe history. It is joined before the library stops.
                  std::thread t([&] { body(m); });
                  t.join();
                  qlx_ccp_destroy();
                  // An ASSERT in the body only leaves the body, so the outcome is asked of
                  // GoogleTest here.
                  return ::testing::Test::HasFailure() ? "failed (see the lines above)" : "";
                },
                240000),
            "");
}

// A running count, so callers compare two readings rather than use one value.
uint64_t Descriptors(const SimMachine &m) { return SimCcpCounter(m, 0, "descriptors"); }

std::vector<uint8_t> Random(size_t n) {
  std::vector<uint8_t> v(n);
  // An empty vector may have a null data pointer, so nothing is requested for length 0.
  if (n != 0) RAND_bytes(v.data(), static_cast<int>(n));
  return v;
}

size_t RandomBelow(size_t n) {
  uint32_t r = 0;
  RAND_bytes(reinterpret_cast<uint8_t *>(&r), sizeof r);
  // Gives 0 to n - 1, and 0 for n = 0 instead of dividing by zero. Callers that need at least one
  // byte add 1: 1 + RandomBelow(300) is 1 to 300.
  return n == 0 ? 0 : r % n;
}

struct MachineSetup {
  int version;
  int policy;
};

class SmFrontend : public ::testing::TestWithParam<MachineSetup> {};

// ---- SM2 -------------------------------------------------------------------

struct Sm2Key {
  // The private key and the 64-byte public key, as raw bytes.
  uint8_t d[32], pub[64];
};

// OpenSSL makes the pair and the context gets a copy, so both sides work with the same key. The
// tests load it before qlx_sm2_akcipher_init, which therefore has to leave the key fields alone.
void LoadKey(QLX_SM2_AKCIPHER_CTX *c, Sm2Key *k) {
  sm2test::OsslKeyPair(k->d, k->pub);
  std::memcpy(c->d_key, k->d, 32);
  std::memcpy(c->e_key, k->pub, 64);
}

TEST_P(SmFrontend, Sm2BothWaysWithOpenSsl) {
  const MachineSetup s = GetParam();
  InMachine(s.version, s.policy, [s](SimMachine &m) {
    QLX_SM2_AKCIPHER_CTX c{};
    Sm2Key k;
    LoadKey(&c, &k);
    ASSERT_EQ(qlx_sm2_akcipher_init(&c), 0);
    // Policy 0 builds both engine parts, policy 1 just the co-processor's and policy 2 just the
    // software one.
    EXPECT_EQ(c.ccp_ctx != nullptr, s.policy != 2);
    EXPECT_EQ(c.sw_ctx != nullptr, s.policy != 1);
    for (int round = 0; round < 4; ++round) {
      const std::vector<uint8_t> e = Random(32);
      uint8_t sig[64];
      size_t siglen = 64;
      const uint64_t before = Descriptors(m);
      ASSERT_EQ(qlx_sm2_akcipher_sign(&c, e.data(), 32, sig, &siglen), 0);
      // Under policy 0 either engine may sign, so the descriptor count decides what accel_meth has
      // to say below.
      const bool on_ccp = Descriptors(m) > before;
      EXPECT_EQ(siglen, 64u);
      EXPECT_TRUE(sm2test::OsslVerify(k.pub, e.data(), sig));
      if (s.policy == 1) {
        EXPECT_TRUE(on_ccp);
      }
      if (s.policy == 2) {
        EXPECT_FALSE(on_ccp);
      }
      // A signature made on the co-processor is reported as QLX_ACCEL_NONE, not as QLX_ACCEL_CCP.
      EXPECT_EQ(c.accel_meth, on_ccp ? QLX_ACCEL_NONE : QLX_ACCEL_SW);
      uint8_t theirs[64];
      ASSERT_TRUE(sm2test::OsslSign(k.d, k.pub, e.data(), theirs));
      EXPECT_EQ(qlx_sm2_akcipher_verify(&c, e.data(), 32, theirs, 64), 0);
      // One flipped bit in the first half of the signature must be enough for verification to
      // fail.
      theirs[5] ^= 1;
      EXPECT_NE(qlx_sm2_akcipher_verify(&c, e.data(), 32, theirs, 64), 0);

      const std::vector<uint8_t> msg = Random(1 + RandomBelow(300));
      // SM2 ciphertext is 96 bytes longer than the message: 64 for the curve point and 32 for the
      // SM3 hash. A 300-byte message gives 396.
      std::vector<uint8_t> ct(msg.size() + 96);
      size_t n = ct.size();
      ASSERT_EQ(qlx_sm2_akcipher_encrypt(&c, msg.data(), msg.size(), ct.data(), &n), 0);
      EXPECT_EQ(n, msg.size() + 96);
      std::vector<uint8_t> back;
      // Encryption is randomised, so the ciphertext is checked by letting OpenSSL decrypt it
      // rather than by comparing bytes.
      ASSERT_TRUE(sm2test::OsslDecrypt(k.d, k.pub, ct, &back));
      EXPECT_EQ(back, msg);
      // The opposite direction: OpenSSL encrypts and the balanced interface decrypts.
      const std::vector<uint8_t> oct = sm2test::OsslEncrypt(k.pub, msg);
      ASSERT_EQ(oct.size(), msg.size() + 96);
      std::vector<uint8_t> out(msg.size());
      // n is the buffer's capacity on entry and the plaintext length on return.
      n = out.size();
      ASSERT_EQ(qlx_sm2_akcipher_decrypt(&c, oct.data(), oct.size(), out.data(), &n), 0);
      EXPECT_EQ(n, msg.size());
      EXPECT_EQ(out, msg);
    }
    EXPECT_EQ(qlx_sm2_akcipher_cleanup(&c), 0);
    EXPECT_EQ(c.ccp_ctx, nullptr);
    EXPECT_EQ(c.sw_ctx, nullptr);
  });
}

// ---- SM3 -------------------------------------------------------------------

std::vector<uint8_t> OsslSm3(const std::vector<uint8_t> &m) {
  std::vector<uint8_t> md(32);
  unsigned n = 0;
  // Hashes the message in one go, whatever pieces the stream under test was fed.
  EVP_Digest(m.data(), m.size(), md.data(), &n, EVP_sm3(), nullptr);
  return md;
}

TEST_P(SmFrontend, Sm3EqualsOpenSsl) {
  const MachineSetup s = GetParam();
  InMachine(s.version, s.policy, [s](SimMachine &) {
    // With 0 the stream is finished without an update. 55 bytes are the most that fit one 64-byte
    // block with padding (55 + 1 + 8 = 64), while 64 bytes need a second block.
    const size_t lengths[] = {0, 1, 55, 64, 257, 1000, 4097, 9000, 70000};
    for (size_t len : lengths) {
      const std::vector<uint8_t> msg = Random(len);
      QLX_SM3_DIGEST_CTX c{};
      ASSERT_EQ(qlx_sm3_digest_init(&c), 0);
      for (size_t off = 0; off < len;) {
        // Messages under 600 bytes are cut into pieces of 1 to len bytes, longer ones into 1 to
        // 20000, limited to what is left.
        const size_t piece = std::min(len - off, 1 + RandomBelow(len < 600 ? len : 20000));
        ASSERT_EQ(qlx_sm3_digest_update(&c, msg.data() + off, piece), 0) << len;
        off += piece;
      }
      // An empty message had no update to choose an engine, so accel_meth is checked for the other
      // lengths. Under policy 0 either engine is allowed.
      if (len != 0 && s.policy == 1) {
        EXPECT_EQ(c.accel_meth, QLX_ACCEL_CCP_FORCED);
      }
      if (len != 0 && s.policy == 2) {
        EXPECT_EQ(c.accel_meth, QLX_ACCEL_SW_FORCED);
      }
      uint8_t md[32];
      ASSERT_EQ(qlx_sm3_digest_final(&c, md), 0);
      EXPECT_EQ(std::vector<uint8_t>(md, md + 32), OsslSm3(msg)) << len;
      EXPECT_EQ(qlx_sm3_digest_cleanup(&c), 0);
      EXPECT_EQ(c.ccp_ctx, nullptr);
      EXPECT_EQ(c.sw_ctx, nullptr);
    }
  });
}

// A zero-length update in the middle of a stream (with and without a
// data pointer) is a no-op on every engine and policy: the stream stays
// where it was (the co-processor after a long first update) and its
// digest equals OpenSSL's over the whole message.
TEST_P(SmFrontend, Sm3ZeroLengthUpdateIsANoOp) {
  const MachineSetup s = GetParam();
  InMachine(s.version, s.policy, [s](SimMachine &) {
    const std::vector<uint8_t> msg = Random(3 * 4096);
    QLX_SM3_DIGEST_CTX c{};
    ASSERT_EQ(qlx_sm3_digest_init(&c), 0);
    ASSERT_EQ(qlx_sm3_digest_update(&c, msg.data(), 4096), 0);
    // Taken after the first update, which settled the engine; the empty updates must not change
    // it.
    const int meth = c.accel_meth;
    EXPECT_EQ(qlx_sm3_digest_update(&c, msg.data(), 0), 0);
    // A null pointer is acceptable here because there are no bytes to read.
    EXPECT_EQ(qlx_sm3_digest_update(&c, nullptr, 0), 0);
    EXPECT_EQ(c.accel_meth, meth);
    // Goes on at byte 4096, and 4096 + 8192 completes the 12288 bytes. Had an empty update moved
    // or restarted the stream, the digest would differ.
    ASSERT_EQ(qlx_sm3_digest_update(&c, msg.data() + 4096, 8192), 0);
    uint8_t md[32];
    ASSERT_EQ(qlx_sm3_digest_final(&c, md), 0);
    EXPECT_EQ(std::vector<uint8_t>(md, md + 32), OsslSm3(msg));
    EXPECT_EQ(qlx_sm3_digest_cleanup(&c), 0);
  });
}

// ---- SM4 -------------------------------------------------------------------

const EVP_CIPHER *OsslMode(int mode) {
  switch (mode) {
    case QLX_CRYPTO_CIPHER_SM4_ECB: return EVP_sm4_ecb();
    case QLX_CRYPTO_CIPHER_SM4_CBC: return EVP_sm4_cbc();
    case QLX_CRYPTO_CIPHER_SM4_CFB: return EVP_sm4_cfb128();
    case QLX_CRYPTO_CIPHER_SM4_OFB: return EVP_sm4_ofb();
    // Of the modes the tests pass in, CTR is the one left for the default.
    default: return EVP_sm4_ctr();
  }
}

std::vector<uint8_t> OsslSm4(int mode, int enc, const uint8_t *key, const uint8_t *iv, const std::vector<uint8_t> &in) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  // One spare block, as OpenSSL may ask for room beyond the input length; the vector is cut to the
  // real length at the end.
  std::vector<uint8_t> out(in.size() + 16);
  int n = 0, f = 0;
  EVP_CipherInit_ex(c, OsslMode(mode), nullptr, key, iv, enc);
  // Without this OpenSSL would append a padding block when encrypting, and check and strip one
  // when decrypting, so its output could not match the engines'.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(c, out.data() + n, &f);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + f));
  return out;
}

// Cuts |len| into up to four calls (whole blocks for ECB and CBC).
std::vector<size_t> Cuts(int mode, size_t len) {
  // ECB and CBC cannot stop inside a block, so their pieces must be multiples of 16.
  const bool blocks = mode == QLX_CRYPTO_CIPHER_SM4_ECB || mode == QLX_CRYPTO_CIPHER_SM4_CBC;
  std::vector<size_t> cuts;
  size_t left = len;
  for (int i = 0; i < 3 && left > 0; ++i) {
    size_t n = 1 + RandomBelow(left);
    // Rounds down to whole blocks but not below one: 37 becomes 32 and 5 becomes 16. With a
    // block-aligned |len| the rest stays aligned too.
    if (blocks) n = std::max<size_t>(16, n & ~size_t{15});
    if (n > left) n = left;
    cuts.push_back(n);
    left -= n;
  }
  // Whatever three random cuts left over becomes the fourth. For 100 bytes, cuts of 30, 50 and 5
  // leave a last piece of 15.
  if (left > 0) cuts.push_back(left);
  return cuts;
}

TEST_P(SmFrontend, Sm4ModesEqualOpenSsl) {
  const MachineSetup s = GetParam();
  InMachine(s.version, s.policy, [s](SimMachine &) {
    const int modes[] = {QLX_CRYPTO_CIPHER_SM4_ECB, QLX_CRYPTO_CIPHER_SM4_CBC, QLX_CRYPTO_CIPHER_SM4_CFB,
                         QLX_CRYPTO_CIPHER_SM4_OFB, QLX_CRYPTO_CIPHER_SM4_CTR};
    for (int mode : modes)
      for (int enc = 0; enc <= 1; ++enc)
        for (int round = 0; round < 3; ++round) {
          const std::vector<uint8_t> key = Random(16), iv0 = Random(16);
          // Between 16 and 5015 bytes; for ECB and CBC the line below rounds down, so 5015 becomes
          // 5008.
          size_t len = 16 + RandomBelow(5000);
          if (mode == QLX_CRYPTO_CIPHER_SM4_ECB || mode == QLX_CRYPTO_CIPHER_SM4_CBC) len &= ~size_t{15};
          const std::vector<uint8_t> in = Random(len);
          QLX_SM4_CIPHER_CTX c{};
          ASSERT_EQ(qlx_sm4_cipher_init(&c, key.data(), mode, enc), 0);
          std::vector<uint8_t> out(len);
          uint8_t iv[16];
          // The calls get a writable copy, and iv0 is kept for the OpenSSL reference.
          std::memcpy(iv, iv0.data(), 16);
          size_t off = 0;
          // The same context and iv go through all the pieces, so the joined output equals the
          // one-shot reference only if the state carries over each cut.
          for (size_t n : Cuts(mode, len)) {
            ASSERT_EQ(qlx_sm4_cipher_do_cipher(&c, out.data() + off, iv, in.data() + off, n), 0) << mode;
            // SM4 reports the plain engine values here, where SM3 under the same policies reports
            // the forced ones. Policy 0 leaves the engine open.
            if (s.policy == 1) {
              EXPECT_EQ(c.accel_meth, QLX_ACCEL_CCP);
            }
            if (s.policy == 2) {
              EXPECT_EQ(c.accel_meth, QLX_ACCEL_SW);
            }
            off += n;
          }
          EXPECT_EQ(out, OsslSm4(mode, enc, key.data(), iv0.data(), in)) << "mode " << mode << " enc " << enc;
          EXPECT_EQ(qlx_sm4_cipher_cleanup(&c), 0);
        }
  });
}

// XTS, one data unit per call, against the software engine alone.
std::vector<uint8_t> SwXts(int enc, const uint8_t *key, const uint8_t *iv0, const std::vector<uint8_t> &in) {
  QLX_SM4_CIPHER_CTX c{};
  std::vector<uint8_t> out(in.size());
  uint8_t iv[16];
  std::memcpy(iv, iv0, 16);
  // Calls the software engine directly, past the balancer. EXPECT is used because ASSERT cannot
  // return from a function that has a value to return.
  EXPECT_EQ(qlx_sw_sm4_cipher_init(&c, key, QLX_CRYPTO_CIPHER_SM4_XTS, static_cast<unsigned>(enc)), 0);
  EXPECT_EQ(qlx_sw_sm4_cipher_do_cipher(&c, out.data(), iv, in.data(), in.size()), 0);
  EXPECT_EQ(qlx_sw_sm4_cipher_cleanup(&c), 0);
  return out;
}

TEST_P(SmFrontend, Sm4XtsEqualsTheSoftwareEngine) {
  const MachineSetup s = GetParam();
  InMachine(s.version, s.policy, [s](SimMachine &) {
    for (int enc = 0; enc <= 1; ++enc)
      for (size_t len : {size_t{16}, size_t{17}, size_t{255}, size_t{256}, size_t{257}, size_t{4000}}) {
        // XTS takes two 16-byte keys, hence 32 bytes. Of the lengths, 17, 255 and 257 end in a
        // partial block and need ciphertext stealing; 16, 256 and 4000 are whole blocks.
        const std::vector<uint8_t> key = Random(32), iv0 = Random(16), in = Random(len);
        QLX_SM4_CIPHER_CTX c{};
        ASSERT_EQ(qlx_sm4_cipher_init(&c, key.data(), QLX_CRYPTO_CIPHER_SM4_XTS, enc), 0);
        std::vector<uint8_t> out(len);
        uint8_t iv[16];
        std::memcpy(iv, iv0.data(), 16);
        ASSERT_EQ(qlx_sm4_cipher_do_cipher(&c, out.data(), iv, in.data(), len), 0);
        // The reference has its own context and its own copy of iv0, so neither run can affect the
        // other.
        EXPECT_EQ(out, SwXts(enc, key.data(), iv0.data(), in)) << len;
        if (s.policy == 1) {
          EXPECT_EQ(c.accel_meth, QLX_ACCEL_CCP);
        }
        if (s.policy == 2) {
          EXPECT_EQ(c.accel_meth, QLX_ACCEL_SW);
        }
        EXPECT_EQ(qlx_sm4_cipher_cleanup(&c), 0);
      }
  });
}

INSTANTIATE_TEST_SUITE_P(Machines, SmFrontend,
                         ::testing::Values(MachineSetup{5, 0}, MachineSetup{5, 1}, MachineSetup{5, 2},
                                           MachineSetup{6, 0}, MachineSetup{6, 1}, MachineSetup{6, 2}),
                         [](const auto &i) {
                           // GoogleTest accepts letters, digits and underscores in these names;
                           // version 5 with policy 0 becomes V5Policy0.
                           char name[32];
                           std::snprintf(name, sizeof name, "V%dPolicy%d", i.param.version, i.param.policy);
                           return std::string(name);
                         });

// ---- streams across engines (policy 0, the column's preference steered) --------

// Sets the calling thread's preferred engine of |column| (registering the
// thread with the balancer first when needed).
void Prefer(int column, int method) {
  // The data belongs to the calling thread, so this must run on the thread that makes the
  // requests; calling it elsewhere would steer nothing.
  if (qlx_lb_get_thread_lb_data() == nullptr) (void)qlx_init_load_balance();
  qlx_lb_get_thread_lb_data()->algo[column].accel_method = static_cast<uint32_t>(method);
}

// A CTR stream whose first call ends inside a block, moved to the other
// engine and back, equals OpenSSL over the whole message.
TEST(SmFrontendStreams, Sm4CtrAcrossEngines) {
  // Both starting engines are tried, so the stream is handed over in each direction.
  for (int first : {QLX_ACCEL_CCP, QLX_ACCEL_SW})
    InMachine(5, 0, [first](SimMachine &m) {
      const std::vector<uint8_t> key = Random(16), iv0 = Random(16), in = Random(300 + 500 + 700);
      QLX_SM4_CIPHER_CTX c{};
      ASSERT_EQ(qlx_sm4_cipher_init(&c, key.data(), QLX_CRYPTO_CIPHER_SM4_CTR, 1), 0);
      std::vector<uint8_t> out(in.size());
      uint8_t iv[16];
      std::memcpy(iv, iv0.data(), 16);
      const int other = first == QLX_ACCEL_CCP ? QLX_ACCEL_SW : QLX_ACCEL_CCP;
      const struct {
        size_t off, len;
        // 300 is 18 blocks and 12 bytes, so the second engine must first use the 4 keystream bytes
        // left in that block. The second handover, at 800, falls on a block boundary (50 * 16).
        int engine;
      } calls[] = {{0, 300, first}, {300, 500, other}, {800, 700, first}};
      for (const auto &k : calls) {
        // Set anew before each call, as this is what moves the stream to the other engine.
        Prefer(CCP_SM4_CTR, k.engine);
        const uint64_t before = Descriptors(m);
        ASSERT_EQ(qlx_sm4_cipher_do_cipher(&c, out.data() + k.off, iv, in.data() + k.off, k.len), 0);
        EXPECT_EQ(c.accel_meth, k.engine);
        // The count must rise for the co-processor and stay still for software, so accel_meth is
        // checked against the device itself.
        EXPECT_EQ(Descriptors(m) > before, k.engine == QLX_ACCEL_CCP);
      }
      EXPECT_EQ(out, OsslSm4(QLX_CRYPTO_CIPHER_SM4_CTR, 1, key.data(), iv0.data(), in));
      EXPECT_EQ(qlx_sm4_cipher_cleanup(&c), 0);
    });
}

// Three-call XTS streams (the last under 256 bytes) stay on the engine of
// their first call whatever the balancer prefers later, and equal that
// engine run alone.
TEST(SmFrontendStreams, XtsStreamsStayOnTheirEngine) {
  for (int first : {QLX_ACCEL_CCP, QLX_ACCEL_SW})
    InMachine(6, 0, [first](SimMachine &m) {
      const std::vector<uint8_t> key = Random(32), iv0 = Random(16), in = Random(1000 + 600 + 100);
      // The first piece ends inside a block (1000 = 62 * 16 + 8), and the last, at 100 bytes, is
      // short.
      const size_t cuts[][2] = {{0, 1000}, {1000, 600}, {1600, 100}};
      QLX_SM4_CIPHER_CTX c{}, alone{};
      ASSERT_EQ(qlx_sm4_cipher_init(&c, key.data(), QLX_CRYPTO_CIPHER_SM4_XTS, 1), 0);
      std::vector<uint8_t> out(in.size()), ref(in.size());
      // Two IVs, because the balanced stream and the reference advance side by side.
      uint8_t iv[16], iv_alone[16];
      std::memcpy(iv, iv0.data(), 16);
      std::memcpy(iv_alone, iv0.data(), 16);
      // The reference is the engine of the first call, driven directly with the same cuts; the
      // comparison covers the stream staying there.
      if (first == QLX_ACCEL_CCP)
        ASSERT_EQ(qlx_ccp_sm4_cipher_init(&alone, key.data(), QLX_CRYPTO_CIPHER_SM4_XTS, 1), 0);
      else
        ASSERT_EQ(qlx_sw_sm4_cipher_init(&alone, key.data(), QLX_CRYPTO_CIPHER_SM4_XTS, 1), 0);
      for (int i = 0; i < 3; ++i) {
        // From the second call on the balancer is told to prefer the opposite engine, which the
        // stream has to ignore.
        Prefer(CCP_SM4_XTS, i == 0 ? first : (first == QLX_ACCEL_CCP ? QLX_ACCEL_SW : QLX_ACCEL_CCP));
        const uint64_t before = Descriptors(m);
        ASSERT_EQ(qlx_sm4_cipher_do_cipher(&c, out.data() + cuts[i][0], iv, in.data() + cuts[i][0], cuts[i][1]), 0);
        EXPECT_EQ(c.accel_meth, first) << i;
        // Checked before the reference call below, whose own descriptors would otherwise be
        // counted.
        EXPECT_EQ(Descriptors(m) > before, first == QLX_ACCEL_CCP) << i;
        const int r = first == QLX_ACCEL_CCP
                          ? qlx_ccp_sm4_cipher_do_cipher(&alone, ref.data() + cuts[i][0], iv_alone,
                                                         in.data() + cuts[i][0], cuts[i][1])
                          : qlx_sw_sm4_cipher_do_cipher(&alone, ref.data() + cuts[i][0], iv_alone,
                                                        in.data() + cuts[i][0], cuts[i][1]);
        ASSERT_EQ(r, 0);
      }
      EXPECT_EQ(out, ref);
      EXPECT_EQ(qlx_sm4_cipher_cleanup(&c), 0);
      EXPECT_EQ(first == QLX_ACCEL_CCP ? qlx_ccp_sm4_cipher_cleanup(&alone) : qlx_sw_sm4_cipher_cleanup(&alone), 0);
    });
}

// A short first SM3 update keeps the stream in software through its
// final, though the column prefers the co-processor.
TEST(SmFrontendStreams, ShortFirstSm3UpdateStaysInSoftware) {
  InMachine(5, 0, [](SimMachine &m) {
    // Preferring the co-processor makes the software result below the effect of the short first
    // piece and not of the balancer's choice.
    Prefer(CCP_SM3, QLX_ACCEL_CCP);
    const std::vector<uint8_t> msg = Random(100 + 5000 + 9000);
    QLX_SM3_DIGEST_CTX c{};
    ASSERT_EQ(qlx_sm3_digest_init(&c), 0);
    const uint64_t before = Descriptors(m);
    ASSERT_EQ(qlx_sm3_digest_update(&c, msg.data(), 100), 0);
    EXPECT_EQ(c.accel_meth, QLX_ACCEL_SW_FORCED);
    ASSERT_EQ(qlx_sm3_digest_update(&c, msg.data() + 100, 5000), 0);
    // This piece starts at 100 + 5000 = 5100. Both later updates are long, yet must not pull the
    // stream back to the co-processor.
    ASSERT_EQ(qlx_sm3_digest_update(&c, msg.data() + 5100, 9000), 0);
    uint8_t md[32];
    ASSERT_EQ(qlx_sm3_digest_final(&c, md), 0);
    // One reading covers the three updates and the final: none of them may have reached the
    // device.
    EXPECT_EQ(Descriptors(m), before);
    EXPECT_EQ(std::vector<uint8_t>(md, md + 32), OsslSm3(msg));
    EXPECT_EQ(qlx_sm3_digest_cleanup(&c), 0);
  });
}

// ---- the probe cycle with the real engines (policy 0) ------------------------------

TEST(SmFrontendCycle, Sm2EncryptionCycleOnAFreshThread) {
  InMachine(5, 0, [](SimMachine &m) {
    QLX_SM2_AKCIPHER_CTX c{};
    Sm2Key k;
    LoadKey(&c, &k);
    ASSERT_EQ(qlx_sm2_akcipher_init(&c), 0);
    // Starts the cycle from a known preference, so that the first calls run in software and add no
    // descriptors.
    Prefer(CCP_SM2_ENC, QLX_ACCEL_SW);
    const std::vector<uint8_t> msg = Random(40);
    // Exactly the 40 message bytes plus 96.
    std::vector<uint8_t> ct(136);
    auto encrypt = [&] {
      // The call takes the capacity from n and writes the length back, so n is set again for each
      // encryption.
      size_t n = ct.size();
      return qlx_sm2_akcipher_encrypt(&c, msg.data(), msg.size(), ct.data(), &n);
    };
    const uint64_t start = Descriptors(m);
    // The stable stretch: 32 calls on the preferred engine with the probe state idle.
    for (int i = 0; i < 32; ++i) ASSERT_EQ(encrypt(), 0);
    EXPECT_EQ(Descriptors(m), start);
    EXPECT_EQ(qlx_lb_get_probe_state(CCP_SM2_ENC), LB_PROBE_IDLE);
    ASSERT_EQ(encrypt(), 0);  // the 33rd: software probe, complete at once
    EXPECT_EQ(Descriptors(m), start);
    // The software probe took a single call, so the state has already moved on to the synchronous
    // co-processor probe.
    EXPECT_EQ(qlx_lb_get_probe_state(CCP_SM2_ENC), LB_PROBE_CCP_SYNC);
    // Eight calls on the co-processor follow, whatever the preference says. The state stays at the
    // probe after calls 0 to 6 and returns to idle after call 7, so the whole cycle takes 32 + 1 +
    // 8 = 41 calls.
    for (int i = 0; i < 8; ++i) {
      const uint64_t before = Descriptors(m);
      ASSERT_EQ(encrypt(), 0);
      EXPECT_GT(Descriptors(m), before) << i;
      std::vector<uint8_t> back;
      ASSERT_TRUE(sm2test::OsslDecrypt(k.d, k.pub, ct, &back));
      EXPECT_EQ(back, msg);
      EXPECT_EQ(qlx_lb_get_probe_state(CCP_SM2_ENC), i < 7 ? LB_PROBE_CCP_SYNC : LB_PROBE_IDLE) << i;
    }
    // A time other than 0 shows that the co-processor probe was measured as well as run.
    EXPECT_NE(qlx_lb_get_probe_time(CCP_SM2_ENC, LB_PROBE_TYPE_CCP_SYNC), 0u);
    EXPECT_EQ(qlx_sm2_akcipher_cleanup(&c), 0);
  });
}

TEST(SmFrontendCycle, Sm4VolumeAndUnstartedSm3Final) {
  InMachine(6, 0, [](SimMachine &m) {
    // One byte more than the 256 that still go to software, so the same buffers serve both sides
    // of the limit.
    const std::vector<uint8_t> key = Random(16), in = Random(257);
    uint8_t iv[16] = {};
    std::vector<uint8_t> out(257);
    QLX_SM4_CIPHER_CTX c{};
    ASSERT_EQ(qlx_sm4_cipher_init(&c, key.data(), QLX_CRYPTO_CIPHER_SM4_CFB, 1), 0);
    Prefer(CCP_SM4_CFB, QLX_ACCEL_CCP);
    const uint64_t before = Descriptors(m);
    // Exactly 256 bytes run in software although the column prefers the co-processor, and they are
    // not added to the volume.
    ASSERT_EQ(qlx_sm4_cipher_do_cipher(&c, out.data(), iv, in.data(), 256), 0);
    EXPECT_EQ(Descriptors(m), before);
    EXPECT_EQ(c.accel_meth, QLX_ACCEL_SW);
    EXPECT_EQ(qlx_lb_get_thread_lb_data()->algo[CCP_SM4_CFB].volume, 0u);
    ASSERT_EQ(qlx_sm4_cipher_do_cipher(&c, out.data(), iv, in.data(), 257), 0);
    EXPECT_GT(Descriptors(m), before);
    // The volume is 257 and not 513, since the 256-byte call before it did not count.
    EXPECT_EQ(qlx_lb_get_thread_lb_data()->algo[CCP_SM4_CFB].volume, 257u);
    EXPECT_EQ(qlx_sm4_cipher_cleanup(&c), 0);

    // The empty message: software while idle, the co-processor in a
    // co-processor probe.
    const std::vector<uint8_t> empty = OsslSm3({});
    for (int state : {LB_PROBE_IDLE, LB_PROBE_CCP_SYNC}) {
      // The state is set directly instead of being reached through a run of calls.
      ASSERT_EQ(qlx_lb_set_probe_state(CCP_SM3, state), 0);
      QLX_SM3_DIGEST_CTX h{};
      ASSERT_EQ(qlx_sm3_digest_init(&h), 0);
      const uint64_t b = Descriptors(m);
      uint8_t md[32];
      // No update came before, so it is the final that has to choose an engine, and the probe
      // state decides which.
      ASSERT_EQ(qlx_sm3_digest_final(&h, md), 0);
      EXPECT_EQ(std::vector<uint8_t>(md, md + 32), empty);
      EXPECT_EQ(h.accel_meth, state == LB_PROBE_IDLE ? QLX_ACCEL_SW : QLX_ACCEL_CCP);
      EXPECT_EQ(Descriptors(m) > b, state != LB_PROBE_IDLE);
      EXPECT_EQ(qlx_sm3_digest_cleanup(&h), 0);
    }
  });
}

// ---- -11: every queue held by another process; policy 1 returns failures -----

TEST(SmFrontendBusy, EveryQueueHeldRunsInSoftware) {
  InMachine(5, 0, [](SimMachine &m) {
    // Keeps the queues for as long as it is in scope, which is the rest of this body.
    qlx::test::QueueHolder holder;
    ASSERT_GT(holder.held(), 0);

    QLX_SM2_AKCIPHER_CTX c{};
    Sm2Key k;
    LoadKey(&c, &k);
    ASSERT_EQ(qlx_sm2_akcipher_init(&c), 0);
    // Confirms that balancing is active, as falling back to the other engine depends on it; under
    // policy 1 the status is 0.
    ASSERT_EQ(qlx_load_balance_status(), 1);
    // Asks for the co-processor, so that a run in software can be put down to the held queues.
    Prefer(CCP_SM2_ENC, QLX_ACCEL_CCP);
    const std::vector<uint8_t> msg = Random(50);
    std::vector<uint8_t> ct(146), back;
    size_t n = ct.size();
    const uint64_t before = Descriptors(m);
    ASSERT_EQ(qlx_sm2_akcipher_encrypt(&c, msg.data(), msg.size(), ct.data(), &n), 0);
    // The call succeeded without a descriptor, so the request moved to software before anything
    // was submitted.
    EXPECT_EQ(Descriptors(m), before);
    EXPECT_EQ(c.accel_meth, QLX_ACCEL_SW);
    ASSERT_TRUE(sm2test::OsslDecrypt(k.d, k.pub, ct, &back));
    EXPECT_EQ(back, msg);
    EXPECT_EQ(qlx_sm2_akcipher_cleanup(&c), 0);
  });
}

TEST(SmFrontendBusy, PolicyCcpReturnsEngineFailures) {
  InMachine(6, 1, [](SimMachine &m) {
    QLX_SM2_AKCIPHER_CTX c{};
    Sm2Key k;
    LoadKey(&c, &k);
    ASSERT_EQ(qlx_sm2_akcipher_init(&c), 0);
    // Balancing is off under policy 1, so an engine failure has no second engine to go to and must
    // reach the caller.
    EXPECT_EQ(qlx_load_balance_status(), 0);
    const std::vector<uint8_t> msg = Random(50);
    std::vector<uint8_t> ct(146);
    size_t n = ct.size();
    // Makes the simulated device report an error status for the encryption that follows.
    ASSERT_EQ(m.Ctl("ccp 0 status 8 any 1 0x1"), 0);
    // The log accumulates, so the lines already there are subtracted below to show that this
    // failure adds exactly one.
    const size_t lines = CountOf(qlx::test::ReadSyslog(m), "qlx_ccp_sm2_akcipher_encrypt failed with -11");
    EXPECT_EQ(qlx_sm2_akcipher_encrypt(&c, msg.data(), msg.size(), ct.data(), &n), -11);
    EXPECT_EQ(CountOf(qlx::test::ReadSyslog(m), "qlx_ccp_sm2_akcipher_encrypt failed with -11") - lines, 1u);
    ASSERT_EQ(m.Ctl("ccp 0 status clear"), 0);
    // The same context works again once the injected status is gone, so the failure did not spoil
    // it.
    EXPECT_EQ(qlx_sm2_akcipher_encrypt(&c, msg.data(), msg.size(), ct.data(), &n), 0);
    EXPECT_EQ(qlx_sm2_akcipher_cleanup(&c), 0);
  });
}

// ---- init, cleanup and copy ------------------------------------------------------

TEST(SmFrontendLife, Sm4InitCases) {
  InMachine(5, 0, [](SimMachine &m) {
    const std::vector<uint8_t> key = Random(16);
    uint8_t buf[32] = {};
    QLX_SM4_CIPHER_CTX c{};
    // Mode 7: refused by the engines; do_cipher then refuses the context.
    EXPECT_NE(qlx_sm4_cipher_init(&c, key.data(), QLX_CRYPTO_CIPHER_SM4_MAX, 1), 0);
    // The machine and its log are new, so the counts in this test can be absolute.
    EXPECT_EQ(CountOf(qlx::test::ReadSyslog(m), "CCP sm4 cipher init failed"), 1u);
    // The init before it failed, so the context carries no usable algorithm; the call must stop at
    // that and not touch the buffers.
    EXPECT_EQ(qlx_sm4_cipher_do_cipher(&c, buf, nullptr, buf, 16), -22);
    EXPECT_EQ(CountOf(qlx::test::ReadSyslog(m), "Invalid algo"), 1u);
    EXPECT_EQ(qlx_sm4_cipher_do_cipher(nullptr, buf, nullptr, buf, 16), -22);
    EXPECT_EQ(CountOf(qlx::test::ReadSyslog(m), "Invalid sm4_ctx"), 1u);
    // GCM under policy 0: the software engine refuses it; the co-processor
    // part made just before stays until cleanup.
    QLX_SM4_CIPHER_CTX g{};
    // The case needs the co-processor to offer GCM, since otherwise its own init would fail before
    // the software engine is asked.
    if (qlx_find_crypto_alg(CCP_SM4_GCM) == 1) {
      EXPECT_EQ(qlx_sm4_cipher_init(&g, key.data(), QLX_CRYPTO_CIPHER_SM4_GCM, 1), -22);
      EXPECT_EQ(CountOf(qlx::test::ReadSyslog(m), "Software sm4 cipher init failed"), 1u);
      EXPECT_NE(g.ccp_ctx, nullptr);
      // Released through the driver's own cleanup, because the failed init left a co-processor
      // part and no software one.
      EXPECT_EQ(qlx_ccp_sm4_cipher_cleanup(&g), 0);
    }
  });
}

TEST(SmFrontendLife, Sm3NullAndCopy) {
  InMachine(6, 0, [](SimMachine &m) {
    EXPECT_EQ(qlx_sm3_digest_update(nullptr, "x", 1), -22);
    EXPECT_EQ(CountOf(qlx::test::ReadSyslog(m), "Invalid sm3_ctx"), 1u);
    // A NULL source makes the copy a successful no-op, even with a NULL destination.
    EXPECT_EQ(qlx_sm3_digest_dupctx(nullptr, nullptr), 0);
    // A stream on the co-processor copied half-way: both halves finish
    // with the right digests.
    Prefer(CCP_SM3, QLX_ACCEL_CCP);
    const std::vector<uint8_t> a = Random(3000), b = Random(2000), c2 = Random(700);
    QLX_SM3_DIGEST_CTX c{};
    ASSERT_EQ(qlx_sm3_digest_init(&c), 0);
    ASSERT_EQ(qlx_sm3_digest_update(&c, a.data(), a.size()), 0);
    EXPECT_EQ(c.accel_meth, QLX_ACCEL_CCP);
    // The plain copy leaves d pointing at the same driver context as c; dupctx then has to give d
    // one of its own, or the two streams would feed one state.
    QLX_SM3_DIGEST_CTX d = c;
    ASSERT_EQ(qlx_sm3_digest_dupctx(&d, &c), 0);
    EXPECT_NE(d.ccp_ctx, c.ccp_ctx);
    // From here the streams part: c goes on with b and d with c2, so any shared state would spoil
    // at least one digest.
    ASSERT_EQ(qlx_sm3_digest_update(&c, b.data(), b.size()), 0);
    ASSERT_EQ(qlx_sm3_digest_update(&d, c2.data(), c2.size()), 0);
    uint8_t m1[32], m2[32];
    ASSERT_EQ(qlx_sm3_digest_final(&c, m1), 0);
    ASSERT_EQ(qlx_sm3_digest_final(&d, m2), 0);
    // The expected messages are a followed by b for the source, and a followed by c2 for the copy.
    std::vector<uint8_t> ab = a, ac = a;
    ab.insert(ab.end(), b.begin(), b.end());
    ac.insert(ac.end(), c2.begin(), c2.end());
    EXPECT_EQ(std::vector<uint8_t>(m1, m1 + 32), OsslSm3(ab));
    EXPECT_EQ(std::vector<uint8_t>(m2, m2 + 32), OsslSm3(ac));
    EXPECT_EQ(qlx_sm3_digest_cleanup(&c), 0);
    EXPECT_EQ(qlx_sm3_digest_cleanup(&d), 0);
  });
}

TEST(SmFrontendLife, Sm2KeypairAndNull) {
  InMachine(5, 2, [](SimMachine &m) {
    EXPECT_EQ(qlx_sm2_gen_keypair(nullptr), -22);
    EXPECT_EQ(qlx_sm2_akcipher_init(nullptr), -22);
    EXPECT_EQ(CountOf(qlx::test::ReadSyslog(m), "Invalid sm2_ctx"), 2u);
    QLX_SM2_AKCIPHER_CTX c{};
    // The key pair is made in a context that has not been initialised yet, and the init after it
    // must keep it: the signature is verified below with c.e_key.
    ASSERT_EQ(qlx_sm2_gen_keypair(&c), 0);
    ASSERT_EQ(qlx_sm2_akcipher_init(&c), 0);
    EXPECT_EQ(c.ccp_ctx, nullptr);
    const std::vector<uint8_t> e = Random(32);
    uint8_t sig[64];
    size_t n = 64;
    ASSERT_EQ(qlx_sm2_akcipher_sign(&c, e.data(), 32, sig, &n), 0);
    EXPECT_TRUE(sm2test::OsslVerify(c.e_key, e.data(), sig));
    EXPECT_EQ(qlx_sm2_akcipher_cleanup(&c), 0);
    // The sets are installed once per thread: a second init keeps them.
    lb_para_t *p = qlx_lb_get_para(CCP_SM2_SIGN);
    ASSERT_NE(p, nullptr);
    // Written through the pointer into this thread's live parameters, as a mark that a second
    // installation would overwrite.
    p->stable_rounds = 5;
    QLX_SM2_AKCIPHER_CTX c2{};
    ASSERT_EQ(qlx_sm2_akcipher_init(&c2), 0);
    EXPECT_EQ(qlx_lb_get_para(CCP_SM2_SIGN)->stable_rounds, 5u);
    EXPECT_EQ(qlx_sm2_akcipher_cleanup(&c2), 0);
  });
}

// ---- eight threads with their own contexts --------------------------------------

TEST(SmFrontendThreads, EightThreadsOwnContexts) {
  InMachine(6, 0, [](SimMachine &) {
    std::vector<std::thread> ts;
    // Sized before the threads start and indexed by thread number, so each thread writes its own
    // int and no lock is needed.
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t)
      ts.emplace_back([t, &bad] {
        for (int round = 0; round < 6; ++round) {
          // Sizes from 200 to 6199 bytes.
          const std::vector<uint8_t> msg = Random(200 + RandomBelow(6000));
          QLX_SM3_DIGEST_CTX h{};
          uint8_t md[32];
          // The chain stops at the first call that fails, and a failure adds one to the thread's
          // count; the main thread does the reporting after the joins.
          if (qlx_sm3_digest_init(&h) != 0 || qlx_sm3_digest_update(&h, msg.data(), msg.size()) != 0 ||
              qlx_sm3_digest_final(&h, md) != 0 || std::vector<uint8_t>(md, md + 32) != OsslSm3(msg))
            ++bad[t];
          (void)qlx_sm3_digest_cleanup(&h);
          // Fresh keys and contexts in every round, so creation and release run concurrently too.
          const std::vector<uint8_t> key = Random(16), iv0 = Random(16);
          QLX_SM4_CIPHER_CTX c{};
          std::vector<uint8_t> out(msg.size());
          uint8_t iv[16];
          std::memcpy(iv, iv0.data(), 16);
          if (qlx_sm4_cipher_init(&c, key.data(), QLX_CRYPTO_CIPHER_SM4_CTR, 1) != 0 ||
              qlx_sm4_cipher_do_cipher(&c, out.data(), iv, msg.data(), msg.size()) != 0 ||
              out != OsslSm4(QLX_CRYPTO_CIPHER_SM4_CTR, 1, key.data(), iv0.data(), msg))
            ++bad[t];
          (void)qlx_sm4_cipher_cleanup(&c);
        }
      });
    // The counts may be read only after all the threads have been joined.
    for (auto &t : ts) t.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << t;
  });
}

// ---- asynchronous contexts (the test drives the scheduler) ---------------------------

namespace ta = qlx::test::async;

// Runs the scheduler and the poller until the request of |idx| is back.
bool DriveUntilBack(int idx) {
  // The bound turns a request that never comes back into a false result instead of an endless
  // loop.
  for (int guard = 0; guard < 2000000; ++guard) {
    (void)ccp_enqueue_prepared_async_ctx(ta::OnVq);
    bool back = false;
    // One round may hand over several requests; the "back ||" keeps a match found earlier in the
    // round.
    ta::Collect([&](ccp_async_ctx *a) { back = back || a->index == idx; });
    if (back) return true;
  }
  return false;
}

// Results come back on the next call (with any arguments); the async
// probe's stretch opens at its first queued request and closes at its
// collection; a synchronous context leaves the stretch alone.
TEST(SmFrontendAsync, ResultsOnTheNextCallAndTheStretch) {
  InMachine(5, 0, [](SimMachine &) {
    // Sets up the asynchronous pool before the first request that is to be queued; its counterpart
    // is the clean-up at the end of the body.
    ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
    const std::vector<uint8_t> key = Random(16), iv0 = Random(16), in = Random(1024);
    QLX_SM4_CIPHER_CTX c{};
    ASSERT_EQ(qlx_sm4_cipher_init(&c, key.data(), QLX_CRYPTO_CIPHER_SM4_CBC, 1), 0);
    // Asynchronous operation is chosen per context, after init; the context s below leaves it off.
    c.async = 1;
    Prefer(CCP_SM4_CBC, QLX_ACCEL_CCP);
    ASSERT_EQ(qlx_lb_set_probe_state(CCP_SM4_CBC, LB_PROBE_CCP_ASYNC), 0);
    std::vector<uint8_t> out(in.size());
    uint8_t iv[16];
    std::memcpy(iv, iv0.data(), 16);
    ASSERT_EQ(qlx_sm4_cipher_do_cipher(&c, out.data(), iv, in.data(), in.size()), 0);
    // The 0 returned above means queued, not finished. While task_pause is set, |out| does not
    // hold the result yet, and the buffers must stay alive.
    ASSERT_EQ(c.task_pause, 1);
    EXPECT_EQ(qlx_lb_get_actx_id_state(CCP_SM4_CBC), 1);
    // The stretch is identified by the index of the request that opened it.
    EXPECT_EQ(qlx_lb_get_first_actx_id(CCP_SM4_CBC), c.ccp_async_ctx_idx);
    // A synchronous context meanwhile: the stretch stays as it is.
    QLX_SM4_CIPHER_CTX s{};
    ASSERT_EQ(qlx_sm4_cipher_init(&s, key.data(), QLX_CRYPTO_CIPHER_SM4_CBC, 1), 0);
    std::vector<uint8_t> sout(in.size());
    uint8_t siv[16];
    std::memcpy(siv, iv0.data(), 16);
    // Runs to completion at once and later serves as a second reference for |out|.
    ASSERT_EQ(qlx_sm4_cipher_do_cipher(&s, sout.data(), siv, in.data(), in.size()), 0);
    EXPECT_EQ(qlx_lb_get_first_actx_id(CCP_SM4_CBC), c.ccp_async_ctx_idx);
    EXPECT_EQ(qlx_lb_get_actx_id_state(CCP_SM4_CBC), 1);
    ASSERT_TRUE(DriveUntilBack(c.ccp_async_ctx_idx));
    // The next call, with other arguments, returns the queued result.
    uint8_t dummy[16] = {};
    // This call only collects: it writes nothing for its own 16 bytes, and the result is in the
    // buffer given to the first call.
    EXPECT_EQ(qlx_sm4_cipher_do_cipher(&c, dummy, nullptr, dummy, 16), 0);
    EXPECT_EQ(c.task_pause, 0);
    // Collecting the request that opened the stretch closes it.
    EXPECT_EQ(qlx_lb_get_actx_id_state(CCP_SM4_CBC), 0);
    EXPECT_EQ(out, OsslSm4(QLX_CRYPTO_CIPHER_SM4_CBC, 1, key.data(), iv0.data(), in));
    EXPECT_EQ(out, sout);
    EXPECT_EQ(qlx_sm4_cipher_cleanup(&c), 0);
    EXPECT_EQ(qlx_sm4_cipher_cleanup(&s), 0);
    // The pool is released by the thread's index, so the index is reset last.
    ccp_thread_actx_pool_destructor(ccp_get_thread_idx());
    ccp_set_thread_async_buffer(nullptr);
    ccp_set_thread_idx(-1);
  });
}

// An asynchronous SM3 stream: each queued update is collected by the next
// call, and a short update after a collection is forced to software, which
// takes the stream over; the digest is the whole message's.
TEST(SmFrontendAsync, Sm3StreamGoesOnAfterASoftwareSteal) {
  InMachine(6, 0, [](SimMachine &) {
    ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
    Prefer(CCP_SM3, QLX_ACCEL_CCP);
    const std::vector<uint8_t> msg = Random(5000 + 6000 + 100 + 3000);
    QLX_SM3_DIGEST_CTX h{};
    ASSERT_EQ(qlx_sm3_digest_init(&h), 0);
    h.async = 1;
    const size_t cuts[][2] = {{0, 5000}, {5000, 6000}};
    for (const auto &k : cuts) {
      // False on the first pass. On the second the 5000-byte update is still out and must be
      // collected before new data is handed over.
      if (h.task_pause != 0) {
        ASSERT_TRUE(DriveUntilBack(h.ccp_async_ctx_idx));
        int r = 0;
        do {  // a request cut into pieces answers 0 with task_pause still set
          // While a request is pending the arguments are ignored, so the single byte is not
          // hashed; the digest at the end would show it if it were.
          r = qlx_sm3_digest_update(&h, msg.data(), 1);
          if (h.task_pause != 0) {
            ASSERT_TRUE(DriveUntilBack(h.ccp_async_ctx_idx));
          }
        } while (r == 0 && h.task_pause != 0);
        ASSERT_EQ(r, 0);
      }
      // Reached with no request pending, so these bytes are taken as new input and not as a
      // collecting call.
      ASSERT_EQ(qlx_sm3_digest_update(&h, msg.data() + k[0], k[1]), 0);
    }
    // Collects the second update, through as many pieces as it was cut into, so that the stream is
    // idle before the short one.
    while (h.task_pause != 0) {
      ASSERT_TRUE(DriveUntilBack(h.ccp_async_ctx_idx));
      ASSERT_EQ(qlx_sm3_digest_update(&h, msg.data(), 1), 0);  // collects
    }
    // Offset 11000 is the sum of the two queued updates.
    ASSERT_EQ(qlx_sm3_digest_update(&h, msg.data() + 11000, 100), 0);  // short: software takes over
    EXPECT_EQ(h.accel_meth, QLX_ACCEL_SW_FORCED);
    ASSERT_EQ(qlx_sm3_digest_update(&h, msg.data() + 11100, 3000), 0);
    uint8_t md[32];
    // The digest covers all 14100 bytes, of which the co-processor saw the first 11000, so the
    // software engine must have taken over its intermediate state.
    ASSERT_EQ(qlx_sm3_digest_final(&h, md), 0);
    EXPECT_EQ(std::vector<uint8_t>(md, md + 32), OsslSm3(msg));
    EXPECT_EQ(qlx_sm3_digest_cleanup(&h), 0);
    ccp_thread_actx_pool_destructor(ccp_get_thread_idx());
    ccp_set_thread_async_buffer(nullptr);
    ccp_set_thread_idx(-1);
  });
}

// ---- a simulated migration ---------------------------------------------------------

// A guest whose migration starts mid-stream: an SM3 stream begun on the
// co-processor moves to software and ends there with the whole message's
// digest; a co-processor XTS stream gets -11 without touching the device
// and goes on on the co-processor once the migration is over.
TEST(SmFrontendMigration, StreamsDuringAMigration) {
  const std::string r = RunInChild(
      []() -> std::string {
        SimMachine m(R"({"cpu": {"hypervisor": true}, "vfio": {"noiommu": true},
           "module": {"present": true, "mig": true}, "devices": [
           {"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5}]})");
        // The simulator exposes the migration page as a file; mapping it shared lets the test
        // change what the library sees.
        const int fd = open(m.Sys("/run/qlxsim/mig_page").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return "no migration page";
        auto *page = static_cast<int32_t *>(mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        // The mapping stays valid after the descriptor is closed.
        close(fd);
        if (page == MAP_FAILED) return "mmap";
        // Byte offset 0x1000 is element 1024 of the int32_t array, the start of the second 4 KiB
        // of the mapping.
        int32_t *running = &page[0x1000 / 4];
        if (qlx_ccp_init(0) != 0) return "init";
        std::thread t([&] {
          const std::vector<uint8_t> msg = Random(5000 + 3000 + 2000);
          QLX_SM3_DIGEST_CTX h{};
          ASSERT_EQ(qlx_sm3_digest_init(&h), 0);
          Prefer(CCP_SM3, QLX_ACCEL_CCP);
          ASSERT_EQ(qlx_sm3_digest_update(&h, msg.data(), 5000), 0);
          EXPECT_EQ(h.accel_meth, QLX_ACCEL_CCP);
          // From this store on the guest counts as migrating, and the stream already has 5000
          // bytes on the co-processor.
          __atomic_store_n(running, 1, __ATOMIC_RELEASE);
          // Read after the migration began and compared after the final, so it covers the takeover
          // and the rest of the stream.
          const uint64_t before = Descriptors(m);
          ASSERT_EQ(qlx_sm3_digest_update(&h, msg.data() + 5000, 3000), 0);
          EXPECT_EQ(h.accel_meth, QLX_ACCEL_SW_FORCED);
          __atomic_store_n(running, 0, __ATOMIC_RELEASE);
          // The migration is over, but the stream was forced to software and remains there to its
          // end.
          ASSERT_EQ(qlx_sm3_digest_update(&h, msg.data() + 8000, 2000), 0);
          uint8_t md[32];
          ASSERT_EQ(qlx_sm3_digest_final(&h, md), 0);
          EXPECT_EQ(Descriptors(m), before);
          EXPECT_EQ(std::vector<uint8_t>(md, md + 32), OsslSm3(msg));
          EXPECT_EQ(qlx_sm3_digest_cleanup(&h), 0);

          // The XTS half needs the co-processor to offer that mode; without it the thread ends
          // here with the SM3 checks done.
          if (qlx_find_crypto_alg(CCP_SM4_XTS) != 1) return;
          const std::vector<uint8_t> key = Random(32), iv0 = Random(16), in = Random(1700);
          QLX_SM4_CIPHER_CTX c{}, alone{};
          ASSERT_EQ(qlx_sm4_cipher_init(&c, key.data(), QLX_CRYPTO_CIPHER_SM4_XTS, 1), 0);
          ASSERT_EQ(qlx_ccp_sm4_cipher_init(&alone, key.data(), QLX_CRYPTO_CIPHER_SM4_XTS, 1), 0);
          Prefer(CCP_SM4_XTS, QLX_ACCEL_CCP);
          std::vector<uint8_t> out(in.size()), ref(in.size());
          uint8_t iv[16], iv_alone[16];
          std::memcpy(iv, iv0.data(), 16);
          std::memcpy(iv_alone, iv0.data(), 16);
          ASSERT_EQ(qlx_sm4_cipher_do_cipher(&c, out.data(), iv, in.data(), 1000), 0);
          EXPECT_EQ(c.accel_meth, QLX_ACCEL_CCP);
          __atomic_store_n(running, 1, __ATOMIC_RELEASE);
          const uint64_t b2 = Descriptors(m);
          // An XTS stream cannot change engines, so the caller gets -11 and has to try again
          // later.
          EXPECT_EQ(qlx_sm4_cipher_do_cipher(&c, out.data() + 1000, iv, in.data() + 1000, 700), -11);
          EXPECT_EQ(Descriptors(m), b2);
          __atomic_store_n(running, 0, __ATOMIC_RELEASE);
          // The same arguments succeed now, and the match with |ref| shows that the refused call
          // had advanced neither the IV nor the stream.
          ASSERT_EQ(qlx_sm4_cipher_do_cipher(&c, out.data() + 1000, iv, in.data() + 1000, 700), 0);
          // The reference runs after the migration, with the same cuts and its own IV, so it meets
          // no refusal.
          ASSERT_EQ(qlx_ccp_sm4_cipher_do_cipher(&alone, ref.data(), iv_alone, in.data(), 1000), 0);
          ASSERT_EQ(qlx_ccp_sm4_cipher_do_cipher(&alone, ref.data() + 1000, iv_alone, in.data() + 1000, 700), 0);
          EXPECT_EQ(out, ref);
          EXPECT_EQ(qlx_sm4_cipher_cleanup(&c), 0);
          EXPECT_EQ(qlx_ccp_sm4_cipher_cleanup(&alone), 0);
        });
        // The thread writes to the mapped page, so it must be joined before the page is unmapped.
        t.join();
        qlx_ccp_destroy();
        munmap(page, 0x2000);
        return ::testing::Test::HasFailure() ? "failed (see the lines above)" : "";
      },
      240000);
  EXPECT_EQ(r, "");
}

}  // namespace
