// labels: sim
// The harness's SM2, SM3 and SM4 operations through the "qlx" engine on a
// simulated machine and through OpenSSL's software, checked against each
// other and against OpenSSL's own SM2 (which computes Z itself from the
// identifier), published vectors (GB/T 32905, GB/T 32918 / GM/T 0003,
// RFC 6979) and one-call OpenSSL results.
#include <string.h>

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>

#include <string>

#include "tests/modules/engine/async_jobs.h"
#include "tools/test_util/sm_ops.h"
#include "tools/test_util/testutil.h"

namespace qlx::test {
namespace {

// Registered while statics are initialised, before the tests run. GoogleTest takes ownership of
// the environment and deletes it; the pointer itself is not used again.
[[maybe_unused]] auto *const kEnv =
    ::testing::AddGlobalTestEnvironment(new EngineEnv(SimMachine::DefaultJson(), QLX_ENGINES_DIR));

// GM/T 0003 (GB/T 32918) example key on the SM2 curve.
const char kPrivHex[] = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
// The x and y coordinates, 32 bytes each, without the leading 04 byte of an uncompressed point.
// The encryption test passes it in this form, and the public key test adds the byte before
// comparing.
const char kPubHex[] =
    "09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020"
    "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13";

// Points the harness's global |e| at the engine for the length of one test. SelectMode comes
// first, and if it fails the test body is skipped, while TearDown still runs.
class HarnessSmOps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SelectMode("use_ccp_all"));
    e = EngineEnv::Engine();
  }
  void TearDown() override {
    // Takes the engine's public key methods out of OpenSSL's table, so a later key context made
    // without an engine is not served by methods that this test left registered.
    ENGINE_unregister_pkey_meths(EngineEnv::Engine());
    e = nullptr;
  }
};

// Builds the argument block of the pairing functions with the example private key. The block
// starts zeroed, and snprintf cuts each text to its field and terminates it.
sm2_sign_ver_arg_t Arg(const char *id, const char *msg) {
  sm2_sign_ver_arg_t a{};
  snprintf(a.userid, sizeof a.userid, "%s", id);
  snprintf(a.privkey_hex, sizeof a.privkey_hex, "%s", kPrivHex);
  snprintf(a.message, sizeof a.message, "%s", msg);
  return a;
}

TEST_F(HarnessSmOps, SignAndVerifyInTheThreePairings) {
  using Pairing = int (*)(void *);
  for (Pairing p : {TEST_sm2_ccp_sign_ccp_verify, TEST_sm2_ccp_sign_sw_verify, TEST_sm2_sw_sign_ccp_verify}) {
    // The three inputs cover a usual identifier, an empty message and an empty identifier. The
    // blocks are built anew for each pairing, so none sees what an earlier one did to its
    // argument.
    for (sm2_sign_ver_arg_t a : {Arg("1234567812345678", "message digest"), Arg("ALICE123@YAHOO.COM", ""),
                                 Arg("", "a longer message of the signing test")}) {
      testing::internal::CaptureStderr();
      EXPECT_EQ(p(&a), 1) << a.userid << " / " << a.message;
      const std::string err = testing::internal::GetCapturedStderr();
      // The result 1 alone would not show that a run got as far as its check of a bad signature,
      // so its message is required too.
      EXPECT_NE(err.find("start test ccp verify illegal signature"), std::string::npos) << err;
    }
  }
}

// OpenSSL's own SM2 verification (Z from the identifier, inside OpenSSL)
// accepts what the harness signed in either mode: the harness's Z and
// message digest are right.
TEST_F(HarnessSmOps, SignaturesVerifyInOpenSslsOwnSm2) {
  const char *id = "1234567812345678", *msg = "message digest";
  for (int mode : {0, 1}) {
    uint8_t *sig = nullptr, *dgst = nullptr;
    size_t sig_len = 0, dgst_len = 0;
    EC_POINT *pub = nullptr;
    // The signature, the digest and the public point are handed over to the caller, who frees them
    // at the end of each round.
    ASSERT_EQ(TEST_do_sm2_sign(id, kPrivHex, msg, &sig, &sig_len, &dgst, &dgst_len, &pub, mode), 1);
    // Has to follow the signing and precede the new key context below. With the engine's methods
    // still registered, OpenSSL could pick them for a context made without an engine, and the
    // check would no longer be independent.
    ENGINE_unregister_pkey_meths(EngineEnv::Engine());
    EC_KEY *ec = EC_KEY_new_by_curve_name(NID_sm2);
    // Only the public half is set, which is all that verification needs.
    ASSERT_EQ(EC_KEY_set_public_key(ec, pub), 1);
    EVP_PKEY *k = EVP_PKEY_new();
    ASSERT_EQ(EVP_PKEY_set1_EC_KEY(k, ec), 1);
    EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new(k, nullptr);
    // The identifier has to be in the key context before the verification starts, because it goes
    // into Z, which is hashed ahead of the message.
    ASSERT_EQ(QLX_PKEY_CTX_SET1_ID(pc, id, strlen(id)), 1);
    EVP_MD_CTX *mc = EVP_MD_CTX_new();
    // |mc| only borrows |pc|, so both are freed separately below.
    EVP_MD_CTX_set_pkey_ctx(mc, pc);
    ASSERT_EQ(EVP_DigestVerifyInit(mc, nullptr, EVP_sm3(), nullptr, k), 1);
    EXPECT_EQ(EVP_DigestVerify(mc, sig, sig_len, reinterpret_cast<const unsigned char *>(msg), strlen(msg)), 1)
        << "mode " << mode;
    EVP_MD_CTX_free(mc);
    EVP_PKEY_CTX_free(pc);
    EVP_PKEY_free(k);
    EC_KEY_free(ec);
    EC_POINT_free(pub);
    OPENSSL_free(sig);
    OPENSSL_free(dgst);
  }
}

TEST_F(HarnessSmOps, DamagedSignaturesAreRefused) {
  uint8_t *sig = nullptr, *dgst = nullptr;
  size_t sig_len = 0, dgst_len = 0;
  EC_POINT *pub = nullptr;
  // One signature serves both modes, so the two verifiers are tested on the same bytes.
  ASSERT_EQ(TEST_do_sm2_sign("id", kPrivHex, "msg", &sig, &sig_len, &dgst, &dgst_len, &pub, 0), 1);
  for (int mode : {0, 1}) {
    // The intact signature must pass first, or the refusals below would prove nothing. In the
    // second mode this also shows that the first round put every flipped bit back.
    EXPECT_EQ(TEST_do_sm2_verify(sig, sig_len, dgst, dgst_len, pub, mode), 1);
    // The first byte is the outer DER tag, the middle one lies near where the two integers meet,
    // and the last one belongs to the second integer. So both a broken encoding and wrong values
    // are tried.
    for (size_t at : {size_t{0}, sig_len / 2, sig_len - 1}) {
      sig[at] ^= 0x01;
      testing::internal::CaptureStderr();
      EXPECT_EQ(TEST_do_sm2_verify(sig, sig_len, dgst, dgst_len, pub, mode), 0) << mode << " at " << at;
      EXPECT_NE(testing::internal::GetCapturedStderr().find("sm2 evp pkey verify fail"), std::string::npos);
      // Flipping the same bit again restores the signature, so each refusal comes from a single
      // changed bit.
      sig[at] ^= 0x01;
    }
    dgst[5] ^= 0x80;
    testing::internal::CaptureStderr();
    EXPECT_EQ(TEST_do_sm2_verify(sig, sig_len, dgst, dgst_len, pub, mode), 0);
    // The text is dropped here. The call is still needed, as it ends the capture before the next
    // one starts.
    testing::internal::GetCapturedStderr();
    dgst[5] ^= 0x80;
  }
  EC_POINT_free(pub);
  OPENSSL_free(sig);
  OPENSSL_free(dgst);
}

TEST_F(HarnessSmOps, ZDigestIdentifierLimit) {
  EC_KEY *ec = EC_KEY_new_by_curve_name(NID_sm2);
  ASSERT_EQ(EC_KEY_generate_key(ec), 1);
  std::string id(8191, 'i');
  uint8_t z[32], z2[32];
  // Z begins with the identifier's length in bits as a two-byte number. 8190 bytes, or 65520 bits,
  // is the longest length accepted, and one byte more is refused.
  EXPECT_EQ(TEST_sm2_compute_z_digest(z, EVP_sm3(), reinterpret_cast<const uint8_t *>(id.data()), 8190, ec), 1);
  EXPECT_EQ(TEST_sm2_compute_z_digest(z2, EVP_sm3(), reinterpret_cast<const uint8_t *>(id.data()), 8191, ec), 0);
  EXPECT_EQ(TEST_sm2_compute_z_digest(z2, EVP_sm3(), reinterpret_cast<const uint8_t *>(id.data()), 8189, ec), 1);
  // The two identifiers differ only in length, 8190 against 8189 equal letters, so this shows that
  // the length has an effect on Z.
  EXPECT_NE(memcmp(z, z2, 32), 0);
  // The message digest refuses what it cannot hold.
  uint8_t out[64];
  size_t n = 0;
  // The casts give the list a single element type. The first bytes of |z| serve as both identifier
  // and message, since the digest alone must cause the refusal.
  for (const EVP_MD *md : {static_cast<const EVP_MD *>(nullptr), EVP_sha512()}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(TEST_sm2_compute_msg_hash(md, ec, z, 4, z, 4, out, &n), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid parameter"), std::string::npos);
  }
  testing::internal::CaptureStderr();
  // The same call with SM3 gets past the parameter check and fails one step later, on the
  // 8191-byte identifier, so a different message is expected.
  EXPECT_EQ(TEST_sm2_compute_msg_hash(EVP_sm3(), ec, reinterpret_cast<const uint8_t *>(id.data()), 8191, z, 4, out, &n), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("sm2 compute z digest fail"), std::string::npos);
  EC_KEY_free(ec);
}

TEST_F(HarnessSmOps, PublicKeyOfTheStandardExample) {
  const Bytes priv = Hex(kPrivHex);
  uint8_t *pub = TEST_do_sm2_get_pubkey(priv.data(), 32);
  ASSERT_NE(pub, nullptr);
  Bytes want = Hex(kPubHex);
  // The harness returns the point in uncompressed form: the marker 04, then x and y, 65 bytes in
  // all.
  want.insert(want.begin(), 0x04);
  EXPECT_EQ(Bytes(pub, pub + 65), want);
  TEST_do_sm2_free_pubkey(pub);
  testing::internal::CaptureStderr();
  EXPECT_EQ(TEST_do_sm2_get_pubkey(nullptr, 32), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("BN_bin2bn failed"), std::string::npos);
}

TEST_F(HarnessSmOps, EncryptionAcrossEngineAndSoftware) {
  const Bytes priv = Hex(kPrivHex), pub = Hex(kPubHex);
  struct Case {
    ENGINE *enc, *dec;
  };
  ENGINE *eng = EngineEnv::Engine();
  // A null engine means OpenSSL's software. The first two cases cross the sides, so an error that
  // one side made the same way in both directions would still show. The third is the software
  // alone.
  for (Case c : {Case{eng, nullptr}, Case{nullptr, eng}, Case{nullptr, nullptr}}) {
    for (size_t len : {1u, 32u, 1000u}) {
      const Bytes m = Pattern(len, static_cast<uint32_t>(len));
      Bytes ct(len + 200), pt(len + 200);
      size_t cn = 0, pn = 0;
      ASSERT_EQ(TEST_do_sm2_encrypt(pub.data(), ct.data(), &cn, m.data(), m.size(), c.enc), 1);
      ASSERT_LE(cn, ct.size());
      ASSERT_EQ(TEST_do_sm2_decrypt(priv.data(), ct.data(), cn, pt.data(), &pn, c.dec), 1);
      EXPECT_EQ(Bytes(pt.begin(), pt.begin() + pn), m);
      // SM2 ciphertext carries a digest over the plaintext and the shared point, so a changed byte
      // must make decryption fail and not yield a different message.
      ct[cn - 1] ^= 1;
      testing::internal::CaptureStderr();
      EXPECT_EQ(TEST_do_sm2_decrypt(priv.data(), ct.data(), cn, pt.data(), &pn, c.dec), 0);
      testing::internal::GetCapturedStderr();
    }
  }
}

TEST_F(HarnessSmOps, Sm3DigestAndHmacWithAndWithoutChunks) {
  // GB/T 32905 example 1.
  const Bytes want_abc = Hex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  uint8_t out[32];
  unsigned n = 0;
  // The published vector is run in software, in one piece and without the copy. The loops below
  // compare the other combinations with one-call results.
  ASSERT_EQ(TEST_do_sm3_digest(reinterpret_cast<const uint8_t *>("abc"), 3, out, &n, nullptr, 0, 0), 1);
  EXPECT_EQ(Bytes(out, out + n), want_abc);
  const Bytes key = Pattern(20, 5);
  for (int len : {1, 64, 1000, 9999}) {
    const Bytes m = Pattern(static_cast<size_t>(len), static_cast<uint32_t>(len));
    // The expected values come from OpenSSL without the engine and are computed once per length.
    // Each length is then checked in eight digest runs (engine, chunks, copy) and four HMAC runs,
    // which have no copy option.
    const Bytes dgst = Digest(EVP_sm3(), nullptr, m, false);
    const Bytes mac = HmacSm3(nullptr, key, m);
    for (ENGINE *eng : {static_cast<ENGINE *>(nullptr), EngineEnv::Engine()}) {
      for (uint8_t chunks : {0, 1}) {
        for (uint8_t cpy : {0, 1}) {
          ASSERT_EQ(TEST_do_sm3_digest(m.data(), len, out, &n, eng, chunks, cpy), 1);
          EXPECT_EQ(Bytes(out, out + n), dgst) << len << " chunks " << int(chunks) << " copy " << int(cpy);
        }
        ASSERT_EQ(TEST_do_sm3_hmac(m.data(), len, key.data(), 20, out, &n, eng, chunks), 1);
        EXPECT_EQ(Bytes(out, out + n), mac) << len << " chunks " << int(chunks);
      }
    }
  }
}

TEST_F(HarnessSmOps, Sm4PaddingRefusalsAndLengths) {
  const Bytes key = Pattern(16, 1), iv = Pattern(16, 2);
  struct Case {
    bool enc;
    size_t len, cap;
    int padding;
    int want;  // -1, or the output length
  };
  // Padded encryption needs room for the input plus a whole block. 17 bytes give 32 bytes of
  // output, yet a capacity of 32 is refused and 33 is accepted. Without padding the input must be
  // whole blocks and the capacity at least as long, so 17 bytes fail even with 40. Decryption also
  // refuses a partial block, such as 33 bytes, and a capacity below the input length. The last
  // case decrypts arbitrary bytes, which works because there is no padding to check.
  const Case cases[] = {
      {true, 16, 31, 1, -1}, {true, 16, 32, 1, 32}, {true, 0, 16, 1, 16},  {true, 17, 32, 1, -1}, {true, 17, 33, 1, 32},
      {true, 32, 32, 0, 32}, {true, 32, 31, 0, -1}, {true, 17, 40, 0, -1}, {false, 33, 64, 1, -1},
      {false, 32, 31, 1, -1}, {false, 32, 32, 0, 32},
  };
  for (const Case &c : cases) {
    const Bytes in = Pattern(c.len, 3);
    Bytes out(c.cap + 1);
    testing::internal::CaptureStderr();
    const int got = c.enc ? TEST_sm4_encrypt(key.data(), iv.data(), out.data(), c.cap, EVP_sm4_cbc(), in.data(),
                                             c.len, nullptr, c.padding)
                          : TEST_sm4_decrypt(key.data(), iv.data(), out.data(), c.cap, EVP_sm4_cbc(), in.data(),
                                             c.len, nullptr, c.padding);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << (c.enc ? "enc " : "dec ") << c.len << " cap " << c.cap << " pad " << c.padding;
  }
  // Round trips through engine and software agree with OpenSSL.
  for (ENGINE *eng : {static_cast<ENGINE *>(nullptr), EngineEnv::Engine()}) {
    for (size_t len : {0u, 15u, 16u, 1000u}) {
      const Bytes m = Pattern(len, 9);
      // One block more than the message is just the room that padded encryption asks for, and it
      // also covers the decryption of |cn| bytes.
      Bytes ct(len + 16), pt(len + 16);
      const int cn = TEST_sm4_encrypt(key.data(), iv.data(), ct.data(), ct.size(), EVP_sm4_cbc(), m.data(), len, eng, 1);
      // Padding adds between 1 and 16 bytes: 0 and 15 bytes become 16, 16 become 32 and 1000
      // become 1008.
      ASSERT_EQ(cn, static_cast<int>(len / 16 * 16 + 16));
      EXPECT_EQ(Bytes(ct.begin(), ct.begin() + cn), Crypt(EVP_sm4_cbc(), nullptr, true, key, iv, m, false, true));
      const int pn = TEST_sm4_decrypt(key.data(), iv.data(), pt.data(), pt.size(), EVP_sm4_cbc(), ct.data(),
                                      static_cast<size_t>(cn), eng, 1);
      ASSERT_EQ(pn, static_cast<int>(len));
      EXPECT_EQ(Bytes(pt.begin(), pt.begin() + pn), m);
    }
  }
}

// RFC 6979 A.2.5: the private key of ecc_key_origin.
TEST_F(HarnessSmOps, EcdsaCheckWithTheHarnessKey) {
  const Bytes d = Hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
  EC_KEY *ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM *bn = BN_bin2bn(d.data(), 32, nullptr);
  // The key copies the number, so |bn| is still freed below. No public key is set, as signing does
  // not need one.
  ASSERT_EQ(EC_KEY_set_private_key(ec, bn), 1);
  const Bytes dgst = Pattern(32, 77);
  // ECDSA_size gives the longest possible signature. The real length comes back in |sn|, and that
  // is what gets passed on.
  Bytes sig(ECDSA_size(ec));
  unsigned sn = 0;
  ASSERT_EQ(ECDSA_sign(0, dgst.data(), 32, sig.data(), &sn, ec), 1);
  // No key is passed in, so the check passes only if the harness's built-in key belongs to the
  // private key above.
  EXPECT_EQ(ecc_sw_verify(nullptr, dgst.data(), 32, sig.data(), sn), 1);
  Bytes other = dgst;
  // One flipped bit in the digest must turn the result to 0, which shows that the check depends on
  // the data as well as on the key.
  other[0] ^= 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ecc_sw_verify(nullptr, other.data(), 32, sig.data(), sn), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("EVP_PKEY_verify fail"), std::string::npos);
  BN_free(bn);
  EC_KEY_free(ec);
}

}  // namespace
}  // namespace qlx::test
