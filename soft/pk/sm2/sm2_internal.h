// sm2_internal.h - private helpers shared by the software SM2 files.
#ifndef QLX_SOFT_PK_SM2_INTERNAL_H
#define QLX_SOFT_PK_SM2_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "qlx_sm2.h"

namespace qlx::sm2 {

// Wipe: clears a buffer that held secrets. The empty assembly statement
// that takes the pointer and clobbers memory keeps the compiler from
// dropping the stores as dead; being inline, the fixed-size clears of the
// signing path become a few vector stores instead of a library call each.
inline void Wipe(void *p, size_t n) {
  memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// LoadBE32: four limbs from a 32-byte big-endian string.
inline void LoadBE32(uint64_t out[4], const uint8_t in[32]) {
  for (int i = 0; i < 4; ++i) {
    uint64_t w = 0;
    for (int j = 0; j < 8; ++j) w = (w << 8) | in[(3 - i) * 8 + j];
    out[i] = w;
  }
}

// StoreBE32: the 32-byte big-endian string of four limbs.
inline void StoreBE32(uint8_t out[32], const uint64_t in[4]) {
  for (int i = 0; i < 4; ++i) {
    uint64_t w = in[i];
    for (int j = 7; j >= 0; --j) {
      out[(3 - i) * 8 + j] = static_cast<uint8_t>(w);
      w >>= 8;
    }
  }
}

// Cmp4: -1, 0 or 1 as a <, =, > b (four limbs, from the top).
inline int Cmp4(const uint64_t a[4], const uint64_t b[4]) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

inline bool IsZero4(const uint64_t a[4]) { return (a[0] | a[1] | a[2] | a[3]) == 0; }

// ToAffine: affine (x, y) of a plain-form Jacobian point with Z != 0, by
// one constant-time inversion modulo p (the point may derive from a
// secret); y may be NULL when only x is needed. Returns 0, or -1 for the
// point at infinity (nothing written).
int ToAffine(const sm2_jpoint *P, uint64_t x[4], uint64_t y[4]);

// ToAffine2: ToAffine of two points with one inversion (of Zp Zq). -1 when
// either is at infinity (nothing written).
int ToAffine2(const sm2_jpoint *P, uint64_t x[4], uint64_t y[4], const sm2_jpoint *Q,
              uint64_t qx[4], uint64_t qy[4]);

// OnCurve: 1 when (x, y) are both below p and y^2 = x^3 - 3x + b (mod p).
int OnCurve(const uint64_t x[4], const uint64_t y[4]);

// The software context attached to a front-end context: the magic word,
// then (1 + d)^-1 * 2^256 mod n for the private key of the last signature
// made with the context (zero until then), and reserved bytes. Signing
// checks the kept value against the current d_key ((1 + d) times it must
// give 1) and computes it afresh otherwise; cleanup wipes the record.
inline constexpr uint64_t kSwCtxMagic = 0xa7f1cfab8836df25ULL;
struct SwCtx {
  uint64_t magic;
  uint64_t dinv[4];
  uint8_t reserved[24];
};
static_assert(sizeof(SwCtx) == 64, "software SM2 context size");

// HasSwCtx: 1 when ctx->sw_ctx is attached and carries the magic.
inline bool HasSwCtx(const QLX_SM2_AKCIPHER_CTX *ctx) {
  return ctx->sw_ctx != nullptr && static_cast<const SwCtx *>(ctx->sw_ctx)->magic == kSwCtxMagic;
}

// DrawWords: four words from the processor's random source through the
// seam, a failed draw retried a bounded number of times. 0, or -1 (logged).
int DrawWords(uint64_t w[4]);

// InRangeMask: all ones when 1 <= v <= n - 1 - sub, else zero; no branch
// on v.
uint64_t InRangeMask(const uint64_t v[4], int sub);

// DrawScalar: a uniform k in [1, n - 1 - sub] (sub 0 for signing and
// encryption, 1 for key generation) straight from the random source; the
// first word drawn is limb 0. A value out of range is drawn again a
// bounded number of times. Returns 0, or -1 (logged). Key generation uses
// it; nonces go through NonceScalar.
int DrawScalar(uint64_t k[4], int sub);

// HedgedScalarFrom: the nonce of RFC 6979 (section 3.2, with section 3.6's
// additional data) over HMAC-SM3 for the 32-byte big-endian secret x and
// message value msg (h1 = msg mod n), the additional data being the four
// words rnd (each big-endian, rnd[0] first) and the 32-bit big-endian
// counter: k in [1, n-1] (candidates outside are skipped as the RFC says,
// at most 64).
void HedgedScalarFrom(uint64_t k[4], const uint8_t secret[32], const uint8_t msg[32],
                      const uint64_t rnd[4], uint32_t counter);

// NonceScalar: k for signing (secret d, msg e) or encryption (secret and
// msg as the caller defines them) by HedgedScalarFrom with four fresh
// words of the random source; counter numbers the attempts within one
// operation. Returns 0, or -1 when the source fails (logged).
int NonceScalar(uint64_t k[4], const uint8_t secret[32], const uint8_t msg[32], uint32_t counter);

// UseRawNoncesForTest: with on, NonceScalar returns DrawScalar(k, 0)
// (the scripted words of the random-number seam become k itself), so that
// tests can fix k; off (the default) restores the hedged derivation.
void UseRawNoncesForTest(bool on);

// ValidPublicKey: 1 when the 64-byte x || y is a curve point with both
// coordinates below p; its plain coordinates are written to x and y.
int ValidPublicKey(const uint8_t key[64], uint64_t x[4], uint64_t y[4]);

// PrivateKeyInRange: 1 when 1 <= d <= n - 2.
int PrivateKeyInRange(const uint64_t d[4]);

// DoubleMulVartime: r = s*G + t*P (s, t below 2^256; P = plain affine
// x, y of a curve point), Jacobian in plain form; Z = 0 at infinity. For
// public values only: it runs in variable time.
void DoubleMulVartime(sm2_jpoint *r, const uint64_t s[4], const uint64_t t[4],
                      const uint64_t px[4], const uint64_t py[4]);

// VerifyDoubleMul: 1 when Q = s*G + t*P is finite and its affine x equals
// w, or w + n when w + n < p (w below n; P as above); otherwise 0. No
// inversion: X is compared with w Z^2. Variable time, public values only.
int VerifyDoubleMul(const uint64_t s[4], const uint64_t t[4], const uint64_t px[4],
                    const uint64_t py[4], const uint64_t w[4]);

// A table of multiples of one public key for verification: the odd
// multiples 1..15 of 2^(64j) P for j = 0 .. kKeyTableParts - 1, affine.
// Public data (about 2 KiB).
inline constexpr int kKeyTableParts = 4;
struct KeyTable;

// KeyTableFor: this thread's table for the 64-byte public key x || y
// (plain coordinates px, py, already validated), or nullptr when the key
// has none yet. A key gets a table on its second verification among the
// thread's last few (the caller then uses the table right away), while
// the tables the thread keeps are used often enough to pay for their
// building; the thread's end frees them. No memory simply means no
// table.
const KeyTable *KeyTableFor(const uint8_t key[64], const uint64_t px[4], const uint64_t py[4]);

// KeyTableNew: a table for a validated key (plain px, py), free it with
// KeyTableFree; nullptr without memory (logged). KeyTableBuild fills an
// existing record.
KeyTable *KeyTableNew(const uint8_t key[64], const uint64_t px[4], const uint64_t py[4]);
void KeyTableBuild(KeyTable *kt, const uint8_t key[64], const uint64_t px[4],
                   const uint64_t py[4]);
void KeyTableFree(KeyTable *kt);

// DoubleMulKeyTable, VerifyDoubleMulKeyTable: DoubleMulVartime and
// VerifyDoubleMul with P given by its table.
void DoubleMulKeyTable(sm2_jpoint *r, const uint64_t s[4], const uint64_t t[4],
                       const KeyTable *kt);
int VerifyDoubleMulKeyTable(const uint64_t s[4], const uint64_t t[4], const KeyTable *kt,
                            const uint64_t w[4]);

}  // namespace qlx::sm2

#endif
