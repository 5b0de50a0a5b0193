// pack.cpp - the kit's byte layouts of keys and signatures, with strict
// unpacking: every field must hold a value the packer can produce, so that a
// changed byte is either refused here or changes the decoded value.
#include <bit>
#include <cstring>

#include "pqkit/aigis2.h"
#include "pqkit/reduce.h"

namespace qlx::pqkit {
namespace {

// Little-endian bit writer/reader over a fixed byte range.
void put_bits(uint8_t *out, const uint32_t *v, int count, int bits) {
  // Fields are packed lowest bits first: the 3-bit values 1, 2, 3 build 1 + (2 << 3) + (3 << 6) =
  // 209, so one byte 0xD1 goes out and one bit stays in acc.
  uint64_t acc = 0;
  int have = 0;
  size_t o = 0;
  for (int i = 0; i < count; ++i) {
    // Nothing is masked here, so each v[i] must be below 2^bits; a larger value would spill into
    // the fields after it.
    acc |= static_cast<uint64_t>(v[i]) << have;
    have += bits;
    // At most 7 bits stay behind between fields. No tail is flushed after the loop: callers pass
    // 256 fields, which fill exactly 32 * bits bytes.
    while (have >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      have -= 8;
    }
  }
}

void get_bits(uint32_t *v, const uint8_t *in, int count, int bits) {
  uint64_t acc = 0;
  int have = 0;
  size_t o = 0;
  const uint32_t mask = (1u << bits) - 1;
  for (int i = 0; i < count; ++i) {
    // Bytes are loaded only when the next field needs them, so no byte past the packed range is
    // read. With 18-bit fields, four fields take 3 + 2 + 2 + 2 = 9 bytes.
    while (have < bits) {
      acc |= static_cast<uint64_t>(in[o++]) << have;
      have += 8;
    }
    v[i] = static_cast<uint32_t>(acc) & mask;
    acc >>= bits;
    have -= bits;
  }
}

// Centred signed value of a residue.
inline int32_t centred(uint32_t a) {
  a = freeze(a);
  // The upper half of the residues stands for negatives: q - 1 gives -1, while (q - 1) / 2 =
  // 1935360 stays positive.
  return a > (kQ - 1) / 2 ? -static_cast<int32_t>(kQ - a) : static_cast<int32_t>(a);
}

// Expects |v| < q, as the result is not reduced; -3 becomes 3870718.
inline uint32_t residue(int32_t v) { return v < 0 ? kQ - static_cast<uint32_t>(-v) : static_cast<uint32_t>(v); }

// offset - v for small centred v (the packers' "eta - s" and alike).
void pack_offset(uint8_t *out, const aigis_poly *a, int32_t offset, int bits) {
  uint32_t t[AIGIS2_N];
  // The difference must lie in 0..2^bits - 1, so the caller has to keep the coefficients in range.
  // With offset 2 and 3 bits, s = 2 gives 0 and s = -2 gives 4.
  for (int i = 0; i < AIGIS2_N; ++i) t[i] = static_cast<uint32_t>(offset - centred(a->coeffs[i]));
  put_bits(out, t, AIGIS2_N, bits);
}

// Inverse of pack_offset; -1 when a field exceeds max_field.
int unpack_offset(aigis_poly *a, const uint8_t *in, int32_t offset, int bits, uint32_t max_field) {
  uint32_t t[AIGIS2_N];
  get_bits(t, in, AIGIS2_N, bits);
  int bad = 0;
  for (int i = 0; i < AIGIS2_N; ++i) {
    // An oversized field is only recorded and the loop runs on, so every coefficient is written
    // even when the result is -1. For s1, the fields 5, 6 and 7 fit in 3 bits but are refused.
    bad |= t[i] > max_field;
    a->coeffs[i] = residue(offset - static_cast<int32_t>(t[i]));
  }
  return bad ? -1 : 0;
}

// This is the rounding of power2round applied to the largest residue: (3870720 + 8191) >> 14 =
// 236. The two formulas must change together.
constexpr uint32_t kT1Max = (kQ - 1 + (1u << (AIGIS2_D - 1)) - 1) >> AIGIS2_D;  // 236
constexpr size_t kZBytes = AIGIS2_L * AIGIS2_POLZ_BYTES;                       // 2304
constexpr size_t kHBytes = AIGIS2_OMEGA + AIGIS2_K;                            // 101
// A 32-byte position bitmap followed by 8 bytes of signs.
constexpr size_t kCBytes = AIGIS2_N / 8 + 8;                                   // 40
// The functions below advance by the per-polynomial sizes while callers allocate by the totals, so
// these checks stop the build if the two disagree.
static_assert(kZBytes + kHBytes + kCBytes == AIGIS2_SIGBYTES, "signature size");
static_assert(AIGIS2_SEEDBYTES + AIGIS2_K * AIGIS2_POLT1_BYTES == AIGIS2_PUBLICKEYBYTES, "public key size");
static_assert(AIGIS2_SKSEEDBYTES + AIGIS2_L * AIGIS2_POLETA1_BYTES + AIGIS2_K * AIGIS2_POLETA2_BYTES +
                      AIGIS2_K * AIGIS2_POLT0_BYTES ==
                  AIGIS2_SECRETKEYBYTES,
              "secret key size");

}  // namespace
}  // namespace qlx::pqkit

using namespace qlx::pqkit;

extern "C" {

void pqmagic_aigis_sig2_std_polyw1_pack(uint8_t r[96], const aigis_poly *a) {
  uint32_t t[AIGIS2_N];
  // Three bits are enough for the high parts 0..5 that decompose and use_hint produce; higher bits
  // of other input are dropped.
  for (int i = 0; i < AIGIS2_N; ++i) t[i] = a->coeffs[i] & 7;
  put_bits(r, t, AIGIS2_N, 3);
}

void pqmagic_aigis_sig2_std_pack_pk(uint8_t pk[1312], const uint8_t rho[32], const aigis_polyveck *t1) {
  memcpy(pk, rho, AIGIS2_SEEDBYTES);
  // One byte per coefficient holds t1 only because power2round yields at most 236; the cast would
  // cut off anything above 255.
  for (int i = 0; i < AIGIS2_K; ++i)
    for (int j = 0; j < AIGIS2_N; ++j)
      pk[AIGIS2_SEEDBYTES + i * AIGIS2_POLT1_BYTES + j] = static_cast<uint8_t>(t1->vec[i].coeffs[j]);
}

int pqmagic_aigis_sig2_std_unpack_pk(uint8_t rho[32], aigis_polyveck *t1, const uint8_t pk[1312]) {
  memcpy(rho, pk, AIGIS2_SEEDBYTES);
  int bad = 0;
  for (int i = 0; i < AIGIS2_K; ++i)
    for (int j = 0; j < AIGIS2_N; ++j) {
      const uint32_t v = pk[AIGIS2_SEEDBYTES + i * AIGIS2_POLT1_BYTES + j];
      // Bytes 237..255 cannot come from rounding a residue, so they are refused. The rho bytes
      // have no invalid values and are copied as they are.
      bad |= v > kT1Max;
      t1->vec[i].coeffs[j] = v;
    }
  return bad ? -1 : 0;
}

void pqmagic_aigis_sig2_std_pack_sk(uint8_t sk[3376], const uint8_t seeds[112], const aigis_polyvecl *s1,
                                    const aigis_polyveck *s2, const aigis_polyveck *t0) {
  memcpy(sk, seeds, AIGIS2_SKSEEDBYTES);
  // p walks through the sections in layout order: s1 starts at byte 112, s2 at 496 and t0 at 1136,
  // ending at 3376. unpack_sk must take the same steps.
  uint8_t *p = sk + AIGIS2_SKSEEDBYTES;
  for (int i = 0; i < AIGIS2_L; ++i, p += AIGIS2_POLETA1_BYTES) pack_offset(p, &s1->vec[i], AIGIS2_ETA1, 3);
  for (int i = 0; i < AIGIS2_K; ++i, p += AIGIS2_POLETA2_BYTES) pack_offset(p, &s2->vec[i], AIGIS2_ETA2, 4);
  for (int i = 0; i < AIGIS2_K; ++i, p += AIGIS2_POLT0_BYTES) pack_offset(p, &t0->vec[i], 1 << (AIGIS2_D - 1), 14);
}

int pqmagic_aigis_sig2_std_unpack_sk(uint8_t seeds[112], aigis_polyvecl *s1, aigis_polyveck *s2,
                                     aigis_polyveck *t0, const uint8_t sk[3376]) {
  memcpy(seeds, sk, AIGIS2_SKSEEDBYTES);
  const uint8_t *p = sk + AIGIS2_SKSEEDBYTES;
  int bad = 0;
  for (int i = 0; i < AIGIS2_L; ++i, p += AIGIS2_POLETA1_BYTES)
    bad |= unpack_offset(&s1->vec[i], p, AIGIS2_ETA1, 3, 2 * AIGIS2_ETA1);
  for (int i = 0; i < AIGIS2_K; ++i, p += AIGIS2_POLETA2_BYTES)
    bad |= unpack_offset(&s2->vec[i], p, AIGIS2_ETA2, 4, 2 * AIGIS2_ETA2);
  // The limit equals the largest 14-bit value, so t0 fields are never refused; only s1 and s2 can
  // make this function fail.
  for (int i = 0; i < AIGIS2_K; ++i, p += AIGIS2_POLT0_BYTES)
    bad |= unpack_offset(&t0->vec[i], p, 1 << (AIGIS2_D - 1), 14, (1u << AIGIS2_D) - 1);
  return bad ? -1 : 0;
}

void pqmagic_aigis_sig2_std_pack_sig(uint8_t sig[2445], const aigis_polyvecl *z, const aigis_polyveck *h,
                                     const aigis_poly *c) {
  uint8_t *p = sig;
  for (int i = 0; i < AIGIS2_L; ++i, p += AIGIS2_POLZ_BYTES)
    pack_offset(p, &z->vec[i], static_cast<int32_t>(AIGIS2_GAMMA1 - 1), 18);

  // Hints: the indices of the ones of each polynomial in increasing order,
  // then, per polynomial, the running count; unused index bytes are zero.
  memset(p, 0, kHBytes);
  // k runs on across the polynomials. Ones at 3 and 7 in the first and at 5 in the third give the
  // index bytes 3, 7, 5 and the counts 2, 2, 3, 3, 3. The limit on k keeps the index writes out of
  // the count bytes; ones past the 96th are not stored.
  unsigned k = 0;
  for (int i = 0; i < AIGIS2_K; ++i) {
    for (int j = 0; j < AIGIS2_N; ++j)
      if (h->vec[i].coeffs[j] != 0 && k < AIGIS2_OMEGA) p[k++] = static_cast<uint8_t>(j);
    p[AIGIS2_OMEGA + i] = static_cast<uint8_t>(k);
  }
  p += kHBytes;

  // Challenge: a bitmap of the non-zero positions, then their signs (bit m
  // for the m-th non-zero position in increasing order; set for -1) as a
  // 64-bit little-endian word.
  memset(p, 0, kCBytes);
  uint64_t signs = 0;
  unsigned m = 0;
  for (int j = 0; j < AIGIS2_N; ++j) {
    const uint32_t v = freeze(c->coeffs[j]);
    if (v == 0) continue;
    p[j / 8] |= static_cast<uint8_t>(1u << (j % 8));
    // Any non-zero value other than q - 1 is stored as +1. The m < 64 test keeps the shift within
    // the word's width.
    if (v == kQ - 1 && m < 64) signs |= uint64_t{1} << m;
    ++m;
  }
  for (int b = 0; b < 8; ++b) p[AIGIS2_N / 8 + b] = static_cast<uint8_t>(signs >> (8 * b));
}

int pqmagic_aigis_sig2_std_unpack_sig(aigis_polyvecl *z, aigis_polyveck *h, aigis_poly *c, const uint8_t sig[2445]) {
  const uint8_t *p = sig;
  // Every 18-bit value is within the limit passed, so the result is always 0 and can be dropped. z
  // decodes to -131072..131071; no tighter norm bound is applied here.
  for (int i = 0; i < AIGIS2_L; ++i, p += AIGIS2_POLZ_BYTES)
    (void)unpack_offset(&z->vec[i], p, static_cast<int32_t>(AIGIS2_GAMMA1 - 1), 18, (1u << 18) - 1);

  memset(h, 0, sizeof *h);
  unsigned k = 0;
  for (int i = 0; i < AIGIS2_K; ++i) {
    const unsigned end = p[AIGIS2_OMEGA + i];
    // This must come before the index loop: it keeps j inside the 96 index bytes and the counts
    // from running backwards.
    if (end < k || end > AIGIS2_OMEGA) return -1;
    for (unsigned j = k; j < end; ++j) {
      // The order rule gives each hint set one encoding and rules out duplicates. It restarts with
      // each polynomial, hence j > k: the first index may be smaller than the previous
      // polynomial's last.
      if (j > k && p[j] <= p[j - 1]) return -1;  // strictly increasing
      h->vec[i].coeffs[p[j]] = 1;
    }
    k = end;
  }
  for (unsigned j = k; j < AIGIS2_OMEGA; ++j)
    if (p[j] != 0) return -1;
  p += kHBytes;

  uint64_t signs = 0;
  for (int b = 0; b < 8; ++b) signs |= static_cast<uint64_t>(p[AIGIS2_N / 8 + b]) << (8 * b);
  int weight = 0;
  for (int b = 0; b < AIGIS2_N / 8; ++b) weight += std::popcount(static_cast<unsigned>(p[b]));
  // With exactly 60 positions set, only sign bits 0..59 are used below. Bits 60..63 would be
  // ignored, so they must be zero for the encoding to stay unique.
  if (weight != AIGIS2_TAU || (signs >> AIGIS2_TAU) != 0) return -1;
  unsigned m = 0;
  for (int j = 0; j < AIGIS2_N; ++j) {
    c->coeffs[j] = 0;
    if ((p[j / 8] >> (j % 8)) & 1) {
      // m advances only on set positions, in the same increasing order as in pack_sig, so each
      // sign returns to its own coefficient.
      c->coeffs[j] = (signs >> m) & 1 ? kQ - 1 : 1;
      ++m;
    }
  }
  return 0;
}

}  // extern "C"
