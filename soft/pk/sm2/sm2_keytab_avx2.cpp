// sm2_keytab_avx2.cpp - verification with a table of multiples of the
// public key, and the per-thread cache that keeps such tables for keys
// that come back.
//
// Without a table, the variable-base part t*P of a verification needs one
// doubling per bit of t (256 of them, about two thirds of its time). With
// the odd multiples 1..15 of P_j = 2^(64j) P (j = 0..3) at hand, t splits
// into four 64-bit parts t_j, t*P = sum t_j P_j, and one loop of 65
// doublings serves all four width-5 NAFs (about 43 mixed additions with
// the affine table entries). Building a table costs about one
// verification (192 doublings, 28 additions and one inversion shared by
// all 32 entries), so a key earns one only on its second verification in
// a thread: the cache remembers the last few keys it saw and keeps tables
// for keys seen twice. Everything here is public data, and the cache is
// per thread, so it needs no lock.
#include <stdlib.h>
#include <string.h>

#include "foundation/log.h"
#include "qlx_sm2.h"
#include "soft/pk/sm2/sm2_field.h"
#include "soft/pk/sm2/sm2_field_vt.h"
#include "soft/pk/sm2/sm2_internal.h"
#include "soft/pk/sm2/sm2_vt_point.h"

namespace qlx::sm2 {

// pt[j][i]: x then y (Montgomery form, canonical) of (2i + 1) 2^(64j) P.
struct KeyTable {
  uint8_t key[64];
  u64 pt[kKeyTableParts][vt::kOddMultiples][8];
};

namespace {

using vt::AddCached;
using vt::Cached;
using vt::Copy4;
using vt::Dbl;
using vt::Jac;
using vt::kMaxDigits;
using vt::kOddMultiples;
using vt::kOne;
using vt::kZero;

constexpr int kPartBits = 64;
constexpr int kPoints = kKeyTableParts * kOddMultiples;

// Odd multiples of the Jacobian b into out[0 .. 7] (b finite).
void OddMultiples(Jac out[kOddMultiples], const Jac &b) {
  Jac two = b;
  Dbl(&two, &two);
  Cached c2;
  vt::CachedOf(&c2, two);
  out[0] = b;
  for (int i = 1; i < kOddMultiples; ++i) {
    out[i] = out[i - 1];
    AddCached(&out[i], &c2, false);
  }
}

// Montgomery-form inverse of the Montgomery-form a (a not 0 mod p).
bool InvMont(u64 r[4], const u64 a[4]) {
  u64 plain[5] = {0, 0, 0, 0, 0}, inv[5];
  vt_mul(plain, a, kOne);
  vt_canon(plain, plain);
  if (IsZero4(plain)) return false;
  int len;
  bool one = plain[0] == 1 && (plain[1] | plain[2] | plain[3]) == 0;
  if (sm2_mp_inv_mod(inv, &len, plain, one ? 1 : 4, sm2p) != 0) return false;
  for (int i = len; i < 4; ++i) inv[i] = 0;
  vt_mul(r, inv, sm2r2);
  return true;
}

}  // namespace

void KeyTableBuild(KeyTable *kt, const uint8_t key[64], const uint64_t px[4], const uint64_t py[4]) {
  memcpy(kt->key, key, 64);
  Jac pts[kPoints];
  Jac b;
  vt_mul(b.X, px, sm2r2);
  vt_mul(b.Y, py, sm2r2);
  Copy4(b.Z, sm2r);
  for (int j = 0; j < kKeyTableParts; ++j) {
    if (j > 0) {
      for (int k = 0; k < kPartBits; ++k) Dbl(&b, &b);
    }
    OddMultiples(pts + kOddMultiples * j, b);
  }
  // One inversion for all Z: prefix products c_k = Z_0 ... Z_k, then
  // walk back with inv = (Z_0 ... Z_k)^-1.
  u64 pre[kPoints][4], inv[4];
  Copy4(pre[0], pts[0].Z);
  for (int k = 1; k < kPoints; ++k) vt_mul(pre[k], pre[k - 1], pts[k].Z);
  // The multiples (2i + 1) 2^(64j) of a point of prime order n are never
  // at infinity, so the product is not 0.
  (void)InvMont(inv, pre[kPoints - 1]);
  for (int k = kPoints - 1; k >= 0; --k) {
    u64 zi[4], zi2[4], zi3[4];
    if (k > 0) {
      vt_mul(zi, inv, pre[k - 1]);
      vt_mul(inv, inv, pts[k].Z);
    } else {
      Copy4(zi, inv);
    }
    vt_sqr(zi2, zi);
    vt_mul(zi3, zi2, zi);
    u64 *e = kt->pt[k / kOddMultiples][k % kOddMultiples];
    vt_mul(e, pts[k].X, zi2);
    vt_mul(e + 4, pts[k].Y, zi3);
    vt_canon(e, e);
    vt_canon(e + 4, e + 4);
  }
}

KeyTable *KeyTableNew(const uint8_t key[64], const uint64_t px[4], const uint64_t py[4]) {
  auto *kt = static_cast<KeyTable *>(malloc(sizeof(KeyTable)));
  if (kt == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "out of memory for a public-key table\n");
    return nullptr;
  }
  KeyTableBuild(kt, key, px, py);
  return kt;
}

void KeyTableFree(KeyTable *kt) { free(kt); }

namespace {

// Montgomery-form Jacobian s*G + t*P over the key's table.
void DoubleMulTableMont(Jac *acc, const u64 s[4], const u64 t[4], const KeyTable *kt) {
  memset(acc, 0, sizeof *acc);
  int dig[SM2_TABLE_WINDOWS];
  vt::RecodeBase(dig, s);
  int naf[kKeyTableParts][kMaxDigits];
  int top = 0;
  for (int j = 0; j < kKeyTableParts; ++j) {
    const u64 part[4] = {t[j], 0, 0, 0};
    int n = vt::Wnaf(naf[j], part, kPartBits);
    if (n > top) top = n;
  }
  for (int i = top - 1; i >= 0; --i) {
    if (!fe_is_zero(acc->Z)) Dbl(acc, acc);
    for (int j = 0; j < kKeyTableParts; ++j) {
      int d = naf[j][i];
      if (d == 0) continue;
      vt::AddAffineSigned(acc, kt->pt[j][((d < 0 ? -d : d) - 1) >> 1], d < 0);
    }
  }
  vt::AddBase(acc, dig);
}

// The keys a thread verified with lately, and the tables of keys it saw
// at least twice. A table goes to a free slot, else replaces the one with
// the fewest uses (uses are halved at every build, so old favourites age).
// Builds are paid from a credit that table uses earn (one each, two per
// build): when keys come back too rarely for their tables to pay, builds
// stop instead of costing more than they save. Freed when the thread ends.
struct ThreadKeys {
  static constexpr int kSeen = 8, kTables = 8, kBuildCost = 2, kMaxCredit = 64;
  uint8_t seen[kSeen][64];
  int nseen = 0, next_seen = 0, credit = 2 * kBuildCost;
  KeyTable *tables[kTables] = {};
  unsigned uses[kTables] = {};
  ~ThreadKeys() {
    for (KeyTable *&t : tables) {
      KeyTableFree(t);
      t = nullptr;
    }
  }
};

thread_local ThreadKeys g_keys;

}  // namespace

void DoubleMulKeyTable(sm2_jpoint *r, const uint64_t s[4], const uint64_t t[4],
                       const KeyTable *kt) {
  Jac acc;
  DoubleMulTableMont(&acc, s, t, kt);
  vt::ToPlain(r, &acc);
}

int VerifyDoubleMulKeyTable(const uint64_t s[4], const uint64_t t[4], const KeyTable *kt,
                            const uint64_t w[4]) {
  Jac acc;
  DoubleMulTableMont(&acc, s, t, kt);
  return vt::XMatches(&acc, w);
}

const KeyTable *KeyTableFor(const uint8_t key[64], const uint64_t px[4], const uint64_t py[4]) {
  ThreadKeys &tk = g_keys;
  for (int i = 0; i < ThreadKeys::kTables; ++i) {
    KeyTable *t = tk.tables[i];
    if (t != nullptr && memcmp(t->key, key, 64) == 0) {
      ++tk.uses[i];
      if (tk.credit < ThreadKeys::kMaxCredit) ++tk.credit;
      return t;
    }
  }
  bool again = false;
  for (int i = 0; i < tk.nseen && !again; ++i) again = memcmp(tk.seen[i], key, 64) == 0;
  if (!again) {
    memcpy(tk.seen[tk.next_seen], key, 64);
    tk.next_seen = (tk.next_seen + 1) % ThreadKeys::kSeen;
    if (tk.nseen < ThreadKeys::kSeen) ++tk.nseen;
    return nullptr;
  }
  if (tk.credit < ThreadKeys::kBuildCost) return nullptr;
  int victim = 0;
  for (int i = 0; i < ThreadKeys::kTables; ++i) {
    if (tk.tables[i] == nullptr) {
      victim = i;
      break;
    }
    if (tk.uses[i] < tk.uses[victim]) victim = i;
  }
  KeyTable *&slot = tk.tables[victim];
  if (slot == nullptr) {
    slot = static_cast<KeyTable *>(malloc(sizeof(KeyTable)));
    // Without memory the verification simply runs without a table.
    if (slot == nullptr) return nullptr;
  }
  KeyTableBuild(slot, key, px, py);
  tk.credit -= ThreadKeys::kBuildCost;
  for (unsigned &u : tk.uses) u >>= 1;
  tk.uses[victim] = 1;
  return slot;
}

}  // namespace qlx::sm2
