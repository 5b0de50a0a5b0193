// labels: sim;mp
// Raw RSA of the SDF layer: public and private operations with keys
// OpenSSL made (1024 and 2048 bits) and with the device keys of index 5
// equal OpenSSL's RSA_NO_PADDING results on the same keys; the argument
// edge cases as a table; the device operation on firmware build 1867.
// Oracles: OpenSSL 3 and the simulator's key store.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/sim/sdf_sm2_support.h"

namespace {

using namespace qlx::test::sdf;

// The GM/T 0018 records of an OpenSSL key (numbers right-aligned).
void Records(RSA *r, RSArefPublicKey *pub, RSArefPrivateKey *priv) {
  // The get0 calls lend pointers that still belong to |r|. The records receive copies of the
  // numbers, so a caller may free |r| once this returns.
  const BIGNUM *n, *e, *d, *p, *q, *dp, *dq, *qi;
  RSA_get0_key(r, &n, &e, &d);
  RSA_get0_factors(r, &p, &q);
  RSA_get0_crt_params(r, &dp, &dq, &qi);
  std::memset(pub, 0, sizeof *pub);
  std::memset(priv, 0, sizeof *priv);
  pub->bits = priv->bits = static_cast<uint32_t>(RSA_bits(r));
  // BN_bn2binpad fills the front with zeros up to the given width: a 1024-bit modulus lands in
  // m[128..255], with m[0..127] zero.
  BN_bn2binpad(n, pub->m, 256);
  BN_bn2binpad(e, pub->e, 256);
  std::memcpy(priv->m, pub->m, 256);
  std::memcpy(priv->e, pub->e, 256);
  BN_bn2binpad(d, priv->d, 256);
  // Primes, CRT exponents and the coefficient are half the modulus size, hence 128-byte fields; a
  // 1024-bit key uses only the last 64 bytes of each.
  BN_bn2binpad(p, priv->prime[0], 128);
  BN_bn2binpad(q, priv->prime[1], 128);
  BN_bn2binpad(dp, priv->pexp[0], 128);
  BN_bn2binpad(dq, priv->pexp[1], 128);
  BN_bn2binpad(qi, priv->coef, 128);
}

// A number below n: |len| bytes with a zero first byte.
Bytes Input(size_t len, uint8_t tag) {
  // Bytes wrap modulo 256: with tag 7, in[1] is 20, in[19] is 254 and in[20] is 11. |len| must be
  // at least 1 for the write to in[0].
  Bytes in(len);
  for (size_t i = 0; i < len; ++i) in[i] = static_cast<uint8_t>(tag + i * 13);
  // Without padding OpenSSL refuses a number that is not below the modulus. With |len| equal to
  // the modulus length, whose top bit is set, a zero first byte keeps the value smaller.
  in[0] = 0;
  return in;
}

// Raw public result at full modulus width, leading zeros kept, so callers can compare byte for
// byte. With RSA_NO_PADDING the input must be exactly RSA_size(r) bytes long.
Bytes OsslPublic(RSA *r, const Bytes &in) {
  Bytes out(RSA_size(r));
  const int n = RSA_public_encrypt(static_cast<int>(in.size()), in.data(), out.data(), r, RSA_NO_PADDING);
  // A failure (-1) becomes an empty result, which cannot equal the full-width output expected from
  // the SDF call.
  out.resize(n < 0 ? 0 : n);
  return out;
}

Bytes OsslPrivate(RSA *r, const Bytes &in) {
  Bytes out(RSA_size(r));
  const int n = RSA_private_decrypt(static_cast<int>(in.size()), in.data(), out.data(), r, RSA_NO_PADDING);
  out.resize(n < 0 ? 0 : n);
  return out;
}

// gtest constructs the fixture anew for each test, so the tests do not share a machine.
class SdfRsa : public testing::Test {
 protected:
  SdfRsa() : m_(Config("cis", "off", true)) {}
  Sm2Machine m_;
};

// Mismatches are gathered in |err| instead of stopping at the first one; the test passes when the
// session returns an empty string.
TEST_F(SdfRsa, EqualsOpenSsl) {
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              std::string err;
              for (int bits : {1024, 2048}) {
                RSA *r = NewRsa(bits);
                RSArefPublicKey pub;
                RSArefPrivateKey priv;
                Records(r, &pub, &priv);
                // The cast keeps the low byte only, and both 1024 and 2048 give tag 0, so the two
                // inputs share one pattern and differ only in length (128 and 256 bytes).
                const Bytes in = Input(bits / 8, static_cast<uint8_t>(bits));
                // The buffer fits the larger key; for 1024 bits the comparison takes just the
                // first |n| bytes, so the reported length is checked along with the content.
                Bytes out(256, 0xEE);
                uint32_t n = 0;
                const std::string b = std::to_string(bits) + ": ";
                if (SDF_ExternalPublicKeyOperation_RSA(s, &pub, const_cast<uint8_t *>(in.data()),
                                                       static_cast<uint32_t>(in.size()), out.data(), &n) != SDR_OK ||
                    Bytes(out.begin(), out.begin() + n) != OsslPublic(r, in))
                  err += b + "public\n";
                for (auto op : {SDF_ExternalPrivateKeyOperation_RSA, SDF_ExternalPrivateKeyOperation_RSA_OLD}) {
                  // Cleared so that a length left by the previous call cannot pass for this one's:
                  // an OK result without a length would compare an empty range and fail.
                  n = 0;
                  if (op(s, &priv, const_cast<uint8_t *>(in.data()), static_cast<uint32_t>(in.size()), out.data(),
                         &n) != SDR_OK ||
                      Bytes(out.begin(), out.begin() + n) != OsslPrivate(r, in))
                    err += b + "private\n";
                }
                // Freed only here because the OpenSSL comparisons above still need the key.
                RSA_free(r);
              }
              // The device keys of index 5 (both RSA types hold the key
              // the fixture seeded).
              const Bytes in = Input(256, 7);
              // The expected value comes from the fixture's own key object, so it holds only while
              // that key and the one in the device at index 5 are the same.
              const Bytes want = OsslPrivate(m_.rsa(), in);
              Bytes out(256);
              uint32_t n = 0;
              for (uint32_t alg : {SGD_RSA_SIGN, SGD_RSA_ENC}) {
                n = 0;
                if (VQSDF_InternalPrivateKeyOperation_RSA(s, 5, alg, const_cast<uint8_t *>(in.data()), 256,
                                                          out.data(), &n) != SDR_OK ||
                    out != want || n != 256)
                  err += "device private " + std::to_string(alg) + "\n";
              }
              n = 0;
              // This entry point takes no algorithm argument, yet must give the same bytes as the
              // calls above.
              if (SDF_InternalPrivateKeyOperation_RSA(s, 5, const_cast<uint8_t *>(in.data()), 256, out.data(), &n) !=
                      SDR_OK ||
                  out != want)
                err += "device private (signing key)\n";
              n = 0;
              // Round trip: the public operation on the private result must restore the input,
              // including its leading zero byte, since all 256 bytes are compared.
              if (SDF_InternalPublicKeyOperation_RSA(s, 5, const_cast<uint8_t *>(want.data()), 256, out.data(), &n) !=
                      SDR_OK ||
                  n != 256 || out != in)
                err += "device public\n";
              return err;
            }),
            "");
}

// One table row: |holds| gets the open session and returns true when every expectation of the row
// is met; |what| is the text reported otherwise.
struct Edge {
  const char *what;
  std::function<bool(void *s)> holds;
};

// The rows run in table order on one session and share |in|, |out| and |n| by reference, so a row
// must not rely on what those last two hold when it starts.
TEST_F(SdfRsa, EdgeCases) {
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              RSA *r = NewRsa(2048);
              RSArefPublicKey pub;
              RSArefPrivateKey priv;
              Records(r, &pub, &priv);
              RSA_free(r);
              Bytes in = Input(256, 3), out(256);
              uint8_t *ip = in.data();
              uint32_t n = 0;
              const Edge edges[] = {
                  {"bits 1536 and 3072", [&](void *h) {
                     // The loop also tries 0 bits, which the row's name leaves out. Once |ok| is
                     // false, the && skips the remaining calls.
                     bool ok = true;
                     for (uint32_t bits : {1536u, 3072u, 0u}) {
                       // Copies are changed, not the shared records, because later rows need |pub|
                       // and |priv| with their true 2048 bits.
                       RSArefPublicKey p = pub;
                       RSArefPrivateKey k = priv;
                       p.bits = k.bits = bits;
                       std::string log = Captured([&] {
                         ok = ok && SDF_ExternalPublicKeyOperation_RSA(h, &p, ip, 256, out.data(), &n) == SDR_INARGERR;
                       });
                       ok = ok && Has(log, "pucPublicKey bits only support 1024 or 2048");
                       log = Captured([&] {
                         ok = ok && SDF_ExternalPrivateKeyOperation_RSA(h, &k, ip, 256, out.data(), &n) == SDR_INARGERR;
                       });
                       ok = ok && Has(log, "pucPrivateKey bits only support 1024 or 2048");
                     }
                     return ok;
                   }},
                  {"a 255-byte input: OpenSSL refuses, its errors logged", [&](void *h) {
                     int rc = 0;
                     const std::string log =
                         Captured([&] { rc = SDF_ExternalPublicKeyOperation_RSA(h, &pub, ip, 255, out.data(), &n); });
                     // The empty error queue shows that the public call's OpenSSL errors were
                     // taken off it, not just logged; left there, they could be mistaken for a
                     // later call's. The check runs before the private call.
                     return rc == SDR_PKOPERR && Has(log, "RSA_public_encrypt failed") && Has(log, "openssl: ") &&
                            ERR_peek_error() == 0 &&
                            SDF_ExternalPrivateKeyOperation_RSA(h, &priv, Input(257, 1).data(), 257, out.data(), &n) ==
                                SDR_SKOPERR;  // longer than the modulus
                   }},
                  {"zero length before the key", [&](void *h) {
                     // Key and length are both bad here, so the logged text tells which check ran
                     // first. |n| takes the return code after the call is done, replacing any
                     // length written through &n.
                     const std::string log = Captured([&] {
                       n = SDF_ExternalPublicKeyOperation_RSA(h, nullptr, ip, 0, out.data(), &n);
                     });
                     return n == SDR_INARGERR && Has(log, "uiInputLength is zero") &&
                            SDF_ExternalPrivateKeyOperation_RSA(h, nullptr, ip, 0, out.data(), &n) == SDR_INARGERR;
                   }},
                  {"outputs", [&](void *h) {
                     // Everything but the output pointers is valid, so SDR_OUTARGERR can only come
                     // from them.
                     return SDF_ExternalPublicKeyOperation_RSA(h, &pub, ip, 256, out.data(), nullptr) == SDR_OUTARGERR &&
                            SDF_ExternalPublicKeyOperation_RSA(h, &pub, ip, 256, nullptr, &n) == SDR_OUTARGERR &&
                            SDF_ExternalPrivateKeyOperation_RSA(h, &priv, ip, 256, nullptr, &n) == SDR_OUTARGERR;
                   }},
                  {"index 256 accepted, 257 refused", [&](void *h) {
                     // Both sides of the upper index limit. The exact error at 256 is left open;
                     // it only must not be an argument error or a success.
                     const int at256 = VQSDF_InternalPrivateKeyOperation_RSA(h, 256, SGD_RSA_SIGN, ip, 256, out.data(), &n);
                     return at256 != SDR_INARGERR && at256 != SDR_OK &&  // accepted; no grant there
                            VQSDF_InternalPrivateKeyOperation_RSA(h, 257, SGD_RSA_SIGN, ip, 256, out.data(), &n) ==
                                SDR_INARGERR;
                   }},
                  {"algorithm 0x10000 first", [&](void *h) {
                     // The second call also has a null session and index 999, and the first has
                     // null buffers and zero length; the algorithm error must win over all of
                     // them.
                     return VQSDF_InternalPrivateKeyOperation_RSA(h, 5, 0x10000, nullptr, 0, nullptr, nullptr) ==
                                SDR_ALGNOTSUPPORT &&
                            VQSDF_InternalPrivateKeyOperation_RSA(nullptr, 999, 0x10000, ip, 256, out.data(), &n) ==
                                SDR_ALGNOTSUPPORT;
                   }},
                  {"device key without a grant", [&](void *h) {
                     // Index 7 is in range and the algorithm is valid, so the call gets past the
                     // argument checks and fails on the access right.
                     return VQSDF_InternalPrivateKeyOperation_RSA(h, 7, SGD_RSA_ENC, ip, 256, out.data(), &n) ==
                            SDR_PARDENY;
                   }},
                  {"sessions", [&](void *h) {
                     // The closing call repeats the arguments with a real session and must
                     // succeed, which pins the refusals on the null handle.
                     const std::string log = Captured([&] {
                       n = SDF_ExternalPrivateKeyOperation_RSA_OLD(nullptr, &priv, ip, 256, out.data(), &n);
                     });
                     return n == SDR_INARGERR && Has(log, "hSessionHandle is null") &&
                            SDF_ExternalPrivateKeyOperation_RSA(nullptr, &priv, ip, 256, out.data(), &n) ==
                                SDR_INARGERR &&
                            SDF_ExternalPublicKeyOperation_RSA(nullptr, &pub, ip, 256, out.data(), &n) ==
                                SDR_INARGERR &&
                            SDF_ExternalPrivateKeyOperation_RSA(h, &priv, ip, 256, out.data(), &n) == SDR_OK;
                   }},
                  {"statistics: no RSA counter, failures recorded", [&](void *h) {
                     // Counts are compared with a reading taken just before, since earlier rows
                     // have already caused failures. Of the two calls only the zero-length one may
                     // add to them, so f1 is f0 + 1.
                     uint64_t before[8] = {}, after[8] = {};
                     unsigned f0 = 0, f1 = 0;
                     VQSDF_GetECCProcessedTransactions(h, SGD_SM2, before);
                     VQSDF_GetDeviceFailureInfo(h, nullptr, &f0);
                     bool ok = SDF_ExternalPublicKeyOperation_RSA(h, &pub, ip, 256, out.data(), &n) == SDR_OK &&
                               SDF_ExternalPublicKeyOperation_RSA(h, &pub, ip, 0, out.data(), &n) == SDR_INARGERR;
                     VQSDF_GetECCProcessedTransactions(h, SGD_SM2, after);
                     VQSDF_GetDeviceFailureInfo(h, nullptr, &f1);
                     return ok && std::memcmp(before, after, sizeof before) == 0 && f1 == f0 + 1;
                   }},
              };
              std::string err;
              for (const Edge &x : edges)
                if (!x.holds(s)) err += std::string(x.what) + "\n";
              return err;
            }),
            "");
}

// A separate fixture because the build number is passed when the machine is constructed.
class SdfRsaOld : public testing::Test {
 protected:
  SdfRsaOld() : m_(Config(), false, 1867) {}
  Sm2Machine m_;
};

// With valid arguments the build decides the result. With index 257 the same build must answer
// SDR_INARGERR, which fixes the order of the two checks.
TEST_F(SdfRsaOld, DeviceOperationNeedsBuild1868) {
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              Bytes in = Input(256, 1), out(256);
              uint32_t n = 0;
              std::string err;
              if (VQSDF_InternalPrivateKeyOperation_RSA(s, 5, SGD_RSA_SIGN, in.data(), 256, out.data(), &n) !=
                  SDR_NOTSUPPORT)
                err += "1867\n";
              // The argument checks come first.
              if (VQSDF_InternalPrivateKeyOperation_RSA(s, 257, SGD_RSA_SIGN, in.data(), 256, out.data(), &n) !=
                  SDR_INARGERR)
                err += "index before the build\n";
              return err;
            }),
            "");
}

}  // namespace
