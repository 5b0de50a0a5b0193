// labels: sim;mp
// SM2 operations of the SDF layer against the simulated key-management
// service: signatures on every route (direct, through the ring, with a
// caller's key) verified by OpenSSL, OpenSSL's signatures verified here;
// OpenSSL ciphertexts decrypted at the block-size edges with both device
// key pairs from a read-only record; tampered and off-curve ciphertexts,
// lengths above the bound, call failures kept apart from refused
// requests, a held command past the time-out, and the argument edge cases
// as a table. Oracles: OpenSSL 3 and the simulator's key store.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/sim/sdf_sm2_support.h"

namespace {

using namespace qlx::test::sdf;

// Each test gets a fresh simulated machine through this fixture. The session lambdas return text:
// a step the rest depends on returns at once with its name, while wrong results are appended to
// err, so one run can show several of them. An empty string means the test passed.
class SdfSm2 : public testing::Test {
 protected:
  // Members are initialised in the order they are declared, and p5_ and q5_ are computed from d5_
  // and e5_. The private keys must therefore stay declared ahead of the public ones.
  SdfSm2() : m_(Config()), d5_(FromHex(kSignD)), e5_(FromHex(kEncD)), p5_(Sm2Pub(d5_)), q5_(Sm2Pub(e5_)) {}
  Sm2Machine m_;
  Bytes d5_, e5_, p5_, q5_;  // private and public keys of index 5 (sign, encrypt)
};

// Gives every tag its own digest: 37 is odd, so tag * 37 modulo 256 differs for all 256 tags. Tag
// 1 starts at byte 37, tag 9 at 77 (333 - 256).
Bytes Digest(uint8_t tag) {
  Bytes e(32);
  for (int i = 0; i < 32; ++i) e[i] = static_cast<uint8_t>(tag * 37 + i);
  return e;
}

// A signature into a 0xFF-filled record: first halves of r and s zero
// and r || s valid under |pub| per OpenSSL.
std::string CheckSig(const ECCSignature &s, const Bytes &pub, const Bytes &e, const char *route) {
  // The fields hold 64 bytes with the 32-byte number in the last half. Bytes the call did not
  // write would still be 0xFF and are caught here, although OpenSSL is only handed the second
  // halves.
  for (int i = 0; i < 32; ++i)
    if (s.r[i] != 0 || s.s[i] != 0) return std::string(route) + ": first halves not zero\n";
  const Bytes rs = RawSig(s);
  return sm2test::OsslVerify(pub.data(), e.data(), rs.data()) ? "" : std::string(route) + ": OpenSSL refuses\n";
}

// The tag rises with each new digest: 1 for the direct route, 2 for the ring, 3 shared by the
// caller's-key calls and the OpenSSL signature, 4 once the ring is full. A signature left over
// from an earlier digest cannot pass for a later one.
TEST_F(SdfSm2, SignaturesOnEveryRoute) {
  // The key OpenSSL verifies with comes from the store dump.
  std::string dump = m_.Ctl("psp km dump secrets");
  // An ASSERT, because every later check uses p5_, which is derived from kSignD. If the store held
  // another key, those checks would fail for a reason unrelated to signing.
  ASSERT_NE(dump.find("material=" + kSignD), std::string::npos);
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              std::string err;
              uint8_t tag = 1;
              for (uint32_t level : {1u, 8u}) {  // direct, then through sub-ring 0
                FixLevel(SDF_RING_ECC_SIGN, level);
                Bytes e = Digest(tag++);
                ECCSignature sig;
                std::memset(&sig, 0xFF, sizeof sig);
                if (SDF_InternalSign_ECC(s, 5, e.data(), 32, &sig) != SDR_OK) return "sign level " + std::to_string(level);
                err += CheckSig(sig, p5_, e, level == 1 ? "direct" : "ring");
              }
              ECCrefPrivateKey k = PrivRecord(d5_);
              Bytes e = Digest(tag++);
              ECCSignature sig;
              std::memset(&sig, 0xFF, sizeof sig);
              if (SDF_ExternalSign_ECC(s, SGD_SM2_1, &k, e.data(), 32, &sig) != SDR_OK) return "external sign";
              err += CheckSig(sig, p5_, e, "external");
              // The refill matters most here: key and digest are the same as for the call before,
              // so the old signature would still verify if this call returned SDR_OK without
              // writing anything.
              std::memset(&sig, 0xFF, sizeof sig);
              if (SDF_ExternalSign_ECC_OLD(s, SGD_SM2_1, &k, e.data(), 32, &sig) != SDR_OK) return "external old";
              err += CheckSig(sig, p5_, e, "external old");
              // OpenSSL's signature through SDF, external and by index.
              uint8_t rs[64];
              // The opposite direction: OpenSSL signs and SDF verifies, once with the public key
              // passed in and once with the key found by index 5. Both must accept the same
              // signature.
              if (!sm2test::OsslSign(d5_.data(), p5_.data(), e.data(), rs)) return "OpenSSL sign";
              ECCSignature os = SigRecord(rs);
              ECCrefPublicKey pub = PubRecord(p5_);
              if (SDF_ExternalVerify_ECC(s, SGD_SM2_1, &pub, e.data(), 32, &os) != SDR_OK) err += "external verify\n";
              if (SDF_InternalVerify_ECC(s, 5, e.data(), 32, &os) != SDR_OK) err += "internal verify\n";
              // Byte 63 is the last byte of s, so this changes the number by one. The answer must
              // be exactly SDR_VERIFYERR, not just some error.
              os.s[63] ^= 1;
              if (SDF_ExternalVerify_ECC(s, SGD_SM2_1, &pub, e.data(), 32, &os) != SDR_VERIFYERR) err += "bad sig\n";
              // Ring full: requests nobody serves fill sub-ring 0 (the last
              // use of the ring in this process), then a signature goes
              // directly as a batch of one.
              FixLevel(SDF_RING_ECC_SIGN, 8);
              // The content is irrelevant because no caller waits for these entries. The loop ends
              // when ring_enqueue returns a negative value; the bound of 5000 keeps it finite
              // should that never happen.
              uint8_t junk[64] = {};
              int posted = 0;
              while (ring_enqueue(SDF_RING_ECC_SIGN, junk) >= 0 && posted < 5000) ++posted;
              // Proves the precondition of the last signature. With SDF_RING_MIN_FREE or more
              // slots left, the request could still take the ring and the direct fallback would go
              // untested.
              if (posted < 3900 || sdf_ring_free_space(SDF_RING_ECC_SIGN) >= SDF_RING_MIN_FREE) return "not full";
              e = Digest(tag++);
              std::memset(&sig, 0xFF, sizeof sig);
              if (SDF_InternalSign_ECC(s, 5, e.data(), 32, &sig) != SDR_OK) return "sign with the ring full";
              err += CheckSig(sig, p5_, e, "ring full");
              return err;
            }),
            "");
}

TEST_F(SdfSm2, DecryptsOpenSslCiphertexts) {
  // Taken as a baseline, since the check at the end compares the growth of the command count and
  // not its absolute value.
  const size_t before = m_.Sent("0x110c");
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              std::string err;
              const long page = sysconf(_SC_PAGESIZE);
              // mprotect works on whole pages, so the 168-byte head plus the longest C of 4096
              // bytes is rounded up. With 4096-byte pages, 4264 becomes 8192. A plain vector would
              // not be page-aligned.
              const size_t size = (168 + 4096 + page - 1) / page * page;
              void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
              if (map == MAP_FAILED) return "mmap";
              auto *buf = static_cast<uint8_t *>(map);
              for (uint32_t level : {1u, 8u}) {
                FixLevel(SDF_RING_ECC_DECRYPT, level);
                for (uint32_t alg : {SGD_SM2_1, SGD_SM2_3}) {
                  for (uint32_t L : {1u, 428u, 429u, 4096u}) {
                    const std::string what = "level " + std::to_string(level) + " alg " + std::to_string(alg) +
                                             " L " + std::to_string(L) + ": ";
                    Bytes m(L);
                    // The pattern depends on position and length and repeats only after 256 bytes,
                    // so a block of plaintext that is shifted by less than that shows up in the
                    // comparison.
                    for (uint32_t i = 0; i < L; ++i) m[i] = static_cast<uint8_t>(i * 7 + L);
                    // The algorithm id selects the key pair of index 5: SGD_SM2_1 goes with the
                    // signing pair, SGD_SM2_3 with the encryption pair. The ciphertext must be
                    // made for the matching public key or the decryption is refused.
                    const Bytes raw = sm2test::OsslEncrypt((alg == SGD_SM2_1 ? p5_ : q5_).data(), m);
                    // The raw form is C1 as two 32-byte coordinates, the 32-byte C3, and C2 as
                    // long as the message, so L = 1 gives 97 bytes.
                    if (raw.size() != 96 + L) return what + "OpenSSL encrypt";
                    // The previous round left the pages read-only; without this call, filling the
                    // next record would fault.
                    mprotect(map, size, PROT_READ | PROT_WRITE);
                    CipherRecord(raw, buf);
                    // Covers the head and all of C, 168 + L bytes, and is taken before the call so
                    // that the record can be compared byte for byte afterwards.
                    const Bytes copy(buf, buf + 168 + L);
                    mprotect(map, size, PROT_READ);  // the record is only read
                    Bytes out(L + 16, 0xEE);
                    // Starts at 0, which is none of the tested lengths, so n == L holds only if
                    // the call reported the length itself.
                    uint32_t n = 0;
                    const int rc =
                        SDF_InternalDecrypt_ECC(s, 5, alg, reinterpret_cast<ECCCipher *>(buf), out.data(), &n);
                    if (rc != SDR_OK || n != L || !std::equal(m.begin(), m.end(), out.begin()))
                      err += what + "decrypt " + std::to_string(rc) + "\n";
                    if (!std::equal(copy.begin(), copy.end(), buf)) err += what + "record changed\n";
                    if (alg == SGD_SM2_3 && level == 1) {  // the same with the caller's key
                      // Done at level 1 only, so once for each length. The private key e5_ belongs
                      // to q5_, for which this record was encrypted, and n is cleared because it
                      // still holds L from the device call.
                      ECCrefPrivateKey k = PrivRecord(e5_);
                      n = 0;
                      if (SDF_ExternalDecrypt_ECC(s, SGD_SM2_3, &k, reinterpret_cast<ECCCipher *>(buf), out.data(),
                                                  &n) != SDR_OK ||
                          n != L || !std::equal(m.begin(), m.end(), out.begin()))
                        err += what + "external decrypt\n";
                    }
                  }
                }
              }
              munmap(map, size);
              return err;
            }),
            "");
  // Two levels, two algorithms and four lengths make 16. The four decryptions with the caller's
  // key must not add to this count.
  EXPECT_EQ(m_.Sent("0x110c"), before + 16);  // one command per device decryption
}

// Three refusals at different stages: a wrong C3 is found by decrypting, a bad C1 before a command
// is sent, and an excessive length before the data is touched. The first two give SDR_EXT_DECDATA,
// the last SDR_INARGERR.
TEST_F(SdfSm2, RefusedCiphertexts) {
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              std::string err;
              // One repeated byte value makes leaked plaintext easy to spot: out starts as zeros,
              // so a 0x5A in its first 40 bytes can only have come from a decryption.
              Bytes m(40, 0x5A);
              const Bytes raw = sm2test::OsslEncrypt(q5_.data(), m);
              std::vector<uint8_t> buf(168 + 40);
              Bytes out(64);
              uint32_t n = 0;
              auto *c = reinterpret_cast<ECCCipher *>(buf.data());
              for (uint32_t level : {1u, 8u}) {
                FixLevel(SDF_RING_ECC_DECRYPT, level);
                // The record is rebuilt in each round because the tampering is an XOR: applied a
                // second time to the same record it would restore the correct C3.
                CipherRecord(raw, buf.data());
                c->M[3] ^= 0x10;  // C3 tampered
                if (SDF_InternalDecrypt_ECC(s, 5, SGD_SM2_3, c, out.data(), &n) != SDR_EXT_DECDATA) err += "C3\n";
                for (uint8_t b : Bytes(out.begin(), out.begin() + 40))
                  if (b == 0x5A) {
                    err += "plaintext of a refused ciphertext\n";
                    break;
                  }
              }
              // C1 off the curve: refused before anything is sent.
              CipherRecord(raw, buf.data());
              // For a given x only two values of y lie on the curve, y and p - y, so in practice
              // changing the last bit of y leaves the curve.
              c->y[63] ^= 1;
              const size_t sent = m_.Sent("0x110c");
              if (SDF_InternalDecrypt_ECC(s, 5, SGD_SM2_3, c, out.data(), &n) != SDR_EXT_DECDATA) err += "C1\n";
              if (m_.Sent("0x110c") != sent) err += "an off-curve C1 was sent\n";
              // L above one request: refused before any allocation (the
              // record holds no such C; nothing past its head is read).
              CipherRecord(raw, buf.data());
              ECCrefPrivateKey k = PrivRecord(e5_);
              ECCrefPublicKey pub = PubRecord(q5_);
              // The lengths aim at the sum with the 168-byte head. In 32 bits 0xFFFFFFFF wraps to
              // 167, 0x7FFFFFAC passes the largest signed value, and 2097080 - 167 gives 2097081,
              // one above the bound.
              for (uint32_t L : {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFACu, 2097080u - 167u}) {
                c->L = L;
                if (SDF_InternalDecrypt_ECC(s, 5, SGD_SM2_3, c, out.data(), &n) != SDR_INARGERR)
                  err += "internal L " + std::to_string(L) + "\n";
                if (SDF_ExternalDecrypt_ECC(s, SGD_SM2_3, &k, c, out.data(), &n) != SDR_INARGERR)
                  err += "external L " + std::to_string(L) + "\n";
                // out has only 64 bytes, so the length must be refused before the message is read.
                // This call comes last in the round because c is its output, while the decryptions
                // take c as input.
                if (SDF_ExternalEncrypt_ECC(s, SGD_SM2_3, &pub, out.data(), L, c) != SDR_INARGERR)
                  err += "encrypt L " + std::to_string(L) + "\n";
              }
              return err;
            }),
            "");
}

TEST_F(SdfSm2, EncryptsForOpenSsl) {
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              std::string err;
              for (uint32_t L : {1u, 32u, 1000u}) {
                Bytes m(L, static_cast<uint8_t>(L));
                // Filled with 0xFF so that the loop over x and y below can tell leading zeros
                // written by the call from bytes it left alone.
                std::vector<uint8_t> buf(168 + L, 0xFF);
                auto *c = reinterpret_cast<ECCCipher *>(buf.data());
                ECCrefPublicKey pub = PubRecord(q5_);
                Bytes back;
                if (SDF_ExternalEncrypt_ECC(s, SGD_SM2_3, &pub, m.data(), L, c) != SDR_OK || c->L != L ||
                    !sm2test::OsslDecrypt(e5_.data(), q5_.data(), RawCipher(c), &back) || back != m)
                  err += "external " + std::to_string(L) + "\n";
                for (int i = 0; i < 32; ++i)
                  if (c->x[i] != 0 || c->y[i] != 0) {
                    err += "x, y not right-aligned\n";
                    break;
                  }
                // Both calls encrypt the same message for the same key, so the external result
                // would also satisfy the next check. Clearing the record makes sure that the
                // internal call produced what is decrypted.
                std::fill(buf.begin(), buf.end(), 0);
                // Decrypting with e5_ also shows that index 5 stands for the encryption key pair
                // here, not the signing pair.
                if (SDF_InternalEncrypt_ECC(s, 5, m.data(), L, c) != SDR_OK ||
                    !sm2test::OsslDecrypt(e5_.data(), q5_.data(), RawCipher(c), &back) || back != m)
                  err += "internal " + std::to_string(L) + "\n";
              }
              return err;
            }),
            "");
}

// A failing call is its own code; only a refused request is a bad
// signature or a refused encryption.
TEST_F(SdfSm2, CallFailuresKeptApartFromRefusals) {
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              std::string err;
              const Bytes e = Digest(9);
              uint8_t rs[64];
              sm2test::OsslSign(d5_.data(), p5_.data(), e.data(), rs);
              ECCSignature sig = SigRecord(rs);
              ECCrefPublicKey pub = PubRecord(p5_);
              m_.Ctl("psp km status 0x1121 1 12");  // the frame fails
              int rc = SDF_ExternalVerify_ECC(s, SGD_SM2_1, &pub, const_cast<uint8_t *>(e.data()), 32, &sig);
              // The signature is valid, so SDR_VERIFYERR would tell the caller that a good
              // signature is bad when in fact nothing was checked. Any other error code is
              // accepted.
              if (rc == SDR_OK || rc == SDR_VERIFYERR) err += "verify call failure: " + std::to_string(rc) + "\n";
              m_.Ctl("psp km engine 0x1121 0 7");  // the request is refused
              if (SDF_ExternalVerify_ECC(s, SGD_SM2_1, &pub, const_cast<uint8_t *>(e.data()), 32, &sig) !=
                  SDR_VERIFYERR)
                err += "verify refusal\n";
              // The same signature must now pass, which shows that the two injected failures are
              // used up and have left nothing behind.
              if (SDF_ExternalVerify_ECC(s, SGD_SM2_1, &pub, const_cast<uint8_t *>(e.data()), 32, &sig) != SDR_OK)
                err += "verify after\n";
              Bytes m(16, 1);
              std::vector<uint8_t> buf(168 + 16);
              auto *c = reinterpret_cast<ECCCipher *>(buf.data());
              m_.Ctl("psp km status 0x1118 1 12");
              rc = SDF_ExternalEncrypt_ECC(s, SGD_SM2_3, &pub, m.data(), 16, c);
              if (rc == SDR_OK || rc == SDR_ENCDATAERR) err += "encrypt call failure: " + std::to_string(rc) + "\n";
              m_.Ctl("psp km overlong 0x1118 on");  // the request's answer is refused
              rc = SDF_ExternalEncrypt_ECC(s, SGD_SM2_3, &pub, m.data(), 16, c);
              if (rc != SDR_ENCDATAERR) err += "encrypt refusal: " + std::to_string(rc) + "\n";
              // Unlike the failures injected above, this one stays on until it is switched off, so
              // it has to be cleared before the final call that must succeed.
              m_.Ctl("psp km overlong 0x1118 off");
              if (SDF_ExternalEncrypt_ECC(s, SGD_SM2_3, &pub, m.data(), 16, c) != SDR_OK) err += "encrypt after\n";
              return err;
            }),
            "");
}

// Uses InChild instead of WithSession, so the body opens the device and session itself and also
// asks for the access right to key 5. The time-out variable is set before the first SDF call.
TEST_F(SdfSm2, HeldCommandTimesOut) {
  EXPECT_EQ(InChild([&]() -> std::string {
              setenv("ZOR_TIMEOUT_MS", "400", 1);
              void *d = nullptr, *s = nullptr;
              if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
              std::string pw = "password-5";
              // The length argument 10 is that of "password-5". Without this grant the signatures
              // below would be denied, as index 7 is in the table test.
              if (SDF_GetPrivateKeyAccessRight(s, 5, reinterpret_cast<uint8_t *>(pw.data()), 10) != SDR_OK)
                return "grant";
              std::string err;
              for (uint32_t level : {1u, 8u}) {
                FixLevel(SDF_RING_ECC_SIGN, level);
                m_.Ctl("psp never 1");
                Bytes e = Digest(static_cast<uint8_t>(level));
                ECCSignature sig;
                const int rc = SDF_InternalSign_ECC(s, 5, e.data(), 32, &sig);
                if (rc != SDR_EXT_TIMEOUT) err += "held: " + std::to_string(rc) + "\n";
                // Ends the hold before the next request; otherwise that signature would be in
                // danger of timing out too.
                m_.Ctl("psp release");
                std::memset(&sig, 0xFF, sizeof sig);
                // A different digest from the held one, 101 after 1 and 108 after 8. If the late
                // answer to the timed-out command reached this caller, the signature would not
                // verify.
                e = Digest(static_cast<uint8_t>(level + 100));
                if (SDF_InternalSign_ECC(s, 5, e.data(), 32, &sig) != SDR_OK) err += "next signature\n";
                err += CheckSig(sig, p5_, e, "after the time-out");
              }
              SDF_CloseDevice(d);
              return err;
            }),
            "");
}


// The argument edge cases as one table (statistics on: failures count).
class SdfSm2Edges : public testing::Test {
 protected:
  // Holds only the private signing key and the public encryption key; the table derives the other
  // halves where it needs them. As above, the machine is the first member.
  SdfSm2Edges() : m_(Config("cis", "off", true)), d5_(FromHex(kSignD)), q5_(Sm2Pub(FromHex(kEncD))) {}
  Sm2Machine m_;
  Bytes d5_, q5_;
};

// One row of the table: what is printed if the row fails, and holds gets the open session and
// returns true when every expectation in it is met.
struct Edge {
  const char *what;
  std::function<bool(void *s)> holds;
};

// A failed read gives ~0, which cannot satisfy the "before + 1" comparisons: adding 1 wraps to 0,
// and a second failed read is again ~0.
uint64_t Sm2Count(void *s, int which) {  // 0 encrypt, 1 decrypt, 2 sign, 3 verify
  uint64_t c[8] = {};
  return VQSDF_GetECCProcessedTransactions(s, SGD_SM2, c) == SDR_OK ? c[which] : ~0ull;
}

// With a null buffer and n = 0 the expected answer is SDR_EXT_SIZE, with the number of records in
// n. Every other code, SDR_OK included, counts as a failed read and gives ~0.
unsigned Failures(void *s) {  // the records kept (a count-only read)
  unsigned n = 0;
  return VQSDF_GetDeviceFailureInfo(s, nullptr, &n) == SDR_EXT_SIZE ? n : ~0u;
}

// The rows run in order and capture the same buffers by reference. The ciphertext in c is made
// once up front and decrypted by several later rows, so a call that is refused must leave it
// intact.
TEST_F(SdfSm2Edges, Table) {
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              Bytes e = Digest(3), m(8, 8), out(64);
              uint8_t *ep = e.data();
              ECCSignature sig;
              ECCrefPrivateKey k = PrivRecord(d5_);
              ECCrefPublicKey pub = PubRecord(q5_);
              std::vector<uint8_t> cbuf(168 + 8);
              auto *c = reinterpret_cast<ECCCipher *>(cbuf.data());
              ECCrefPrivateKey ke = PrivRecord(FromHex(kEncD));
              if (SDF_ExternalEncrypt_ECC(s, SGD_SM2_3, &pub, m.data(), 8, c) != SDR_OK) return "a cipher";
              uint32_t n = 0;
              const Edge edges[] = {
                  {"index 5000: no grant", [&](void *h) {
                     // n doubles as the holder of the return code here, because the call runs
                     // inside the capture lambda and its result is needed afterwards together with
                     // the log text.
                     const std::string log = Captured([&] { n = SDF_InternalSign_ECC(h, 5000, ep, 32, &sig); });
                     return n == SDR_PARDENY && Has(log, "uiISKIndex 5000 Permission denied");
                   }},
                  {"index 7: no grant", [&](void *h) {
                     return SDF_InternalSign_ECC(h, 7, ep, 32, &sig) == SDR_PARDENY &&
                            SDF_InternalDecrypt_ECC(h, 7, SGD_SM2_3, c, out.data(), &n) == SDR_PARDENY;
                   }},
                  {"sign arguments", [&](void *h) {
                     // A missing output pointer gives SDR_OUTARGERR, bad input SDR_INARGERR. The
                     // last call passes the address of sig as the session: not null, but no
                     // session either, and it must be refused as well.
                     return SDF_InternalSign_ECC(h, 5, ep, 32, nullptr) == SDR_OUTARGERR &&
                            SDF_InternalSign_ECC(h, 5, nullptr, 32, &sig) == SDR_INARGERR &&
                            SDF_InternalSign_ECC(h, 5, ep, 31, &sig) == SDR_INARGERR &&
                            SDF_InternalSign_ECC(nullptr, 5, ep, 32, &sig) == SDR_INARGERR &&
                            SDF_InternalSign_ECC(&sig, 5, ep, 32, &sig) == SDR_INARGERR;
                   }},
                  {"decrypt arguments", [&](void *h) {
                     return SDF_InternalDecrypt_ECC(h, 5, SGD_SM2_3, c, nullptr, &n) == SDR_OUTARGERR &&
                            SDF_InternalDecrypt_ECC(h, 5, SGD_SM2_3, nullptr, out.data(), &n) == SDR_INARGERR &&
                            SDF_InternalDecrypt_ECC(h, 5, SGD_SM2_3, c, out.data(), nullptr) == SDR_OUTARGERR &&
                            SDF_InternalDecrypt_ECC(h, 5, SGD_SM2, c, out.data(), &n) == SDR_ALGNOTSUPPORT &&
                            SDF_InternalDecrypt_ECC(nullptr, 5, SGD_SM2_3, c, out.data(), &n) == SDR_INARGERR;
                   }},
                  {"algorithm ids", [&](void *h) {
                     ECCrefPublicKey p = PubRecord(Sm2Pub(d5_));
                     for (uint32_t alg : {SGD_SM2, SGD_SM2_3})
                       if (SDF_ExternalSign_ECC(h, alg, &k, ep, 32, &sig) != SDR_ALGNOTSUPPORT ||
                           SDF_ExternalVerify_ECC(h, alg, &p, ep, 32, &sig) != SDR_ALGNOTSUPPORT)
                         return false;
                     // Encryption accepts only the encryption id, mirroring the signing calls
                     // above. External decryption also takes 0 as the algorithm and must still
                     // return all 8 bytes.
                     return SDF_ExternalEncrypt_ECC(h, SGD_SM2_1, &pub, m.data(), 8, c) == SDR_ALGNOTSUPPORT &&
                            SDF_ExternalDecrypt_ECC(h, SGD_SM2_1, &ke, c, out.data(), &n) == SDR_ALGNOTSUPPORT &&
                            SDF_ExternalDecrypt_ECC(h, 0, &ke, c, out.data(), &n) == SDR_OK && n == 8 &&
                            SDF_ExternalDecrypt_ECC(h, SGD_SM2_3, &ke, c, out.data(), &n) == SDR_OK;
                   }},
                  {"key bits", [&](void *h) {
                     // Copies of working records with only the bit count changed, one value below
                     // 256 and one above, so a refusal can only be due to that field.
                     ECCrefPrivateKey bad = k;
                     bad.bits = 255;
                     ECCrefPublicKey badp = pub;
                     badp.bits = 512;
                     return SDF_ExternalSign_ECC(h, SGD_SM2_1, &bad, ep, 32, &sig) == SDR_INARGERR &&
                            SDF_ExternalDecrypt_ECC(h, SGD_SM2_3, &bad, c, out.data(), &n) == SDR_INARGERR &&
                            SDF_ExternalVerify_ECC(h, SGD_SM2_1, &badp, ep, 32, &sig) == SDR_INARGERR &&
                            SDF_ExternalEncrypt_ECC(h, SGD_SM2_3, &badp, m.data(), 8, c) == SDR_INARGERR;
                   }},
                  {"_OLD and standard forms", [&](void *h) {
                     const std::string log = Captured([&] {
                       n = SDF_ExternalSign_ECC_OLD(nullptr, SGD_SM2_1, &k, ep, 32, &sig);
                     });
                     uint32_t len = 0;
                     // The two _OLD calls differ on a null session: signing refuses it with a log
                     // line, decryption works without one and returns the 8 bytes. The standard
                     // forms refuse it in both cases.
                     return n == SDR_INARGERR && Has(log, "hSessionHandle is null") &&
                            SDF_ExternalSign_ECC(nullptr, SGD_SM2_1, &k, ep, 32, &sig) == SDR_INARGERR &&
                            SDF_ExternalDecrypt_ECC(nullptr, SGD_SM2_3, &ke, c, out.data(), &len) == SDR_INARGERR &&
                            SDF_ExternalDecrypt_ECC_OLD(nullptr, SGD_SM2_3, &ke, c, out.data(), &len) == SDR_OK &&
                            len == 8 && SDF_ExternalSign_ECC_OLD(h, SGD_SM2_1, &k, ep, 32, &sig) == SDR_OK;
                   }},
                  {"audit lines", [&](void *h) {
                     const std::string before = m_.Audit();
                     ECCrefPublicKey p = PubRecord(Sm2Pub(d5_));
                     // An all-zero signature is never valid, since SM2 requires r and s to be at
                     // least 1.
                     ECCSignature bad{};
                     bool ok = SDF_InternalSign_ECC(h, 5, ep, 32, &sig) == SDR_OK &&
                               SDF_InternalVerify_ECC(h, 5, ep, 32, &bad) == SDR_VERIFYERR &&
                               SDF_ExternalVerify_ECC(h, SGD_SM2_1, &p, ep, 32, &bad) == SDR_VERIFYERR &&
                               SDF_InternalDecrypt_ECC(h, 5, SGD_SM2_3, c, out.data(), &n) == SDR_OK;
                     // Drops the text that was there before, so lines left by earlier rows cannot
                     // satisfy or spoil the checks. This relies on the audit log only growing.
                     const std::string log = m_.Audit().substr(before.size());
                     char want[160];
                     std::snprintf(want, sizeof want, "By ISK Index: 5, Using Session[0x%x]'s",
                                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(h)));
                     // Signing and verifying by index leave a line, even when the verification
                     // fails. Verifying with a passed-in key and decrypting leave none. The
                     // session appears as the low 32 bits of its handle.
                     return ok && Has(log, want) && Has(log, "SDF_InternalVerify_ECC By IPK Index: 5") &&
                            !Has(log, "SDF_ExternalVerify_ECC") && !Has(log, "Decrypt");
                   }},
                  {"statistics on argument failures", [&](void *h) {
                     const uint64_t enc = Sm2Count(h, 0), sign = Sm2Count(h, 2);
                     const unsigned fails = Failures(h);
                     // The && chain fixes the order: both failing calls run before the counters
                     // are read again. Each adds one to its own operation's count, and together
                     // they add two failure records.
                     return SDF_ExternalEncrypt_ECC(h, SGD_SM2_3, &pub, m.data(), 8, nullptr) == SDR_OUTARGERR &&
                            SDF_InternalSign_ECC(h, 5, ep, 31, &sig) == SDR_INARGERR && Sm2Count(h, 0) == enc + 1 &&
                            Sm2Count(h, 2) == sign + 1 && Failures(h) == fails + 2;
                   }},
              };
              std::string err;
              for (const Edge &x : edges)
                if (!x.holds(s)) err += std::string(x.what) + "\n";
              return err;
            }),
            "");
}

}  // namespace
