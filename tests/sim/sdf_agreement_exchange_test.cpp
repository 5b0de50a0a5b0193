// labels: sim;mp
// The SM2 key exchange against the simulated firmware: a library sponsor
// and a library responder in two processes, their data carried through
// pipes, reach equal keys (read back with VQSDF_ExportKey on both sides),
// and the sponsor's handed-back secret equals the responder's key; a party
// computed here (OpenSSL EC arithmetic and SM3) agrees with the library as
// sponsor and as responder, for identities of 1, 16 and 32 bytes and with
// NUL bytes inside. Oracles: OpenSSL 3 and the other side.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "qlx_sdf.h"
#include "sdf/sdf_key_handle.h"
#include "support/psp_attach.h"
#include "tests/sim/sdf_agreement_support.h"

namespace {

using namespace qlx::test::sdf;

// What one side sends the other.
struct Hello {
  uint32_t id_len;
  uint8_t id[32];
  ECCrefPublicKey pub, tmp;
};

// What each side leaves for the test: the keys it read back.
struct Result {
  uint32_t len[3];
  uint8_t key[3][32];
};

bool Put(int fd, const Hello &h) { return write(fd, &h, sizeof h) == static_cast<ssize_t>(sizeof h); }
bool Get(int fd, Hello *h) {
  size_t got = 0;
  while (got < sizeof *h) {
    const ssize_t n = read(fd, reinterpret_cast<char *>(h) + got, sizeof *h - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

void *OpenGranted(uint32_t index, void **dev) {
  qlx::test::PspAttach::ForgetInherited();
  void *s = nullptr;
  if (SDF_OpenDevice(dev) != SDR_OK || SDF_OpenSession(*dev, &s) != SDR_OK) return nullptr;
  return AgreeMachine::Grant(s, index) ? s : nullptr;
}

bool Keep(void *s, void *h, Result *out, int i) {
  uint32_t n = 0;
  if (VQSDF_ExportKey(s, h, out->key[i], &n) != SDR_OK) return false;
  out->len[i] = n;
  return true;
}

// The sponsor (index 5): rounds 0 and 1 make session keys of 128 and 256
// bits, round 2 hands the 128-bit secret back.
int Sponsor(int to, int from, Result *out) {
  void *dev = nullptr;
  void *s = OpenGranted(5, &dev);
  if (s == nullptr) return 1;
  const uint32_t bits[3] = {128, 256, 128};
  for (int i = 0; i < 3; ++i) {
    Hello me{}, peer{};
    me.id_len = 11;
    std::memcpy(me.id, "sponsor-one", 11);
    void *a = nullptr;
    if (SDF_GenerateAgreementDataWithECC(s, 5, bits[i], me.id, me.id_len, &me.pub, &me.tmp, &a) != SDR_OK) return 2;
    if (!Put(to, me) || !Get(from, &peer)) return 3;
    if (i < 2) {
      void *k = nullptr;
      if (SDF_GenerateKeyWithECC(s, peer.id, peer.id_len, &peer.pub, &peer.tmp, a, &k) != SDR_OK) return 4;
      if (!Keep(s, k, out, i)) return 5;
    } else {
      if (VQSDF_GenerateKeyWithECC(s, peer.id, peer.id_len, &peer.pub, &peer.tmp, a, out->key[i]) != SDR_OK)
        return 6;
      out->len[i] = bits[i] / 8;
    }
  }
  return SDF_CloseDevice(dev) == SDR_OK ? 0 : 7;
}

// The responder (index 6) answers each round.
int Responder(int to, int from, Result *out) {
  void *dev = nullptr;
  void *s = OpenGranted(6, &dev);
  if (s == nullptr) return 11;
  const uint32_t bits[3] = {128, 256, 128};
  for (int i = 0; i < 3; ++i) {
    Hello me{}, peer{};
    if (!Get(from, &peer)) return 12;
    me.id_len = 13;
    std::memcpy(me.id, "responder-two", 13);
    void *k = nullptr;
    if (SDF_GenerateAgreementDataAndKeyWithECC(s, 6, bits[i], me.id, me.id_len, peer.id, peer.id_len, &peer.pub,
                                               &peer.tmp, &me.pub, &me.tmp, &k) != SDR_OK)
      return 13;
    if (!Keep(s, k, out, i)) return 14;
    if (!Put(to, me)) return 15;
  }
  return SDF_CloseDevice(dev) == SDR_OK ? 0 : 16;
}

TEST(SdfAgreementExchange, TwoProcessesReachEqualKeys) {
  AgreeMachine m;
  int s2r[2], r2s[2];
  ASSERT_EQ(pipe(s2r), 0);
  ASSERT_EQ(pipe(r2s), 0);
  void *mem = mmap(nullptr, 2 * sizeof(Result), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto *res = static_cast<Result *>(mem);
  std::memset(res, 0, 2 * sizeof(Result));
  const std::vector<int> codes = qlx::test::RunChildren(
      2, [&](int i) { return i == 0 ? Sponsor(s2r[1], r2s[0], &res[0]) : Responder(r2s[1], s2r[0], &res[1]); },
      60000);
  for (int fd : {s2r[0], s2r[1], r2s[0], r2s[1]}) close(fd);
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  const uint32_t want[3] = {16, 32, 16};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(res[0].len[i], want[i]) << i;
    EXPECT_EQ(res[1].len[i], want[i]) << i;
    EXPECT_EQ(Bytes(res[0].key[i], res[0].key[i] + 32), Bytes(res[1].key[i], res[1].key[i] + 32)) << i;
  }
  // Fresh temporary keys each round: the three keys differ.
  EXPECT_NE(Bytes(res[0].key[0], res[0].key[0] + 16), Bytes(res[0].key[2], res[0].key[2] + 16));
  // Nothing outlives the sessions.
  EXPECT_EQ(m.TmpKeys(), 0u);
  EXPECT_EQ(m.SessionKeys(), 0u);
  munmap(mem, 2 * sizeof(Result));
}

// Identities of the table: 1, 16 and 32 bytes, and NULs inside.
const std::vector<Bytes> &Ids() {
  static const std::vector<Bytes> ids = {
      Bytes{'A'},
      Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'},
      Bytes(32, 'z'),
      Bytes{'a', 'b', 0, 'c', 'd', 0, 0, 'e'},
      Bytes{0, 'x'},
  };
  return ids;
}

TEST(SdfAgreementExchange, OpenSslPartyAgreesWithEachSide) {
  AgreeMachine m;
  EXPECT_EQ(m.WithSessions([&](void *, void *s, void *) -> std::string {
              std::string errors;
              ECCrefPublicKey dev{};
              if (SDF_ExportEncPublicKey_ECC(s, 5, &dev) != SDR_OK) return "device key";
              const Bytes dev_xy = XyOf(dev);
              for (size_t i = 0; i < Ids().size(); ++i) {
                const Bytes &mine = Ids()[i];
                const Bytes &theirs = Ids()[(i + 1) % Ids().size()];
                const std::string at = "id " + std::to_string(i) + ": ";
                const Party t = Party::Fresh();
                ECCrefPublicKey tp = PubRecord(t.P), tr = PubRecord(t.R);
                // The library sponsors, the test responds.
                ECCrefPublicKey pub{}, tmp{};
                void *a = nullptr, *k = nullptr;
                if (SDF_GenerateAgreementDataWithECC(s, 5, 128, U8(mine), static_cast<uint32_t>(mine.size()), &pub,
                                                     &tmp, &a) != SDR_OK ||
                    SDF_GenerateKeyWithECC(s, U8(theirs), static_cast<uint32_t>(theirs.size()), &tp, &tr, a, &k) !=
                        SDR_OK) {
                  errors += at + "sponsor refused\n";
                  continue;
                }
                if (XyOf(pub) != dev_xy) errors += at + "sponsor's public key\n";
                const Bytes za = ZOf(mine, dev_xy), zb = ZOf(theirs, t.P);
                if (KeyValue(s, k) != AgreedKey(t, dev_xy, XyOf(tmp), za, zb, 16)) errors += at + "as sponsor\n";
                if (SDF_DestroyKey(s, k) != SDR_OK) errors += at + "destroy\n";
                // The test sponsors, the library responds.
                ECCrefPublicKey rpub{}, rtmp{};
                k = nullptr;
                if (SDF_GenerateAgreementDataAndKeyWithECC(s, 5, 256, U8(mine), static_cast<uint32_t>(mine.size()),
                                                           U8(theirs), static_cast<uint32_t>(theirs.size()), &tp, &tr,
                                                           &rpub, &rtmp, &k) != SDR_OK) {
                  errors += at + "responder refused\n";
                  continue;
                }
                if (XyOf(rpub) != dev_xy) errors += at + "responder's public key\n";
                const Bytes zs = ZOf(theirs, t.P), zr = ZOf(mine, dev_xy);
                if (KeyValue(s, k) != AgreedKey(t, dev_xy, XyOf(rtmp), zs, zr, 32)) errors += at + "as responder\n";
                if (SDF_DestroyKey(s, k) != SDR_OK) errors += at + "destroy\n";
              }
              return errors;
            }),
            "");
  EXPECT_EQ(m.TmpKeys(), 0u);
}

}  // namespace
