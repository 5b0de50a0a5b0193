// The Aigis front end over the software engine: key generation, signing
// and verification round-trip and a flipped signature byte fails; the
// refusals in their order with their messages (none for a bad flag or level
// of key generation); engine refusals come back with the engine's code and
// the front end's message. The engine's own tests check the signatures
// against its known answers; here the oracle is the round trip.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qlx_single.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr size_t kSk = 3376, kPk = 1312, kSig = 2445;

std::string Logged(const std::function<void()> &call) {
  CaptureStderr();
  call();
  return GetCapturedStderr();
}

TEST(AigisFront, KeysSignAndVerifyRoundTrip) {
  std::vector<uint8_t> sk(kSk), pk(kPk), sig(kSig);
  uint64_t sklen = 0, pklen = 0, siglen = 0;
  ASSERT_EQ(qlx_aigis_akcipher_gen_keypair(0, 2, sk.data(), &sklen, pk.data(), &pklen), 0);
  EXPECT_EQ(sklen, kSk);
  EXPECT_EQ(pklen, kPk);
  AIGIS_PKEY_CTX signer = {}, verifier = {};
  ASSERT_EQ(qlx_aigis_akcipher_init(&signer, 0, 2), 0);
  ASSERT_EQ(qlx_aigis_akcipher_init(&verifier, 0, 2), 0);
  ASSERT_EQ(qlx_aigis_akcipher_set_key(&signer, sk.data(), sklen, nullptr, 0), 0);
  ASSERT_EQ(qlx_aigis_akcipher_set_key(&verifier, nullptr, 0, pk.data(), pklen), 0);
  const std::string msg = "a message for the front end";
  const auto *m = reinterpret_cast<const uint8_t *>(msg.data());
  std::string log = Logged([&] {
    EXPECT_EQ(qlx_aigis_akcipher_sign(&signer, m, msg.size(), sig.data(), &siglen), 0);
    EXPECT_EQ(qlx_aigis_akcipher_verify(&verifier, m, msg.size(), sig.data(), siglen), 0);
  });
  EXPECT_EQ(siglen, kSig);
  EXPECT_TRUE(log.empty()) << log;
  sig[100] ^= 0x01;
  // An invalid signature is reported by the result alone: nothing printed.
  log = Logged([&] { EXPECT_EQ(qlx_aigis_akcipher_verify(&verifier, m, msg.size(), sig.data(), siglen), -1); });
  EXPECT_EQ(log, "");
  EXPECT_EQ(qlx_aigis_akcipher_cleanup(&signer), 0);
  EXPECT_EQ(qlx_aigis_akcipher_cleanup(&verifier), 0);
  // Cleaning up twice is the engine's refusal, logged by the front end.
  log = Logged([&] { EXPECT_EQ(qlx_aigis_akcipher_cleanup(&signer), -22); });
  EXPECT_NE(log.find("Software aigis cleanup failed"), std::string::npos) << log;
}

struct Case {
  const char *what;
  std::function<int()> call;
  int rc;
  const char *message;  // nullptr: no log line at all
};

TEST(AigisFront, RefusalsAndEngineFailures) {
  std::vector<uint8_t> sk(kSk, 1), pk(kPk, 1), sig(kSig);
  uint64_t sklen = 0, pklen = 0, siglen = 0;
  uint8_t msg[8] = {1};
  AIGIS_PKEY_CTX ctx = {};
  ASSERT_EQ(qlx_aigis_akcipher_init(&ctx, 0, 2), 0);
  AIGIS_PKEY_CTX fresh = {};
  const std::vector<Case> table = {
      // init: context, then flag, then level decide the one message.
      {"init NULL ctx flag 5", [&] { return qlx_aigis_akcipher_init(nullptr, 5, 9); }, -22, "Invalid aigis context"},
      {"init flag 2", [&] { return qlx_aigis_akcipher_init(&fresh, 2, 9); }, -22,
       "Invalid input flag parameter for aigis init"},
      {"init level 4", [&] { return qlx_aigis_akcipher_init(&fresh, 0, 4); }, -22,
       "Invalid input level parameter for aigis init"},
      {"init flag 1 level 2 (engine)", [&] { return qlx_aigis_akcipher_init(&fresh, 1, 2); }, -22,
       "Software aigis init failed"},
      {"init level 0 (engine)", [&] { return qlx_aigis_akcipher_init(&fresh, 0, 0); }, -22,
       "Software aigis init failed"},
      {"cleanup NULL", [&] { return qlx_aigis_akcipher_cleanup(nullptr); }, -22, "Invalid aigis context"},
      {"gen NULL sk", [&] { return qlx_aigis_akcipher_gen_keypair(0, 2, nullptr, &sklen, pk.data(), &pklen); }, -22,
       "Invalid input"},
      {"gen NULL pklen", [&] { return qlx_aigis_akcipher_gen_keypair(0, 2, sk.data(), &sklen, pk.data(), nullptr); },
       -22, "Invalid input"},
      {"gen level 4", [&] { return qlx_aigis_akcipher_gen_keypair(0, 4, sk.data(), &sklen, pk.data(), &pklen); },
       -22, nullptr},
      {"gen flag 2", [&] { return qlx_aigis_akcipher_gen_keypair(2, 2, sk.data(), &sklen, pk.data(), &pklen); },
       -22, nullptr},
      {"gen level 1 (engine)",
       [&] { return qlx_aigis_akcipher_gen_keypair(0, 1, sk.data(), &sklen, pk.data(), &pklen); }, -22,
       "Software aigis key generation failed"},
      {"set_key NULL ctx", [&] { return qlx_aigis_akcipher_set_key(nullptr, sk.data(), kSk, nullptr, 0); }, -22,
       "Invalid input"},
      {"set_key zero-length sk, no pk", [&] { return qlx_aigis_akcipher_set_key(&ctx, sk.data(), 0, nullptr, 0); },
       -22, "Invalid input"},
      {"set_key pk NULL with a length", [&] { return qlx_aigis_akcipher_set_key(&ctx, nullptr, 0, nullptr, kPk); },
       -22, "Invalid input"},
      {"set_key too long (engine)", [&] { return qlx_aigis_akcipher_set_key(&ctx, sk.data(), kSk + 1, nullptr, 0); },
       -22, "Software aigis key set failed"},
      {"sign NULL msg", [&] { return qlx_aigis_akcipher_sign(&ctx, nullptr, 8, sig.data(), &siglen); }, -22,
       "Invalid input"},
      {"sign length 0", [&] { return qlx_aigis_akcipher_sign(&ctx, msg, 0, sig.data(), &siglen); }, -22,
       "Invalid input"},
      {"sign NULL sig", [&] { return qlx_aigis_akcipher_sign(&ctx, msg, 8, nullptr, &siglen); }, -22,
       "Invalid input"},
      {"sign NULL siglen", [&] { return qlx_aigis_akcipher_sign(&ctx, msg, 8, sig.data(), nullptr); }, -22,
       "Invalid input"},
      {"sign on a record never set up (engine)",
       [&] { return qlx_aigis_akcipher_sign(&fresh, msg, 8, sig.data(), &siglen); }, -22,
       "Software aigis sign failed"},
      {"verify NULL ctx", [&] { return qlx_aigis_akcipher_verify(nullptr, msg, 8, sig.data(), kSig); }, -22,
       "Invalid input"},
      {"verify length 0", [&] { return qlx_aigis_akcipher_verify(&ctx, msg, 0, sig.data(), kSig); }, -22,
       "Invalid input"},
      {"verify siglen 0", [&] { return qlx_aigis_akcipher_verify(&ctx, msg, 8, sig.data(), 0); }, -22,
       "Invalid input"},
      {"verify on a record never set up (engine)",
       [&] { return qlx_aigis_akcipher_verify(&fresh, msg, 8, sig.data(), kSig); }, -22,
       "Software aigis verify failed"},
  };
  for (const Case &c : table) {
    int rc = 0;
    const std::string log = Logged([&] { rc = c.call(); });
    EXPECT_EQ(rc, c.rc) << c.what;
    if (c.message == nullptr) {
      EXPECT_TRUE(log.empty()) << c.what << ": " << log;
      continue;
    }
    EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
    // A refusal of the front end is its one line; an engine failure may
    // add the engine's own line before the front end's.
    if (std::string(c.what).find("(engine)") == std::string::npos) {
      EXPECT_EQ(log.find('\n'), log.size() - 1) << c.what << ": one line only: " << log;
    }
  }
  EXPECT_EQ(fresh.magic, 0u);  // no refused init set the record up
  EXPECT_EQ(qlx_aigis_akcipher_cleanup(&ctx), 0);
}

}  // namespace
