// labels: sim;mp
// Keys derived under a KEK and SM2 data envelopes, against the simulated
// firmware: VQSDF_KDFWithKEK's wrapped result opens in OpenSSL (SM4-ECB
// under the seeded KEK) to the key OpenSSL's KBKDF (HMAC-SM3, counter mode,
// the data as context: the firmware's mode-0 derivation) gives, which is
// also the handle's key (with its SM4 twin for a 0x84 key); the key-bits
// table, the algorithm checked after both grants, outputs kept when the
// later load fails, a wrapped result past 32 bytes refused. The envelope
// opens in OpenSSL (the key by SM2, then the data) for every mode; the
// mode and length table.
// Oracles: OpenSSL 3 and the simulator's store dump.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include "sdf/sdf_key_handle.h"
#include "tests/sim/sdf_kekwrap_support.h"

namespace {

using namespace qlx::test::sdf;

// Runs the derivation and envelope calls in a session and then repeats their cryptography in
// OpenSSL, so the expected values do not come from the code under test. For a derivation, Kbkdf
// gives the expected key, KekEcb opens the wrapped copy, and the store dump shows what the
// handle's slots hold. For an envelope, the test owns the SM2 private key, recovers the data key
// with it and passes that to Decrypt. The dump must be taken while a handle lives, and the slots
// counted once all handles are destroyed. The bytes here are the derivation data shared by both
// derivation tests.
const Bytes kData = {'d', 'e', 'r', 'i', 'v', 'e', '-', 'm', 'e', 0x01, 0x02, 0x03};

// The firmware's mode-0 derivation by OpenSSL: SP 800-108 counter mode
// with HMAC-SM3 keyed by the derivation key, the data as context, no
// label (KBKDF's defaults: the separator byte and the length field).
Bytes Kbkdf(const uint8_t *key, size_t klen, const Bytes &data, size_t n) {
  // A failed fetch gives a null, which the context constructor passes on as null and both free
  // functions accept. One test of c before the derivation therefore covers both steps.
  EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
  EVP_KDF_CTX *c = EVP_KDF_CTX_new(kdf);
  // A size of 0 for the strings makes OpenSSL measure them itself. The casts are there because
  // OSSL_PARAM holds non-const pointers. In KBKDF the INFO parameter is the context, so the data
  // goes there.
  OSSL_PARAM p[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, const_cast<char *>("HMAC"), 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("SM3"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(key), klen),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t *>(data.data()), data.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(n);
  // An empty result marks a failure. It cannot equal a key of 16 bytes or more, so the comparisons
  // report it.
  if (c == nullptr || EVP_KDF_derive(c, out.data(), n, p) != 1) out.clear();
  EVP_KDF_CTX_free(c);
  EVP_KDF_free(kdf);
  return out;
}

// Counts the dump's keys whose value starts with hex digit 8 or 9. That covers the types 0x82 to
// 0x86 given to handles in these tests, and the temporary types 0x89 and 0x90 as well.
size_t SessionSlots(const std::string &dump) {
  return qlx::test::psp::Count(dump, " key=0x8") + qlx::test::psp::Count(dump, " key=0x9");
}

class SdfKekWrapKdf : public SdfKekWrapFixture {};

TEST_F(SdfKekWrapKdf, WrappedResultOpensToTheDerivedKey) {
  // The expected type is the top byte of the handle's key id. Twin marks the case where a second
  // slot must hold the same key for SM4; of these rows that is only 0x10000401 with 128 bits.
  struct Case {
    uint32_t alg, bits, type;
    bool twin;
  } cases[] = {{0x401, 128, 0x82, false},
               {0x10000401, 128, 0x84, true},
               {0x10000402, 192, 0x85, false},
               {0x10000420, 256, 0x86, false}};
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::string e;
              for (const Case &c : cases) {
                // The label prints the id in decimal, so a failure of 0x401 with 128 bits starts
                // with "1025/128: ".
                const std::string at = std::to_string(c.alg) + "/" + std::to_string(c.bits) + ": ";
                uint8_t key[32];
                uint32_t len = 0;
                void *h = nullptr;
                // The call gets a copy, while the expected key is computed from kData, so a change
                // made through the pointer could not slip into the expected value.
                Bytes data = kData;
                const int r = VQSDF_KDFWithKEK(s, c.bits, c.alg, kKek, ZOR_KT_KEK, kKdfKek, data.data(),
                                               static_cast<uint32_t>(data.size()), key, &len, &h);
                if (r != SDR_OK || h == nullptr) {
                  e += at + "refused " + std::to_string(r) + "\n";
                  continue;
                }
                const Bytes want = Kbkdf(kKdfKeyValue, 16, kData, c.bits / 8);
                const auto *k = static_cast<const sdf_key_handle *>(h);
                // Taken before the handle is destroyed, as the slots would otherwise be gone. The
                // same dump serves for the main key and its twin.
                const std::string dump = Dump();
                // The wrapped key is as long as the plain one, with no padding: 192 bits must give
                // 24 bytes, although that is not a whole number of 16-byte blocks.
                if (len != c.bits / 8) e += at + "wrapped length\n";
                // Whole blocks are plain ECB (192 bits end in a stolen block).
                if (c.bits != 192 && KekEcb(key, len, false, false) != want) e += at + "unwrap differs\n";
                if ((k->key_id >> 24) != c.type || k->bits != c.bits || KeyMaterial(dump, k->key_id) != want)
                  e += at + "handle's key\n";
                // The first half demands a twin exactly when the row expects one, so a surplus
                // twin fails too. The material is looked up only when a twin is expected, because
                // an id of 0 names no slot.
                if (c.twin != (k->sm4_key_id != 0) || (c.twin && KeyMaterial(dump, k->sm4_key_id) != want))
                  e += at + "twin\n";
                // Destroying the handle has to free the twin as well; the slot count after the
                // loop would show one that stayed.
                if (SDF_DestroyKey(s, h) != SDR_OK) e += at + "destroy\n";
              }
              return e + (SessionSlots(Dump()) == 0 ? "" : "slots left\n");
            }),
            "");
}

TEST_F(SdfKekWrapKdf, ChecksAndFailures) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              Bytes data = kData;
              const uint32_t dl = static_cast<uint32_t>(data.size());
              uint8_t key[64];
              uint32_t len = 0;
              void *h = nullptr;
              auto kdf = [&](uint32_t bits, uint32_t alg, uint32_t kdf_type) {
                // The pointer is set to 1 before each call, so a null afterwards was written by
                // the call. This also drops the handles of the rows that succeed, which is why
                // they are later collected from the session's own list.
                h = reinterpret_cast<void *>(1);
                return VQSDF_KDFWithKEK(s, bits, alg, kKek, kdf_type, kKdfKek, data.data(), dl, key, &len, &h);
              };
              // Unlike a table of lambdas, these rows hold results: the calls run in order while
              // the list is built, and CheckCases compares the codes at the end. State read
              // between the lists therefore belongs to the calls just made.
              std::vector<RcCase> cases = {
                  {"0x401 128", kdf(128, 0x401, ZOR_KT_KEK), SDR_OK},
                  {"0x401 256", kdf(256, 0x401, ZOR_KT_KEK), SDR_INARGERR},
                  {"0x10000401 192", kdf(192, 0x10000401, ZOR_KT_KEK), SDR_OK},
                  {"0x10000401 100", kdf(100, 0x10000401, ZOR_KT_KEK), SDR_INARGERR},
                  {"0x20100", kdf(128, 0x20100, ZOR_KT_KEK), SDR_ALGMODNOTSUPPORT},
                  {"kdf key without code", kdf(128, 0x401, 0x84), SDR_PARDENY},
                  {"no data", VQSDF_KDFWithKEK(s, 128, 0x401, kKek, 2, kKdfKek, nullptr, dl, key, &len, &h),
                   SDR_INARGERR},
                  {"length 0", VQSDF_KDFWithKEK(s, 128, 0x401, kKek, 2, kKdfKek, data.data(), 0, key, &len, &h),
                   SDR_INARGERR},
                  {"no handle", VQSDF_KDFWithKEK(s, 128, 0x401, kKek, 2, kKdfKek, data.data(), dl, key, &len, nullptr),
                   SDR_OUTARGERR},
                  {"no key", VQSDF_KDFWithKEK(s, 128, 0x401, kKek, 2, kKdfKek, data.data(), dl, nullptr, &len, &h),
                   SDR_OUTARGERR},
                  {"no key length",
                   VQSDF_KDFWithKEK(s, 128, 0x401, kKek, 2, kKdfKek, data.data(), dl, key, nullptr, &h), SDR_OUTARGERR},
                  {"KEK 4097", VQSDF_KDFWithKEK(s, 128, 0x401, 4097, 2, kKdfKek, data.data(), dl, key, &len, &h),
                   SDR_PARDENY},
              };
              // The last use of the helper set h to 1 and was refused, and the direct calls after
              // it do not set it again. A null here shows that the pointer was cleared on the way
              // to a refusal.
              std::string e = h == nullptr ? "" : "handle not cleared\n";
              // The algorithm comes after both grants.
              sdf_set_unified_kek_auth(1);
              // The id 0x20100 gave SDR_ALGMODNOTSUPPORT above. With the grant missing as well,
              // the answer must be SDR_PARDENY, which proves that the grants are looked at first.
              cases.push_back({"bad id, no grant", kdf(128, 0x20100, ZOR_KT_KEK), SDR_PARDENY});
              sdf_set_unified_kek_auth(0);
              // Handles of the passing cases.
              while (void *k = sdf_key_handles_first(static_cast<sdf_session_handle *>(s))) SDF_DestroyKey(s, k);
              // A failed load keeps the wrapped key written; no handle, no slot.
              Ctl("psp km rstatus 0x1104 1 0 31");
              // Both outputs start with values that differ from a correct result, so the check
              // below can pass only if the call wrote the wrapped key and its length before the
              // load failed.
              std::memset(key, 0xEE, sizeof key);
              len = 0;
              cases.push_back({"load refused", kdf(128, 0x10000401, ZOR_KT_KEK),
                               static_cast<int>(convert_to_sdf_err(31))});
              const Bytes want = Kbkdf(kKdfKeyValue, 16, kData, 16);
              if (len != 16 || KekEcb(key, 16, false, false) != want || h != nullptr) e += "outputs after a refused load\n";
              // The twin's load refused: the first slot goes too.
              Ctl("psp km rstatus 0x1104 2 0 31");
              // With 128 bits this algorithm loads the key twice, so the second load can be made
              // to fail while the first has already taken a slot. The slot count at the end shows
              // whether that one was given back.
              cases.push_back({"twin refused", kdf(128, 0x10000401, ZOR_KT_KEK),
                               static_cast<int>(convert_to_sdf_err(31))});
              if (h != nullptr) e += "handle after a refused twin\n";
              // A wrapped result past 32 bytes: nothing written.
              Ctl("psp km overlong 0x1105 on");
              std::memset(key, 0xEE, sizeof key);
              // Neither 7 nor 0xEE is what a successful 128-bit derivation would leave in the
              // length, which is 16, or reliably in the key. Both must still be there after the
              // refusal.
              len = 7;
              cases.push_back({"overlong wrap", kdf(128, 0x401, ZOR_KT_KEK), SDR_EXT_SIZE});
              Ctl("psp km overlong 0x1105 off");
              if (len != 7 || key[0] != 0xEE || h != nullptr) e += "overlong wrap written\n";
              if (SessionSlots(Dump()) != 0) e += "slots left\n";
              return e + CheckCases(cases);
            }),
            "");
}

// Decryption of |in| with |key| in |mode| (the SDF mode byte).
Bytes Decrypt(uint32_t alg, const Bytes &key, const uint8_t *iv, const uint8_t *in, size_t n) {
  // The low byte picks the mode: 1 is ECB, 2 CBC, 4 CFB, 8 OFB, and anything else is taken as CTR.
  // The upper bits tell SM4 from AES. For AES the key length decides, 16 bytes for AES-128 and
  // otherwise AES-256, so callers should pass 16 or 32 bytes.
  const uint32_t mode = alg & 0xFF;
  const bool sm4 = (alg & 0xFFFFFF00u) == SGD_SM4;
  const EVP_CIPHER *c = nullptr;
  if (sm4) {
    c = mode == 1 ? EVP_sm4_ecb() : mode == 2 ? EVP_sm4_cbc() : mode == 4 ? EVP_sm4_cfb128() : mode == 8 ? EVP_sm4_ofb() : EVP_sm4_ctr();
  } else if (key.size() == 16) {
    c = mode == 1 ? EVP_aes_128_ecb() : mode == 2 ? EVP_aes_128_cbc() : mode == 4 ? EVP_aes_128_cfb128() : mode == 8 ? EVP_aes_128_ofb() : EVP_aes_128_ctr();
  } else {
    c = mode == 1 ? EVP_aes_256_ecb() : mode == 2 ? EVP_aes_256_cbc() : mode == 4 ? EVP_aes_256_cfb128() : mode == 8 ? EVP_aes_256_ofb() : EVP_aes_256_ctr();
  }
  Bytes out(n + 16);
  int a = 0, b = 0;
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  // Padding is off because the envelope adds none; OpenSSL would otherwise strip or reject the
  // last block. ECB and CBC then need whole blocks, and a leftover part makes the final step fail,
  // which gives an empty result.
  const bool ok = EVP_DecryptInit_ex(x, c, nullptr, key.data(), iv) == 1 && EVP_CIPHER_CTX_set_padding(x, 0) == 1 &&
                  EVP_DecryptUpdate(x, out.data(), &a, in, static_cast<int>(n)) == 1 &&
                  EVP_DecryptFinal_ex(x, out.data() + a, &b) == 1;
  EVP_CIPHER_CTX_free(x);
  out.resize(ok ? static_cast<size_t>(a + b) : 0);
  return out;
}

class SdfKekWrapEnvelope : public SdfKekWrapFixture {};

TEST_F(SdfKekWrapEnvelope, KeyAndDataOpenInOpenSsl) {
  // A fixed private key, from which the public key is computed. As the test holds the private
  // half, it can open the envelope without help from the simulator.
  const Bytes d = FromHex("1649ab77a00637bd5e2efe283fbf353534aa7f7cb89463f208ddbc2920bb0da0");
  const Bytes xy = Sm2Pub(d);
  // The ECB and CBC rows use multiples of 16 bytes. The CFB, OFB and CTR rows use lengths such as
  // 33 or 19, to show that a last partial block comes through at its own length.
  struct Case {
    uint32_t alg, bits, len;
  } cases[] = {{SGD_SM4_ECB, 128, 32}, {SGD_SM4_CBC, 128, 48}, {SGD_SM4_CFB, 128, 33},
               {SGD_SM4_OFB, 128, 20}, {SGD_SM4_CTR, 128, 45}, {SGD_AES | SGD_CBC, 128, 32},
               {SGD_AES | SGD_CTR, 256, 19}, {SGD_AES | SGD_ECB, 256, 16}};
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::string e;
              ECCrefPublicKey pub = PubRecord(xy);
              for (const Case &c : cases) {
                const std::string at = std::to_string(c.alg) + "/" + std::to_string(c.bits) + ": ";
                Bytes data(c.len), enc(c.len + 16, 0);
                for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 5 + 1);
                uint8_t iv[16], iv0[16];
                // The call works on iv and the check decrypts with iv0, so the result does not
                // depend on whether the call updates the vector it was given.
                for (int i = 0; i < 16; ++i) iv[i] = iv0[i] = static_cast<uint8_t>(0xA0 + i);
                // Filled with 0xCC so that the zeros expected in the upper halves of the
                // coordinates must have been written by the call and were not there before.
                std::vector<uint8_t> kbuf(168 + 32, 0xCC);
                auto *k = reinterpret_cast<ECCCipher *>(kbuf.data());
                uint32_t len = 0;
                // ECB has mode byte 1, so its id is odd and gets no vector; the ids of the other
                // modes listed are even and get one.
                const int r = VQSDF_EncryptEnvelope_ECC(s, c.bits, c.alg, &pub, k, c.alg % 2 ? nullptr : iv,
                                                        data.data(), c.len, enc.data(), &len);
                if (r != SDR_OK) {
                  e += at + "refused " + std::to_string(r) + "\n";
                  continue;
                }
                Bytes key;
                // An SM2 ciphertext is as long as its plaintext, so L must be the size of the data
                // key: 16 for 128 bits, 32 for 256. The recovered key is then used to open the
                // data below.
                if (k->L != c.bits / 8 || !sm2test::OsslDecrypt(d.data(), xy.data(), RawCipher(k), &key) ||
                    key.size() != c.bits / 8)
                  e += at + "key does not open\n";
                // Each coordinate field has 64 bytes, but an SM2 coordinate takes 32. The value
                // sits in the second half and the first half must be zero.
                if (Bytes(k->x, k->x + 32) != Bytes(32, 0) || Bytes(k->y, k->y + 32) != Bytes(32, 0))
                  e += at + "first halves not zero\n";
                if (len != c.len || Decrypt(c.alg, key, iv0, enc.data(), len) != data) e += at + "data differs\n";
              }
              return e;
            }),
            "");
}

TEST_F(SdfKekWrapEnvelope, ModeAndLengthTable) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              ECCrefPublicKey pub = PubRecord(Sm2Pub(FromHex("1649ab77a00637bd5e2efe283fbf353534aa7f7cb89463f208ddbc2920bb0da0")));
              ECCrefPublicKey wide = pub;
              wide.bits = 512;
              uint8_t iv[16] = {}, data[64] = {1}, enc[96];
              std::vector<uint8_t> kbuf(168 + 32);
              auto *k = reinterpret_cast<ECCCipher *>(kbuf.data());
              uint32_t len = 0;
              // Holds the key size at 128 bits and the buffers valid, so the rows vary only the
              // algorithm, the vector and the length. Rows that need another fault call the
              // function directly.
              auto env = [&](uint32_t alg, uint8_t *v, uint32_t n) {
                return VQSDF_EncryptEnvelope_ECC(s, 128, alg, &pub, k, v, data, n, enc, &len);
              };
              const size_t before = AllCommands();
              // The two MAC rows show the order of the checks: with a vector the mode itself is
              // refused, without one the missing vector is reported first. CBC with 33 bytes fails
              // because 33 is one more than two blocks, while ECB is refused at 17 for the same
              // reason.
              const std::vector<RcCase> refusals = {
                  {"CBC 33", env(SGD_SM4_CBC, iv, 33), SDR_INARGERR},
                  {"ECB 17", env(SGD_SM4_ECB, nullptr, 17), SDR_INARGERR},
                  {"MAC with IV", env(SGD_SM4_MAC, iv, 32), SDR_ALGMODNOTSUPPORT},
                  {"MAC without IV", env(SGD_SM4_MAC, nullptr, 32), SDR_INARGERR},
                  {"CFB without IV", env(SGD_SM4_CFB, nullptr, 32), SDR_INARGERR},
                  {"512-bit key", VQSDF_EncryptEnvelope_ECC(s, 128, SGD_SM4_ECB, &wide, k, nullptr, data, 32, enc, &len),
                   SDR_INARGERR},
                  {"no public key",
                   VQSDF_EncryptEnvelope_ECC(s, 128, SGD_SM4_ECB, nullptr, k, nullptr, data, 32, enc, &len),
                   SDR_INARGERR},
                  {"no key out",
                   VQSDF_EncryptEnvelope_ECC(s, 128, SGD_SM4_ECB, &pub, nullptr, nullptr, data, 32, enc, &len),
                   SDR_OUTARGERR},
                  {"null session",
                   VQSDF_EncryptEnvelope_ECC(nullptr, 128, SGD_SM4_ECB, &pub, k, nullptr, data, 32, enc, &len),
                   SDR_INARGERR},
                  {"no data", VQSDF_EncryptEnvelope_ECC(s, 128, SGD_SM4_ECB, &pub, k, nullptr, nullptr, 32, enc, &len),
                   SDR_INARGERR},
                  {"length 0", env(SGD_SM4_ECB, nullptr, 0), SDR_INARGERR},
                  {"no output",
                   VQSDF_EncryptEnvelope_ECC(s, 128, SGD_SM4_ECB, &pub, k, nullptr, data, 32, nullptr, &len),
                   SDR_OUTARGERR},
                  {"no output length",
                   VQSDF_EncryptEnvelope_ECC(s, 128, SGD_SM4_ECB, &pub, k, nullptr, data, 32, enc, nullptr),
                   SDR_OUTARGERR},
              };
              // The calls ran while the list above was built, so this one comparison covers all
              // the refusals. It has to stay ahead of the accepted calls below, which would move
              // the count.
              std::string e = AllCommands() == before ? "" : "a refusal sent a command\n";
              const std::vector<RcCase> passes = {
                  {"ECB 32 no IV", env(SGD_SM4_ECB, nullptr, 32), SDR_OK},
                  {"CFB 33", env(SGD_SM4_CFB, iv, 33), SDR_OK},
                  {"OFB 33", env(SGD_SM4_OFB, iv, 33), SDR_OK},
                  {"CTR 33", env(SGD_SM4_CTR, iv, 33), SDR_OK},
              };
              // The batch's own refusal of a key size reaches the caller.
              const int sm4_256 = VQSDF_EncryptEnvelope_ECC(s, 256, SGD_SM4_ECB, &pub, k, nullptr, data, 32, enc, &len);
              // Any code other than SDR_OK will do here, since the refusal comes from the firmware
              // and not from the argument checks tested above.
              if (sm4_256 == SDR_OK) e += "SM4 with 256 bits accepted\n";
              return e + CheckCases(refusals) + CheckCases(passes);
            }),
            "");
}

}  // namespace
