// labels: sim
// RSA records whose numbers are longer than their bits field says: a
// record saying 1024 bits that carries a 2048-bit modulus is refused with
// SDR_INARGERR by the raw public and private operations and by the caller-
// key envelope, before anything is written (the output buffer of bits / 8
// bytes and what lies behind it stay as they were); the same key with its
// true bits, and a true 1024-bit key, still give OpenSSL's results.
// Oracle: OpenSSL 3.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/sim/sdf_sm2_support.h"

namespace {

using namespace qlx::test::sdf;

// The GM/T 0018 records of an OpenSSL key (numbers right-aligned), with
// the bits field set to |bits|.
void Records(RSA *r, uint32_t bits, RSArefPublicKey *pub, RSArefPrivateKey *priv) {
  const BIGNUM *n, *e, *d, *p, *q, *dp, *dq, *qi;
  RSA_get0_key(r, &n, &e, &d);
  RSA_get0_factors(r, &p, &q);
  RSA_get0_crt_params(r, &dp, &dq, &qi);
  std::memset(pub, 0, sizeof *pub);
  std::memset(priv, 0, sizeof *priv);
  pub->bits = priv->bits = bits;
  BN_bn2binpad(n, pub->m, 256);
  BN_bn2binpad(e, pub->e, 256);
  std::memcpy(priv->m, pub->m, 256);
  std::memcpy(priv->e, pub->e, 256);
  BN_bn2binpad(d, priv->d, 256);
  BN_bn2binpad(p, priv->prime[0], 128);
  BN_bn2binpad(q, priv->prime[1], 128);
  BN_bn2binpad(dp, priv->pexp[0], 128);
  BN_bn2binpad(dq, priv->pexp[1], 128);
  BN_bn2binpad(qi, priv->coef, 128);
}

Bytes OsslRaw(RSA *r, const Bytes &in, bool pub) {
  Bytes out(RSA_size(r));
  const int n = pub ? RSA_public_encrypt(static_cast<int>(in.size()), in.data(), out.data(), r, RSA_NO_PADDING)
                    : RSA_private_decrypt(static_cast<int>(in.size()), in.data(), out.data(), r, RSA_NO_PADDING);
  out.resize(n < 0 ? 0 : n);
  return out;
}

class SdfRsaRecords : public testing::Test {
 protected:
  SdfRsaRecords() : m_(Config("cis", "off", false)) {}
  Sm2Machine m_;
};

TEST_F(SdfRsaRecords, NumbersLongerThanTheirBitsAreRefused) {
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              RSA *k2048 = NewRsa(2048), *k1024 = NewRsa(1024);
              struct Case {
                const char *name;
                RSA *key;
                uint32_t bits;   // the record's bits field
                size_t in_len;   // the input: a number below the modulus
                int want;
              };
              const Case cases[] = {
                  {"2048-bit modulus saying 1024", k2048, 1024, 256, SDR_INARGERR},
                  {"2048-bit modulus saying 1024, 128-byte input", k2048, 1024, 128, SDR_INARGERR},
                  {"2048-bit key saying 2048", k2048, 2048, 256, SDR_OK},
                  {"1024-bit key saying 1024", k1024, 1024, 128, SDR_OK},
              };
              std::string e;
              for (const Case &c : cases) {
                RSArefPublicKey pub;
                RSArefPrivateKey priv;
                Records(c.key, c.bits, &pub, &priv);
                Bytes in(c.in_len);
                for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(7 + i * 29);
                in[0] = 0;
                for (bool is_pub : {true, false}) {
                  const std::string at = std::string(c.name) + (is_pub ? " public: " : " private: ");
                  // The caller's room: bits / 8 bytes, then a guard.
                  const size_t room = c.bits / 8;
                  Bytes out(room + 256, 0x5A);
                  uint32_t n = 0xFFFF;
                  const int rc = is_pub ? SDF_ExternalPublicKeyOperation_RSA(s, &pub, in.data(),
                                                                            static_cast<uint32_t>(in.size()),
                                                                            out.data(), &n)
                                        : SDF_ExternalPrivateKeyOperation_RSA(s, &priv, in.data(),
                                                                             static_cast<uint32_t>(in.size()),
                                                                             out.data(), &n);
                  if (rc != c.want) e += at + "result " + std::to_string(rc) + "\n";
                  if (Bytes(out.begin() + static_cast<long>(room), out.end()) != Bytes(256, 0x5A))
                    e += at + "wrote past the bits / 8 bytes\n";
                  if (c.want != SDR_OK) {
                    if (n != 0xFFFF || out != Bytes(room + 256, 0x5A)) e += at + "output changed\n";
                    continue;
                  }
                  const Bytes want = OsslRaw(c.key, in, is_pub);
                  if (rc != SDR_OK || n != want.size() || !std::equal(want.begin(), want.end(), out.begin()))
                    e += at + "differs from OpenSSL\n";
                }
                // The caller-key envelope takes the same record.
                uint8_t env[512];
                std::memset(env, 0x5A, sizeof env);
                uint32_t len = 0;
                void *h = nullptr;
                const int rc = SDF_GenerateKeyWithEPK_RSA(s, 128, &pub, env, &len, &h);
                if (rc != c.want) e += std::string(c.name) + " envelope: result " + std::to_string(rc) + "\n";
                if (c.want != SDR_OK && h != nullptr) e += std::string(c.name) + " envelope: a handle\n";
                if (h != nullptr) SDF_DestroyKey(s, h);
              }
              RSA_free(k2048);
              RSA_free(k1024);
              return e;
            }),
            "");
}

}  // namespace
