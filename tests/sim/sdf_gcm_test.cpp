// SDF authenticated encryption on both back-ends (the firmware's GCM for a
// key without a cached value, software SM4-GCM with one): RFC 8998's
// SM4-GCM vector one-shot and streamed; random SM4-GCM messages against
// libgcrypt and AES-GCM 128/192/256 against OpenSSL 3 (AAD 0-300 bytes,
// data 0-70,000 bytes); streams over random splits equal one-shot; the
// bytes each step releases and the firmware commands a stream sends (from
// the simulated firmware's trace).
#include <gtest/gtest.h>

#include <random>

#include "tests/sim/sdf_gcm_support.h"

namespace {

using namespace qlx::test::sdf;
using namespace qlx::test::sdf::gcm;

// Drives the SDF GCM calls on a simulated machine and compares each ciphertext and tag with the
// RFC vector or with another library's result. The fixture builds its machine from the case's
// Path, and the same soft flag tells Key whether the imported handle must hold a cached value, so
// a case with the wrong kind of key stops early. Test bodies run as lambdas inside WithSession,
// append a line per mismatch and pass when the string is empty, so one mismatch does not hide the
// next. Where a test decrypts, it feeds the reference ciphertext, so an error shared by both
// directions cannot cancel out.
class SdfGcm : public testing::TestWithParam<Path> {
 protected:
  SdfGcm() : m_(GcmConfig(GetParam())) {}
  sym::SymMachine m_;
};

// Random cut points of |n| into pieces (some empty).
std::vector<uint32_t> Splits(std::mt19937 &r, uint32_t n) {
  // The pieces must add up to exactly n, because Stream announces the full length at Init and cuts
  // the message by these sizes.
  std::vector<uint32_t> p;
  while (n > 0) {
    // About one piece in four has 0 to 16 bytes, which works the block edges; the rest have 0 to
    // 4999. The cap at n keeps the subtraction below from wrapping. A drawn 0 adds an empty piece
    // and leaves n as it is, so the loop goes round again.
    const uint32_t k = std::min<uint32_t>(n, r() % 4 == 0 ? r() % 17 : r() % 5000);
    p.push_back(k);
    n -= k;
  }
  // Half of the lists get one more empty piece, anywhere from the front to the end. The + 1 allows
  // the end position and keeps the modulus above 0 when n is 0; the result is then {} or {0}.
  if (r() % 2 == 0) p.insert(p.begin() + static_cast<long>(r() % (p.size() + 1)), 0u);
  return p;
}

TEST_P(SdfGcm, Rfc8998OneShotAndStreamed) {
  const bool soft = GetParam().soft;
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              Rfc8998 v;
              void *h = Key(s, v.key, soft);
              if (h == nullptr) return "key";
              std::string e;
              int rc = 0;
              Bytes tag, out;
              const Bytes ct = Enc(s, h, SGD_SM4_GCM, v.iv, v.aad, v.pt, &tag, &rc);
              if (rc != SDR_OK || ct != v.ct || tag != v.tag) e += "AuthEnc: " + std::to_string(rc) + " " + Hexs(tag) + "\n";
              if (Dec(s, h, SGD_SM4_GCM, v.iv, v.aad, v.ct, v.tag, 16, &out) != SDR_OK || out != v.pt) e += "AuthDec\n";
              // Each list adds up to the 64 bytes of the vector. {1, 15, 16, 31, 1} fills the
              // first block in two steps, passes one whole block, then stops at byte 63 and sends
              // the last byte alone. {0, 64, 0} puts empty Updates around the data. The first
              // entries all differ, because p[0] names the list in a failure line.
              for (const std::vector<uint32_t> &p :
                   {std::vector<uint32_t>{64}, {1, 15, 16, 31, 1}, {20, 12, 32}, {63, 1}, {0, 64, 0}}) {
                Bytes t;
                const Bytes sc = Stream(s, h, SGD_SM4_GCM, true, v.iv, v.aad, v.pt, p, &t, 16, &rc);
                if (rc != SDR_OK || sc != v.ct || t != v.tag) e += "stream enc " + std::to_string(p[0]) + "\n";
                // Decryption reads the expected tag through the pointer that encryption wrote to.
                // Setting it back to the vector's tag keeps a wrong encryption tag from failing
                // the decryption too.
                t = v.tag;
                const Bytes sp = Stream(s, h, SGD_SM4_GCM, false, v.iv, v.aad, v.ct, p, &t, 16, &rc);
                if (rc != SDR_OK || sp != v.pt) e += "stream dec " + std::to_string(p[0]) + "\n";
              }
              return e;
            }),
            "");
}

TEST_P(SdfGcm, Sm4RandomMessagesMatchLibgcryptAndStreams) {
  const bool soft = GetParam().soft;
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              // The fixed seed makes a rerun of the same build draw the same messages and cuts, so
              // the round number in a failure line is enough to find the case again.
              std::mt19937 r(8998);
              const Bytes key = Pattern(16, 3);
              void *h = Key(s, key, soft);
              if (h == nullptr) return "key";
              std::string e;
              for (int i = 0; i < 8; ++i) {
                const Bytes iv = Pattern(12, r()), aad = Pattern(r() % 301, r());
                // Round 0 forces the empty message, which a random length would hardly ever give.
                const Bytes pt = Pattern(i == 0 ? 0 : r() % 70001, r());
                Bytes want_tag, tag, back;
                const Bytes want = RefSm4(key, iv, aad, pt, &want_tag);
                int rc = 0;
                const Bytes ct = Enc(s, h, SGD_SM4_GCM, iv, aad, pt, &tag, &rc);
                const std::string c = std::to_string(i) + " (" + std::to_string(pt.size()) + "): ";
                // Enc returns no bytes when the call fails, which in round 0 equals the expected
                // empty ciphertext; there the return code and the tag decide.
                if (rc != SDR_OK || ct != want || tag != want_tag) e += c + "one-shot " + std::to_string(rc) + "\n";
                if (Dec(s, h, SGD_SM4_GCM, iv, aad, want, want_tag, 16, &back) != SDR_OK || back != pt)
                  e += c + "one-shot decryption\n";
                const std::vector<uint32_t> p = Splits(r, static_cast<uint32_t>(pt.size()));
                const Bytes sc = Stream(s, h, SGD_SM4_GCM, true, iv, aad, pt, p, &tag, 16, &rc);
                if (rc != SDR_OK || sc != want || tag != want_tag) e += c + "stream " + std::to_string(rc) + "\n";
                // A fresh call to Splits gives decryption its own cuts, independent of those used
                // for encryption.
                const Bytes sp = Stream(s, h, SGD_SM4_GCM, false, iv, aad, want, Splits(r, static_cast<uint32_t>(pt.size())),
                                        &want_tag, 16, &rc);
                if (rc != SDR_OK || sp != pt) e += c + "stream decryption " + std::to_string(rc) + "\n";
              }
              return e;
            }),
            "");
}

// The bytes each step releases (both back-ends hold back a partial block)
// and, in the firmware, the commands the stream sends: nothing at Init,
// the start with the first data (or with the Final when none came), then
// updates.
TEST_P(SdfGcm, StepsOfThePartsCases) {
  const bool soft = GetParam().soft;
  struct Case {
    const char *name;
    std::vector<uint32_t> pieces;
    // One entry for each Update and a last one for the Final. For {16, 24} the first Update
    // releases 16 bytes, the second releases 16 and holds 8, and the Final releases those 8.
    std::vector<uint32_t> steps;
    size_t starts, updates, finals;
  };
  const std::vector<Case> cases = {
      {"20+12 then Final", {20, 12}, {16, 16, 0}, 1, 1, 1},
      {"20 then Final", {20}, {16, 4}, 1, 0, 1},
      {"total 0", {}, {0}, 1, 0, 1},
      {"40 as 16+24", {16, 24}, {16, 16, 8}, 1, 1, 1},
      {"two Updates", {32, 32}, {32, 32, 0}, 1, 1, 1},
  };
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              Rfc8998 v;
              void *h = Key(s, v.key, soft);
              if (h == nullptr) return "key";
              std::string e;
              for (const Case &c : cases) {
                uint32_t total = 0;
                for (uint32_t p : c.pieces) total += p;
                const Bytes pt = Pattern(total, 5);
                Bytes want_tag, tag, out;
                const Bytes want = RefSm4(v.key, v.iv, v.aad, pt, &want_tag);
                // The machine serves all cases of the table, so the counts are taken before Init
                // and the checks below use the differences.
                const size_t s0 = m_.Sent("0x111b"), u0 = m_.Sent("0x111c"), f0 = m_.Sent("0x111d");
                // Init alone sends nothing.
                if (SDF_AuthEncInit(s, h, SGD_SM4_GCM, v.iv.data(), 12, v.aad.data(), 20, total) != SDR_OK ||
                    m_.Sent("0x111b") != s0)
                  e += std::string(c.name) + ": Init\n";
                Bytes o(total + 16);
                Bytes in = pt;
                uint32_t n = 0, tl = 0, at = 0, in_at = 0;
                std::vector<uint32_t> steps;
                for (uint32_t p : c.pieces) {
                  if (SDF_AuthEncUpdate(s, in.data() + in_at, p, o.data() + at, &n) != SDR_OK)
                    e += std::string(c.name) + ": Update\n";
                  steps.push_back(n);
                  // The output position falls behind the input while a partial block is held:
                  // after the 20 of {20, 12}, at is 16 and in_at is 20; the next 12 bytes bring
                  // both to 32.
                  at += n;
                  in_at += p;
                }
                tag.assign(16, 0);
                if (SDF_AuthEncFinal(s, o.data() + at, &n, tag.data(), &tl) != SDR_OK || tl != 16)
                  e += std::string(c.name) + ": Final\n";
                steps.push_back(n);
                // Cuts off the spare 16 bytes, so that the comparison with want also checks the
                // total length released.
                o.resize(at + n);
                if (steps != c.steps) e += std::string(c.name) + ": steps\n";
                if (o != want || tag != want_tag) e += std::string(c.name) + ": output or tag\n";
                const size_t starts = m_.Sent("0x111b") - s0, updates = m_.Sent("0x111c") - u0,
                             finals = m_.Sent("0x111d") - f0;
                // The software path must send none of the three commands; the firmware path must
                // match the case's counts exactly.
                const bool want_cmds = soft ? starts + updates + finals == 0
                                            : starts == c.starts && updates == c.updates && finals == c.finals;
                if (!want_cmds)
                  e += std::string(c.name) + ": commands " + std::to_string(starts) + "/" + std::to_string(updates) +
                       "/" + std::to_string(finals) + "\n";
              }
              return e;
            }),
            "");
}

// Runs each TEST_P above once per entry of kPaths. The entry's name becomes part of the test name,
// so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, SdfGcm, testing::ValuesIn(kPaths),
                         [](const testing::TestParamInfo<Path> &i) { return std::string(i.param.name); });

// AES-GCM runs in the firmware only (keys without a cached value).
TEST(SdfGcmAes, MatchesOpenSslOneShotAndStreamed) {
  // kPaths[0] is the firmware entry; its soft flag is false, which matches the false given to Key
  // below.
  sym::SymMachine m(GcmConfig(kPaths[0]));
  EXPECT_EQ(m.WithSession([&](void *s) -> std::string {
              std::mt19937 r(1214);
              std::string e;
              // The length picks the cipher on both sides: OsslAesGcm chooses AES-128, 192 or 256
              // by the key's size, and SDF gets the same SGD_AES_GCM for all three.
              for (uint32_t len : {16u, 24u, 32u}) {
                const Bytes key = Pattern(len, len);
                void *h = Key(s, key, false);
                if (h == nullptr) return "key " + std::to_string(len);
                for (int i = 0; i < 4; ++i) {
                  const Bytes iv = Pattern(12, r()), aad = Pattern(r() % 301, r());
                  const Bytes pt = Pattern(i == 0 ? 0 : r() % 70001, r());
                  Bytes want_tag, tag, back;
                  const Bytes want = OsslAesGcm(key, iv, aad, pt, &want_tag);
                  int rc = 0;
                  const Bytes ct = Enc(s, h, SGD_AES_GCM, iv, aad, pt, &tag, &rc);
                  const std::string c = "AES-" + std::to_string(len * 8) + " " + std::to_string(pt.size()) + ": ";
                  if (rc != SDR_OK || ct != want || tag != want_tag) e += c + "one-shot " + std::to_string(rc) + "\n";
                  if (Dec(s, h, SGD_AES_GCM, iv, aad, want, want_tag, 16, &back) != SDR_OK || back != pt)
                    e += c + "one-shot decryption\n";
                  const Bytes sc = Stream(s, h, SGD_AES_GCM, true, iv, aad, pt, Splits(r, static_cast<uint32_t>(pt.size())),
                                          &tag, 16, &rc);
                  if (rc != SDR_OK || sc != want || tag != want_tag) e += c + "stream " + std::to_string(rc) + "\n";
                  const Bytes sp = Stream(s, h, SGD_AES_GCM, false, iv, aad, want,
                                          Splits(r, static_cast<uint32_t>(pt.size())), &want_tag, 16, &rc);
                  if (rc != SDR_OK || sp != pt) e += c + "stream decryption " + std::to_string(rc) + "\n";
                }
              }
              return e;
            }),
            "");
}

}  // namespace
