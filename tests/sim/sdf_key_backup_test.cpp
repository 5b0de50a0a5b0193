// labels: sim;mp
// Backup and restore of the simulated key store: a store backed up, all
// keys destroyed and the image restored gives the same store dump; the size
// query; the argument table; the firmware builds around the gate; the
// certificate mode with 64 bytes of shared data; and a restore in another
// process that drops this process's cached public key. Oracles: the store
// dump and OpenSSL (d·G).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "qlx_sdf.h"
#include "tests/sim/sdf_key_support.h"

namespace {

using namespace qlx::test::sdf;

// Takes the key store out as an image, changes or empties the store, and checks that restoring the
// image brings the earlier keys back. Backup does the two-step export, ImportSm2 fills a slot with
// a known scalar, and SignPublic and KeyLines show what the store then holds. The store belongs to
// the simulated machine and outlives a session, so a test can change it in one child and read it
// from the parent or another child. Session bodies return text, and an empty string means success.
const std::string kPwd = "password-5";
// Two different scalars for the same index: the public key served from the slot tells which of
// them it holds.
const std::string kD = "3945208f7b2144b13f36e38ac6d39f95889393692860b51a42fb81ef4df7c5b8";
const std::string kD2 = "1649ab77a00637bd5e2efe283fbf353534aa7f7cb89463f208ddbc2920bb0da0";

// The internal-key lines of a store dump (device keys stay whatever
// happens).
std::string KeyLines(const std::string &dump) {
  std::istringstream in(dump);
  std::string out;
  // Lines keep their order and full text, so comparing two results also catches a changed
  // attribute or a moved key.
  for (std::string l; std::getline(in, l);)
    if (l.rfind("vid=", 0) == 0 && l.find(" key=0x") != std::string::npos) out += l + "\n";
  return out;
}

int ImportSm2(void *s, uint32_t index, const std::string &hex) {
  ECCrefPrivateKey k{};
  k.bits = 256;
  const Bytes d = FromHex(hex);
  // The scalar is right-aligned in the 64-byte field, and the zero-initialised record supplies the
  // 32 leading zeros. The hex string has to give at least 32 bytes.
  std::memcpy(k.K + 32, d.data(), 32);
  // Passed as all zeros. The public key served later still matches the scalar, as
  // RestoreElsewhereDropsCaches checks.
  ECCrefPublicKey unused{};
  // The 10 after the password is the length of kPwd and has to change with it.
  return VQSDF_ImportKeyPair_ECC(s, index, 10, Pw(kPwd), 10, &unused, &k, SysPw(), kSysLen);
}

// The image of the whole store (empty on failure).
Bytes Backup(void *s) {
  uint32_t size = 0;
  // A null image asks only for the size. A size of zero counts as failure, so callers need no more
  // than an empty() test.
  if (VQSDF_BackupKey(s, nullptr, &size, SysPw(), kSysLen, 0, nullptr, 0, nullptr, nullptr) != SDR_OK || size == 0)
    return {};
  Bytes img(size);
  uint32_t shared_len = 0;
  if (VQSDF_BackupKey(s, img.data(), &size, SysPw(), kSysLen, 0, nullptr, 0, nullptr, &shared_len) != SDR_OK)
    return {};
  // The second call may report fewer bytes than the query did; the image is cut to what was
  // written.
  img.resize(size);
  return img;
}

// Returns x then y, 32 bytes each, the form Sm2Public is compared in. A failed export gives an
// empty result, which equals no real key.
Bytes SignPublic(void *s, uint32_t index) {
  ECCrefPublicKey p{};
  if (SDF_ExportSignPublicKey_ECC(s, index, &p) != SDR_OK) return {};
  Bytes xy = Tail(p.x, 64, 32);
  const Bytes y = Tail(p.y, 64, 32);
  xy.insert(xy.end(), y.begin(), y.end());
  return xy;
}

class SdfKeyBackup : public SdfKeyFixture {};

TEST_F(SdfKeyBackup, DestroyAllThenRestore) {
  std::string before;
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              // An SM2 pair and a KEK are both stored, so the image has to carry more than one
              // kind of key.
              Bytes kek(16, 0x5A);
              if (ImportSm2(s, 4, kD) != SDR_OK) return "import";
              if (VQSDF_ImportKEK(s, 9, Pw(kPwd), 10, kek.data(), 16, SysPw(), kSysLen) != SDR_OK) return "kek";
              return "";
            }),
            "");
  before = KeyLines(Dump());
  // Without this check a store that never received the keys would pass: the dumps before and after
  // would both be empty.
  ASSERT_NE(before.find("key=0xa000004 "), std::string::npos);
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              const Bytes img = Backup(s);
              if (img.empty()) return "backup";
              if (VQSDF_DestroyAllKey(s, SysPw(), kSysLen) != SDR_OK) return "destroy all";
              if (!KeyLines(Dump()).empty()) return "keys left after destroy all";
              Bytes copy = img;
              uint32_t size = 0;
              // These calls run while the store is empty and must all be refused. A null image
              // gives SDR_OUTARGERR even on restore, where it is an input, while a null password
              // or session gives SDR_INARGERR.
              std::string e = CheckCases({
                  {"backup null size", VQSDF_BackupKey(s, copy.data(), nullptr, SysPw(), kSysLen, 0, nullptr, 0,
                                                       nullptr, nullptr),
                   SDR_OUTARGERR},
                  {"backup null password",
                   VQSDF_BackupKey(s, nullptr, &size, nullptr, 0, 0, nullptr, 0, nullptr, nullptr), SDR_INARGERR},
                  {"backup null session",
                   VQSDF_BackupKey(nullptr, nullptr, &size, SysPw(), kSysLen, 0, nullptr, 0, nullptr, nullptr),
                   SDR_INARGERR},
                  {"restore null image", VQSDF_RestoreKey(s, nullptr, 10, SysPw(), kSysLen, 0, nullptr, 0),
                   SDR_OUTARGERR},
                  {"restory null image", VQSDF_RestoryKey(s, nullptr, 10, SysPw(), kSysLen, 0, nullptr, 0),
                   SDR_OUTARGERR},
                  {"restore null password",
                   VQSDF_RestoreKey(s, copy.data(), static_cast<uint32_t>(copy.size()), nullptr, 0, 0, nullptr, 0),
                   SDR_INARGERR},
              });
              // The real restore goes through the second spelling of the call; the other tests use
              // VQSDF_RestoreKey, so both are exercised.
              if (int rc = VQSDF_RestoryKey(s, copy.data(), static_cast<uint32_t>(copy.size()), SysPw(), kSysLen, 0,
                                            nullptr, 0);
                  rc != SDR_OK)
                return e + "restore " + std::to_string(rc);
              return e;
            }),
            "");
  EXPECT_EQ(KeyLines(Dump()), before);
}

TEST_F(SdfKeyBackup, CertificateMode) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              if (ImportSm2(s, 4, kD) != SDR_OK) return "import";
              uint32_t size = 0;
              // In mode 2 the size query works without a certificate chain.
              if (VQSDF_BackupKey(s, nullptr, &size, SysPw(), kSysLen, 2, nullptr, 0, nullptr, nullptr) != SDR_OK)
                return "size query";
              Bytes img(size), chain(300, 0x30), shared(80, 0);
              // One byte short of the 64 needed, so the call has to refuse the buffer.
              uint32_t shared_len = 63;
              std::string e;
              if (VQSDF_BackupKey(s, img.data(), &size, SysPw(), kSysLen, 2, chain.data(), 300, shared.data(),
                                  &shared_len) == SDR_OK)
                e += "63 bytes of shared data taken\n";
              // The length goes both ways: the buffer's capacity on entry, 80 here, and the bytes
              // used on return, 64. It has to be set again before each call.
              shared_len = 80;
              if (int rc = VQSDF_BackupKey(s, img.data(), &size, SysPw(), kSysLen, 2, chain.data(), 300, shared.data(),
                                           &shared_len);
                  rc != SDR_OK)
                return e + "certificate mode " + std::to_string(rc);
              if (shared_len != 64) e += "shared length " + std::to_string(shared_len) + "\n";
              // The buffer started as zeros, so 64 zero bytes would mean nothing was written.
              if (Bytes(shared.begin(), shared.begin() + 64) == Bytes(64, 0)) e += "no shared data\n";
              // Passes the 64 bytes used, not the 80-byte buffer. The key at index 4 is still in
              // place, so this also restores over a filled store.
              if (VQSDF_RestoreKey(s, img.data(), size, SysPw(), kSysLen, 2, shared.data(), 64) != SDR_OK)
                e += "restore with shared data\n";
              return e;
            }),
            "");
}

// A restore in another process while this one holds a key's public half
// cached: the cache goes. The processes meet through marks (files in the
// machine root); the image travels the same way.
TEST_F(SdfKeyBackup, RestoreElsewhereDropsCaches) {
  const Bytes x = Sm2Public(FromHex(kD)), y = Sm2Public(FromHex(kD2));
  const std::string image = m_.root() + "/run/image", restored = m_.root() + "/run/restored";
  auto exists = [](const std::string &p) { return access(p.c_str(), F_OK) == 0; };
  auto wait_for = [&](const std::string &p) {
    // Polls about once a millisecond, 20000 times at most, so a mark that never appears ends the
    // wait after some 20 seconds instead of hanging the test.
    for (int i = 0; i < 20000 && !exists(p); ++i) usleep(1000);
    return exists(p);
  };
  std::string a_result;
  // WithSession returns only when its child is done, so it runs in a thread and leaves this one
  // free to restore meanwhile.
  std::thread a([&] {
    a_result = WithSession([&](void *s) -> std::string {
      if (ImportSm2(s, 4, kD) != SDR_OK) return "import x";
      const Bytes img = Backup(s);
      if (img.empty()) return "backup";
      if (VQSDF_DestroyAllKey(s, SysPw(), kSysLen) != SDR_OK) return "destroy all";
      // The image holds x, and the slot now gets y under the same index, so the restore has to
      // change the key this process serves.
      if (ImportSm2(s, 4, kD2) != SDR_OK) return "import y";
      // This read also puts y in the cache; without it the last check could pass with no cache to
      // drop.
      if (SignPublic(s, 4) != y) return "y not served";
      {
        // Written under another name and renamed once the stream has closed at the end of the
        // block, so the waiting side never reads half an image.
        std::ofstream f(image + ".tmp", std::ios::binary);
        f.write(reinterpret_cast<const char *>(img.data()), static_cast<std::streamsize>(img.size()));
      }
      std::rename((image + ".tmp").c_str(), image.c_str());
      if (!wait_for(restored)) return "no restore seen";
      return SignPublic(s, 4) == x ? "" : "a stale public key served after the restore";
    });
  });
  ASSERT_TRUE(wait_for(image));
  std::ifstream f(image, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  Bytes img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(InChild([&]() -> std::string {
              void *d = nullptr, *s = nullptr;
              if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
              const int rc = VQSDF_RestoreKey(s, img.data(), static_cast<uint32_t>(img.size()), SysPw(), kSysLen, 0,
                                              nullptr, 0);
              SDF_CloseDevice(d);
              return rc == SDR_OK ? "" : "restore " + std::to_string(rc);
            }),
            "");
  // Written even when the restore failed, so the waiting process goes on at once rather than
  // running out its wait. Only the file's existence matters, not its content.
  std::ofstream(restored) << "1";
  // a_result is written by the thread and may be read only after the join.
  a.join();
  EXPECT_EQ(a_result, "");
}

// The firmware gate: backup and restore after build 1880.
class SdfBackupBuilds : public SdfKeyFixture, public testing::WithParamInterface<uint32_t> {
 protected:
  // The parameter is the firmware build the machine is created with.
  SdfBackupBuilds() : SdfKeyFixture(GetParam()) {}
};

TEST_P(SdfBackupBuilds, Gate) {
  const bool on = GetParam() > 1880;
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              uint32_t size = 0;
              // A gated build cannot produce an image, so 16 arbitrary bytes stand in; the restore
              // has to answer SDR_NOTSUPPORT whatever they hold.
              Bytes img = on ? Backup(s) : Bytes(16, 1);
              if (img.empty()) return "backup";
              // A null size is refused on both builds, so that check comes before the gate; only a
              // valid query shows the difference.
              std::string e = CheckCases({
                  {"null size first", VQSDF_BackupKey(s, nullptr, nullptr, SysPw(), kSysLen, 0, nullptr, 0, nullptr,
                                                      nullptr),
                   SDR_OUTARGERR},
                  {"size query", VQSDF_BackupKey(s, nullptr, &size, SysPw(), kSysLen, 0, nullptr, 0, nullptr, nullptr),
                   on ? SDR_OK : SDR_NOTSUPPORT},
              });
              const int rc =
                  VQSDF_RestoreKey(s, img.data(), static_cast<uint32_t>(img.size()), SysPw(), kSysLen, 0, nullptr, 0);
              if (rc != (on ? SDR_OK : SDR_NOTSUPPORT)) e += "restore " + std::to_string(rc) + "\n";
              return e;
            }),
            "");
}

// The two values on either side of the boundary: 1880 is still refused, 1881 is the first
// accepted.
INSTANTIATE_TEST_SUITE_P(Builds, SdfBackupBuilds, testing::Values(1880u, 1881u));

}  // namespace
