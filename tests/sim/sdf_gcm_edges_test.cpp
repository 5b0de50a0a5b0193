// SDF authenticated encryption, tags and edge cases as tables on both
// back-ends: the tag lengths a decryption takes (12 to 16; a shorter tag is
// the full tag's first bytes, exactly that many compared), a flipped
// ciphertext, AAD or tag bit (the back-end's code, nothing left in the
// output), argument refusals, the total length (an Update beyond it, a
// Final short of it), a firmware step failing by injected status (only
// accepted Updates count), a key handle destroyed mid-stream, a session
// closed mid-stream, and a second Init that times out. Oracles: RFC 8998,
// libgcrypt's SM4-GCM and the simulated firmware.
#include <gtest/gtest.h>

#include "tests/sim/sdf_gcm_support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// The recoverable form of the leak check returns nonzero when it finds leaks and lets the process
// go on, so a test can report the leak itself as a failed step.
#define GCM_LEAK_CHECK() (__lsan_do_recoverable_leak_check() != 0)
#else
// Without AddressSanitizer there is nothing to ask, so the test that uses this macro still checks
// return codes but can't fail on a leak.
#define GCM_LEAK_CHECK() false
#endif

namespace {

using namespace qlx::test::sdf;
using namespace qlx::test::sdf::gcm;

// One row of a table: a call's result beside the code it must give. The call runs while the row is
// being built, and the rows of a braced list are evaluated in order, so a table is also a script:
// a row may depend on the stream state and the lengths left by the rows above it.
struct RcCase {
  std::string name;
  int got, want;
};
// Adds one line for each row whose codes differ, so a run reports all its mismatches at once; an
// empty string means the table held. The line gives the code received, and the expected one has to
// be looked up in the row.
std::string Check(const std::vector<RcCase> &cases) {
  std::string e;
  for (const RcCase &c : cases)
    if (c.got != c.want) e += c.name + ": " + std::to_string(c.got) + "\n";
  return e;
}

// Each test instance builds its own simulated machine from its path's configuration. The path's
// soft flag is also handed to Key, so configuration and key handle select the same back-end.
class SdfGcmEdges : public testing::TestWithParam<Path> {
 protected:
  SdfGcmEdges() : m_(GcmConfig(GetParam())) {}
  sym::SymMachine m_;
};

// Decryption tag lengths: at Init 12-16 taken (the full tag's first bytes
// pass, a changed byte among them fails at Final) and 0, 1, 11, 17 refused;
// one-shot likewise, and exactly the given bytes are compared.
TEST_P(SdfGcmEdges, TagLengths) {
  const bool soft = GetParam().soft;
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              Rfc8998 v;
              void *h = Key(s, v.key, soft);
              if (h == nullptr) return "key";
              std::vector<RcCase> c;
              Bytes out, wrong;
              int rc = 0;
              // These lengths lie outside 12 to 16. The tag is padded to 17 bytes so that the
              // longest case still points at memory the test owns. A refused Init must not keep
              // the decryption context either, since the streams further down have to start on the
              // same session.
              for (uint32_t n : {0u, 1u, 11u, 17u}) {
                Bytes t = v.tag;
                t.resize(17, 0);
                c.push_back({"Init tag " + std::to_string(n),
                             SDF_AuthDecInit(s, h, SGD_SM4_GCM, v.iv.data(), 12, v.aad.data(), 20, t.data(), n, 64),
                             static_cast<int>(SDR_INARGERR)});
                if (n == 0) continue;
                c.push_back({"one-shot tag " + std::to_string(n), Dec(s, h, SGD_SM4_GCM, v.iv, v.aad, v.ct, t, n, &out),
                             static_cast<int>(SDR_INARGERR)});
              }
              // Worked for n = 12: the stream passes with bytes 0 to 11 of the tag, fails once
              // byte 11 is changed, and the one-shot call passes again with byte 11 restored and
              // byte 12 changed. The split of 30 and 34 bytes makes the stream carry a partial
              // block between its Updates.
              for (uint32_t n = 12; n <= 16; ++n) {
                const std::string k = std::to_string(n);
                Bytes t = v.tag;
                (void)Stream(s, h, SGD_SM4_GCM, false, v.iv, v.aad, v.ct, {30, 34}, &t, n, &rc);
                c.push_back({"stream prefix " + k, rc, SDR_OK});
                // The last byte given is the one to change: a comparison that stopped one byte
                // early would still accept this tag.
                t[n - 1] ^= 0x01;
                (void)Stream(s, h, SGD_SM4_GCM, false, v.iv, v.aad, v.ct, {64}, &t, n, &rc);
                c.push_back({"stream prefix changed " + k, rc, static_cast<int>(SDR_SYMOPERR)});
                c.push_back({"one-shot prefix changed " + k, Dec(s, h, SGD_SM4_GCM, v.iv, v.aad, v.ct, t, n, &out),
                             static_cast<int>(SDR_SYMOPERR)});
                // The tag is taken afresh because its byte n - 1 was changed above. At n = 16 no
                // byte lies beyond the given length, so that round is a plain full-tag decryption.
                t = v.tag;
                if (n < 16) t[n] ^= 0x80;  // beyond the given length: not read
                c.push_back({"one-shot prefix " + k, Dec(s, h, SGD_SM4_GCM, v.iv, v.aad, v.ct, t, n, &out), SDR_OK});
                if (out != v.pt) c.push_back({"one-shot prefix output " + k, 1, 0});
              }
              return Check(c);
            }),
            "");
}

// A flipped bit of ciphertext, AAD or tag: the one-shot decryption fails
// with the back-end's code and its output is all zero; the stream's Final
// fails likewise.
TEST_P(SdfGcmEdges, FlippedBitsFailWithNothingLeft) {
  const bool soft = GetParam().soft;
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              Rfc8998 v;
              void *h = Key(s, v.key, soft);
              if (h == nullptr) return "key";
              std::string e;
              struct Flip {
                const char *name;
                Bytes *b;
                size_t at;
              };
              // Working copies, because the loop flips a bit in place through a pointer and flips
              // it back at the end of the round. Exactly one bit is therefore wrong at a time, and
              // a failure can be put down to the input named in the row. Tag bytes 0 and 15 cover
              // both ends of the comparison.
              Bytes ct = v.ct, aad = v.aad, tag = v.tag;
              for (const Flip &f : {Flip{"ciphertext", &ct, 33}, Flip{"AAD", &aad, 19}, Flip{"tag", &tag, 0},
                                    Flip{"tag end", &tag, 15}}) {
                (*f.b)[f.at] ^= 0x04;
                Bytes out;
                const int rc = Dec(s, h, SGD_SM4_GCM, v.iv, aad, ct, tag, 16, &out);
                if (rc != static_cast<int>(SDR_SYMOPERR) || !AllZero(out))
                  e += std::string(f.name) + ": one-shot " + std::to_string(rc) + "\n";
                int src = 0;
                // Stream takes the tag through a non-const pointer, so it gets a copy and the
                // flipped original stays as it is for the flip back.
                Bytes t = tag;
                (void)Stream(s, h, SGD_SM4_GCM, false, v.iv, aad, ct, {20, 44}, &t, 16, &src);
                if (src != static_cast<int>(SDR_SYMOPERR)) e += std::string(f.name) + ": stream " + std::to_string(src) + "\n";
                (*f.b)[f.at] ^= 0x04;
              }
              return e;
            }),
            "");
}

// A decryption stream whose tag does not match: Final fails and hands out
// none of the held-back plaintext (the last-part buffer as it was, its
// length 0), whether 1 or 15 bytes were held.
TEST_P(SdfGcmEdges, FailedFinalHandsOutNoPlaintext) {
  const bool soft = GetParam().soft;
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              Rfc8998 v;
              void *h = Key(s, v.key, soft);
              if (h == nullptr) return "key";
              std::string e;
              Bytes tag = v.tag;
              tag[3] ^= 0x10;
              // 49 is 3 * 16 + 1 and 63 is 3 * 16 + 15, the smallest and the largest remainder
              // that can be held back. The tag in the vector covers all 64 bytes, so it would not
              // fit these shorter texts even without the changed bit.
              for (uint32_t total : {49u, 63u}) {  // 1 and 15 bytes held at Final
                const std::string k = std::to_string(total);
                int rc = SDF_AuthDecInit(s, h, SGD_SM4_GCM, v.iv.data(), 12, v.aad.data(), 20, tag.data(), 16, total);
                Bytes o(80, 0);
                uint32_t n = 0;
                // Both Updates write to the start of the same buffer. Their plaintext is not
                // examined here, only that they succeed, so that the failure can come from Final
                // alone.
                if (rc == SDR_OK) rc = SDF_AuthDecUpdate(s, v.ct.data(), 20, o.data(), &n);
                if (rc == SDR_OK) rc = SDF_AuthDecUpdate(s, v.ct.data() + 20, total - 20, o.data(), &n);
                // The fill values differ from anything Final should leave: an untouched buffer
                // still reads 0xA5 throughout, while the length must have been changed from 0xDEAD
                // to 0. A Final that wrote plaintext and then wiped it with zeros would fail this
                // check too.
                Bytes last(16, 0xA5);
                uint32_t last_len = 0xDEAD;
                const int frc = SDF_AuthDecFinal(s, last.data(), &last_len);
                if (rc != SDR_OK || frc != static_cast<int>(SDR_SYMOPERR))
                  e += k + ": update " + std::to_string(rc) + " final " + std::to_string(frc) + "\n";
                if (last != Bytes(16, 0xA5) || last_len != 0)
                  e += k + ": final left " + Hexs(last) + " length " + std::to_string(last_len) + "\n";
              }
              return e;
            }),
            "");
}

// Each row spoils one argument of an otherwise valid call, so the code returned belongs to that
// argument. The table runs with no SM4 stream open; the rows after it then check which refusals a
// running stream survives and which end it.
TEST_P(SdfGcmEdges, Refusals) {
  const bool soft = GetParam().soft;
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              Rfc8998 v;
              // The handle hx holds the same key but belongs to a session on a second device
              // handle. Used with s it must be refused, which shows that a key handle counts only
              // in the session that made it.
              void *h = Key(s, v.key, soft), *other = nullptr, *d = nullptr, *hx = nullptr;
              if (h == nullptr) return "key";
              SDF_OpenDevice(&d);
              SDF_OpenSession(d, &other);
              hx = Key(other, v.key, soft);
              // The variable tl is an output of the encryption calls and the tag length given to
              // the decryption rows, so it starts at 16; at 0 those rows could be refused for the
              // length instead of the argument they name.
              Bytes iv = v.iv, iv16(16, 1), aad = v.aad, pt = v.pt, out(80), tag(16);
              uint32_t n = 0, tl = 16;
              const int IN = SDR_INARGERR, ALG = SDR_ALGMODNOTSUPPORT, STEP = SDR_STEPERR;
              // The wrappers fix what the rows don't vary: the session here, and for dec also the
              // key, the algorithm and the IV. Rows that need another session or a streaming call
              // spell out the SDF function.
              auto enc = [&](void *key, uint32_t alg, uint8_t *ivp, uint32_t ivl, uint8_t *a, uint32_t al, uint8_t *in,
                             uint32_t len, uint8_t *o, uint32_t *ol, uint8_t *t, uint32_t *tlp) {
                return SDF_AuthEnc(s, key, alg, ivp, ivl, a, al, in, len, o, ol, t, tlp);
              };
              auto dec = [&](uint8_t *a, uint32_t al, uint8_t *t, uint32_t *tlp, uint8_t *in, uint32_t len, uint8_t *o,
                             uint32_t *ol) {
                return SDF_AuthDec(s, h, SGD_SM4_GCM, iv.data(), 12, a, al, t, tlp, in, len, o, ol);
              };
              // Order matters in two places. The Update and Final rows expect SDR_STEPERR because
              // no stream has been opened yet, yet a decryption Final with only one of its two
              // pointers gives SDR_INARGERR even then, so the pointers are checked before the
              // step. The AES-GCM Init stands last because on the firmware path it succeeds and
              // leaves a stream open.
              std::vector<RcCase> c = {
                  {"no IV", enc(h, SGD_SM4_GCM, nullptr, 12, P(aad), 20, P(pt), 64, P(out), &n, P(tag), &tl), IN},
                  {"IV 16", enc(h, SGD_SM4_GCM, P(iv16), 16, P(aad), 20, P(pt), 64, P(out), &n, P(tag), &tl), IN},
                  {"no tag", enc(h, SGD_SM4_GCM, P(iv), 12, P(aad), 20, P(pt), 64, P(out), &n, nullptr, &tl), IN},
                  {"no tag length", enc(h, SGD_SM4_GCM, P(iv), 12, P(aad), 20, P(pt), 64, P(out), &n, P(tag), nullptr), IN},
                  {"AAD null with length", enc(h, SGD_SM4_GCM, P(iv), 12, nullptr, 20, P(pt), 64, P(out), &n, P(tag), &tl), IN},
                  {"id 0x402", enc(h, 0x402, P(iv), 12, P(aad), 20, P(pt), 64, P(out), &n, P(tag), &tl), ALG},
                  {"id SM4-CBC", enc(h, SGD_SM4_CBC, P(iv), 12, P(aad), 20, P(pt), 64, P(out), &n, P(tag), &tl), ALG},
                  {"length 0, data given", enc(h, SGD_SM4_GCM, P(iv), 12, P(aad), 20, P(pt), 0, nullptr, nullptr, P(tag), &tl), IN},
                  {"length 0, output given", enc(h, SGD_SM4_GCM, P(iv), 12, P(aad), 20, nullptr, 0, P(out), nullptr, P(tag), &tl), IN},
                  {"data, no output", enc(h, SGD_SM4_GCM, P(iv), 12, P(aad), 20, P(pt), 64, nullptr, &n, P(tag), &tl), IN},
                  {"data, no out length", enc(h, SGD_SM4_GCM, P(iv), 12, P(aad), 20, P(pt), 64, P(out), nullptr, P(tag), &tl), IN},
                  {"other session's key", enc(hx, SGD_SM4_GCM, P(iv), 12, P(aad), 20, P(pt), 64, P(out), &n, P(tag), &tl), IN},
                  {"null session", SDF_AuthEnc(nullptr, h, SGD_SM4_GCM, P(iv), 12, P(aad), 20, P(pt), 64, P(out), &n, P(tag), &tl), IN},
                  {"AES-GCM", enc(h, SGD_AES_GCM, P(iv), 12, P(aad), 20, P(pt), 64, P(out), &n, P(tag), &tl),
                   soft ? ALG : static_cast<int>(SDR_OK)},
                  {"dec AAD null with length", dec(nullptr, 20, P(tag), &tl, P(pt), 64, P(out), &n), IN},
                  {"dec no tag length", dec(P(aad), 20, P(tag), nullptr, P(pt), 64, P(out), &n), IN},
                  {"dec no tag", dec(P(aad), 20, nullptr, &tl, P(pt), 64, P(out), &n), IN},
                  {"dec length 0, data given", dec(P(aad), 20, P(tag), &tl, P(pt), 0, nullptr, nullptr), IN},
                  {"dec no output", dec(P(aad), 20, P(tag), &tl, P(pt), 64, nullptr, &n), IN},
                  {"Init no IV", SDF_AuthEncInit(s, h, SGD_SM4_GCM, nullptr, 12, P(aad), 20, 64), IN},
                  {"Init IV 16", SDF_AuthEncInit(s, h, SGD_SM4_GCM, P(iv16), 16, P(aad), 20, 64), IN},
                  {"Init AAD null", SDF_AuthEncInit(s, h, SGD_SM4_GCM, P(iv), 12, nullptr, 20, 64), IN},
                  {"Init id 0x402", SDF_AuthEncInit(s, h, 0x402, P(iv), 12, P(aad), 20, 64), ALG},
                  {"Init other's key", SDF_AuthEncInit(s, hx, SGD_SM4_GCM, P(iv), 12, P(aad), 20, 64), IN},
                  {"DecInit no tag", SDF_AuthDecInit(s, h, SGD_SM4_GCM, P(iv), 12, P(aad), 20, nullptr, 16, 64), IN},
                  {"DecInit AAD null", SDF_AuthDecInit(s, h, SGD_SM4_GCM, P(iv), 12, nullptr, 20, P(tag), 16, 64), IN},
                  {"Update before Init", SDF_AuthEncUpdate(s, P(pt), 16, P(out), &n), STEP},
                  {"Dec Update before Init", SDF_AuthDecUpdate(s, P(pt), 16, P(out), &n), STEP},
                  {"Final before Init", SDF_AuthEncFinal(s, P(out), &n, P(tag), &tl), STEP},
                  {"Dec Final before Init", SDF_AuthDecFinal(s, P(out), &n), STEP},
                  {"Dec Final out, no length", SDF_AuthDecFinal(s, P(out), nullptr), IN},
                  {"Dec Final length, no out", SDF_AuthDecFinal(s, nullptr, &n), IN},
                  {"AES-GCM Init", SDF_AuthEncInit(s, h, SGD_AES_GCM, P(iv), 12, P(aad), 20, 0),
                   soft ? ALG : static_cast<int>(SDR_OK)},
              };
              // Ends the AES-GCM stream that the last row opened on the firmware path. Left open,
              // it would hold the encryption context and the SM4 Init below would wait for it
              // until the time-out. Its total is 0, so Final needs no last-part buffer.
              if (!soft) c.push_back({"AES-GCM Final", SDF_AuthEncFinal(s, nullptr, nullptr, P(tag), &tl), SDR_OK});
              // A Final with one last-part pointer is refused before it takes
              // the context: the stream goes on.
              c.push_back({"Init", SDF_AuthEncInit(s, h, SGD_SM4_GCM, P(iv), 12, P(aad), 20, 60), SDR_OK});
              // Of these 40 bytes two blocks, 32 bytes, come out and 8 are held, which is why the
              // next accepted Update writes at offset 32.
              c.push_back({"Update 40", SDF_AuthEncUpdate(s, P(pt), 40, P(out), &n), SDR_OK});
              c.push_back({"Final out, no length", SDF_AuthEncFinal(s, P(out), nullptr, P(tag), &tl), IN});
              c.push_back({"Final no tag", SDF_AuthEncFinal(s, P(out), &n, nullptr, &tl), IN});
              // An Update of no bytes is accepted with null pointers and changes nothing.
              c.push_back({"Update 0", SDF_AuthEncUpdate(s, nullptr, 0, nullptr, nullptr), SDR_OK});
              // The refused 8 bytes must not count towards the total of 60: 40 + 20 fits exactly,
              // whereas 40 + 8 + 20 would make the next Update go beyond it.
              c.push_back({"Update no output", SDF_AuthEncUpdate(s, P(pt), 8, nullptr, &n), IN});
              // The 8 held bytes and these 20 make 28: one block comes out and 12 bytes stay for
              // Final.
              c.push_back({"Update 20", SDF_AuthEncUpdate(s, P(pt) + 40, 20, P(out) + 32, &n), SDR_OK});
              // Leaving out both last-part pointers is valid only when nothing is held. Unlike the
              // refusals above, this one has already taken the context, so the stream is gone and
              // the next Final finds none.
              c.push_back({"Final no last part, 12 held", SDF_AuthEncFinal(s, nullptr, nullptr, P(tag), &tl),
                           static_cast<int>(SDR_OUTARGERR)});
              c.push_back({"Final after", SDF_AuthEncFinal(s, P(out), &n, P(tag), &tl), STEP});
              // Data length 0 and no pointers: the tag over the AAD alone.
              Bytes want_tag;
              (void)RefSm4(v.key, v.iv, v.aad, {}, &want_tag);
              // Null pointers with length 0 are the accepted form of an empty text; the table
              // above refuses length 0 when either a data or an output pointer is given.
              c.push_back({"AAD only", enc(h, SGD_SM4_GCM, P(iv), 12, P(aad), 20, nullptr, 0, nullptr, nullptr, P(tag), &tl),
                           SDR_OK});
              if (tag != want_tag || tl != 16) c.push_back({"AAD only tag", 1, 0});
              SDF_CloseDevice(d);
              return Check(c);
            }),
            "");
}

// The total announced at Init: an Update beyond it is refused and the
// stream goes on; a Final short of it abandons the stream, and a new Init
// succeeds at once.
TEST_P(SdfGcmEdges, TotalLength) {
  const bool soft = GetParam().soft;
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              Rfc8998 v;
              void *h = Key(s, v.key, soft);
              if (h == nullptr) return "key";
              // The pattern is longer than the announced 40 bytes so that the oversized Updates
              // have real input to read. The reference covers the first 40 only, the bytes that
              // end up accepted.
              Bytes in = Pattern(50, 1), out(80), tag(16), want_tag;
              const Bytes want = RefSm4(v.key, v.iv, v.aad, Bytes(in.begin(), in.begin() + 40), &want_tag);
              uint32_t n = 0, m = 0, tl = 0;
              // The sums against the total of 40: 50 is too many, 16 fits, 16 + 25 = 41 is one too
              // many, and 16 + 24 = 40 fits exactly. A refused Update that was counted, or that
              // kept some of its bytes, would upset the later rows or the output compared below.
              std::vector<RcCase> c = {
                  {"Init 40", SDF_AuthEncInit(s, h, SGD_SM4_GCM, v.iv.data(), 12, v.aad.data(), 20, 40), SDR_OK},
                  {"Update 50", SDF_AuthEncUpdate(s, in.data(), 50, out.data(), &n), SDR_INARGERR},
                  {"Update 16", SDF_AuthEncUpdate(s, in.data(), 16, out.data(), &n), SDR_OK},
                  {"Update 25", SDF_AuthEncUpdate(s, in.data() + 16, 25, out.data() + n, &m), SDR_INARGERR},
                  {"Update 24", SDF_AuthEncUpdate(s, in.data() + 16, 24, out.data() + n, &m), SDR_OK},
              };
              // The pieces add up as 16 from the first accepted Update, 16 from the second, which
              // holds back 8, and those 8 from Final: 40 in all.
              uint32_t k = 0;
              c.push_back({"Final", SDF_AuthEncFinal(s, out.data() + n + m, &k, tag.data(), &tl), SDR_OK});
              out.resize(n + m + k);
              if (out != want || tag != want_tag) c.push_back({"after a refused Update", 1, 0});
              c.push_back({"Init 40 again", SDF_AuthEncInit(s, h, SGD_SM4_GCM, v.iv.data(), 12, v.aad.data(), 20, 40),
                           SDR_OK});
              out.assign(80, 0);
              c.push_back({"Update 16", SDF_AuthEncUpdate(s, in.data(), 16, out.data(), &n), SDR_OK});
              // Only 16 of the 40 announced bytes have been given. This refusal ends the stream,
              // so the Update after it gets SDR_STEPERR as well, and the Init after that need not
              // wait.
              c.push_back({"Final short", SDF_AuthEncFinal(s, out.data(), &n, tag.data(), &tl), SDR_STEPERR});
              c.push_back({"Update after", SDF_AuthEncUpdate(s, in.data(), 16, out.data(), &n), SDR_STEPERR});
              // A total of 0 is a complete stream without any Update; its tag covers the AAD alone
              // and is compared with the reference below.
              c.push_back({"new Init", SDF_AuthEncInit(s, h, SGD_SM4_GCM, v.iv.data(), 12, v.aad.data(), 20, 0), SDR_OK});
              c.push_back({"its Final", SDF_AuthEncFinal(s, nullptr, nullptr, tag.data(), &tl), SDR_OK});
              Bytes aad_tag;
              (void)RefSm4(v.key, v.iv, v.aad, {}, &aad_tag);
              if (tag != aad_tag) c.push_back({"total 0 tag", 1, 0});
              // The same rule for decryption: Final with 0 of 64 bytes given is a step error, not
              // a tag mismatch.
              c.push_back({"Dec Init 64", SDF_AuthDecInit(s, h, SGD_SM4_GCM, v.iv.data(), 12, v.aad.data(), 20,
                                                          v.tag.data(), 16, 64),
                           SDR_OK});
              c.push_back({"Dec Final short", SDF_AuthDecFinal(s, out.data(), &n), SDR_STEPERR});
              return Check(c);
            }),
            "");
}

// A key handle destroyed between the steps: the next step ends the stream
// with SDR_INARGERR (nothing read through the handle), the context is idle
// again and a new Init with another key works.
TEST_P(SdfGcmEdges, KeyDestroyedMidStream) {
  const bool soft = GetParam().soft;
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              Rfc8998 v;
              Bytes pt = v.pt, out(80), tag(16);
              uint32_t n = 0, tl = 0;
              std::vector<RcCase> c;
              for (int at_final = 0; at_final < 2; ++at_final) {
                const std::string w = at_final != 0 ? "before Final: " : "before Update: ";
                // Two handles to the same key: h is destroyed in mid-stream, and h2 then runs the
                // new stream, whose result can be checked against the same vector.
                void *h = Key(s, v.key, soft), *h2 = Key(s, v.key, soft);
                if (h == nullptr || h2 == nullptr) return "key";
                // The total suits the step under test. Before Final it is 20, already reached by
                // the one Update; before the second Update it is 64, which 20 + 44 fills exactly.
                // The destroyed key is then the only reason left for the step to fail.
                c.push_back({w + "Init", SDF_AuthEncInit(s, h, SGD_SM4_GCM, v.iv.data(), 12, v.aad.data(), 20,
                                                         at_final != 0 ? 20u : 64u),
                             SDR_OK});
                c.push_back({w + "Update", SDF_AuthEncUpdate(s, pt.data(), 20, out.data(), &n), SDR_OK});
                c.push_back({w + "destroy", SDF_DestroyKey(s, h), SDR_OK});
                c.push_back({w + "next step",
                             at_final != 0 ? SDF_AuthEncFinal(s, out.data(), &n, tag.data(), &tl)
                                           : SDF_AuthEncUpdate(s, pt.data() + 20, 44, out.data(), &n),
                             SDR_INARGERR});
                // SDR_STEPERR rather than SDR_INARGERR shows that the failed step has already
                // closed the stream, not merely refused the key once more.
                c.push_back({w + "Final after", SDF_AuthEncFinal(s, out.data(), &n, tag.data(), &tl), SDR_STEPERR});
                Bytes t;
                int rc = 0;
                // This Init would wait and time out if the failed step had kept the encryption
                // context.
                const Bytes ct = Stream(s, h2, SGD_SM4_GCM, true, v.iv, v.aad, v.pt, {64}, &t, 16, &rc);
                c.push_back({w + "new stream", rc, SDR_OK});
                if (ct != v.ct || t != v.tag) c.push_back({w + "new stream output", 1, 0});
                SDF_DestroyKey(s, h2);
              }
              return Check(c);
            }),
            "");
}

// Streams left open with AAD copies, software GCM state and held bytes in
// both directions: closing the session releases them (the ASan build
// checks for leaks right after the close).
TEST_P(SdfGcmEdges, SessionClosedMidStream) {
  const bool soft = GetParam().soft;
  EXPECT_EQ(m_.WithSession([&](void *s0) -> std::string {
              Rfc8998 v;
              void *d = nullptr, *s = nullptr;
              (void)s0;
              // The test opens a session of its own so that it can close it, and look for leaks,
              // while the body is still running; the session passed in is left alone.
              if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
              void *h = Key(s, v.key, soft);
              if (h == nullptr) return "key";
              Bytes out(80);
              uint32_t n = 0;
              std::string e;
              // After 20 of 64 bytes the encryption stream holds 4 bytes besides its state. The
              // decryption stream below is opened while this one is still running, so the close
              // has both to release.
              if (SDF_AuthEncInit(s, h, SGD_SM4_GCM, v.iv.data(), 12, v.aad.data(), 20, 64) != SDR_OK ||
                  SDF_AuthEncUpdate(s, v.pt.data(), 20, out.data(), &n) != SDR_OK)
                e += "enc stream\n";
              if (SDF_AuthDecInit(s, h, SGD_SM4_GCM, v.iv.data(), 12, v.aad.data(), 20, v.tag.data(), 16, 64) != SDR_OK)
                e += "dec stream\n";
              if (SDF_CloseSession(s) != SDR_OK) e += "close\n";
              SDF_CloseDevice(d);
              if (GCM_LEAK_CHECK()) e += "leak after close\n";
              return e;
            }),
            "");
}

// Firmware steps failing by injected status: a failed start or update is
// not counted, so a Final right after it is refused (SDR_STEPERR) rather
// than tagging data never processed; the same Update retried goes on to
// the right result.
TEST(SdfGcmInjected, FailedUpdatesDoNotCount) {
  // The first path is used with soft set to false for the key: the injected status acts on
  // firmware commands, so the stream has to run through them.
  sym::SymMachine m(GcmConfig(kPaths[0]));
  EXPECT_EQ(m.WithSession([&](void *s) -> std::string {
              Rfc8998 v;
              void *h = Key(s, v.key, false);
              if (h == nullptr) return "key";
              Bytes pt = v.pt, out(96), tag(16);
              uint32_t n = 0, k = 0, tl = 0;
              std::vector<RcCase> c;
              for (const char *sub : {"0x111b", "0x111c"}) {
                const std::string w = std::string(sub) + ": ";
                // The 0x111b command is made to fail on the first Update, after an Init that
                // succeeded, so the stream reaches the firmware only when data arrives. For 0x111c
                // the first 32 bytes go through, and the failure meets the second half.
                const bool at_start = std::string(sub) == "0x111b";
                c.push_back({w + "Init", SDF_AuthEncInit(s, h, SGD_SM4_GCM, v.iv.data(), 12, v.aad.data(), 20, 64), SDR_OK});
                if (!at_start) c.push_back({w + "first Update", SDF_AuthEncUpdate(s, pt.data(), 32, out.data(), &n), SDR_OK});
                // Set just before the Update that is to fail. The trailing 5 is the status, which
                // must reach the caller as convert_to_sdf_err(5).
                m.Ctl(std::string("psp km status ") + sub + " 1 5");
                const uint32_t from = at_start ? 0 : 32;
                c.push_back({w + "failing Update", SDF_AuthEncUpdate(s, pt.data() + from, 64 - from, out.data() + from, &k),
                             static_cast<int>(convert_to_sdf_err(5))});
                // Only 0 or 32 of the 64 bytes were accepted, so this counts as a Final short of
                // the total. It also ends the stream, which lets the next Init start at once.
                c.push_back({w + "Final", SDF_AuthEncFinal(s, out.data(), &k, tag.data(), &tl), SDR_STEPERR});
                // Again, the failing step retried.
                c.push_back({w + "Init again", SDF_AuthEncInit(s, h, SGD_SM4_GCM, v.iv.data(), 12, v.aad.data(), 20, 64),
                             SDR_OK});
                if (!at_start) c.push_back({w + "first Update again", SDF_AuthEncUpdate(s, pt.data(), 32, out.data(), &n), SDR_OK});
                m.Ctl(std::string("psp km status ") + sub + " 1 5");
                (void)SDF_AuthEncUpdate(s, pt.data() + from, 64 - from, out.data() + from, &k);
                // The same bytes again at the same offsets. Had the failed attempt been counted,
                // the sum would be 128, or 96 with the first 32 accepted, and the retry would be
                // refused as beyond 64.
                c.push_back({w + "retried Update", SDF_AuthEncUpdate(s, pt.data() + from, 64 - from, out.data() + from, &k),
                             SDR_OK});
                uint32_t last = 0;
                c.push_back({w + "Final after retry", SDF_AuthEncFinal(s, out.data() + 64, &last, tag.data(), &tl), SDR_OK});
                // Cut to the 64 bytes of the vector for the comparison, then grown back to 96 so
                // that the next round again has room behind offset 64 for Final's last part. The
                // length of that part must be 0, as 64 is a whole number of blocks.
                out.resize(64);
                if (out != v.ct || tag != v.tag || last != 0) c.push_back({w + "output after retry", 1, 0});
                out.resize(96);
              }
              return Check(c);
            }),
            "");
}

// A second Init before Final waits for the context and gives up after the
// SDF time-out (300 ms here), the stream still open; its Final ends it.
TEST(SdfGcmWait, SecondInitTimesOut) {
  sym::SymMachine m(GcmConfig(kPaths[0]));
  EXPECT_EQ(InChild([&]() -> std::string {
              // Set before the device is opened, ahead of all the SDF calls of this test.
              setenv("ZOR_TIMEOUT_MS", "300", 1);
              void *d = nullptr, *s = nullptr;
              if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
              Rfc8998 v;
              void *h = Key(s, v.key, false);
              Bytes tag(16);
              uint32_t tl = 0;
              std::string e;
              if (SDF_AuthEncInit(s, h, SGD_SM4_GCM, v.iv.data(), 12, nullptr, 0, 0) != SDR_OK) e += "first Init\n";
              // Succeeds at once although an encryption stream is open: the two directions don't
              // share a context, so only an Init of the same direction has to wait.
              if (SDF_AuthDecInit(s, h, SGD_SM4_GCM, v.iv.data(), 12, nullptr, 0, v.tag.data(), 16, 0) != SDR_OK)
                e += "decryption Init\n";
              if (SDF_AuthEncInit(s, h, SGD_SM4_GCM, v.iv.data(), 12, nullptr, 0, 0) != static_cast<int>(SDR_EXT_TIMEOUT))
                e += "second Init did not time out\n";
              // Shows that the Init that timed out did no harm to the stream it waited for. With a
              // total of 0 nothing is held, so no last-part buffer is needed.
              if (SDF_AuthEncFinal(s, nullptr, nullptr, tag.data(), &tl) != SDR_OK) e += "Final\n";
              SDF_CloseDevice(d);
              return e;
            }),
            "");
}

// Runs each SdfGcmEdges test once for each entry of kPaths. The entry's name becomes part of the
// test name, so GoogleTest needs it to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, SdfGcmEdges, testing::ValuesIn(kPaths),
                         [](const testing::TestParamInfo<Path> &i) { return std::string(i.param.name); });

}  // namespace
