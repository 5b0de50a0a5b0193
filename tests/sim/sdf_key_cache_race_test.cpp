// labels: sim;mp
// The session's key caches while keys change under them, the windows hit
// with the caches' stop points (the test's stop function runs the other
// party's calls at the stop, on the caller's thread):
//   - a signature or decryption that took its cached key while another
//     call of the session drops the caches (a key change elsewhere moved
//     the key-store generation) still uses the whole key it took;
//   - a key replaced (another private key, the same password) between the
//     firmware read that fills the private-key cache and the fill is not
//     cached: the next signature is the firmware's, under the new key;
//   - a public key read out of the firmware just before its key was
//     replaced is returned but not cached;
//   - two threads of one session, one signing from the cache, one moving
//     the generation, dropping and refilling the caches, for a while: every
//     signature verifies (TSan sees the caches' locking);
//   - a cleared store leaves no key handle a usable cached value (the SM4
//     software path goes to the firmware, which no longer has the key),
//     and a released grant leaves neither its code nor the private keys
//     cached under it.
// Oracles: OpenSSL (SM2 verification and decryption, public points from
// the scalars), the simulator's command trace.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qlx_sdf.h"
#include "sdf/sdf_key_cache.h"
#include "sdf/sdf_key_cache_testing.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_keys.h"
#include "sdf/sdf_records.h"
#include "sdf/sdf_settings.h"
#include "tests/sim/sdf_sm2_support.h"

namespace {

using namespace qlx::test::sdf;

const std::string kPwd = "password-5";
constexpr uint32_t kIdx = 5;

uint8_t *Pw(const std::string &p) { return reinterpret_cast<uint8_t *>(const_cast<char *>(p.data())); }
uint8_t *SysPw() { return reinterpret_cast<uint8_t *>(const_cast<char *>(g_default_sys_password)); }

bool Verifies(const Bytes &d, const uint8_t *digest, const ECCSignature &sig) {
  const Bytes xy = Sm2Pub(d), rs = RawSig(sig);
  return sm2test::OsslVerify(xy.data(), digest, rs.data());
}

// The stop function of a case: runs |act| at the first pass of |point|
// (later passes, including those of |act|'s own calls, go through).
struct Stop {
  static inline int point = 0;
  static inline std::atomic<int> passes{0};
  static inline std::function<void()> act;
  static void Pass(int p, uint32_t index) {
    if (p != point || index != kIdx || passes.fetch_add(1) != 0) return;
    act();
  }
  static void Arm(int p, std::function<void()> a) {
    point = p;
    passes = 0;
    act = std::move(a);
    __atomic_store_n(&sdf_key_cache_test_stop, &Pass, __ATOMIC_RELEASE);
  }
  static void Disarm() { __atomic_store_n(&sdf_key_cache_test_stop, nullptr, __ATOMIC_RELEASE); }
};

class SdfKeyCacheRace : public testing::Test {
 protected:
  SdfKeyCacheRace() : m_(SdfMachine(2356, false)) {
    WriteFile(m_, "/etc/qlx_config", GoodConfig());
    const std::string c = HexStr(CodeOf(kPwd));
    Ctl("psp km seed 0 0x0a000005 " + kSignD + " " + c);
    Ctl("psp km seed 0 0x0b000005 " + kEncD + " " + c);
    Ctl("psp km lockout 1000");
  }
  std::string Ctl(const std::string &line) const {
    std::string r;
    return m_.Ctl(line, &r) == 0 ? r : "ctl failed: " + line;
  }
  // The sequence number of the last command the firmware ran (0: none),
  // and the commands of |sub| run after |seq|.
  unsigned long long Seq() const {
    const std::string t = Ctl("psp km trace 1");
    const size_t p = t.find("seq=");
    return p == std::string::npos ? 0 : std::stoull(t.substr(p + 4));
  }
  size_t SentSince(unsigned long long seq, const char *sub) const {
    std::istringstream in(Ctl("psp km trace 1024"));
    size_t n = 0;
    for (std::string l; std::getline(in, l);) {
      const size_t p = l.find("seq=");
      if (p != std::string::npos && std::stoull(l.substr(p + 4)) > seq && l.find(sub) != std::string::npos) ++n;
    }
    return n;
  }
  // |fn| with sessions |a| and |b| of one device and key_cache on.
  std::string WithSessions(const std::function<std::string(void *a, void *b)> &fn) {
    return InChild([&]() -> std::string {
      void *d = nullptr, *a = nullptr, *b = nullptr;
      if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &a) != SDR_OK || SDF_OpenSession(d, &b) != SDR_OK)
        return "open";
      sdf_set_key_cache(1);
      const std::string r = fn(a, b);
      Stop::Disarm();
      SDF_CloseDevice(d);
      return r;
    });
  }
  static int Grant(void *s) { return SDF_GetPrivateKeyAccessRight(s, kIdx, Pw(kPwd), 10); }
  // Session |b| replaces the key pair of |type| at kIdx by |d| (same password).
  static int Replace(void *b, uint32_t type, const Bytes &d) {
    ECCrefPrivateKey k = PrivRecord(d);
    ECCrefPublicKey unused{};
    if (int r = Grant(b); r != SDR_OK) return r;
    if (int r = VQSDF_DestroyInternalKey(b, kIdx, type); r != SDR_OK) return r;
    return VQSDF_ImportKeyPair_ECC(b, kIdx, type, Pw(kPwd), 10, &unused, &k, SysPw(), 8);
  }
  // A key change elsewhere (session |b| imports a signing key pair at
  // another index and destroys it again: the key-store generation moves)
  // and a call of |a| that checks its caches against it.
  static std::string MoveGenerationAndCheck(void *a, void *b) {
    const std::string pw6 = "password-6";
    ECCrefPrivateKey k = PrivRecord(FromHex(kEncD));
    ECCrefPublicKey unused{};
    if (VQSDF_ImportKeyPair_ECC(b, 6, 10, Pw(pw6), 10, &unused, &k, SysPw(), 8) != SDR_OK ||
        SDF_GetPrivateKeyAccessRight(b, 6, Pw(pw6), 10) != SDR_OK || VQSDF_DestroyInternalKey(b, 6, 10) != SDR_OK)
      return "key change\n";
    ECCrefPublicKey pub{};
    return SDF_ExportEncPublicKey_ECC(a, kIdx, &pub) == SDR_OK ? "" : "export\n";
  }
  qlx::test::SimMachine m_;
};

TEST_F(SdfKeyCacheRace, CachedKeyTakenIsUsedWholeWhileTheCacheDrops) {
  EXPECT_EQ(WithSessions([&](void *a, void *b) -> std::string {
              if (Grant(a) != SDR_OK) return "grant";
              std::string e, side;
              uint8_t digest[32];
              for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(3 * i + 7);
              // Signature: the signing key taken, then the caches dropped.
              const unsigned long long seq = Seq();
              Stop::Arm(SDF_KEY_CACHE_STOP_SERVED, [&] { side = MoveGenerationAndCheck(a, b); });
              ECCSignature sig{};
              int r = SDF_InternalSign_ECC(a, kIdx, digest, 32, &sig);
              if (Stop::passes == 0) e += "signature not served from the cache\n";
              if (r != SDR_OK || !Verifies(FromHex(kSignD), digest, sig)) e += "signature " + std::to_string(r) + "\n";
              if (SentSince(seq, "sub=0x110a ") != 0) e += "cached signature sent a command\n";
              // Decryption (the encryption pair): the same, refilled first.
              if (Grant(a) != SDR_OK) return e + "grant again";
              const Bytes msg = {'d', 'r', 'o', 'p', ' ', 'w', 'h', 'i', 'l', 'e', ' ', 'u', 's', 'e', 'd'};
              std::vector<uint8_t> buf(168 + msg.size());
              CipherRecord(sm2test::OsslEncrypt(Sm2Pub(FromHex(kEncD)).data(), msg), buf.data());
              Stop::Arm(SDF_KEY_CACHE_STOP_SERVED, [&] { side += MoveGenerationAndCheck(a, b); });
              uint8_t out[64] = {};
              uint32_t n = 0;
              r = SDF_InternalDecrypt_ECC(a, kIdx, SGD_SM2_3, reinterpret_cast<ECCCipher *>(buf.data()), out, &n);
              if (Stop::passes == 0) e += "decryption not served from the cache\n";
              if (r != SDR_OK || Bytes(out, out + n) != msg) e += "decryption " + std::to_string(r) + "\n";
              return e + side;
            }),
            "");
}

TEST_F(SdfKeyCacheRace, KeyReplacedDuringTheFillIsNotCached) {
  const Bytes d2 = FromHex("5a3f2e1d0c9b8a79685746352413021f0e1d2c3b4a59687766554433221100aa");
  EXPECT_EQ(WithSessions([&](void *a, void *b) -> std::string {
              std::string side = "stop not reached\n";
              // The other session replaces the signing key after the fill's
              // firmware read of it.
              Stop::Arm(SDF_KEY_CACHE_STOP_PRIVATE_READ,
                        [&] { side = Replace(b, 10, d2) == SDR_OK ? "" : "replace failed\n"; });
              if (Grant(a) != SDR_OK) return "grant";
              Stop::Disarm();
              std::string e = side;
              uint8_t digest[32];
              for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(5 * i + 1);
              const unsigned long long seq = Seq();
              ECCSignature sig{};
              const int r = SDF_InternalSign_ECC(a, kIdx, digest, 32, &sig);
              if (r != SDR_OK || !Verifies(d2, digest, sig)) e += "signature not under the new key " + std::to_string(r) + "\n";
              if (Verifies(FromHex(kSignD), digest, sig)) e += "signed with the replaced key\n";
              if (SentSince(seq, "sub=0x110a ") != 1) e += "signature not sent to the firmware\n";
              return e;
            }),
            "");
}

TEST_F(SdfKeyCacheRace, PublicKeyReadBeforeAReplacementIsNotCached) {
  const Bytes d2 = FromHex("5a3f2e1d0c9b8a79685746352413021f0e1d2c3b4a59687766554433221100aa");
  EXPECT_EQ(WithSessions([&](void *a, void *b) -> std::string {
              std::string side = "stop not reached\n";
              // After the firmware's answer: the key is replaced and another
              // call of the session checks its caches against the change.
              Stop::Arm(SDF_KEY_CACHE_STOP_PUBLIC_READ, [&] {
                side = Replace(b, 10, d2) == SDR_OK ? "" : "replace failed\n";
                ECCrefPublicKey other{};
                if (SDF_ExportEncPublicKey_ECC(a, kIdx, &other) != SDR_OK) side += "export enc\n";
              });
              ECCrefPublicKey first{}, again{};
              if (SDF_ExportSignPublicKey_ECC(a, kIdx, &first) != SDR_OK) return "export";
              Stop::Disarm();
              std::string e = side;
              if (SDF_ExportSignPublicKey_ECC(a, kIdx, &again) != SDR_OK) return e + "export again";
              const Bytes xy2 = Sm2Pub(d2);
              if (Bytes(again.x + 32, again.x + 64) != Bytes(xy2.begin(), xy2.begin() + 32) ||
                  Bytes(again.y + 32, again.y + 64) != Bytes(xy2.begin() + 32, xy2.end()))
                e += "the replaced key's public half served\n";
              return e;
            }),
            "");
}

TEST_F(SdfKeyCacheRace, SignerAndDropperOfOneSessionTogether) {
  EXPECT_EQ(WithSessions([&](void *a, void *b) -> std::string {
              if (Grant(a) != SDR_OK) return "grant";
              std::atomic<bool> done{false};
              std::string bad;
              std::thread signer([&] {
                uint8_t digest[32];
                for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(i);
                for (uint32_t n = 0; !done.load() && n < 100000; ++n) {
                  digest[0] = static_cast<uint8_t>(n);
                  ECCSignature sig{};
                  const int r = SDF_InternalSign_ECC(a, kIdx, digest, 32, &sig);
                  if (r != SDR_OK || !Verifies(FromHex(kSignD), digest, sig)) {
                    bad = "signature " + std::to_string(n) + ": " + std::to_string(r) + "\n";
                    return;
                  }
                }
              });
              std::string e;
              for (int i = 0; i < 40 && e.empty(); ++i) {
                e = MoveGenerationAndCheck(a, b);
                if (e.empty() && Grant(a) != SDR_OK) e = "regrant";
              }
              done = true;
              signer.join();
              return e + bad;
            }),
            "");
}

TEST_F(SdfKeyCacheRace, ClearedStoreLeavesNoUsableCachedValue) {
  EXPECT_EQ(WithSessions([&](void *a, void *) -> std::string {
              uint8_t key[16], iv[16] = {}, data[32] = {1, 2, 3}, out[48];
              for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
              void *h = nullptr;
              if (SDF_ImportKey(a, key, 16, &h) != SDR_OK) return "import";
              const auto *k = static_cast<const sdf_key_handle *>(h);
              std::string e = k->cache_len == 16 ? "" : "no value cached to begin with\n";
              uint32_t n = 0;
              if (SDF_Encrypt(a, h, SGD_SM4_ECB, iv, data, 32, out, &n) != SDR_OK) e += "encrypt before\n";
              if (int r = VQSDF_ClearAllKeys(a, 4, SysPw(), 8); r != SDR_OK) return e + "clear " + std::to_string(r);
              if (k->cache_len != 0 || Bytes(k->cache, k->cache + sizeof k->cache) != Bytes(sizeof k->cache, 0))
                e += "value kept in the handle\n";
              const unsigned long long seq = Seq();
              if (SDF_Encrypt(a, h, SGD_SM4_ECB, iv, data, 32, out, &n) == SDR_OK) e += "cleared key still used\n";
              if (Seq() == seq) e += "the firmware was not asked\n";
              return e;
            }),
            "");
}

TEST_F(SdfKeyCacheRace, ReleasedGrantLeavesNoCodeAndNoCachedKey) {
  EXPECT_EQ(WithSessions([&](void *a, void *) -> std::string {
              if (Grant(a) != SDR_OK) return "grant";
              auto *rec = static_cast<sdf_session_handle *>(a);
              std::string e;
              for (uint32_t type : {10u, 11u})
                if (rec->auth[sdf_auth_kind_of(type)].code[kIdx] == 0) e += "no code granted\n";
              if (!sdf_cache_bit(rec->sm2_sign_prikey_valid, kIdx)) e += "no key cached\n";
              if (SDF_ReleasePrivateKeyAccessRight(a, kIdx) != SDR_OK) return e + "release";
              for (uint32_t type : {10u, 11u})
                if (rec->auth[sdf_auth_kind_of(type)].code[kIdx] != 0) e += "code of type " + std::to_string(type) + " kept\n";
              const Bytes zero(sizeof(ECCrefPrivateKey), 0);
              for (const ECCrefPrivateKey *c : {&rec->sm2_sign_prikey_cache[kIdx], &rec->sm2_enc_prikey_cache[kIdx]}) {
                const auto *b = reinterpret_cast<const uint8_t *>(c);
                if (Bytes(b, b + sizeof *c) != zero) e += "cached private key kept\n";
              }
              return e;
            }),
            "");
}

}  // namespace
