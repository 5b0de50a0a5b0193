// SDF HMAC calls: HMAC-SM3 and HMAC-SHA-256 equal OpenSSL's HMAC under
// imported keys of 16, 24 and 32 bytes, in one call and as a stream cut
// every way of the table; the edge cases as a table; a failed Update fails
// the stream; a handle destroyed between Init and Final.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include "tests/sim/sdf_digest_support.h"

namespace {

using namespace qlx::test::sdf;
using namespace qlx::test::sdf::sym;
using namespace qlx::test::sdf::digest;

// Computes the reference value on the host from the plain key. An alg of 8 picks SM3 and every
// other value SHA-256, so the tests pass 8 or 16; both digests are 32 bytes long and fill out
// exactly.
Bytes OsslHmac(uint32_t alg, const Bytes &key, const Bytes &m) {
  Bytes out(32);
  unsigned n = 0;
  HMAC(alg == 8 ? EVP_sm3() : EVP_sha256(), key.data(), static_cast<int>(key.size()), m.data(), m.size(), out.data(),
       &n);
  return out;
}

// The stream's HMAC of |msg| cut as |sp| ("" and *out), or what failed.
std::string Stream(void *s, void *h, uint32_t alg, const Split &sp, const Bytes &msg, Bytes *out) {
  // Clears what an earlier run left, so a stream that stops early cannot match on old bytes.
  out->assign(32, 0);
  uint32_t n = 0;
  if (SDF_HMACInit(s, h, alg) != SDR_OK) return "init";
  // The cast is needed because SDF_HMACUpdate takes a non-const pointer.
  if (!Feed(sp, msg, [&](const uint8_t *p, uint32_t l) { return SDF_HMACUpdate(s, const_cast<uint8_t *>(p), l); }))
    return "update";
  // n starts at 0, so a length of 32 can only have come from Final.
  if (SDF_HMACFinal(s, out->data(), &n) != SDR_OK || n != 32) return "final";
  return "";
}

// Takes msg by value because the call wants a mutable pointer. The status goes to *rc, so a caller
// has to test it as well as the returned bytes.
Bytes OneShot(void *s, void *h, uint32_t alg, Bytes msg, int *rc) {
  Bytes out(32, 0);
  // Goes in as the room in out and comes back as the length written; EdgeCases shows that 31 is
  // refused.
  uint32_t n = 32;
  *rc = VQSDF_HMAC(s, h, alg, msg.data(), static_cast<uint32_t>(msg.size()), out.data(), &n);
  return out;
}

// A row holds a result already obtained: the calls run while the braced list is built, from left
// to right, so the order of rows is the order of calls and later rows depend on the state earlier
// ones leave.
struct Rc {
  const char *name;
  int got, want;
};
// Joins the name and actual code of each mismatch; an empty string means that the whole table
// held.
std::string Check(const std::vector<Rc> &rows) {
  std::string e;
  for (const Rc &r : rows)
    if (r.got != r.want) e += std::string(r.name) + ": " + std::to_string(r.got) + "\n";
  return e;
}

class SdfHmac : public testing::Test {
 protected:
  SdfHmac() : m_(SymConfig(false)) {}
  SymMachine m_;
};

// Keys of 16, 24 (named by the type it was loaded with) and 32 bytes.
TEST_F(SdfHmac, AgainstOpenSsl) {
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              std::string e;
              const Bytes msg = Pattern(300, 8);
              for (uint32_t len : {16u, 24u, 32u}) {
                const Bytes key = Pattern(len, 40 + len);
                void *h = nullptr;
                if (SDF_ImportKey(s, const_cast<uint8_t *>(key.data()), len, &h) != SDR_OK) return "import";
                for (uint32_t alg : {8u, 16u}) {
                  const std::string at = std::to_string(len) + "-byte key, alg " + std::to_string(alg);
                  const Bytes want = OsslHmac(alg, key, msg);
                  int rc = 0;
                  // OneShot runs on the left of ||, so rc is set before it is read on the right.
                  if (OneShot(s, h, alg, msg, &rc) != want || rc != SDR_OK)
                    e += at + ": one-shot " + std::to_string(rc) + "\n";
                  Bytes got;
                  // Cutting at 100 leaves 36 bytes beyond the first 64-byte hash block, so the
                  // second Update has to continue a partial block.
                  if (const std::string f = Stream(s, h, alg, {"100+200", {100, 200}}, msg, &got); !f.empty() || got != want)
                    e += at + ": stream " + f + "\n";
                }
              }
              return e;
            }),
            "");
}

TEST_F(SdfHmac, StreamEqualsOneShot) {
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              std::string e;
              const Bytes key = KeyOf(kKinds[3]);
              void *h = Import(s, kKinds[3]);
              for (const Split &sp : Splits()) {
                // The message is as long as the split's total. A total of 0 could not pass here,
                // since the one-shot call refuses length 0.
                const Bytes msg = Pattern(sp.Total(), 3);
                Bytes got;
                int rc = 0;
                const Bytes one = OneShot(s, h, 8, msg, &rc);
                // Comparing the stream with the one-shot result and that with OpenSSL keeps a
                // mistake common to both SDF paths from passing.
                if (const std::string f = Stream(s, h, 8, sp, msg, &got); !f.empty() || got != one || rc != SDR_OK ||
                                                                              one != OsslHmac(8, key, msg))
                  e += std::string(sp.name) + ": " + f + "\n";
              }
              return e;
            }),
            "");
}

TEST_F(SdfHmac, EdgeCases) {
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              void *h = Import(s, kKinds[3]);
              const Bytes key = KeyOf(kKinds[3]);
              Bytes in = Pattern(64, 1), out(32, 0), out64(64, 0);
              uint32_t n = 0, n64 = 64, n31 = 31;
              // Its address serves as a non-null pointer that is neither a session nor a key
              // handle.
              int bad = 0;
              // Has to be read before the table below, whose initialisers already make the calls.
              const size_t sent = m_.Sent("0x110e");
              std::string e = Check({
                  {"Init alg 1", SDF_HMACInit(s, h, 1), SDR_INARGERR},
                  {"Update before Init", SDF_HMACUpdate(s, in.data(), 16), SDR_STEPERR},
                  {"Final before Init", SDF_HMACFinal(s, out.data(), &n), SDR_STEPERR},
                  {"Init bad session", SDF_HMACInit(&bad, h, 8), SDR_INARGERR},
                  {"Init bad key", SDF_HMACInit(s, &bad, 8), SDR_INARGERR},
                  {"Init", SDF_HMACInit(s, h, 16), SDR_OK},
                  {"Update NULL with 10", SDF_HMACUpdate(s, nullptr, 10), SDR_INARGERR},
                  {"Update 0", SDF_HMACUpdate(s, in.data(), 0), SDR_OK},
                  {"Update", SDF_HMACUpdate(s, in.data(), 64), SDR_OK},
                  {"Final NULL", SDF_HMACFinal(s, nullptr, &n), SDR_OUTARGERR},
                  {"Final NULL length", SDF_HMACFinal(s, out.data(), nullptr), SDR_OUTARGERR},
                  {"Final", SDF_HMACFinal(s, out.data(), &n), SDR_OK},
                  {"Update after Final", SDF_HMACUpdate(s, in.data(), 16), SDR_STEPERR},
                  {"one-shot room 64", VQSDF_HMAC(s, h, 8, in.data(), 64, out64.data(), &n64), SDR_OK},
                  {"one-shot room 31", VQSDF_HMAC(s, h, 8, in.data(), 64, out64.data(), &n31), SDR_OUTARGERR},
                  {"one-shot alg 1", VQSDF_HMAC(s, h, 1, in.data(), 64, out64.data(), &n64), SDR_INARGERR},
                  {"one-shot NULL data", VQSDF_HMAC(s, h, 8, nullptr, 64, out64.data(), &n64), SDR_INARGERR},
                  {"one-shot length 0", VQSDF_HMAC(s, h, 8, in.data(), 0, out64.data(), &n64), SDR_INARGERR},
                  {"one-shot NULL out", VQSDF_HMAC(s, h, 8, in.data(), 64, nullptr, &n64), SDR_OUTARGERR},
                  {"one-shot bad key", VQSDF_HMAC(s, &bad, 8, in.data(), 64, out64.data(), &n64), SDR_INARGERR},
              });
              // The match shows that the refused NULL Update and the empty one added nothing, and
              // that the two refused Finals left the stream open: the HMAC covers just the 64
              // bytes of in.
              if (out != OsslHmac(16, key, in) || n != 32) e += "the stream around the refusal\n";
              // The accepted call lowered n64 from 64 to 32. The later refusals reuse it, and 32
              // is still enough room, so they fail for the reason in their name.
              if (n64 != 32) e += "room not set to 32\n";
              // Of the seven one-shot rows only "room 64" is accepted, hence one more command.
              if (m_.Sent("0x110e") != sent + 1) e += "refused one-shots reached the firmware\n";
              return e;
            }),
            "");
}

// A firmware step failing inside an Update fails the stream; Final writes
// nothing. A handle destroyed after Init: Final refuses, the next Init works.
TEST_F(SdfHmac, FailedUpdateAndLostHandle) {
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              void *h = Import(s, kKinds[3]);
              // The 0xAA fill makes any write to out visible.
              Bytes in = Pattern(64, 1), out(32, 0xAA);
              uint32_t n = 0;
              std::string e = Check({
                  {"Init", SDF_HMACInit(s, h, 8), SDR_OK},
                  {"Update", SDF_HMACUpdate(s, in.data(), 64), SDR_OK},
              });
              // Sits between two tables because the first Update must succeed before the failure
              // is set up.
              m_.Ctl("psp km status 0x111F 1 37");
              // The failing Update may return any code but SDR_OK. After it, Update and Final give
              // SDR_STEPERR until a new Init. Once the key is destroyed, Final gives SDR_INARGERR
              // instead, as that stream was still open.
              e += Check({
                  {"failing Update", SDF_HMACUpdate(s, in.data(), 64) == SDR_OK ? 0 : 1, 1},
                  {"Update after", SDF_HMACUpdate(s, in.data(), 64), SDR_STEPERR},
                  {"Final", SDF_HMACFinal(s, out.data(), &n), SDR_STEPERR},
                  {"ended", SDF_HMACFinal(s, out.data(), &n), SDR_STEPERR},
                  {"Init again", SDF_HMACInit(s, h, 8), SDR_OK},
                  {"destroyed", SDF_DestroyKey(s, h), SDR_OK},
                  {"Final without its key", SDF_HMACFinal(s, out.data(), &n), SDR_INARGERR},
              });
              // Must come before the last Final below, which succeeds and writes to out.
              if (out != Bytes(32, 0xAA)) e += "a failed stream wrote an HMAC\n";
              void *h2 = Import(s, kKinds[3]);
              // Final directly after Init succeeds, so a stream may be empty although the one-shot
              // call refuses length 0.
              e += Check({{"Init after", SDF_HMACInit(s, h2, 8), SDR_OK},
                          {"Final after", SDF_HMACFinal(s, out.data(), &n), SDR_OK}});
              return e;
            }),
            "");
}

}  // namespace
