// labels: sim;mp
// Internal keys in protected form against the simulated key store: the
// exports' tables (public-key bits, the size query, one byte short, RSA
// under RSA, a wrapping type without export, a missing grant) and the
// import's (wrapped lengths per key type, a NULL or over-long key, RSA
// under RSA); an SM2 key exported to an OpenSSL key pair and opened by
// OpenSSL (SM2 and RSA) equal to the store's; a key wrapped by a KEK and
// loaded elsewhere equal; OpenSSL-made SM4-ECB blobs loaded in both forms;
// the caller's RSA key only read. Oracles: OpenSSL and the store dump.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/mman.h>

#include <cstring>
#include <string>

#include "qlx_sdf.h"
#include "sdf/sdf_settings.h"
#include "tests/sim/sdf_key_support.h"
#include "tests/sim/sm2_ossl.h"

namespace {

using namespace qlx::test::sdf;

// Moves device keys out of and into the store in wrapped form and uses OpenSSL as the other party,
// opening what was exported and making blobs to import. Setup places an SM2 key at index 4 and a
// KEK at index 9 and obtains the grants; a test calls it first and stops if it returns an error
// text. The tests then run a table of calls, followed by real transfers whose plaintext must equal
// the known values. Imported keys are checked in the dump under ids built from the type in the top
// byte and the index below it.
const std::string kPwd = "password-5";
const std::string kD = "3945208f7b2144b13f36e38ac6d39f95889393692860b51a42fb81ef4df7c5b8";
const std::string kKek = "00112233445566778899aabbccddeeff";
// This second KEK value is the payload that gets wrapped under kKek, so a mix-up of the wrapping
// key and the wrapped key would show.
const std::string kKek2 = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

Bytes Sm4Ecb(const Bytes &key, const Bytes &in, bool enc) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  EVP_CipherInit_ex(c, EVP_sm4_ecb(), nullptr, key.data(), nullptr, enc ? 1 : 0);
  // Padding is off in both directions, so the input must be whole 16-byte blocks. Callers who want
  // the padded form add it with Padded.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(c, out.data() + n, &m);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

Bytes Padded(const Bytes &v) {
  Bytes p = v;
  // This is PKCS#7 padding for data that already fills its blocks: a whole extra block of 0x10. It
  // turns a 32-byte scalar into 48 bytes and a 16-byte KEK into 32.
  p.insert(p.end(), 16, 0x10);
  return p;
}

// An RSA-2048 key pair of OpenSSL: its public record and the key.
EVP_PKEY *RsaPair(RSArefPublicKey *pub) {
  // The caller owns the returned key and has to free it.
  EVP_PKEY *k = EVP_RSA_gen(2048);
  BIGNUM *n = nullptr, *e = nullptr;
  // With a null pointer passed in, OpenSSL allocates the number, so n and e are freed below.
  EVP_PKEY_get_bn_param(k, "n", &n);
  EVP_PKEY_get_bn_param(k, "e", &e);
  std::memset(pub, 0, sizeof *pub);
  pub->bits = 2048;
  // The numbers are written big-endian and filled with zeros on the left to the full field width,
  // so a short exponent ends up at the end of its field.
  BN_bn2binpad(n, pub->m, sizeof pub->m);
  BN_bn2binpad(e, pub->e, sizeof pub->e);
  BN_free(n);
  BN_free(e);
  return k;
}

Bytes RsaDecrypt(EVP_PKEY *k, const Bytes &ct) {
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
  Bytes m(256);
  // n goes in as the buffer's capacity, 256 bytes for a 2048-bit key, and comes out as the
  // plaintext length. On failure it is set to 0, so the result is empty and cannot equal d.
  size_t n = m.size();
  if (EVP_PKEY_decrypt_init(c) != 1 || EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(c, m.data(), &n, ct.data(), ct.size()) != 1)
    n = 0;
  EVP_PKEY_CTX_free(c);
  m.resize(n);
  return m;
}

class SdfInternalTransfer : public SdfKeyFixture {
 protected:
  // An SM2 signing key of value kD and a KEK of value kKek at index 4 and
  // 9, both under kPwd; the session holds both grants.
  static std::string Setup(void *s) {
    // The mode is set before the KEK is imported, and the "kek no password, unified" row of
    // KekWrapAndImport relies on it.
    sdf_set_unified_kek_auth(1);
    ECCrefPrivateKey k{};
    k.bits = 256;
    const Bytes d = FromHex(kD);
    // The key field is wider than a 256-bit scalar and holds it right-aligned, hence the offset of
    // 32.
    std::memcpy(k.K + 32, d.data(), 32);
    // The import gets an all-zero public record along with the private key and is still expected
    // to succeed.
    ECCrefPublicKey unused{};
    Bytes kek = FromHex(kKek);
    if (VQSDF_ImportKeyPair_ECC(s, 4, 10, Pw(kPwd), 10, &unused, &k, SysPw(), kSysLen) != SDR_OK) return "import d";
    if (VQSDF_ImportKEK(s, 9, Pw(kPwd), 10, kek.data(), 16, SysPw(), kSysLen) != SDR_OK) return "import kek";
    // The grants come after the imports because they are for the keys just stored; without them
    // the exports below would answer SDR_PARDENY.
    if (SDF_GetPrivateKeyAccessRight(s, 4, Pw(kPwd), 10) != SDR_OK) return "grant 4";
    if (SDF_GetPrivateKeyAccessRight(s, 9, Pw(kPwd), 10) != SDR_OK) return "grant 9";
    return "";
  }
};

TEST_F(SdfInternalTransfer, ExportsToPublicKeys) {
  const Bytes d = FromHex(kD);
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::string e = Setup(s);
              if (!e.empty()) return e;
              // The caller's SM2 key pair (OpenSSL's view of it).
              const Bytes cd = FromHex("1649ab77a00637bd5e2efe283fbf353534aa7f7cb89463f208ddbc2920bb0da0");
              // The public point is x then y, 32 bytes each, and each half goes into the right
              // part of its field below.
              const Bytes cxy = Sm2Public(cd);
              ECCrefPublicKey ep{};
              ep.bits = 256;
              std::memcpy(ep.x + 32, cxy.data(), 32);
              std::memcpy(ep.y + 32, cxy.data() + 32, 32);
              // This differs from ep in the bit count alone, so the refusal can have no other
              // cause.
              ECCrefPublicKey ep384 = ep;
              ep384.bits = 384;
              RSArefPublicKey rp{};
              EVP_PKEY *rk = RsaPair(&rp);
              // The RSA record in read-only memory: it is only read.
              void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
              std::memcpy(page, &rp, sizeof rp);
              // The page is filled while it is still writable and then locked, so a write to the
              // caller's key during a call would fault at once.
              mprotect(page, 4096, PROT_READ);
              auto *ro = static_cast<RSArefPublicKey *>(page);
              RSArefPublicKey rp1024 = rp;
              rp1024.bits = 1024;
              uint8_t buf[512];
              // 128 is one less than the 129 bytes the SM2 export needs. rlen offers plenty of
              // room, so a row that uses it is not refused for space.
              uint32_t qlen = 0, short_len = 128, rlen = sizeof buf;
              // Two rows fix an order of checks: wrapping under type 0x0A is unsupported when the
              // grant for the exported key is there, but without that grant the answer is
              // SDR_PARDENY.
              e += CheckCases({
                  {"ecc 384 bits", VQSDF_ExportInternalKeyWithEPK_ECC(s, &ep384, 4, 10, buf, &rlen), SDR_INARGERR},
                  {"ecc null key", VQSDF_ExportInternalKeyWithEPK_ECC(s, nullptr, 4, 10, buf, &rlen), SDR_INARGERR},
                  {"ecc null length", VQSDF_ExportInternalKeyWithEPK_ECC(s, &ep, 4, 10, buf, nullptr), SDR_OUTARGERR},
                  {"ecc no grant", VQSDF_ExportInternalKeyWithEPK_ECC(s, &ep, 5, 10, buf, &rlen), SDR_PARDENY},
                  {"size query", VQSDF_ExportInternalKeyWithEPK_ECC(s, &ep, 4, 10, nullptr, &qlen), SDR_OK},
                  {"one byte short", VQSDF_ExportInternalKeyWithEPK_ECC(s, &ep, 4, 10, buf, &short_len), SDR_INARGERR},
                  {"rsa key under rsa", VQSDF_ExportInternalKeyWithEPK_RSA(s, ro, 4, 0x1A, buf, &rlen), SDR_INARGERR},
                  {"rsa 1024 bits", VQSDF_ExportInternalKeyWithEPK_RSA(s, &rp1024, 4, 10, buf, &rlen), SDR_INARGERR},
                  {"wrap rsa under rsa", VQSDF_ExportInternalKey(s, 4, 0x1B, 4, 0x1A, buf, &rlen), SDR_INARGERR},
                  {"wrap under 0x0a", VQSDF_ExportInternalKey(s, 4, 0x0A, 4, 10, buf, &rlen), SDR_NOTSUPPORT},
                  {"wrap under 0x0a no grant", VQSDF_ExportInternalKey(s, 4, 0x0A, 5, 10, buf, &rlen), SDR_PARDENY},
                  {"wrap kek no grant", VQSDF_ExportInternalKey(s, 8, 2, 4, 10, buf, &rlen), SDR_PARDENY},
                  {"wrap null length", VQSDF_ExportInternalKey(s, 9, 2, 4, 10, buf, nullptr), SDR_OUTARGERR},
              });
              // 97 is one leading byte, 64 bytes of point and 32 bytes of digest; the other 32 are
              // the wrapped scalar, which makes 129.
              if (qlen != 97 + 32) e += "size query gave " + std::to_string(qlen) + "\n";
              // A call refused for a short buffer must not put the needed size into the length.
              if (short_len != 128) e += "short length changed\n";
              // The exact size has to be enough, which together with the 128-byte row pins the
              // limit from both sides.
              uint32_t len = 97 + 32;
              if (VQSDF_ExportInternalKeyWithEPK_ECC(s, &ep, 4, 10, buf, &len) != SDR_OK || len != 129)
                return e + "sm2 export";
              // One leading byte, then x1 || y1 || C3 || C2.
              Bytes m;
              if (!sm2test::OsslDecrypt(cd.data(), cxy.data(), Bytes(buf + 1, buf + len), &m) || m != d)
                e += "OpenSSL does not open the SM2 export to d\n";
              // The length is both input and output and now says 129, too little for the 256 bytes
              // of an RSA-2048 block.
              len = sizeof buf;
              if (int rc = VQSDF_ExportInternalKeyWithEPK_RSA(s, ro, 4, 10, buf, &len); rc != SDR_OK || len != 256)
                return e + "rsa export " + std::to_string(rc);
              if (RsaDecrypt(rk, Bytes(buf, buf + len)) != d) e += "OpenSSL does not open the RSA export to d\n";
              // rp is the copy outside the locked page, so it still has the original content to
              // compare with.
              if (std::memcmp(ro, &rp, sizeof rp) != 0) e += "caller's RSA key changed\n";
              munmap(page, 4096);
              EVP_PKEY_free(rk);
              return e;
            }),
            "");
}

TEST_F(SdfInternalTransfer, KekWrapAndImport) {
  const Bytes d = FromHex(kD), kek = FromHex(kKek), kek2 = FromHex(kKek2);
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::string e = Setup(s);
              if (!e.empty()) return e;
              uint32_t qlen = 0;
              // The query answers 32, the scalar's own size, so a KEK export adds no padding.
              if (VQSDF_ExportInternalKey(s, 9, 2, 4, 10, nullptr, &qlen) != SDR_OK || qlen != 32)
                return "kek size query " + std::to_string(qlen);
              uint8_t w[64];
              uint32_t wl = sizeof w;
              if (VQSDF_ExportInternalKey(s, 9, 2, 4, 10, w, &wl) != SDR_OK || wl != 32) return "kek export";
              if (Sm4Ecb(kek, Bytes(w, w + 32), false) != d) e += "the KEK does not open the export to d\n";
              // Back in elsewhere, and OpenSSL-made blobs in both forms.
              Bytes padded_d = Sm4Ecb(kek, Padded(d), true);
              Bytes bare_k2 = Sm4Ecb(kek, kek2, true);
              Bytes padded_k2 = Sm4Ecb(kek, Padded(kek2), true);
              // 40 bytes is neither the bare 32 nor the padded 48 of an SM2 key, and 24 taken from
              // the same buffer is neither 16 nor 32 for a KEK.
              Bytes forty(40, 7), big(3105, 1);
              // The good imports come first and fill indexes 6, 7, 10 and 11. Several refused rows
              // then aim at index 6 again, and the dump below shows that they left d in place.
              e += CheckCases({
                  {"sm2 bare", VQSDF_ImportInternalKey(s, 9, 2, 6, 10, w, 32, Pw(kPwd), 10), SDR_OK},
                  {"sm2 padded", VQSDF_ImportInternalKey(s, 9, 2, 7, 11, padded_d.data(), 48, Pw(kPwd), 10), SDR_OK},
                  {"kek bare", VQSDF_ImportInternalKey(s, 9, 2, 10, 2, bare_k2.data(), 16, Pw(kPwd), 10), SDR_OK},
                  {"kek padded", VQSDF_ImportInternalKey(s, 9, 2, 11, 2, padded_k2.data(), 32, Pw(kPwd), 10), SDR_OK},
                  {"sm2 40 bytes", VQSDF_ImportInternalKey(s, 9, 2, 6, 10, forty.data(), 40, Pw(kPwd), 10),
                   SDR_INARGERR},
                  {"kek 24 bytes", VQSDF_ImportInternalKey(s, 9, 2, 12, 2, forty.data(), 24, Pw(kPwd), 10),
                   SDR_INARGERR},
                  {"null key", VQSDF_ImportInternalKey(s, 9, 2, 6, 10, nullptr, 32, Pw(kPwd), 10), SDR_INARGERR},
                  {"3105 bytes", VQSDF_ImportInternalKey(s, 9, 2, 6, 10, big.data(), 3105, Pw(kPwd), 10),
                   SDR_INARGERR},
                  {"length 0", VQSDF_ImportInternalKey(s, 9, 2, 6, 10, w, 0, Pw(kPwd), 10), SDR_OUTARGERR},
                  {"no unwrap grant", VQSDF_ImportInternalKey(s, 8, 2, 6, 10, w, 32, Pw(kPwd), 10), SDR_PARDENY},
                  {"no password", VQSDF_ImportInternalKey(s, 9, 2, 6, 10, w, 32, nullptr, 0), SDR_INARGERR},
                  {"kek no password, unified", VQSDF_ImportInternalKey(s, 9, 2, 12, 2, bare_k2.data(), 16, nullptr, 0),
                   SDR_INARGERR},
              });
              return e;
            }),
            "");
  const std::string dump = Dump();
  EXPECT_EQ(Material(dump, 0x0a000006), d);
  // The padded blob must end up as the same 32 bytes as the bare one, so the padding is removed
  // before the key is stored.
  EXPECT_EQ(Material(dump, 0x0b000007), d);
  EXPECT_EQ(Material(dump, 0x0200000a), kek2);
  EXPECT_EQ(Material(dump, 0x0200000b), kek2);
}

TEST_F(SdfInternalTransfer, RsaUnderRsaDeviceKey) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::string e = Setup(s);
              if (!e.empty()) return e;
              // The RSA key can take index 4 next to the SM2 key because the two differ in type.
              if (VQSDF_GenerateKeyPair_RSA(s, 2048, 4, 0x1B, Pw(kPwd), 10) != SDR_OK) return "rsa key";
              // Setup asked for index 4 without naming a type; this request names the RSA key by
              // its type.
              if (VQSDF_GetPrivateKeyAccessRight(s, 4, 0x1B, Pw(kPwd), 10) != SDR_OK) return "rsa grant";
              uint8_t buf[300];
              uint32_t len = sizeof buf;
              // The nested path: the device key's public half, then the export.
              if (int rc = VQSDF_ExportInternalKey(s, 4, 0x1B, 4, 10, buf, &len); rc != SDR_OK || len != 256)
                e += "sm2 key under the device rsa key " + std::to_string(rc) + "\n";
              // A device key that is not there fails the nested export.
              len = sizeof buf;
              // There is no RSA key at index 5. Any error is accepted, since the failure comes
              // from a nested step.
              if (VQSDF_ExportInternalKey(s, 5, 0x1B, 4, 10, buf, &len) == SDR_OK) e += "absent rsa key\n";
              // 256 bytes is the right size for a block under a 2048-bit key, so it is the pairing
              // of RSA with RSA that is refused.
              if (VQSDF_ImportInternalKey(s, 4, 0x1B, 6, 0x1A, buf, 256, Pw(kPwd), 10) != SDR_INARGERR)
                e += "rsa under rsa import\n";
              return e;
            }),
            "");
}

}  // namespace
