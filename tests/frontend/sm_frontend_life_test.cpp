// labels: unit;mp
// Init, cleanup and copy of the balanced SM2/SM3/SM4 interface without a
// co-processor: the parts each policy creates and releases, their log
// lines, NULL contexts, and software-only results against OpenSSL; eight
// threads with their own contexts (also a data-race check under TSan).
// Each case runs in a child whose configuration file names the policy.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "frontend/lb/lb_balance.h"
#include "qlx_config.h"
#include "qlx_sm4.h"
#include "qlx_sm_frontend.h"
#include "support/multiproc.h"
#include "support/temp_root.h"
#include "support/text_count.h"

namespace {

using qlx::test::CountOf;
using qlx::test::RunInChild;
using qlx::test::TempRoot;

// Runs |body| in a child with policy |policy| ("ccp", "cis" or "auto");
// |body| returns "" on success.
std::string WithPolicy(const char *policy, const std::function<std::string()> &body) {
  TempRoot root;
  root.WriteFile("/etc/qlx_config", std::string(R"({"balance_policy":")") + policy + R"("})");
  chmod(root.Sys("/etc/qlx_config").c_str(), 0600);
  return RunInChild([&]() -> std::string {
    if (qlx_config_file_parse() != 0) return "parse";
    return body();
  });
}

std::string Captured(const std::function<void()> &fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Policy 1 (co-processor only) in a process whose co-processor layer is
// not started: the co-processor inits fail and say so.
TEST(SmFrontendLifeUnit, PolicyCcpWithoutCoprocessor) {
  EXPECT_EQ(WithPolicy("ccp", [] {
              std::string bad;
              QLX_SM2_AKCIPHER_CTX c{};
              QLX_SM4_CIPHER_CTX s{};
              const std::string out = Captured([&] {
                if (qlx_sm2_akcipher_init(&c) == 0) bad += "sm2 ";
                if (qlx_sm4_cipher_init(&s, kKey, QLX_CRYPTO_CIPHER_SM4_CBC, 1) == 0) bad += "sm4 ";
              });
              if (CountOf(out, "CCP sm2 akcipher init failed") != 1) bad += "sm2 log ";
              if (CountOf(out, "CCP sm4 cipher init failed") != 1) bad += "sm4 log ";
              if (c.sw_ctx != nullptr || s.sw_ctx != nullptr) bad += "software part ";
              return bad;
            }),
            "");
}

// An application that never calls the configuration parser itself: the
// front-ends read the policy from the file at their first call. Policy 2
// works without a co-processor; policy 0 fails on the co-processor part
// and says why (the layer is not started, and what a host without one sets).
TEST(SmFrontendLifeUnit, PolicyReadAtFirstUseWithoutExplicitParse) {
  const struct {
    const char *policy;
    bool works;
  } cases[] = {{"cis", true}, {"auto", false}};
  for (const auto &tc : cases) {
    TempRoot root;
    root.WriteFile("/etc/qlx_config", std::string(R"({"balance_policy":")") + tc.policy + R"("})");
    chmod(root.Sys("/etc/qlx_config").c_str(), 0600);
    const std::string r = RunInChild([&]() -> std::string {
      std::string bad;
      QLX_SM2_AKCIPHER_CTX c{};
      QLX_SM4_CIPHER_CTX s{};
      const std::string out = Captured([&] {
        if ((qlx_sm2_akcipher_init(&c) == 0) != tc.works) bad += "sm2 init ";
        if ((qlx_sm4_cipher_init(&s, kKey, QLX_CRYPTO_CIPHER_SM4_CBC, 1) == 0) != tc.works) bad += "sm4 init ";
      });
      const size_t why = CountOf(out, "the co-processor is not started in this process");
      if (why != (tc.works ? 0u : 2u)) bad += "reason lines " + std::to_string(why) + " ";
      if (!tc.works && CountOf(out, R"("balance_policy": "cis")") != 2) bad += "hint ";
      if (tc.works && (qlx_sm2_akcipher_cleanup(&c) != 0 || qlx_sm4_cipher_cleanup(&s) != 0)) bad += "cleanup ";
      // The clean-up after the failed init is expected: its result says
      // what it did, standard error stays quiet.
      if (!tc.works) {
        const std::string quiet = Captured([&] {
          (void)qlx_sm2_akcipher_cleanup(&c);
          (void)qlx_sm4_cipher_cleanup(&s);
        });
        if (!quiet.empty()) bad += "cleanup printed: " + quiet;
      }
      return bad;
    });
    EXPECT_EQ(r, "") << tc.policy;
  }
}

// The balanced SM2 signing honours the caller's buffer size like the
// engines: -22, the needed size in *siglen, nothing written.
TEST(SmFrontendLifeUnit, ShortSignatureBufferIsRefused) {
  EXPECT_EQ(WithPolicy("cis", [] {
              std::string bad;
              QLX_SM2_AKCIPHER_CTX c{};
              if (qlx_sm2_akcipher_init(&c) != 0 || qlx_sm2_gen_keypair(&c) != 0) return std::string("init");
              const uint8_t e[32] = {3};
              for (size_t have : {size_t{0}, size_t{10}, size_t{63}}) {
                uint8_t sig[80];
                std::memset(sig, 0xA5, sizeof sig);
                size_t n = have;
                if (qlx_sm2_akcipher_sign(&c, e, 32, sig, &n) != -22) bad += "rc " + std::to_string(have) + " ";
                if (n != 64) bad += "size " + std::to_string(have) + " ";
                for (uint8_t b : sig)
                  if (b != 0xA5) {
                    bad += "written " + std::to_string(have) + " ";
                    break;
                  }
              }
              uint8_t sig[64];
              size_t n = sizeof sig;
              if (qlx_sm2_akcipher_sign(&c, e, 32, sig, &n) != 0 || n != 64) bad += "full buffer ";
              if (qlx_sm2_akcipher_verify(&c, e, 32, sig, 64) != 0) bad += "verify ";
              (void)qlx_sm2_akcipher_cleanup(&c);
              return bad;
            }),
            "");
}

// Policy 2: only software parts; cleanup releases them; a second cleanup
// reports the software engine's failure with its line.
TEST(SmFrontendLifeUnit, PolicyCisPartsAndLogLines) {
  EXPECT_EQ(WithPolicy("cis", [] {
              std::string bad;
              QLX_SM2_AKCIPHER_CTX c{};
              QLX_SM4_CIPHER_CTX s{}, g{}, x{};
              if (qlx_sm2_akcipher_init(&c) != 0 || c.ccp_ctx != nullptr || c.sw_ctx == nullptr) bad += "sm2 init ";
              if (qlx_sm4_cipher_init(&s, kKey, QLX_CRYPTO_CIPHER_SM4_OFB, 1) != 0 || s.ccp_ctx != nullptr ||
                  s.sw_ctx == nullptr || s.algo != CCP_SM4_OFB)
                bad += "sm4 init ";
              std::string out = Captured([&] {
                if (qlx_sm4_cipher_init(&g, kKey, QLX_CRYPTO_CIPHER_SM4_GCM, 1) != -22) bad += "gcm ";
                if (qlx_sm4_cipher_init(&x, kKey, QLX_CRYPTO_CIPHER_SM4_MAX, 1) != -22) bad += "mode 7 ";
              });
              if (CountOf(out, "Software sm4 cipher init failed") != 2) bad += "init log: " + out;
              if (qlx_sm2_akcipher_cleanup(&c) != 0 || c.sw_ctx != nullptr) bad += "sm2 cleanup ";
              if (qlx_sm4_cipher_cleanup(&s) != 0 || s.sw_ctx != nullptr) bad += "sm4 cleanup ";
              out = Captured([&] {
                if (qlx_sm2_akcipher_cleanup(&c) != -22) bad += "sm2 second cleanup ";
                if (qlx_sm4_cipher_cleanup(&s) != -22) bad += "sm4 second cleanup ";
              });
              if (CountOf(out, "Software sm2 akcipher cleanup failed") != 1) bad += "sm2 cleanup log ";
              if (CountOf(out, "Software sm4 cipher cleanup failed") != 1) bad += "sm4 cleanup log ";
              return bad;
            }),
            "");
}

// NULL contexts: -22 with a line; dupctx of a NULL source: 0, nothing done.
TEST(SmFrontendLifeUnit, NullContexts) {
  EXPECT_EQ(WithPolicy("cis", [] {
              std::string bad;
              uint8_t b[32] = {};
              size_t n = 0;
              const std::string out = Captured([&] {
                const int r[] = {qlx_sm2_akcipher_init(nullptr),
                                 qlx_sm2_akcipher_sign(nullptr, b, 32, b, &n),
                                 qlx_sm2_gen_keypair(nullptr),
                                 qlx_sm3_digest_init(nullptr),
                                 qlx_sm3_digest_final(nullptr, b),
                                 qlx_sm3_digest_cleanup(nullptr),
                                 qlx_sm4_cipher_init(nullptr, kKey, 0, 1),
                                 qlx_sm4_cipher_do_cipher(nullptr, b, b, b, 16)};
                for (int v : r)
                  if (v != -22) bad += std::to_string(v) + " ";
              });
              if (CountOf(out, "Invalid sm2_ctx") != 3 || CountOf(out, "Invalid sm3_ctx") != 3 ||
                  CountOf(out, "Invalid sm4_ctx") != 2)
                bad += "log: " + out;
              QLX_SM3_DIGEST_CTX d{};
              if (qlx_sm3_digest_dupctx(&d, nullptr) != 0 || d.sw_ctx != nullptr) bad += "dup ";
              return bad;
            }),
            "");
}

std::vector<uint8_t> OsslSm3(const uint8_t *p, size_t n) {
  std::vector<uint8_t> md(32);
  unsigned len = 0;
  EVP_Digest(p, n, md.data(), &len, EVP_sm3(), nullptr);
  return md;
}

// SM3 in software: a re-initialised context restarts its stream, a copy
// continues on its own, and the result equals OpenSSL.
TEST(SmFrontendLifeUnit, Sm3InitRestartsAndCopyContinues) {
  EXPECT_EQ(WithPolicy("cis", [] {
              std::string bad;
              std::vector<uint8_t> m(3000);
              for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i * 7);
              QLX_SM3_DIGEST_CTX c{};
              uint8_t md[32], md2[32];
              if (qlx_sm3_digest_init(&c) != 0 || qlx_sm3_digest_update(&c, m.data(), 500) != 0) bad += "first ";
              if (qlx_sm3_digest_init(&c) != 0 || c.accel_meth != 0) bad += "re-init ";
              if (qlx_sm3_digest_update(&c, m.data(), 1000) != 0) bad += "update ";
              QLX_SM3_DIGEST_CTX d = c;
              if (qlx_sm3_digest_dupctx(&d, &c) != 0 || d.sw_ctx == c.sw_ctx) bad += "dup ";
              if (qlx_sm3_digest_update(&c, m.data() + 1000, 2000) != 0 || qlx_sm3_digest_final(&c, md) != 0)
                bad += "final ";
              if (qlx_sm3_digest_final(&d, md2) != 0) bad += "copy final ";
              if (std::vector<uint8_t>(md, md + 32) != OsslSm3(m.data(), 3000)) bad += "digest ";
              if (std::vector<uint8_t>(md2, md2 + 32) != OsslSm3(m.data(), 1000)) bad += "copy digest ";
              if (qlx_sm3_digest_cleanup(&c) != 0 || qlx_sm3_digest_cleanup(&d) != 0) bad += "cleanup ";
              return bad;
            }),
            "");
}

// Eight threads, each with its own contexts and balancer data (software
// only: this process has no co-processor; the simulated machines' tests
// run eight threads under policy 0).
TEST(SmFrontendLifeUnit, EightThreadsOwnContexts) {
  for (const char *policy : {"cis"})
    EXPECT_EQ(WithPolicy(policy, [] {
                std::vector<int> bad(8, 0);
                std::vector<std::thread> ts;
                for (int t = 0; t < 8; ++t)
                  ts.emplace_back([t, &bad] {
                    std::vector<uint8_t> m(100 + 700 * static_cast<size_t>(t));
                    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i + t);
                    for (int round = 0; round < 20; ++round) {
                      QLX_SM3_DIGEST_CTX h{};
                      uint8_t md[32];
                      if (qlx_sm3_digest_init(&h) != 0 || qlx_sm3_digest_update(&h, m.data(), m.size()) != 0 ||
                          qlx_sm3_digest_final(&h, md) != 0 ||
                          std::vector<uint8_t>(md, md + 32) != OsslSm3(m.data(), m.size()))
                        ++bad[t];
                      (void)qlx_sm3_digest_cleanup(&h);
                    }
                  });
                for (auto &t : ts) t.join();
                std::string r;
                for (int t = 0; t < 8; ++t)
                  if (bad[t] != 0) r += std::to_string(t) + " ";
                return r;
              }),
              "")
        << policy;
}

}  // namespace
