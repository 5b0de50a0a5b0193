// labels: sim;mp
// Key pairs handed out wrapped by a device KEK, against the simulated
// firmware: the generated private keys open in OpenSSL (SM4-ECB under the
// seeded KEK, then the RSA DER parsed) to the public keys returned, with
// bits 8 x the wrapped length; the raw RSA operation equals OpenSSL's with
// the unwrapped key; the SM2 signature verifies in OpenSSL; a session key
// OpenSSL encrypted to the wrapped key loads behind a handle (a twin for a
// 0x84 key); the envelope exchanges re-address to a caller's key and open
// in OpenSSL; no temporary slot is left after any call.
// Oracles: OpenSSL 3 and the simulator's store dump.
#include <gtest/gtest.h>

#include "sdf/sdf_key_handle.h"
#include "tests/sim/sdf_kekwrap_support.h"

namespace {

using namespace qlx::test::sdf;

// Checks calls on wrapped key pairs by redoing the same work in OpenSSL with the clear key.
// MakeRsaPair and MakeSm2Pair generate a pair and unwrap it, so a test holds both the wrapped
// record, which goes to the call under test, and the key that predicts the answer. Each test body
// runs in a child with an open session and returns text: empty means success, mismatches add lines
// to e, and a failed setup returns at once because later checks would have nothing to work on.
// Temporary() is compared with the line below, where both slot counters are zero.
constexpr const char *kNoTemp = "0x89=0 0x90=0";

class SdfKekWrapKeys : public SdfKekWrapFixture {};

TEST_F(SdfKekWrapKeys, GeneratedPairsOpenInOpenSsl) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::string e;
              RsaPair rsa;
              // A zero return already proves the private half: the wrapped bytes decrypted with
              // valid padding and parsed as DER. MakeRsaPair also cuts the record to 4 + bits / 8
              // bytes, so size() - 4 below is the wrapped length. It has to exceed 256 because the
              // DER holds more than the modulus, and be a multiple of 16 because SM4 works in
              // 16-byte blocks.
              if (int r = MakeRsaPair(s, &rsa); r != 0) return "rsa pair " + std::to_string(r);
              const BIGNUM *n = nullptr, *pe = nullptr;
              RSA_get0_key(rsa.rsa, &n, &pe, nullptr);
              if (rsa.pub.bits != 2048 || Bn(n, 256) != Bytes(rsa.pub.m, rsa.pub.m + 256) ||
                  Bn(pe, 256) != Bytes(rsa.pub.e, rsa.pub.e + 256))
                e += "rsa public key differs\n";
              // bits is the wrapped length, not the key size.
              if (rsa.record.size() - 4 <= 256 || (rsa.record.size() - 4) % 16 != 0) e += "rsa wrapped length\n";
              Sm2Pair sm2;
              if (int r = MakeSm2Pair(s, &sm2); r != 0) return e + "sm2 pair " + std::to_string(r);
              // The scalar fills exactly two SM4 blocks, so it is wrapped without padding and bits
              // stays 256, unlike the RSA record.
              if (sm2.record.bits != 256 || Sm2Pub(sm2.d) != sm2.xy) e += "sm2 public key differs\n";
              // MakeSm2Pair reads bytes 32 to 63 of each 64-byte coordinate, so the bytes in front
              // have to be zero for xy to be the whole value.
              if (Bytes(sm2.pub.x, sm2.pub.x + 32) != Bytes(32, 0)) e += "sm2 x not right-aligned\n";
              if (Temporary() != kNoTemp) e += "slots kept: " + Temporary() + "\n";
              return e;
            }),
            "");
}

TEST_F(SdfKekWrapKeys, RsaOperationAndSm2SignatureMatchOpenSsl) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::string e;
              RsaPair rsa;
              Sm2Pair sm2;
              if (MakeRsaPair(s, &rsa) != 0 || MakeSm2Pair(s, &sm2) != 0) return "pairs";
              Bytes in(256);
              // The pattern wraps modulo 256: i = 37 gives 262, stored as 6.
              for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + 3);
              // Raw RSA needs an input below the modulus. A 2048-bit modulus starts with a byte of
              // at least 0x80, so a leading zero is enough.
              in[0] = 0;
              // The two buffers start with different fillers, so a call that reports success
              // without writing cannot compare equal.
              Bytes want(256), got(256, 0xEE);
              RSA_private_decrypt(256, in.data(), want.data(), rsa.rsa, RSA_NO_PADDING);
              uint32_t len = 0;
              int r = VQSDF_ImportKeyWithKEKAndPrivateKeyOperation_RSA(s, kKek, 0x4FF, nullptr, rsa.record.data(),
                                                                       in.data(), 256, got.data(), &len);
              if (r != SDR_OK || len != 256 || got != want) e += "rsa operation " + std::to_string(r) + "\n";
              // Checked before the SM2 part starts, so a slot left by the RSA call is not blamed
              // on the signature.
              if (Temporary() != kNoTemp) e += "rsa slot kept\n";
              uint8_t digest[32];
              for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(0x5a ^ i);
              ECCSignature sig;
              std::memset(&sig, 0xEE, sizeof sig);
              r = VQSDF_ImportKeyWithKEKAndSign_ECC(s, kKek, 0x400, nullptr, &sm2.record, &sm2.pub, SGD_SM2_1, digest,
                                                    32, &sig);
              const Bytes rs = RawSig(sig);
              // Verification uses the public key returned at generation, which ties the signature
              // to the wrapped scalar.
              if (r != SDR_OK || !sm2test::OsslVerify(sm2.xy.data(), digest, rs.data()))
                e += "sm2 signature " + std::to_string(r) + "\n";
              // The digest length is the batch's to refuse; the slot still goes.
              r = VQSDF_ImportKeyWithKEKAndSign_ECC(s, kKek, 0x400, nullptr, &sm2.record, &sm2.pub, SGD_SM2_1, digest,
                                                    31, &sig);
              if (r != SDR_EXT_SIZE) e += "31-byte digest " + std::to_string(r) + "\n";
              // One check covers both signature calls, the accepted one and the refused one, so
              // the error path must free its slot too.
              if (Temporary() != kNoTemp) e += "sm2 slot kept\n";
              return e;
            }),
            "");
}

TEST_F(SdfKekWrapKeys, SessionKeyEncryptedToTheWrappedKeyLoads) {
  // The 16-byte rows follow the class set through Ctl, while the 32-byte row runs with class 0x82
  // and still expects type 0x86. Only the 0x84 row expects a second key behind the handle.
  struct Case {
    const char *klass;
    size_t len;
    uint32_t type, bits;
    bool twin;
  } cases[] = {{"0x82", 16, 0x82, 128, false}, {"0x84", 16, 0x84, 128, true}, {"0x82", 32, 0x86, 256, false}};
  for (const Case &c : cases) {
    // Set before WithSession, because the import inside it picks the type of a 16-byte key from
    // this setting.
    Ctl(std::string("psp km class16 ") + c.klass);
    EXPECT_EQ(WithSession([&](void *s) -> std::string {
                Sm2Pair sm2;
                if (MakeSm2Pair(s, &sm2) != 0) return "pair";
                Bytes key(c.len);
                for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x30 + i);
                const Bytes raw = sm2test::OsslEncrypt(sm2.xy.data(), key);
                // The ciphertext sits at the end of the record, so the buffer grows with the key:
                // 184 bytes for a 16-byte key, 200 for a 32-byte one.
                std::vector<uint8_t> buf(168 + c.len);
                CipherRecord(raw, buf.data());
                void *h = reinterpret_cast<void *>(1);
                const int r = VQSDF_ImportKeyWithECCAndKEK(s, kKek, 0x401, nullptr, &sm2.record, &sm2.pub,
                                                           reinterpret_cast<ECCCipher *>(buf.data()), &h);
                if (r != SDR_OK || h == nullptr) return "import " + std::to_string(r);
                const auto *k = static_cast<const sdf_key_handle *>(h);
                std::string e;
                // Taken while the handle is alive; after SDF_DestroyKey the material could not be
                // looked up by id.
                const std::string dump = Dump();
                // The top byte of key_id is the type: an id of 0x82000001 gives 0x82.
                if ((k->key_id >> 24) != c.type || k->bits != c.bits) e += "class or bits\n";
                if (KeyMaterial(dump, k->key_id) != key) e += "value differs\n";
                // Fails when a twin is missing or unexpected, and also when an expected twin holds
                // a different value from the main key.
                if (c.twin != (k->sm4_key_id != 0) || (c.twin && KeyMaterial(dump, k->sm4_key_id) != key)) e += "twin\n";
                // Runs before the handle is destroyed: the session key may still exist, but the
                // private key imported to open it may not.
                if (Temporary() != kNoTemp) e += "temporary slot kept\n";
                if (SDF_DestroyKey(s, h) != SDR_OK) e += "destroy\n";
                return e;
              }),
              "")
        << c.klass << " " << c.len;
  }
}

TEST_F(SdfKekWrapKeys, EnvelopesReaddressedOpenInOpenSsl) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::string e;
              const Bytes key = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};
              // SM2: from the wrapped key to a key OpenSSL holds.
              Sm2Pair sm2;
              if (MakeSm2Pair(s, &sm2) != 0) return "sm2 pair";
              const Bytes d2 = FromHex("3945208f7b2144b13f36e38ac6d39f95889393692860b51a42fb81ef4df7c5b8");
              const Bytes xy2 = Sm2Pub(d2);
              ECCrefPublicKey target = PubRecord(xy2);
              // The 0xAA filler matters for the check of the first halves below: they can only be
              // zero if the call wrote them.
              std::vector<uint8_t> in(168 + 16), out(168 + 32, 0xAA);
              CipherRecord(sm2test::OsslEncrypt(sm2.xy.data(), key), in.data());
              int r = VQSDF_ExchangeDigitEnvelopeBaseOnExternalECCWithKEK(
                  s, kKek, 0x401, nullptr, &sm2.record, &sm2.pub, &target, reinterpret_cast<ECCCipher *>(in.data()),
                  reinterpret_cast<ECCCipher *>(out.data()));
              const auto *c = reinterpret_cast<const ECCCipher *>(out.data());
              Bytes opened;
              // The order of the tests counts: RawCipher runs only after the call succeeded and L
              // is 16, so a length still made of filler is never used.
              if (r != SDR_OK || c->L != 16 || !sm2test::OsslDecrypt(d2.data(), xy2.data(), RawCipher(c), &opened) ||
                  opened != key)
                e += "sm2 exchange " + std::to_string(r) + "\n";
              if (Bytes(c->x, c->x + 32) != Bytes(32, 0) || Bytes(c->y, c->y + 32) != Bytes(32, 0))
                e += "first halves not zero\n";
              // RSA: PKCS#1 v1.5 to the wrapped key, out to an OpenSSL key.
              RsaPair rsa;
              if (MakeRsaPair(s, &rsa) != 0) return e + "rsa pair";
              Bytes env(256), got(512, 0);
              RSA_public_encrypt(16, key.data(), env.data(), rsa.rsa, RSA_PKCS1_PADDING);
              RSA *t = RSA_new();
              BIGNUM *f4 = BN_new();
              BN_set_word(f4, RSA_F4);
              RSA_generate_key_ex(t, 2048, f4, nullptr);
              BN_free(f4);
              RSArefPublicKey tp{};
              tp.bits = 2048;
              const BIGNUM *n = nullptr, *pe = nullptr;
              RSA_get0_key(t, &n, &pe, nullptr);
              // Both numbers are padded in front to 256 bytes. The exponent 65537 needs three, so
              // it is stored as 253 zero bytes followed by 01 00 01.
              BN_bn2binpad(n, tp.m, 256);
              BN_bn2binpad(pe, tp.e, 256);
              uint32_t len = 0;
              r = VQSDF_ExchangeDigitEnvelopeBaseOnExternalRSAWithKEK(s, kKek, 0x402, nullptr, rsa.record.data(), &tp,
                                                                      env.data(), 256, got.data(), &len);
              Bytes plain(256);
              // Decryption is skipped when the exchange failed, since len and got mean nothing
              // then; -1 cannot equal the 16 bytes expected.
              const int pn = r == SDR_OK ? RSA_private_decrypt(static_cast<int>(len), got.data(), plain.data(), t,
                                                               RSA_PKCS1_PADDING)
                                         : -1;
              RSA_free(t);
              if (r != SDR_OK || len != 256 || pn != 16 || Bytes(plain.begin(), plain.begin() + 16) != key)
                e += "rsa exchange " + std::to_string(r) + "\n";
              if (Temporary() != kNoTemp) e += "slots kept: " + Temporary() + "\n";
              return e;
            }),
            "");
  // Each exchange: two imports, the export and two destructions.
  const std::string t = Ctl("psp km trace 1024");
  // Counted over the whole test. Each pair generation adds one command, and two exchanges with two
  // imports and two destructions each give 2 x 2 = 4 for both 0x1104 and 0x1106. The blank ending
  // each pattern keeps it from matching a longer code.
  EXPECT_EQ(qlx::test::psp::Count(t, "sub=0x1108 "), 1u);
  EXPECT_EQ(qlx::test::psp::Count(t, "sub=0x1109 "), 1u);
  EXPECT_EQ(qlx::test::psp::Count(t, "sub=0x1104 "), 4u);
  EXPECT_EQ(qlx::test::psp::Count(t, "sub=0x1106 "), 4u);
}

}  // namespace
