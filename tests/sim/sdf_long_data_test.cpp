// labels: sim
// Data longer than one firmware command carries: every symmetric and GCM
// entry point (one-shot, multi-part, import-and-crypt, KDF-and-crypt) at
// 2 MiB - 1 (2 MiB - 16 for whole-block modes), 2 MiB + 16 and 8 MiB, on
// the firmware path and with the key cache on, equals OpenSSL (libgcrypt
// for SM4-GCM), the chaining value handed back included; and the
// decryption gives the data back. Oracles: OpenSSL 3, libgcrypt.
#include <gtest/gtest.h>

#include <functional>

#include "tests/sim/sdf_gcm_support.h"
#include "tests/sim/sdf_keyed_crypt_support.h"

namespace {

using namespace qlx::test::sdf;
using namespace qlx::test::sdf::keyed;
using sym::Ossl;

constexpr uint32_t kMiB = 1u << 20;
// The same bytes go to the Kbkdf reference and to the KDF calls. Both sides must use this
// constant, or the derived keys differ.
const Bytes kKdfData = {'l', 'o', 'n', 'g', '-', 'k', 'd', 'f'};

// True for the modes that accept only multiples of 16 bytes. It decides which length just below 2
// MiB a case gets.
bool sdf_mode_whole(uint32_t mode) { return mode == 0x01 || mode == 0x02; }

// The lengths of a case: just below two MiB (whole blocks for ECB and
// CBC), just above, and 8 MiB. A table runs every length on its first
// row and one or two on the others, so that it stays within seconds.
enum Span { kAll, kBelowAbove, kAbove };
// For whole-block modes the full list is 2097136, 2097168 and 8388608; for the others the first
// entry is 2097151, which ends in a partial block. The length above 2 MiB is a multiple of 16 and
// so fits both kinds.
std::vector<uint32_t> Lengths(bool whole_blocks, Span span = kAll) {
  const uint32_t below = whole_blocks ? 2 * kMiB - 16 : 2 * kMiB - 1;
  if (span == kAbove) return {2 * kMiB + 16};
  if (span == kBelowAbove) return {below, 2 * kMiB + 16};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return {below, 2 * kMiB + 16};  // a sanitizer build: the lengths around one command
#else
  return {below, 2 * kMiB + 16, 8 * kMiB};
#endif
}

// One test parameter. The name becomes part of the gtest name, so it may hold only letters, digits
// and underscores and must be unique among the paths.
struct Path {
  const char *name;
  bool key_cache;
};
constexpr Path kPaths[] = {{"firmware", false}, {"key_cache", true}};

// The machine of a case: the wrapping and derivation keys seeded as the
// keyed-crypt tests seed them, key_cache as the path asks.
class SdfLongData : public testing::TestWithParam<Path> {
 protected:
  // Both keys are put into the machine before a session is opened. The import and KDF calls refer
  // to them by number only, while the test computes its references from kKekValue and kKdfValue
  // directly.
  SdfLongData() : m_(sym::SymConfig(GetParam().key_cache)) {
    m_.Ctl("psp km seed 0 0x02000005 " + HexStr(kKekValue) + " 31323334");
    m_.Ctl("psp km seed 0 0x02000006 " + HexStr(kKdfValue) + " 31323334");
  }
  sym::SymMachine m_;
};

// A cipher run of one entry point: |in| through it with |key| under
// |alg|, the IV updated in place; the output, or empty with *rc set.
using CipherRun = std::function<Bytes(void *s, const Bytes &in, Bytes *iv, bool enc, int *rc)>;

// The check of one entry point: encryption equals OpenSSL (output and
// next chaining value), decryption gives the data back.
std::string Check(void *s, const std::string &name, uint32_t family, const Bytes &key, uint32_t mode, uint32_t len,
                  const CipherRun &run) {
  // The data pattern depends on the length and the IV on the mode, so cases do not all share one
  // input: 2097151 % 251 gives 46, 2097168 % 251 gives 63.
  const Bytes pt = Pattern(len, len % 251), iv0 = Pattern(16, mode + 1);
  Bytes next;
  const Bytes want = Ossl(family, key, mode, iv0, pt, true, &next);
  const std::string at = name + " mode " + std::to_string(mode) + " " + std::to_string(len) + ": ";
  // The run changes its IV in place, so it works on a copy and iv0 stays available for the
  // decryption.
  Bytes iv = iv0;
  int rc = 0;
  const Bytes ct = run(s, pt, &iv, true, &rc);
  // Without a ciphertext the comparisons mean nothing, so this returns at once. Later mismatches
  // are collected instead, so one run can report several.
  if (rc != SDR_OK) return at + "encrypt " + std::to_string(rc) + "\n";
  std::string e;
  if (ct != want) e += at + "ciphertext differs\n";
  // Mode 0x01 has no chaining value, so the comparison is left out for it. For the other modes the
  // caller could not continue the stream correctly from a wrong value.
  if (mode != 0x01 && iv != next) e += at + "chaining value differs\n";
  // After encryption iv holds the next chaining value, so decryption has to start again from the
  // original.
  iv = iv0;
  // Decrypts the reference ciphertext rather than ct. A wrong encryption then does not make the
  // decryption fail too, and two errors that cancel out cannot pass as a round trip.
  const Bytes back = run(s, want, &iv, false, &rc);
  if (rc != SDR_OK) return e + at + "decrypt " + std::to_string(rc) + "\n";
  if (back != pt) e += at + "plaintext differs\n";
  return e;
}

TEST_P(SdfLongData, OneShotAndMultiPartSymmetric) {
  EXPECT_EQ(m_.WithSession(
                [&](void *s) -> std::string {
                  std::string e;
                  struct Alg {
                    sym::KeyKind kind;
                    uint32_t mode;
                    // The two entry points have separate spans. The first row runs all lengths
                    // one-shot and the second all lengths multi-part, so both are covered in full
                    // without every row paying for 8 MiB twice.
                    Span one_shot, multi_part;
                  };
                  const Alg algs[] = {{sym::kKinds[0], 0x02, kAll, kAbove},
                                      {sym::kKinds[0], 0x20, kBelowAbove, kAll},
                                      {sym::kKinds[3], 0x04, kAbove, kAbove}};
                  for (const Alg &a : algs) {
                    void *h = sym::Import(s, a.kind);
                    if (h == nullptr) return "import";
                    const Bytes key = sym::KeyOf(a.kind);
                    // The algorithm identifier is the cipher family and the mode ORed together;
                    // the reference takes the same two parts separately.
                    const uint32_t alg = a.kind.family | a.mode;
                    const CipherRun one = [&](void *ss, const Bytes &in, Bytes *iv, bool enc, int *rc) {
                      Bytes out(in.size(), 0);
                      uint32_t n = 0;
                      // The API takes non-const input. Casting avoids a further copy of up to 8
                      // MiB for each call.
                      auto *data = const_cast<uint8_t *>(in.data());
                      const auto len = static_cast<uint32_t>(in.size());
                      *rc = enc ? SDF_Encrypt(ss, h, alg, iv->data(), data, len, out.data(), &n)
                                : SDF_Decrypt(ss, h, alg, iv->data(), data, len, out.data(), &n);
                      // Turns a success with a wrong output length into a failure, because the
                      // buffer is already len bytes long and would not show it.
                      if (*rc == SDR_OK && n != len) *rc = -1;
                      return out;
                    };
                    // Multi-part: 10 bytes, then the rest in one step, then
                    // Final; the context's chaining value is not handed back.
                    const CipherRun multi = [&](void *ss, const Bytes &in, Bytes *iv, bool enc, int *rc) {
                      // The 32 spare bytes leave room if a step writes more than its share. The
                      // total is checked against len before the buffer is cut back to that size.
                      Bytes out(in.size() + 32, 0);
                      // Each step writes where the previous ones stopped, so the offsets are sums
                      // of these counts. In CBC the first 10 bytes do not fill a block, so how the
                      // output is split between the steps is left open and only the sum is
                      // checked.
                      uint32_t n1 = 0, n2 = 0, n3 = 0;
                      auto *data = const_cast<uint8_t *>(in.data());
                      const auto len = static_cast<uint32_t>(in.size());
                      *rc = enc ? SDF_EncryptInit(ss, h, alg, iv->data(), 16) : SDF_DecryptInit(ss, h, alg, iv->data(), 16);
                      // Starting with 10 bytes puts the large step off the 16-byte boundary. At
                      // 2097168 bytes the second step still has 2097158, which is more than 2 MiB
                      // in a single call.
                      if (*rc == SDR_OK)
                        *rc = enc ? SDF_EncryptUpdate(ss, data, 10, out.data(), &n1)
                                  : SDF_DecryptUpdate(ss, data, 10, out.data(), &n1);
                      if (*rc == SDR_OK)
                        *rc = enc ? SDF_EncryptUpdate(ss, data + 10, len - 10, out.data() + n1, &n2)
                                  : SDF_DecryptUpdate(ss, data + 10, len - 10, out.data() + n1, &n2);
                      if (*rc == SDR_OK)
                        *rc = enc ? SDF_EncryptFinal(ss, out.data() + n1 + n2, &n3)
                                  : SDF_DecryptFinal(ss, out.data() + n1 + n2, &n3);
                      if (*rc == SDR_OK && n1 + n2 + n3 != len) *rc = -1;
                      out.resize(len);
                      *iv = Bytes();  // not handed back
                      return out;
                    };
                    for (uint32_t len : Lengths(sdf_mode_whole(a.mode), a.one_shot))
                      e += Check(s, std::string("SDF_Encrypt ") + a.kind.name, a.kind.family, key, a.mode, len, one);
                    // Check cannot be used here: the multi-part run empties the IV, so its
                    // comparison of the chaining value would fail. The loop makes the other
                    // comparisons itself.
                    for (uint32_t len : Lengths(sdf_mode_whole(a.mode), a.multi_part)) {
                      const Bytes pt = Pattern(len, len % 251), iv0 = Pattern(16, a.mode + 1);
                      Bytes iv = iv0;
                      int rc = 0;
                      const Bytes ct = multi(s, pt, &iv, true, &rc);
                      const Bytes want = Ossl(a.kind.family, key, a.mode, iv0, pt, true);
                      // The run has left iv empty, and the Init call reads 16 bytes from it, so it
                      // must be restored before decrypting.
                      iv = iv0;
                      int drc = 0;
                      const Bytes back = multi(s, want, &iv, false, &drc);
                      if (rc != SDR_OK || ct != want || drc != SDR_OK || back != pt)
                        e += std::string("multi-part ") + a.kind.name + " mode " + std::to_string(a.mode) + " " +
                             std::to_string(len) + ": " + std::to_string(rc) + "/" + std::to_string(drc) + "\n";
                    }
                    // Both lambdas use h by reference, so the key may be destroyed only after the
                    // two length loops are done.
                    SDF_DestroyKey(s, h);
                  }
                  return e;
                },
                300000),
            "");
}

TEST_P(SdfLongData, ImportAndKdfCrypt) {
  EXPECT_EQ(m_.WithSession(
                [&](void *s) -> std::string {
                  std::string e;
                  const Bytes sm4 = Pattern(16, 77), aes = Pattern(32, 78);
                  // The expected derived key, 16 bytes to match the 128 bits requested from the
                  // KDF calls below.
                  const Bytes kdf_key = Kbkdf(kKdfValue, kKdfData, 16);
                  // Neither call uses a key handle: with the key cache on
                  // one length each shows nothing changed.
                  const bool cache = GetParam().key_cache;
                  struct Alg {
                    uint32_t family, mode;
                    Span span;
                  };
                  for (const Alg &a : {Alg{SGD_SM4, 0x20, cache ? kAbove : kAll}, Alg{SGD_SM4, 0x02, kAbove},
                                       Alg{SGD_AES, 0x08, kAbove}}) {
                    // With the cache on, only the 0x20 row remains, and its span is already cut
                    // down to the one length above 2 MiB.
                    if (cache && a.mode != 0x20) continue;
                    const Bytes &key = a.family == SGD_SM4 ? sm4 : aes;
                    // Made anew for each row because the data key changes. The wrapping algorithm
                    // passed below stays SGD_SM4 even when the wrapped key is an AES one; only alg
                    // follows the row.
                    Bytes wrapped = KekWrap(key);
                    const uint32_t alg = a.family | a.mode;
                    const CipherRun import = [&](void *ss, const Bytes &in, Bytes *iv, bool enc, int *rc) {
                      Bytes out(in.size(), 0);
                      uint32_t n = 0;
                      auto *data = const_cast<uint8_t *>(in.data());
                      const auto len = static_cast<uint32_t>(in.size());
                      const auto kl = static_cast<uint32_t>(wrapped.size());
                      *rc = enc ? VQSDF_ImportKeyWithKEKAndEncrypt(ss, SGD_SM4, kKek, wrapped.data(), kl, alg,
                                                                   iv->data(), data, len, out.data(), &n)
                                : VQSDF_ImportKeyWithKEKAndDecrypt(ss, SGD_SM4, kKek, wrapped.data(), kl, alg,
                                                                   iv->data(), data, len, out.data(), &n);
                      if (*rc == SDR_OK && n != len) *rc = -1;
                      return out;
                    };
                    for (uint32_t len : Lengths(sdf_mode_whole(a.mode), a.span))
                      e += Check(s, "import-and-crypt", a.family, key, a.mode, len, import);
                    // The KDF part runs for a single row, since its derived key is 16 bytes and
                    // its reference is computed for SM4.
                    if (a.family != SGD_SM4 || a.mode != 0x20) continue;
                    const CipherRun kdf = [&](void *ss, const Bytes &in, Bytes *iv, bool enc, int *rc) {
                      Bytes out(in.size(), 0);
                      uint32_t n = 0;
                      auto *data = const_cast<uint8_t *>(in.data());
                      auto *d = const_cast<uint8_t *>(kKdfData.data());
                      const auto len = static_cast<uint32_t>(in.size());
                      const auto dl = static_cast<uint32_t>(kKdfData.size());
                      *rc = enc ? VQSDF_KDFAndEncrypt(ss, 128, alg, 0x02, kKdfKek, d, dl, iv->data(), data, len,
                                                      out.data(), &n)
                                : VQSDF_KDFAndDecrypt(ss, 128, alg, 0x02, kKdfKek, d, dl, iv->data(), data, len,
                                                      out.data(), &n);
                      if (*rc == SDR_OK && n != len) *rc = -1;
                      return out;
                    };
                    // Passes false because mode 0x20 takes partial blocks, so 2097151 is among the
                    // lengths when the cache is off.
                    for (uint32_t len : Lengths(false, cache ? kAbove : kAll))
                      e += Check(s, "KDF-and-crypt", a.family, kdf_key, a.mode, len, kdf);
                  }
                  return e;
                },
                300000),
            "");
}

// GCM one-shot and multi-part (10 bytes, then the rest, then Final):
// SM4-GCM against libgcrypt on both paths, AES-GCM against OpenSSL on
// the firmware path (the software back-end has no AES).
TEST_P(SdfLongData, AuthenticatedEncryption) {
  const bool soft = GetParam().key_cache;
  EXPECT_EQ(m_.WithSession(
                [&](void *s) -> std::string {
                  std::string e;
                  // A 12-byte IV and 40 bytes of additional data, which is two and a half blocks,
                  // so the padding of the last partial block counts towards the tag.
                  const Bytes iv = Pattern(12, 5), aad = Pattern(40, 6);
                  struct Alg {
                    uint32_t id;
                    Bytes key;
                    Span span;
                  };
                  // SM4 runs every length on both paths. AES is added only with the cache off, and
                  // only at 2097168 bytes.
                  std::vector<Alg> algs = {{SGD_SM4_GCM, Pattern(16, 8), kAll}};
                  if (!soft) algs.push_back({SGD_AES_GCM, Pattern(32, 9), kAbove});
                  for (const Alg &a : algs) {
                    void *h = gcm::Key(s, a.key, soft && a.id == SGD_SM4_GCM);
                    if (h == nullptr) return "key";
                    for (uint32_t len : Lengths(false, a.span)) {
                      const std::string at = std::string(a.id == SGD_SM4_GCM ? "SM4" : "AES") + "-GCM " +
                                             std::to_string(len) + ": ";
                      const Bytes pt = Pattern(len, len % 253);
                      Bytes want_tag;
                      const Bytes want = a.id == SGD_SM4_GCM ? gcm::RefSm4(a.key, iv, aad, pt, &want_tag)
                                                             : gcm::OsslAesGcm(a.key, iv, aad, pt, &want_tag);
                      int rc = 0;
                      Bytes tag;
                      const Bytes ct = gcm::Enc(s, h, a.id, iv, aad, pt, &tag, &rc);
                      if (rc != SDR_OK || ct != want || tag != want_tag)
                        e += at + "one-shot encrypt " + std::to_string(rc) + "\n";
                      Bytes back;
                      // Takes the reference ciphertext and tag, not the ones just produced, so
                      // this result does not depend on the encryption above.
                      rc = gcm::Dec(s, h, a.id, iv, aad, want, want_tag, 16, &back);
                      if (rc != SDR_OK || back != pt) e += at + "one-shot decrypt " + std::to_string(rc) + "\n";
                      if (len == 2 * kMiB + 16) {  // a wrong tag: refused, nothing of the plaintext left
                        Bytes bad = want_tag;
                        // Flips one bit in the last byte of the tag and leaves key, IV, additional
                        // data and ciphertext unchanged, so the tag is the only reason to refuse.
                        bad[15] ^= 1;
                        // back is reused from the good decryption before it. Plaintext left
                        // standing there would fail the check for zeros.
                        rc = gcm::Dec(s, h, a.id, iv, aad, want, bad, 16, &back);
                        if (rc != static_cast<int>(SDR_SYMOPERR) || !gcm::AllZero(back))
                          e += at + "one-shot decrypt with a wrong tag " + std::to_string(rc) + "\n";
                      }
                      if (len > 4 * kMiB) continue;  // the stream: the lengths around one command
                      Bytes stag;
                      // Two pieces, 10 bytes and the rest. For 2097168 the second is 2097158
                      // bytes, still above 2 MiB; for 2097151 it is 2097141, just below.
                      const Bytes sct = gcm::Stream(s, h, a.id, true, iv, aad, pt, {10, len - 10}, &stag, 16, &rc);
                      if (rc != SDR_OK || sct != want || stag != want_tag)
                        e += at + "stream encrypt " + std::to_string(rc) + "\n";
                      // Stream takes the tag through a pointer for both directions: it fills it
                      // when encrypting and is given it when decrypting. The copy keeps want_tag
                      // constant.
                      Bytes t = want_tag;
                      const Bytes spt = gcm::Stream(s, h, a.id, false, iv, aad, want, {10, len - 10}, &t, 16, &rc);
                      if (rc != SDR_OK || spt != pt) e += at + "stream decrypt " + std::to_string(rc) + "\n";
                    }
                    SDF_DestroyKey(s, h);
                  }
                  return e;
                },
                300000),
            "");
}

// The name function replaces the numeric suffix, so a failing test shows which path it ran on.
INSTANTIATE_TEST_SUITE_P(Paths, SdfLongData, testing::ValuesIn(kPaths),
                         [](const testing::TestParamInfo<Path> &i) { return std::string(i.param.name); });

}  // namespace
