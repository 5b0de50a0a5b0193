// Aigis-2 signatures through the SDF layer against the simulated firmware,
// which answers exports from seeded public keys and device signatures from
// signatures seeded for chosen messages (made here with the Aigis front
// end; OpenSSL has no Aigis, so these show self-consistency). The Part's
// edge cases as one table, device and software signatures verified by both
// verifications and by the front end.
#include <gtest/gtest.h>

#include <algorithm>

#include "qlx_aigis.h"
#include "qlx_single.h"
#include "tests/sim/sdf_identity_support.h"

namespace {

using namespace qlx::test::sdf;

constexpr uint32_t kAlg = SGD_AIGIS_SIG2;
// Ten characters; the calls below pass 10 as the length, without the NUL, so a new password means
// changing those counts too.
const char kPwd[] = "aigis-pass";
// Drops const only to fit the parameter type. Writing through the result would be undefined, since
// it points at constant text.
uint8_t *U8(const char *t) { return reinterpret_cast<uint8_t *>(const_cast<char *>(t)); }

// Material: a key pair and its signatures of a 64-byte and a 65-byte message.
struct Material {
  // These initialisers run before the constructor body, so key generation finds both key buffers
  // at full size.
  Bytes pk = Bytes(QLX_AIGIS2_PK_BYTES), sk = Bytes(QLX_AIGIS2_SK_BYTES), m64 = Bytes(64, 'm'), m65 = Bytes(65, 'm');
  Bytes sig64, sig65;
  // Returns an empty signature if any step fails, which callers notice by its size. The public key
  // is passed as null because signing is done with the private key alone.
  static Bytes Sign(const Bytes &sk, const Bytes &m) {
    AIGIS_PKEY_CTX ctx{};
    Bytes s(4096);
    // In: the room in the scratch buffer. Out: the signature's length, to which the buffer is then
    // cut.
    uint64_t n = s.size();
    if (qlx_aigis_akcipher_init(&ctx, 0, 2) != 0 || qlx_aigis_akcipher_set_key(&ctx, sk.data(), sk.size(), nullptr, 0) != 0 ||
        qlx_aigis_akcipher_sign(&ctx, m.data(), m.size(), s.data(), &n) != 0)
      n = 0;
    qlx_aigis_akcipher_cleanup(&ctx);
    s.resize(n);
    return s;
  }
  // If key generation fails, both signatures stay empty, and the size assertion in SetUp then
  // stops the test before anything is seeded.
  Material() {
    uint64_t skl = sk.size(), pkl = pk.size();
    if (qlx_aigis_akcipher_gen_keypair(0, 2, sk.data(), &skl, pk.data(), &pkl) != 0) return;
    sig64 = Sign(sk, m64);
    sig65 = Sign(sk, m65);
  }
};

// FrontVerify: the front end's verdict on |sig| (0 valid).
int FrontVerify(const Bytes &pk, const Bytes &m, const Bytes &sig) {
  AIGIS_PKEY_CTX ctx{};
  int r = qlx_aigis_akcipher_init(&ctx, 0, 2);
  // Each step runs only while the one before succeeded, and the first non-zero code is returned. A
  // failed init or key load therefore also counts as "not valid".
  if (r == 0) r = qlx_aigis_akcipher_set_key(&ctx, nullptr, 0, pk.data(), pk.size());
  if (r == 0) r = qlx_aigis_akcipher_verify(&ctx, m.data(), m.size(), sig.data(), sig.size());
  qlx_aigis_akcipher_cleanup(&ctx);
  return r;
}

// Holds one software key pair and a machine that answers with it, so results from the device path
// can be compared byte for byte with m_ and verified under the same public key.
class SdfPqc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m_.sig64.size(), size_t{QLX_AIGIS2_SIG_BYTES});
    // 16 is the highest index the table expects to work and 17 the first it expects to be refused.
    // Both seeded indexes get the same key, so one expected value serves for either.
    for (uint32_t index : {1u, 16u}) {
      // The id has 1E in its top byte and the index in its lowest: index 16 gives 0x1E000010.
      const std::string id = "0x" + Hex(Bytes{0x1E, 0, 0, static_cast<uint8_t>(index)});
      vm_.Seed(id, Hex(m_.pk), CodeOf(kPwd));
      // The same id is written in decimal here, 503316481 for index 1. A signature is seeded for
      // the 64-byte message only, so device signing can succeed for no other.
      vm_.Ctl("psp km aigis-sig 0 " + std::to_string(0x1E000000u | index) + " " + Hex(m_.m64) + " " + Hex(m_.sig64));
    }
  }
  // Casts away const for the SDF signatures. Where the call writes its output, pass a vector that
  // is not itself const.
  static uint8_t *P(const Bytes &b) { return const_cast<uint8_t *>(b.data()); }
  static uint32_t L(const Bytes &b) { return static_cast<uint32_t>(b.size()); }

  Material m_;
  SdfVendorMachine vm_;
};

TEST_F(SdfPqc, EdgeCases) {
  const size_t keygens = vm_.Sent(0x1003);
  EXPECT_EQ(vm_.InSession([&](void *s) -> std::string {
    // The signature buffer is larger than the 2445 bytes a signature takes, while pk_short is one
    // byte under the 1312 of a public key.
    Bytes pk(1312), pk_short(1311), sig(3046), big_sig(3045, 1), flipped = m_.sig64;
    // One bit changes and the length does not, so the refusal must come from the signature check
    // and not from a size check.
    flipped[100] ^= 0x04;
    // sigl belongs to the signing call that succeeds, and the later refused ones use sigl2, so
    // sigl still holds 2445 when it is checked after the table.
    uint32_t pkl = 1312, shortl = 1311, sigl = 3046, sigl2 = 3046;
    std::string e;
    struct Case {
      const char *what;
      int got, want;
    };
    // Has to run before the grants below; afterwards the same call would be allowed.
    const int denied = VQSDF_InternalSign_PQC(s, 1, kAlg, P(m_.m64), 64, P(sig), &sigl);
    // 30 is 0x1E, the top byte of the seeded key ids, and 10 is the password's length.
    e += Check(VQSDF_GetPrivateKeyAccessRight(s, 1, 30, U8(kPwd), 10) == SDR_OK &&
                   VQSDF_GetPrivateKeyAccessRight(s, 16, 30, U8(kPwd), 10) == SDR_OK,
               "grants");
    // The elements of a braced list are evaluated in order, so the calls run from top to bottom as
    // the table is built. The exports refused after "export 16" reuse pk and pkl, and the later
    // comparison shows that they left both alone. The 65-byte rows carry a genuine signature, so
    // only the message length can be the cause of refusal.
    const Case cases[] = {
        {"sign without the right", denied, SDR_PARDENY},
        {"export 16", VQSDF_ExportSignPublicKey_PQC(s, 16, kAlg, P(pk), &pkl), SDR_OK},
        {"export 17", VQSDF_ExportSignPublicKey_PQC(s, 17, kAlg, P(pk), &pkl), SDR_INARGERR},
        {"export -1", VQSDF_ExportSignPublicKey_PQC(s, 0xFFFFFFFFu, kAlg, P(pk), &pkl), SDR_INARGERR},
        {"export short", VQSDF_ExportSignPublicKey_PQC(s, 1, kAlg, P(pk_short), &shortl), SDR_EXT_SIZE},
        {"export other alg", VQSDF_ExportSignPublicKey_PQC(s, 1, SGD_SM2_1, P(pk), &pkl), SDR_ALGMODNOTSUPPORT},
        {"export null", VQSDF_ExportSignPublicKey_PQC(s, 1, kAlg, nullptr, &pkl), SDR_INARGERR},
        {"sign 16", VQSDF_InternalSign_PQC(s, 16, kAlg, P(m_.m64), 64, P(sig), &sigl), SDR_OK},
        {"sign 17", VQSDF_InternalSign_PQC(s, 17, kAlg, P(m_.m64), 64, P(sig), &sigl2), SDR_INARGERR},
        {"sign 65 bytes", VQSDF_InternalSign_PQC(s, 1, kAlg, P(m_.m65), 65, P(sig), &sigl2), SDR_EXT_BEYONDMAX},
        {"sign null data", VQSDF_InternalSign_PQC(s, 1, kAlg, nullptr, 64, P(sig), &sigl2), SDR_INARGERR},
        {"verify 16", VQSDF_InternalVerify_PQC(s, 16, kAlg, P(m_.m64), 64, P(m_.sig64), L(m_.sig64)), SDR_OK},
        {"verify 17", VQSDF_InternalVerify_PQC(s, 17, kAlg, P(m_.m64), 64, P(m_.sig64), L(m_.sig64)), SDR_INARGERR},
        {"verify flipped", VQSDF_InternalVerify_PQC(s, 1, kAlg, P(m_.m64), 64, P(flipped), L(flipped)), SDR_VERIFYERR},
        {"verify 65 bytes", VQSDF_InternalVerify_PQC(s, 1, kAlg, P(m_.m65), 65, P(m_.sig65), L(m_.sig65)),
         SDR_EXT_BEYONDMAX},
        {"verify long sig", VQSDF_InternalVerify_PQC(s, 1, kAlg, P(m_.m64), 64, P(big_sig), 3045), SDR_INARGERR},
        {"verify other alg", VQSDF_InternalVerify_PQC(s, 1, 0x80000085u, P(m_.m64), 64, P(m_.sig64), L(m_.sig64)),
         SDR_ALGMODNOTSUPPORT},
        {"ext verify", VQSDF_ExternalVerify_PQC(s, kAlg, P(m_.pk), 1312, P(m_.m64), 64, P(m_.sig64), L(m_.sig64)), SDR_OK},
        {"ext verify key 1311", VQSDF_ExternalVerify_PQC(s, kAlg, P(m_.pk), 1311, P(m_.m64), 64, P(m_.sig64), L(m_.sig64)),
         SDR_ALGMODNOTSUPPORT},
        {"ext verify key 1313", VQSDF_ExternalVerify_PQC(s, kAlg, P(m_.pk), 1313, P(m_.m64), 64, P(m_.sig64), L(m_.sig64)),
         SDR_ALGMODNOTSUPPORT},
        {"ext verify flipped", VQSDF_ExternalVerify_PQC(s, kAlg, P(m_.pk), 1312, P(m_.m64), 64, P(flipped), L(flipped)),
         SDR_VERIFYERR},
        {"ext verify 65 bytes", VQSDF_ExternalVerify_PQC(s, kAlg, P(m_.pk), 1312, P(m_.m65), 65, P(m_.sig65), L(m_.sig65)),
         SDR_EXT_BEYONDMAX},
        {"ext verify long sig", VQSDF_ExternalVerify_PQC(s, kAlg, P(m_.pk), 1312, P(m_.m64), 64, P(big_sig), 3045),
         SDR_INARGERR},
        {"ext verify null key", VQSDF_ExternalVerify_PQC(s, kAlg, nullptr, 1312, P(m_.m64), 64, P(m_.sig64), L(m_.sig64)),
         SDR_INARGERR},
        {"ext verify no session", VQSDF_ExternalVerify_PQC(nullptr, kAlg, P(m_.pk), 1312, P(m_.m64), 64, P(m_.sig64),
                                                           L(m_.sig64)),
         SDR_INARGERR},
        {"internal keygen type 29", VQSDF_GenerateKeyPairInternal_PQC(s, 3, 29, U8(kPwd), 10), SDR_INARGERR},
    };
    for (const Case &c : cases)
      if (c.got != c.want) e += std::string(c.what) + " " + std::to_string(c.got) + "; ";
    e += Check(pk == m_.pk && pkl == 1312, "exported key");
    // The export failed for lack of room but still stored the size needed, 1312 in place of 1311.
    e += Check(shortl == 1312, "export reports 1312");
    // The buffer has 3046 bytes, so only the first 2445 are compared.
    e += Check(sigl == 2445 && Bytes(sig.begin(), sig.begin() + 2445) == m_.sig64, "device signature whole");
    // The device signature verifies under the caller's key too.
    e += Check(VQSDF_ExternalVerify_PQC(s, kAlg, P(m_.pk), 1312, P(m_.m64), 64, P(sig), sigl) == SDR_OK,
               "device signature, external verification");
    return e;
  }), "");
  EXPECT_EQ(vm_.Sent(0x1003), keygens);  // a wrong type never reached the firmware
}

TEST_F(SdfPqc, CallerKeys) {
  EXPECT_EQ(vm_.InSession([&](void *s) -> std::string {
    Bytes pk(1312), sk(3376), sig(2445), small(2444);
    uint32_t pkl = 1311, skl = 3376, sigl = 2445, smalll = 2444;
    std::string e;
    // Only the public room is short. The call corrects pkl to 1312 and leaves skl alone, so the
    // next step can make the private room the only fault.
    e += Check(VQSDF_GenerateKeypair_PQC(s, kAlg, P(pk), &pkl, P(sk), &skl) == SDR_EXT_SIZE && pkl == 1312 &&
                   skl == 3376,
               "public room 1311");
    skl = 3375;
    e += Check(VQSDF_GenerateKeypair_PQC(s, kAlg, P(pk), &pkl, P(sk), &skl) == SDR_EXT_SIZE && skl == 3376,
               "private room 3375");
    // Both lengths now hold the values reported by the two failed calls, which shows that a caller
    // can retry with them.
    e += Check(VQSDF_GenerateKeypair_PQC(s, kAlg, P(pk), &pkl, P(sk), &skl) == SDR_OK && pkl == 1312 && skl == 3376,
               "key pair");
    // sk must survive this refusal: it signs below, and the result is verified under the pk made
    // above.
    e += Check(VQSDF_GenerateKeypair_PQC(s, kAlg, nullptr, &pkl, P(sk), &skl) == SDR_INARGERR, "null public");
    e += Check(VQSDF_ExternalSign_PQC(s, kAlg, P(sk), 3376, P(m_.m65), 65, nullptr, &sigl) == SDR_OUTARGERR,
               "null signature");
    e += Check(VQSDF_ExternalSign_PQC(s, kAlg, P(sk), 3375, P(m_.m65), 65, P(sig), &sigl) == SDR_ALGMODNOTSUPPORT,
               "private key 3375");
    e += Check(VQSDF_ExternalSign_PQC(s, kAlg, P(sk), 3376, P(m_.m65), 65, P(small), &smalll) == SDR_EXT_SIZE &&
                   smalll == 2445,
               "short signature room");
    // Signing with a caller's key accepts 65 bytes, although the device signature and both SDF
    // verifications refuse that length. That is why the front end does the verification next.
    e += Check(VQSDF_ExternalSign_PQC(s, kAlg, P(sk), 3376, P(m_.m65), 65, P(sig), &sigl) == SDR_OK && sigl == 2445,
               "sign 65 bytes");
    e += Check(FrontVerify(pk, m_.m65, sig) == 0, "front end verifies the 65-byte signature");
    // The front end has just accepted this signature, so the refusal is about the length of the
    // message.
    e += Check(VQSDF_ExternalVerify_PQC(s, kAlg, P(pk), 1312, P(m_.m65), 65, P(sig), sigl) == SDR_EXT_BEYONDMAX,
               "65 bytes refused by verification");
    e += Check(VQSDF_ExternalSign_PQC(s, kAlg, P(sk), 3376, P(m_.m64), 64, P(sig), &sigl) == SDR_OK, "sign 64");
    e += Check(VQSDF_ExternalVerify_PQC(s, kAlg, P(pk), 1312, P(m_.m64), 64, P(sig), sigl) == SDR_OK, "verify 64");
    return e;
  }), "");
}

TEST_F(SdfPqc, DeviceKeyGeneration) {
  EXPECT_EQ(vm_.InSession([&](void *s) -> std::string {
    // SetUp seeds indexes 1 and 16 only, so a key found at index 5 afterwards was made by this
    // call.
    return Check(VQSDF_GenerateKeyPairInternal_PQC(s, 5, 30, U8(kPwd), 10) == SDR_OK, "generate");
  }), "");
  // Read from the firmware's store and not through the SDF layer. Type 0x1E with index 5 is key
  // 0x1E000005, and the dump is printed if it is absent.
  const auto keys = vm_.Keys(0x1E);
  EXPECT_NE(std::find(keys.begin(), keys.end(), 0x1E000005u), keys.end()) << vm_.Dump();
}

}  // namespace
