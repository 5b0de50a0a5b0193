// labels: unit
// The engine program's SM2 ciphertext type and signature digests against
// OpenSSL 3's own SM2: its ciphertexts decode and encode back to the same
// bytes; e = H(Z || M) signed raw by OpenSSL verifies through the default
// provider's EVP_DigestVerify with that identity as "distid".
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string.h>

#include <string>
#include <vector>

#include "tools/enginecheck/sm2_pk.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The GM/T 0003 example private key and identity.
const char kGmtKey[] = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
const char kGmtId[] = "ALICE123@YAHOO.COM";

// The public point is computed from the fixed private key, so each test works on the same key
// pair. The destructor releases the EVP_PKEY, and ec must not be used after that.
struct Sm2Key {
  EVP_PKEY *pkey = nullptr;
  EC_KEY *ec = nullptr;  // owned by pkey
  Sm2Key() {
    BIGNUM *d = nullptr;
    BN_hex2bn(&d, kGmtKey);
    ec = EC_KEY_new_by_curve_name(NID_sm2);
    EC_POINT *pt = EC_POINT_new(EC_KEY_get0_group(ec));
    // With only the scalar given, this is d times the curve's generator, the public point that
    // belongs to d.
    EC_POINT_mul(EC_KEY_get0_group(ec), pt, d, nullptr, nullptr, nullptr);
    EC_KEY_set_private_key(ec, d);
    EC_KEY_set_public_key(ec, pt);
    pkey = EVP_PKEY_new();
    EVP_PKEY_set1_EC_KEY(pkey, ec);
    // EVP_PKEY_set1_EC_KEY took its own reference, so this drops only the constructor's one and ec
    // stays valid through pkey.
    EC_KEY_free(ec);
    EC_POINT_free(pt);
    BN_free(d);
  }
  ~Sm2Key() { EVP_PKEY_free(pkey); }
};

// Returns the DER ciphertext, or an empty vector if any step fails; callers check for empty.
Bytes OpensslEncrypt(EVP_PKEY *pkey, const Bytes &msg) {
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(pkey, nullptr);
  size_t len = 0;
  Bytes out;
  if (EVP_PKEY_encrypt_init(c) == 1 && EVP_PKEY_encrypt(c, nullptr, &len, msg.data(), msg.size()) == 1) {
    // The first call gives an upper bound. DER integers vary in length, so the second call may
    // write fewer bytes and the vector is cut to the real count.
    out.resize(len);
    if (EVP_PKEY_encrypt(c, out.data(), &len, msg.data(), msg.size()) == 1) out.resize(len);
    else out.clear();
  }
  EVP_PKEY_CTX_free(c);
  return out;
}

TEST(EngineCheckSm2Ciphertext, OpensslCiphertextsDecodeAndEncodeBack) {
  Sm2Key key;
  // 31, 32 and 33 straddle the 32-byte SM3 output; 1000 and 32768 need DER lengths of more than
  // one byte.
  for (size_t n : {1, 31, 32, 33, 1000, 32768}) {
    SCOPED_TRACE(n);
    Bytes msg(n);
    for (size_t i = 0; i < n; ++i) msg[i] = static_cast<uint8_t>(i * 7 + 1);
    const Bytes der = OpensslEncrypt(key.pkey, msg);
    ASSERT_FALSE(der.empty());
    // d2i advances p, so the comparison with the end of der below shows that the whole input was
    // consumed, with no trailing bytes.
    const unsigned char *p = der.data();
    SM2_CCP_Ciphertext *ct = d2i_SM2_CCP_Ciphertext(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(ct, nullptr);
    EXPECT_EQ(p, der.data() + der.size());
    EXPECT_EQ(ASN1_STRING_length(ct->C3), 32);
    EXPECT_EQ(static_cast<size_t>(ASN1_STRING_length(ct->C2)), n);
    EXPECT_EQ(i2d_SM2_CCP_Ciphertext(ct, nullptr), static_cast<int>(der.size()));
    // A null enc makes i2d allocate the buffer, which is then released with OPENSSL_free; the call
    // before it, with a null output, only measures.
    unsigned char *enc = nullptr;
    const int len = i2d_SM2_CCP_Ciphertext(ct, &enc);
    ASSERT_GT(len, 0);
    EXPECT_EQ(Bytes(enc, enc + len), der);
    OPENSSL_free(enc);
    SM2_CCP_Ciphertext_free(ct);
  }
  SM2_CCP_Ciphertext *empty = SM2_CCP_Ciphertext_new();
  EXPECT_NE(empty, nullptr);
  SM2_CCP_Ciphertext_free(empty);
  SM2_CCP_Ciphertext_free(nullptr);
}

// e for |id| signed raw by OpenSSL, verified over |msg| by the default
// provider's digest verification with that identity.
bool VerifiesWithDistid(Sm2Key &key, const std::string &id, const Bytes &e, const std::string &msg) {
  // Without a digest set, EVP_PKEY_sign takes e as the finished digest and adds no Z. The identity
  // therefore reaches the signature only through e, and verification succeeds only if e matches
  // what OpenSSL derives from id and msg.
  EVP_PKEY_CTX *s = EVP_PKEY_CTX_new(key.pkey, nullptr);
  size_t siglen = 0;
  Bytes sig;
  bool ok = EVP_PKEY_sign_init(s) == 1 && EVP_PKEY_sign(s, nullptr, &siglen, e.data(), e.size()) == 1;
  if (ok) {
    sig.resize(siglen);
    ok = EVP_PKEY_sign(s, sig.data(), &siglen, e.data(), e.size()) == 1;
    sig.resize(siglen);
  }
  EVP_PKEY_CTX_free(s);
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EVP_PKEY_CTX *v = EVP_PKEY_CTX_new(key.pkey, nullptr);  // freed here, after md
  ok = ok && EVP_PKEY_CTX_set1_id(v, id.data(), id.size()) == 1;
  // md borrows v without owning it, and v already carries the identity when the init call below
  // picks it up.
  EVP_MD_CTX_set_pkey_ctx(md, v);
  ok = ok && EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key.pkey) == 1 &&
       EVP_DigestVerify(md, sig.data(), sig.size(), reinterpret_cast<const unsigned char *>(msg.data()),
                        msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(v);
  return ok;
}

TEST(EngineCheckSm2Digests, MessageDigestIsTheOneOpensslVerifies) {
  Sm2Key key;
  const std::string msg = "message digest";
  // 0 is the empty identity, 18 selects kGmtId, and 8190 is the longest accepted length: 8191 is
  // refused at the end of this test.
  for (size_t id_len : {0, 18, 100, 8190}) {
    SCOPED_TRACE(id_len);
    std::string id = id_len == 18 ? std::string(kGmtId) : std::string(id_len, 'q');
    Bytes e(32, 0);
    size_t e_len = 0;
    ASSERT_EQ(sm2_compute_msg_hash(EVP_sm3(), key.ec, reinterpret_cast<const uint8_t *>(id.data()), id.size(),
                                   reinterpret_cast<const uint8_t *>(msg.data()), msg.size(), e.data(), &e_len),
              1);
    EXPECT_EQ(e_len, 32u);
    EXPECT_TRUE(VerifiesWithDistid(key, id, e, msg));
    // Z is SM3 whatever digest is named.
    Bytes z_sm3(32), z_sha(32);
    ASSERT_EQ(sm2_compute_z_digest(z_sm3.data(), EVP_sm3(), reinterpret_cast<const uint8_t *>(id.data()), id.size(),
                                   key.ec),
              1);
    ASSERT_EQ(sm2_compute_z_digest(z_sha.data(), EVP_sha256(), reinterpret_cast<const uint8_t *>(id.data()),
                                   id.size(), key.ec),
              1);
    EXPECT_EQ(z_sm3, z_sha);
  }
  const std::string too_long(8191, 'q');
  Bytes z(32);
  EXPECT_EQ(sm2_compute_z_digest(z.data(), EVP_sm3(), reinterpret_cast<const uint8_t *>(too_long.data()),
                                 too_long.size(), key.ec),
            0);
}

// A digest longer than the 32-byte output is refused by both message
// digests; one that fits reports 32 bytes whatever its size.
TEST(EngineCheckSm2Digests, DigestsThatDoNotFitAreRefused) {
  Sm2Key key;
  const uint8_t msg[] = "message digest";
  struct Case {
    const EVP_MD *md;
    int want;
  } const kCases[] = {{EVP_sha512(), 0}, {EVP_sha384(), 0}, {EVP_sha256(), 1}, {EVP_sha224(), 1}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(EVP_MD_get0_name(c.md));
    // 72 bytes hold even a full 64-byte SHA-512 digest, so an overrun would stay inside the array
    // and show up as a changed 0xA5 at index 32.
    uint8_t out[64 + 8];
    memset(out, 0xA5, sizeof out);
    size_t len = 0;
    // 18 and 14 are the string lengths without their terminating zero.
    EXPECT_EQ(sm2_compute_msg_hash(c.md, key.ec, reinterpret_cast<const uint8_t *>(kGmtId), 18, msg, 14, out, &len),
              c.want);
    EXPECT_EQ(out[32], 0xA5);  // nothing past the output
    len = 0;
    EXPECT_EQ(ecc_compute_msg_hash(c.md, key.ec, msg, 14, out, &len), c.want);
    EXPECT_EQ(out[32], 0xA5);
    // SHA-224 yields only 28 bytes, yet the reported length is still 32. After a refusal len is
    // not checked.
    if (c.want == 1) {
      EXPECT_EQ(len, 32u);
    }
  }
  uint8_t sha[32], out[32];
  size_t len = 0;
  SHA256(msg, 14, sha);
  // The P-256 digest is plain SHA-256 of the message, with no identity mixed in, so a null key is
  // accepted; a null output is refused with 0.
  ASSERT_EQ(ecc_compute_msg_hash(EVP_sha256(), nullptr, msg, 14, out, &len), 1);
  EXPECT_EQ(memcmp(out, sha, 32), 0);
  EXPECT_EQ(ecc_compute_msg_hash(EVP_sha256(), nullptr, msg, 14, nullptr, &len), 0);
}

}  // namespace
