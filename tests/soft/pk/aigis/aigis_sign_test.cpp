// The software Aigis-sig wrappers: context life cycle and refusals, key
// generation (sizes, the documented key layout and the key relation
// t = A s1 + s2 checked by evaluation), deterministic signing, the
// signature-length rule, and tampering with message, signature and key.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "oracle.h"
#include "pqkit/aigis2.h"
#include "qlx_aigis.h"
#include "soft/pk/aigis/aigis_internal.h"

namespace {

using namespace aigis_oracle;

// The vectors have their full size from the start because the library writes through raw pointers
// and is given no capacity. 3376 is 112 seed bytes plus 4 * 96 for s1, 5 * 128 for s2 and 5 * 448
// for t0; 1312 is 32 plus 5 * 256.
struct KeyPair {
  std::vector<uint8_t> sk = std::vector<uint8_t>(3376), pk = std::vector<uint8_t>(1312);
};

// Uses EXPECT rather than ASSERT because gtest's fatal checks need a function returning void. A
// failure is therefore recorded, but the caller still receives the buffers.
KeyPair Generate() {
  KeyPair k;
  uint64_t sklen = 0, pklen = 0;
  EXPECT_EQ(qlx_sw_aigis_akcipher_gen_keypair(0, 2, k.sk.data(), &sklen, k.pk.data(), &pklen), 0);
  EXPECT_EQ(sklen, 3376u);
  EXPECT_EQ(pklen, 1312u);
  return k;
}

// A level-2 context holding the given keys (either may be empty).
struct Ctx {
  AIGIS_PKEY_CTX c{};
  // The context must be initialised before it can take keys, so the constructor does both in that
  // order.
  explicit Ctx(const KeyPair &k) {
    EXPECT_EQ(qlx_sw_aigis_akcipher_init(&c, 0, 2), 0);
    EXPECT_EQ(qlx_sw_aigis_akcipher_set_key(&c, k.sk.data(), k.sk.size(), k.pk.data(), k.pk.size()), 0);
  }
  // Runs on early exits too: a failed ASSERT returns from the test body, and the context is still
  // cleaned up.
  ~Ctx() { qlx_sw_aigis_akcipher_cleanup(&c); }
};

// The buffer has the fixed signature length and is returned even if signing failed; the failure
// then shows up as a recorded EXPECT.
std::vector<uint8_t> Sign(AIGIS_PKEY_CTX *c, const std::vector<uint8_t> &m) {
  std::vector<uint8_t> sig(2445);
  uint64_t siglen = 0;
  EXPECT_EQ(qlx_sw_aigis_akcipher_sign(c, m.data(), m.size(), sig.data(), &siglen), 0);
  EXPECT_EQ(siglen, 2445u);
  return sig;
}

// Passes the vector's own size as the signature length, so tests can probe the length rule by
// growing the vector.
int Verify(AIGIS_PKEY_CTX *c, const std::vector<uint8_t> &m, const std::vector<uint8_t> &sig) {
  return qlx_sw_aigis_akcipher_verify(c, m.data(), m.size(), sig.data(), sig.size());
}

TEST(AigisContext, InitRefusesFlagsAndLevelsOtherThanTwo) {
  const struct {
    int flag, type, rc;
  } cases[] = {{1, 2, -22}, {0, 0, -22}, {0, 1, -22}, {0, 3, -22}, {0, 4, -22}, {0, -1, -22}, {0, 2, 0}};
  for (const auto &c : cases) {
    AIGIS_PKEY_CTX ctx{};
    // The marker 77 shows that init stores the requested type even when it refuses it, which the
    // check on ctx.type below relies on.
    ctx.type = 77;
    EXPECT_EQ(qlx_sw_aigis_akcipher_init(&ctx, c.flag, c.type), c.rc) << c.flag << "/" << c.type;
    EXPECT_EQ(ctx.type, c.type);
    if (c.rc == 0) {
      EXPECT_EQ(ctx.magic, QLX_AIGIS_MAGIC);
      EXPECT_EQ(ctx.pk_len, 1312u);
      EXPECT_EQ(ctx.sk_len, 3376u);
      // Cleanup nulls both key pointers and clears magic but leaves type alone. A second cleanup
      // then returns -22, the same answer a context gets when its init was refused.
      EXPECT_EQ(qlx_sw_aigis_akcipher_cleanup(&ctx), 0);
      EXPECT_EQ(ctx.pk, nullptr);
      EXPECT_EQ(ctx.sk, nullptr);
      EXPECT_EQ(ctx.magic, 0u);
      EXPECT_EQ(ctx.type, 2);
      EXPECT_EQ(qlx_sw_aigis_akcipher_cleanup(&ctx), -22);  // twice
    } else {
      EXPECT_EQ(ctx.magic, 0u);
      EXPECT_EQ(ctx.pk, nullptr);
      EXPECT_EQ(ctx.sk, nullptr);
      EXPECT_EQ(qlx_sw_aigis_akcipher_cleanup(&ctx), -22);
    }
  }
  EXPECT_EQ(qlx_sw_aigis_akcipher_init(nullptr, 0, 2), -22);
  EXPECT_EQ(qlx_sw_aigis_akcipher_cleanup(nullptr), -22);
}

TEST(AigisContext, OtherLevelsAreRefusedEverywhereWithoutTouchingBuffers) {
  uint8_t key[4000] = {}, msg[8] = {};
  uint8_t sig[2445];
  memset(sig, 0x5C, sizeof sig);
  for (int type : {0, 1, 3}) {
    AIGIS_PKEY_CTX ctx{};
    EXPECT_EQ(qlx_sw_aigis_akcipher_init(&ctx, 0, type), -22);
    EXPECT_EQ(qlx_sw_aigis_akcipher_set_key(&ctx, key, 3376, key, 1312), -22);
    // The odd start value would reveal a write to the length output by a refused call; the 0xEE
    // fill below does the same for the key buffers.
    uint64_t siglen = 12345;
    EXPECT_EQ(qlx_sw_aigis_akcipher_sign(&ctx, msg, sizeof msg, sig, &siglen), -22);
    EXPECT_EQ(siglen, 12345u);
    EXPECT_EQ(qlx_sw_aigis_akcipher_verify(&ctx, msg, sizeof msg, sig, sizeof sig), -22);

    // Key generation for another level writes nothing.
    std::vector<uint8_t> sk(3888, 0xEE), pk(1568, 0xEE);
    uint64_t sklen = 1, pklen = 1;
    EXPECT_EQ(qlx_sw_aigis_akcipher_gen_keypair(0, type, sk.data(), &sklen, pk.data(), &pklen), -22);
    EXPECT_EQ(sklen, 1u);
    EXPECT_EQ(pklen, 1u);
    EXPECT_TRUE(std::all_of(sk.begin(), sk.end(), [](uint8_t b) { return b == 0xEE; }));
    EXPECT_TRUE(std::all_of(pk.begin(), pk.end(), [](uint8_t b) { return b == 0xEE; }));
  }
}

TEST(AigisContext, SetKeyRefusesKeysLongerThanTheBuffers) {
  const KeyPair k = Generate();
  Ctx ctx(k);
  std::vector<uint8_t> big(4000, 0x11);
  // Each call is one byte over the limit, 3376 for the secret key and 1312 for the public key,
  // while the other key is absent.
  EXPECT_EQ(qlx_sw_aigis_akcipher_set_key(&ctx.c, big.data(), 3377, nullptr, 0), -22);
  EXPECT_EQ(qlx_sw_aigis_akcipher_set_key(&ctx.c, nullptr, 0, big.data(), 1313), -22);
  // A refused call changes nothing, even when the other key would fit.
  EXPECT_EQ(qlx_sw_aigis_akcipher_set_key(&ctx.c, big.data(), 100, big.data(), 1313), -22);
  EXPECT_EQ(ctx.c.sk_len, 3376u);
  EXPECT_EQ(memcmp(ctx.c.sk, k.sk.data(), 3376), 0);
  EXPECT_EQ(memcmp(ctx.c.pk, k.pk.data(), 1312), 0);
  const std::vector<uint8_t> m = {1, 2, 3};
  EXPECT_EQ(Verify(&ctx.c, m, Sign(&ctx.c, m)), 0);
}

TEST(AigisContext, SigningNeedsAWellFormedLevelTwoSecretKey) {
  KeyPair k = Generate();
  Ctx ctx(k);
  uint8_t sig[2445];
  uint64_t siglen = 0;
  const uint8_t msg[3] = {1, 2, 3};
  // Short key.
  ASSERT_EQ(qlx_sw_aigis_akcipher_set_key(&ctx.c, k.sk.data(), 3375, nullptr, 0), 0);
  EXPECT_EQ(qlx_sw_aigis_akcipher_sign(&ctx.c, msg, 3, sig, &siglen), -22);
  // A field of s1 holding 7 (the packer writes 0..4).
  k.sk[112] |= 7;
  ASSERT_EQ(qlx_sw_aigis_akcipher_set_key(&ctx.c, k.sk.data(), 3376, nullptr, 0), 0);
  EXPECT_EQ(qlx_sw_aigis_akcipher_sign(&ctx.c, msg, 3, sig, &siglen), -22);
  // NULL outputs.
  EXPECT_EQ(qlx_sw_aigis_akcipher_sign(&ctx.c, msg, 3, nullptr, &siglen), -22);
  EXPECT_EQ(qlx_sw_aigis_akcipher_sign(&ctx.c, msg, 3, sig, nullptr), -22);
}

// Reads n little-endian fields of |bits| bits.
std::vector<uint32_t> Fields(const uint8_t *p, int n, int bits) {
  std::vector<uint32_t> v(n);
  for (int i = 0; i < n; ++i) {
    uint32_t x = 0;
    for (int b = 0; b < bits; ++b) {
      // Bits are numbered from the least significant bit of the first byte, and a field may cross
      // a byte border: with 3-bit fields, field 2 takes bits 6 and 7 of byte 0 and bit 0 of byte
      // 1.
      const int bit = i * bits + b;
      x |= uint32_t((p[bit / 8] >> (bit % 8)) & 1) << b;
    }
    v[i] = x;
  }
  return v;
}

// C++'s % keeps the sign of the dividend, so one reduction can leave a negative value; adding q
// and reducing again gives the range [0, q). Residue(-1) is 3870720.
uint32_t Residue(int64_t v) { return static_cast<uint32_t>((v % int64_t(kQ) + int64_t(kQ)) % int64_t(kQ)); }

TEST(AigisKeys, LayoutAndKeyRelationHold) {
  const KeyPair k = Generate();
  // rho shared, tr = expansion of the public key.
  EXPECT_EQ(memcmp(k.pk.data(), k.sk.data(), 32), 0);
  // Bytes 64..111 of the secret key must be the 48-byte expansion of the whole public key, so the
  // two halves of a pair are bound to each other.
  EXPECT_EQ(std::vector<uint8_t>(k.sk.begin() + 64, k.sk.begin() + 112), Expand(k.pk, 48));
  // Decode s1, s2, t0, t1 by the documented layout.
  std::vector<std::vector<uint32_t>> s1, s2, t;
  const uint8_t *p = k.sk.data() + 112;
  // From here p walks through the packed parts in order: 96 bytes per s1 polynomial (256 * 3
  // bits), 128 per s2 polynomial (4 bits) and 448 per t0 polynomial (14 bits). Each loop starts
  // where the last one stopped.
  for (int i = 0; i < 4; ++i, p += 96) {
    auto f = Fields(p, 256, 3);
    std::vector<uint32_t> poly;
    for (auto x : f) {
      EXPECT_LE(x, 4u);
      // The packer stores the distance below the upper bound, so field 0 means 2 and field 4 means
      // -2. s2 does the same with 4.
      poly.push_back(Residue(2 - int64_t(x)));
    }
    s1.push_back(poly);
  }
  for (int i = 0; i < 5; ++i, p += 128) {
    auto f = Fields(p, 256, 4);
    std::vector<uint32_t> poly;
    for (auto x : f) {
      EXPECT_LE(x, 8u);
      poly.push_back(Residue(4 - int64_t(x)));
    }
    s2.push_back(poly);
  }
  for (int i = 0; i < 5; ++i, p += 448) {
    auto f = Fields(p, 256, 14);
    std::vector<uint32_t> poly;
    for (int j = 0; j < 256; ++j) {
      const uint32_t t1 = k.pk[32 + 256 * i + j];
      EXPECT_LE(t1, 236u);
      // Joins the two halves of t: the high part is a byte of the public key and the low part is
      // 8192 - f from the secret key. A 14-bit f gives low parts from -8191 to 8192, the range
      // that rounding leaves.
      poly.push_back(Residue((int64_t(t1) << 14) + 8192 - int64_t(f[j])));
    }
    t.push_back(poly);
  }
  // Confirms that the parts decoded above fill the secret key exactly, with no bytes left over.
  EXPECT_EQ(p, k.sk.data() + 3376);
  aigis_polyvecl mat[5];
  // The matrix entries come out as transform values, so coeffs[i] is already the value at Point(i)
  // and must not be transformed again. The other polynomials are in coefficient form and are
  // evaluated at the same point.
  expand_mat(mat, k.pk.data());
  for (int r = 0; r < 5; ++r)
    for (unsigned i = 0; i < 256; i += 5) {
      const uint64_t x = Point(i);
      uint64_t rhs = Eval(s2[r].data(), x);
      for (int c = 0; c < 4; ++c) rhs = (rhs + uint64_t{mat[r].vec[c].coeffs[i]} * Eval(s1[c].data(), x)) % kQ;
      ASSERT_EQ(Eval(t[r].data(), x), rhs) << r << " " << i;
    }
}

TEST(AigisKeys, GenerationFollowsTheRandomSource) {
  KeyPair a, b, c;
  uint64_t sl, pl;
  ScriptedRand::Install(42);
  ASSERT_EQ(qlx_sw_aigis_akcipher_gen_keypair(0, 2, a.sk.data(), &sl, a.pk.data(), &pl), 0);
  // Installing the same seed again restarts the stream, so the second key pair draws the same
  // bytes as the first. Without this call it would carry on in the stream and differ.
  ScriptedRand::Install(42);
  ASSERT_EQ(qlx_sw_aigis_akcipher_gen_keypair(0, 2, b.sk.data(), &sl, b.pk.data(), &pl), 0);
  ScriptedRand::Install(43);
  ASSERT_EQ(qlx_sw_aigis_akcipher_gen_keypair(0, 2, c.sk.data(), &sl, c.pk.data(), &pl), 0);
  EXPECT_EQ(a.sk, b.sk);
  EXPECT_EQ(a.pk, b.pk);
  EXPECT_NE(a.pk, c.pk);

  // A failing source: -5 and nothing written.
  ScriptedRand::Fail();
  std::vector<uint8_t> sk(3376, 0xEE), pk(1312, 0xEE);
  uint64_t sklen = 9, pklen = 9;
  EXPECT_EQ(qlx_sw_aigis_akcipher_gen_keypair(0, 2, sk.data(), &sklen, pk.data(), &pklen), -5);
  // The random method is global to the process, so it has to be put back before other tests
  // generate keys; otherwise their generation would fail as well.
  ScriptedRand::Restore();
  EXPECT_EQ(sklen, 9u);
  EXPECT_TRUE(std::all_of(sk.begin(), sk.end(), [](uint8_t x) { return x == 0xEE; }));
  EXPECT_TRUE(std::all_of(pk.begin(), pk.end(), [](uint8_t x) { return x == 0xEE; }));
}

TEST(AigisSign, DeterministicRoundTripAndLengthRule) {
  const KeyPair k = Generate();
  Ctx ctx(k);
  const std::vector<uint8_t> m = {'a', 'b', 'c'};
  const auto sig = Sign(&ctx.c, m);
  EXPECT_EQ(Sign(&ctx.c, m), sig);
  EXPECT_EQ(Verify(&ctx.c, m, sig), 0);
  // 2444 bytes or less: refused without reading; 2445 or more: the first 2445.
  const std::vector<uint8_t> short_sig(sig.begin(), sig.begin() + 2444);  // a read past it would trap under ASan
  EXPECT_EQ(qlx_sw_aigis_akcipher_verify(&ctx.c, m.data(), m.size(), short_sig.data(), 2444), -1);
  EXPECT_EQ(qlx_sw_aigis_akcipher_verify(&ctx.c, m.data(), m.size(), sig.data(), 0), -1);
  auto longer = sig;
  // The added byte lies beyond the first 2445 and is ignored, so a caller that needs an exact
  // length has to check it.
  longer.push_back(0);
  EXPECT_EQ(Verify(&ctx.c, m, longer), 0);
  // The empty message signs and verifies too.
  const std::vector<uint8_t> empty;
  // An empty vector may return a null data pointer, so signing and verifying must cope with a
  // possibly null message when its length is 0.
  EXPECT_EQ(Verify(&ctx.c, empty, Sign(&ctx.c, empty)), 0);
  EXPECT_EQ(Verify(&ctx.c, m, Sign(&ctx.c, empty)), -1);
  // A verify-only context (public key alone) accepts the signature.
  AIGIS_PKEY_CTX v{};
  ASSERT_EQ(qlx_sw_aigis_akcipher_init(&v, 0, 2), 0);
  // The secret key is absent here, which set_key accepts; verification needs the public key alone.
  ASSERT_EQ(qlx_sw_aigis_akcipher_set_key(&v, nullptr, 0, k.pk.data(), 1312), 0);
  EXPECT_EQ(Verify(&v, m, sig), 0);
  EXPECT_EQ(qlx_sw_aigis_akcipher_cleanup(&v), 0);
}

TEST(AigisSign, EveryTamperedByteFails) {
  const KeyPair k = Generate();
  Ctx ctx(k);
  std::vector<uint8_t> m(100);
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i * 3);
  const auto sig = Sign(&ctx.c, m);
  ASSERT_EQ(Verify(&ctx.c, m, sig), 0);
  for (size_t i = 0; i < m.size(); ++i)
    for (uint8_t flip : {0x01, 0x80}) {
      auto mm = m;
      mm[i] ^= flip;
      ASSERT_EQ(Verify(&ctx.c, mm, sig), -1) << "message byte " << i;
    }
  for (size_t i = 0; i < sig.size(); ++i)
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      auto s = sig;
      s[i] ^= flip;
      ASSERT_EQ(Verify(&ctx.c, m, s), -1) << "signature byte " << i << " ^ " << int(flip);
    }
  for (size_t i = 0; i < k.pk.size(); ++i) {
    auto pk = k.pk;
    // The flipped bit moves with the index, so all eight positions occur. A flip can push a t1
    // byte out of range, for instance 110 ^ 128 = 238, and verification must answer -1 in that
    // case too.
    pk[i] ^= static_cast<uint8_t>(1u << (i % 8));
    ASSERT_EQ(qlx_sw_aigis_akcipher_set_key(&ctx.c, nullptr, 0, pk.data(), pk.size()), 0);
    ASSERT_EQ(Verify(&ctx.c, m, sig), -1) << "public key byte " << i;
  }
}

// The attempt loop is bounded (16384 attempts: every mask nonce once); a
// signing that runs out of attempts fails with -1 and leaves sig untouched.
TEST(AigisSign, AttemptLoopIsBounded) {
  const KeyPair k = Generate();
  Ctx ctx(k);
  // 16384 attempts of four mask polynomials each make 65536, the number of values a 16-bit nonce
  // has. A higher limit would repeat nonces.
  EXPECT_EQ(qlx::aigis::kMaxSignAttempts, 16384u);
  int needed_more = 0;
  for (uint8_t i = 0; i < 20 && needed_more < 3; ++i) {
    const std::vector<uint8_t> m = {i, 1, 2};
    std::vector<uint8_t> sig(2445, 0xC3);
    uint64_t siglen = 0;
    // A limit of one separates messages accepted at the first attempt from those that need more.
    // The search ends after three of the latter or after 20 messages.
    const int rc = qlx::aigis::sign_limited(&ctx.c, m.data(), m.size(), sig.data(), &siglen, 1);
    if (rc == 0) {
      EXPECT_EQ(Verify(&ctx.c, m, sig), 0);
      // The limit must not influence the signature itself: if the first attempt succeeds, the
      // unlimited call stops at the same place with the same bytes.
      EXPECT_EQ(sig, Sign(&ctx.c, m));  // first attempt = the full run's result
      continue;
    }
    ++needed_more;
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(std::all_of(sig.begin(), sig.end(), [](uint8_t b) { return b == 0xC3; }));
    // The same message signs under the normal limit, so the -1 above came from running out of
    // attempts and not from the message or key.
    EXPECT_EQ(Verify(&ctx.c, m, Sign(&ctx.c, m)), 0);
  }
  // If every message had passed at the first attempt, the failure path would not have run and the
  // test would prove nothing about it.
  EXPECT_GT(needed_more, 0);
  std::vector<uint8_t> sig(2445);
  uint64_t siglen = 0;
  // With no attempts allowed, signing must return -1 rather than report success without having
  // produced a signature.
  EXPECT_EQ(qlx::aigis::sign_limited(&ctx.c, sig.data(), 1, sig.data(), &siglen, 0), -1);
}

// Signing and verification only read the context: threads may share it.
TEST(AigisSign, ThreadsShareOneContext) {
  const KeyPair k = Generate();
  Ctx ctx(k);
  std::vector<std::vector<uint8_t>> want;
  // Signing is deterministic, so signatures made here on one thread can be compared byte for byte
  // with those the threads make.
  for (uint8_t i = 0; i < 8; ++i) want.push_back(Sign(&ctx.c, {i, i, i}));
  // Each thread counts failures in its own slot, which needs no lock; the slots are read only
  // after the joins.
  std::vector<int> bad(4, 0);
  std::vector<std::thread> th;
  for (int t = 0; t < 4; ++t)
    th.emplace_back([&, t] {
      for (int r = 0; r < 10; ++r) {
        // Starting each thread at a different offset makes them work on different messages at the
        // same time, so state shared between calls would be likely to mix their results.
        const uint8_t i = static_cast<uint8_t>((t + r) % 8);
        const std::vector<uint8_t> m = {i, i, i};
        std::vector<uint8_t> sig(2445);
        uint64_t siglen = 0;
        if (qlx_sw_aigis_akcipher_sign(&ctx.c, m.data(), 3, sig.data(), &siglen) != 0 || sig != want[i]) ++bad[t];
        if (qlx_sw_aigis_akcipher_verify(&ctx.c, m.data(), 3, want[i].data(), 2445) != 0) ++bad[t];
      }
    });
  for (auto &x : th) x.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(bad[t], 0) << t;
}

TEST(AigisSign, ThousandRandomRoundTrips) {
  std::mt19937_64 g(7);
  KeyPair k = Generate();
  Ctx ctx(k);
  for (int n = 0; n < 1000; ++n) {
    // Reached at n = 49, 99 and so on, 20 times in all. The new pair is loaded into the same
    // context, so set_key must fully replace the old keys.
    if (n % 50 == 49) {  // a fresh key now and then
      k = Generate();
      ASSERT_EQ(qlx_sw_aigis_akcipher_set_key(&ctx.c, k.sk.data(), 3376, k.pk.data(), 1312), 0);
    }
    std::vector<uint8_t> m(g() % 600);
    for (auto &b : m) b = static_cast<uint8_t>(g());
    auto sig = Sign(&ctx.c, m);
    ASSERT_EQ(Verify(&ctx.c, m, sig), 0) << n;
    if (!m.empty()) {
      // XOR with a single set bit always alters the byte, so the message really differs. An empty
      // message has no byte to change and skips this step.
      m[g() % m.size()] ^= static_cast<uint8_t>(1u << (g() % 8));
      ASSERT_EQ(Verify(&ctx.c, m, sig), -1) << n;
    }
  }
}

}  // namespace
