// SDF SM3 hash calls: the GB/T 32905 example, streams cut every way of the
// table equal to the one-shot call and to OpenSSL, the identity digest Z
// checked by OpenSSL's SM2 verification with that ID (and, for IDs OpenSSL
// refuses, by a Z built here from OpenSSL's SM3 and curve), the ID length
// ENTL cannot hold refused, the edge cases as a table, and the statistics.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "foundation/stats_area.h"
#include "qlx_stats.h"
#include "tests/sim/sdf_digest_support.h"
#include "tests/sim/sm2_ossl.h"

namespace {

using namespace qlx::test::sdf;
using namespace qlx::test::sdf::sym;
using namespace qlx::test::sdf::digest;

// Runs SDF's SM3 calls in a simulated session and checks them against digests and signatures made
// with OpenSSL. Stream drives Init, Update and Final, OneShot the single call; Sm3 and OsslZ
// compute what both must return, without and with the identity prefix. The session holds the state
// of a stream, so order matters: an Update or Final without a successful Init is answered with
// SDR_STEPERR, and a Final that succeeds ends the stream. Test bodies collect one line per
// mismatch and pass when the string is empty.
Bytes Sm3(const Bytes &m) {
  Bytes d(32);
  unsigned n = 0;
  EVP_Digest(m.data(), m.size(), d.data(), &n, EVP_sm3(), nullptr);
  return d;
}

// Z built from OpenSSL's SM3 and OpenSSL's SM2 curve parameters.
Bytes OsslZ(const Bytes &id, const uint8_t pub[64]) {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  BIGNUM *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
  EC_GROUP_get_curve(g, nullptr, a, b, nullptr);
  // The generator belongs to the group and goes with EC_GROUP_free; the four numbers are owned
  // here and freed one by one.
  EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, nullptr);
  // Z starts with the ID's length in bits as two bytes, high byte first: 16 bytes give 128, so 00
  // 80, and 8191 bytes give 65528, so FF F8. From 8192 bytes on the value needs more than 16 bits.
  Bytes in = {static_cast<uint8_t>((id.size() * 8) >> 8), static_cast<uint8_t>(id.size() * 8)};
  in.insert(in.end(), id.begin(), id.end());
  // The order a, b, x, y is part of the definition of Z, with the public key after it. Padding to
  // 32 bytes keeps leading zeros, without which the following fields would shift and the digest
  // would change.
  for (BIGNUM *v : {a, b, x, y}) {
    uint8_t t[32];
    BN_bn2binpad(v, t, 32);
    in.insert(in.end(), t, t + 32);
  }
  in.insert(in.end(), pub, pub + 64);
  BN_free(a), BN_free(b), BN_free(x), BN_free(y);
  EC_GROUP_free(g);
  return Sm3(in);
}

// OpenSSL's default provider verifies |rs| over |msg| with the ID |id|.
bool OsslVerifyWithId(const uint8_t pub[64], const Bytes &id, const Bytes &msg, const uint8_t rs[64]) {
  EVP_PKEY *k = sm2test::OsslKey(nullptr, pub);
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  // The ID is set on a key context of its own, which is attached before DigestVerifyInit, so that
  // the ID is in place when OpenSSL works out Z for the message.
  EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new(k, nullptr);
  EVP_PKEY_CTX_set1_id(pc, id.data(), id.size());
  EVP_MD_CTX_set_pkey_ctx(md, pc);
  const std::vector<uint8_t> der = sm2test::RawToDer(rs);
  // Both calls must return exactly 1; a mismatch and an error both count as not verified.
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, k) == 1 &&
                  EVP_DigestVerify(md, der.data(), der.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  // Attaching pc to md did not hand over its ownership, so it is freed here separately, after the
  // digest context that uses it.
  EVP_PKEY_CTX_free(pc);
  EVP_PKEY_free(k);
  return ok;
}

// Puts each 32-byte coordinate in the last 32 bytes of its field, with the zeros of k{} in front.
// The bits value is free so that a test can claim a size the calls must refuse, such as 512 in
// EdgeCases.
ECCrefPublicKey RefKey(const uint8_t pub[64], uint32_t bits = 256) {
  ECCrefPublicKey k{};
  k.bits = bits;
  std::memcpy(k.x + 32, pub, 32);
  std::memcpy(k.y + 32, pub + 32, 32);
  return k;
}

// The multi-part digest of |msg| (Z first when |key|), "" on failure.
std::string Stream(void *s, ECCrefPublicKey *key, Bytes id, const Bytes &msg, Bytes *out) {
  // Returns the name of the first step that failed, so callers can compare with "" before they
  // look at the digest. An empty ID is passed as NULL with length 0.
  uint32_t n = 0;
  out->assign(32, 0);
  if (SDF_HashInit(s, SGD_SM3, key, id.empty() ? nullptr : id.data(), static_cast<uint32_t>(id.size())) != SDR_OK)
    return "init";
  if (SDF_HashUpdate(s, const_cast<uint8_t *>(msg.data()), static_cast<uint32_t>(msg.size())) != SDR_OK)
    return "update";
  if (SDF_HashFinal(s, out->data(), &n) != SDR_OK || n != 32) return "final";
  return "";
}

// The status goes to *rc and the buffer is returned whatever happened, so callers must check both.
// On a refusal the returned bytes mean nothing.
Bytes OneShot(void *s, ECCrefPublicKey *key, Bytes id, const Bytes &msg, int *rc) {
  Bytes out(32, 0);
  // Goes in as the room in out; EdgeCases shows that 31, one byte less than a digest, is refused.
  uint32_t n = 32;
  uint8_t none = 0;  // a message of length 0 still has a pointer
  *rc = VQSDF_Hash(s, SGD_SM3, key, id.empty() ? nullptr : id.data(), static_cast<uint32_t>(id.size()),
                   msg.empty() ? &none : const_cast<uint8_t *>(msg.data()), static_cast<uint32_t>(msg.size()),
                   out.data(), &n);
  return out;
}

// gtest builds a new fixture object for each test, so each test sets up its own machine rather
// than taking over the one before.
class SdfHash : public testing::Test {
 protected:
  SdfHash() : m_(SymConfig(false, true)) {}
  SymMachine m_;
};

TEST_F(SdfHash, AbcAndSplits) {
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              std::string e;
              const Bytes abc = {'a', 'b', 'c'};
              const Bytes want = sm2test::HexBytes("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
              Bytes got;
              int rc = 0;
              // The digest is compared only when Stream reports success, because || stops at the
              // first true condition.
              if (Stream(s, nullptr, {}, abc, &got) != "" || got != want) e += "abc stream\n";
              if (OneShot(s, nullptr, {}, abc, &rc) != want || rc != SDR_OK) e += "abc one-shot\n";
              for (const Split &sp : Splits()) {
                // The length comes from the split itself, so that its pieces cover the message
                // exactly; the pattern changes with the length.
                const Bytes msg = Pattern(sp.Total(), sp.Total() % 251);
                Bytes out(32, 0);
                uint32_t n = 0;
                // The chain stops at the first step that fails. Final is then not called and ok is
                // false, so the case is reported even though out still holds zeros.
                const bool ok =
                    SDF_HashInit(s, SGD_SM3, nullptr, nullptr, 0) == SDR_OK &&
                    Feed(sp, msg, [&](const uint8_t *p, uint32_t l) {
                      return SDF_HashUpdate(s, const_cast<uint8_t *>(p), l);
                    }) &&
                    SDF_HashFinal(s, out.data(), &n) == SDR_OK;
                const Bytes ref = Sm3(msg);
                if (!ok || out != ref) e += std::string(sp.name) + ": stream\n";
                if (OneShot(s, nullptr, {}, msg, &rc) != ref || rc != SDR_OK) e += std::string(sp.name) + ": one-shot\n";
              }
              return e;
            }),
            "");
}

// The digest with Z signs like the message itself under that ID: OpenSSL
// raw-signs the digest and its DigestVerify with the ID accepts. IDs that
// OpenSSL refuses (8191 bytes) are checked against the Z built here; an ID
// ENTL cannot hold (8192 bytes) is refused before any work.
TEST_F(SdfHash, IdentityDigest) {
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              std::string e;
              uint8_t d[32], pub[64], rs[64];
              sm2test::OsslKeyPair(d, pub);
              ECCrefPublicKey key = RefKey(pub);
              const Bytes msg = Pattern(100, 3);
              struct IdCase {
                const char *name;
                Bytes id;
                // False skips the sign and verify step; the comparison with SM3(Z || M) is made
                // for every entry.
                bool ossl_verifies;
              };
              const std::vector<IdCase> ids = {{"default", Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3',
                                                                 '4', '5', '6', '7', '8'}, true},
                                               {"16", Pattern(16, 9), true},
                                               {"8191", Pattern(8191, 5), false}};
              for (const IdCase &c : ids) {
                Bytes got;
                int rc = 0;
                // A stream that fails leaves no digest to compare, so the case is reported once
                // and the next ID is tried.
                if (const std::string f = Stream(s, &key, c.id, msg, &got); !f.empty()) {
                  e += std::string(c.name) + ": " + f + "\n";
                  continue;
                }
                // The 32 bytes of Z go in front of the message, and the SM3 of the whole is the
                // digest that SM2 signs.
                Bytes zm = OsslZ(c.id, pub);
                zm.insert(zm.end(), msg.begin(), msg.end());
                if (got != Sm3(zm)) e += std::string(c.name) + ": not SM3(Z || M)\n";
                // The one-shot is held against the streamed digest, which the line above has
                // compared with the reference.
                if (OneShot(s, &key, c.id, msg, &rc) != got || rc != SDR_OK) e += std::string(c.name) + ": one-shot\n";
                // The order matters: OsslSign fills rs, which OsslVerifyWithId then reads. Signing
                // takes the digest from SDF, while verification starts from the message and the
                // ID, so it passes only if both sides formed the same Z.
                if (c.ossl_verifies && (!sm2test::OsslSign(d, pub, got.data(), rs) || !OsslVerifyWithId(pub, c.id, msg, rs)))
                  e += std::string(c.name) + ": OpenSSL does not verify\n";
              }
              // An empty ID: the plain digest; 8192 bytes refused by both.
              Bytes got;
              int rc = 0;
              // A key is given here, but without ID bytes no Z is added, so the result equals the
              // digest of the message alone.
              if (Stream(s, &key, {}, msg, &got) != "" || got != Sm3(msg)) e += "ID of 0 bytes\n";
              // 8192 bytes are 65536 bits, one more than two bytes can hold, which makes this the
              // shortest ID to refuse.
              const Bytes big = Pattern(8192, 1);
              if (SDF_HashInit(s, SGD_SM3, &key, const_cast<uint8_t *>(big.data()), 8192) != SDR_INARGERR)
                e += "8192 accepted by Init\n";
              OneShot(s, &key, big, msg, &rc);
              if (rc != SDR_INARGERR) e += "8192 accepted by the one-shot\n";
              // A complete stream must run right after the two refusals, which shows that they
              // left nothing half-open in the session.
              if (Stream(s, nullptr, {}, msg, &got) != "") e += "context not idle after the refusal\n";
              return e;
            }),
            "");
}

TEST_F(SdfHash, EdgeCases) {
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              uint8_t pub[64], d[32];
              sm2test::OsslKeyPair(d, pub);
              ECCrefPublicKey key = RefKey(pub), key512 = RefKey(pub, 512);
              Bytes id = Pattern(16, 2), in = Pattern(64, 1), out(32);
              // n is the room for the one-shot rows as well as the length that Final writes; n31
              // is one byte short of a digest.
              uint32_t n = 32, n31 = 31;
              // Its address is passed as a session handle that no open call returned, and the
              // calls must answer SDR_INARGERR.
              int bad = 0;
              struct Row {
                const char *name;
                int got, want;
              };
              // The calls run while the table is built, from top to bottom, since the entries of a
              // braced list are evaluated in order. The rows are therefore one sequence on one
              // session, and moving one changes what others return. The refused Update and the two
              // refused Finals leave the stream open, which is why the plain Final after them
              // still succeeds; the Update that follows it must then fail.
              const std::vector<Row> rows = {
                  {"Init alg 2", SDF_HashInit(s, 2, nullptr, nullptr, 0), SDR_ALGNOTSUPPORT},
                  {"Init bad session", SDF_HashInit(&bad, SGD_SM3, nullptr, nullptr, 0), SDR_INARGERR},
                  {"Update before Init", SDF_HashUpdate(s, in.data(), 3), SDR_STEPERR},
                  {"Final before Init", SDF_HashFinal(s, out.data(), &n), SDR_STEPERR},
                  {"Init key of 512 bits", SDF_HashInit(s, SGD_SM3, &key512, id.data(), 16), SDR_INARGERR},
                  {"Init at once after", SDF_HashInit(s, SGD_SM3, &key, id.data(), 16), SDR_OK},
                  {"Update NULL data", SDF_HashUpdate(s, nullptr, 3), SDR_INARGERR},
                  {"Update of 0", SDF_HashUpdate(s, in.data(), 0), SDR_OK},
                  {"Final NULL hash", SDF_HashFinal(s, nullptr, &n), SDR_OUTARGERR},
                  {"Final NULL length", SDF_HashFinal(s, out.data(), nullptr), SDR_OUTARGERR},
                  {"Final", SDF_HashFinal(s, out.data(), &n), SDR_OK},
                  {"Update after Final", SDF_HashUpdate(s, in.data(), 3), SDR_STEPERR},
                  {"one-shot alg 2", VQSDF_Hash(s, 2, nullptr, nullptr, 0, in.data(), 3, out.data(), &n),
                   SDR_ALGNOTSUPPORT},
                  {"one-shot NULL data", VQSDF_Hash(s, SGD_SM3, nullptr, nullptr, 0, nullptr, 3, out.data(), &n),
                   SDR_INARGERR},
                  {"one-shot NULL hash", VQSDF_Hash(s, SGD_SM3, nullptr, nullptr, 0, in.data(), 3, nullptr, &n),
                   SDR_OUTARGERR},
                  {"one-shot room 31", VQSDF_Hash(s, SGD_SM3, nullptr, nullptr, 0, in.data(), 3, out.data(), &n31),
                   static_cast<int>(SDR_EXT_SIZE)},
                  {"one-shot key of 512 bits",
                   VQSDF_Hash(s, SGD_SM3, &key512, id.data(), 16, in.data(), 3, out.data(), &n), SDR_INARGERR},
                  {"one-shot bad session", VQSDF_Hash(&bad, SGD_SM3, nullptr, nullptr, 0, in.data(), 3, out.data(), &n),
                   SDR_INARGERR},
              };
              std::string e;
              for (const Row &r : rows)
                if (r.got != r.want) e += std::string(r.name) + ": " + std::to_string(r.got) + "\n";
              // An ID without a key is ignored; length 0: the empty message
              // (or Z alone).
              Bytes got;
              int rc = 0;
              if (Stream(s, nullptr, id, in, &got) != "" || got != Sm3(in)) e += "ID without a key\n";
              // Covers the zero-length message, for which OneShot passes a valid pointer with
              // length 0.
              if (OneShot(s, nullptr, {}, {}, &rc) != Sm3({}) || rc != SDR_OK) e += "empty one-shot\n";
              // With a key, an ID and no message, the hash input is just the 32 bytes of Z, so the
              // expected value is the SM3 of Z.
              if (OneShot(s, &key, id, {}, &rc) != Sm3(OsslZ(id, pub)) || rc != SDR_OK) e += "Z alone\n";
              return e;
            }),
            "");
}

// With the monitor on an Update before Init counts its bytes and records a
// failure, as the one-shot does on an argument error.
TEST_F(SdfHash, StatisticsOnEveryPath) {
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              uint64_t b0 = 0, b1 = 0;
              unsigned f0 = 0, f1 = 0;
              // The first readings are the base, since the checks below count only what the two
              // calls in between add.
              qlm_area_counters(&g_sdf_qlm_head, QLM_CNT_SM3_BYTES, 1, &b0);
              VQSDF_GetDeviceFailureInfo(s, nullptr, &f0);
              Bytes in = Pattern(40, 1), out(32);
              uint32_t n31 = 31;
              // No Init came before, so this Update is refused, yet its 40 bytes must be counted.
              SDF_HashUpdate(s, in.data(), 40);
              // Refused for the room of 31 bytes, after naming 7 bytes of data.
              VQSDF_Hash(s, SGD_SM3, nullptr, nullptr, 0, in.data(), 7, out.data(), &n31);
              qlm_area_counters(&g_sdf_qlm_head, QLM_CNT_SM3_BYTES, 1, &b1);
              VQSDF_GetDeviceFailureInfo(s, nullptr, &f1);
              std::string e;
              // 40 bytes from the Update and 7 from the one-shot make 47, and each call adds one
              // failure.
              if (b1 != b0 + 47) e += "bytes " + std::to_string(b1 - b0) + "\n";
              if (f1 != f0 + 2) e += "failures " + std::to_string(f1 - f0) + "\n";
              return e;
            }),
            "");
}

}  // namespace

namespace {

using namespace qlx::test::sdf;
using namespace qlx::test::sdf::sym;

// The co-processor's queues stop on a DMA fault inside an Update (found
// when the driver's wait for the queue runs out): the stream is failed,
// Final refuses, writes nothing and ends it.
TEST(SdfHashCcp, FailedUpdateFailsTheStream) {
  std::string config = SymConfig(false);
  // Swaps the first quoted cis in the configuration text, five characters with its quotes, for
  // ccp. If the text is not there, find returns npos and replace throws, so the test cannot go on
  // with the wrong engine.
  config.replace(config.find("\"cis\""), 5, "\"ccp\"");
  SymMachine m(config, true);
  EXPECT_EQ(m.WithSession([&](void *s) -> std::string {
              Bytes in = Pattern(4096, 1), out(32, 0xAA);
              uint32_t n = 0;
              std::string e;
              // One Update must succeed first, so that the fault meets an open stream that has
              // already taken data.
              if (SDF_HashInit(s, SGD_SM3, nullptr, nullptr, 0) != SDR_OK ||
                  SDF_HashUpdate(s, in.data(), 4096) != SDR_OK)
                return "start";
              // The fault is set for queues 0 to 4, so that the test need not know which of them
              // the next Update uses.
              for (int q = 0; q < 5; ++q) m.Ctl("ccp 0 fault " + std::to_string(q));
              if (SDF_HashUpdate(s, in.data(), 4096) != SDR_STEPERR) e += "the failing Update passed\n";
              // The failure must stick: even a small piece after it is refused.
              if (SDF_HashUpdate(s, in.data(), 64) != SDR_STEPERR) e += "an Update after it passed\n";
              if (SDF_HashFinal(s, out.data(), &n) != SDR_STEPERR) e += "Final of a failed stream passed\n";
              // The buffer was filled with 0xAA beforehand, so a single changed byte shows that
              // Final wrote to it.
              if (out != Bytes(32, 0xAA)) e += "Final wrote a digest\n";
              // The code is the same one that a Final without an Init gets in EdgeCases.
              if (SDF_HashFinal(s, out.data(), &n) != SDR_STEPERR) e += "not ended\n";
              // The session's hash can start again.
              if (SDF_HashInit(s, SGD_SM3, nullptr, nullptr, 0) != SDR_OK) e += "the next Init\n";
              return e;
            }),
            "");
}

}  // namespace
