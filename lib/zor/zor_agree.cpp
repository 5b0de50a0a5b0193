// zor_agree.cpp - the SM2 key exchange batches: the agreed key kept in the
// firmware (0x1112, direct form, 604-byte entries) or handed back (0x1113,
// a 36-byte head whose location pair names the shared-key area, 576-byte
// entries). One command for the batch; statuses and results come back
// only after a successful dispatch.
#include "foundation/dma_copy.h"
#include "lib/zor/frame.h"
#include "psp/psp_lock.h"
#include "qlx_zor_agree.h"

using namespace qlx::zor;

namespace {

constexpr uint32_t kGenEntry = 604, kExpEntry = 576, kExpHead = 36, kDigest = 64, kPub = sizeof(zor_ecc_pubkey);
constexpr char kDefaultUid[] = "1234567812345678";  // GM/T 0009's default user identity

// Check: the request checks made before anything is taken.
template <typename R>
int Check(const char *fn, const R &q, uint32_t i, bool need_key) {
  const bool dg = (q.flags & ZOR_AGREE_DIGESTS) != 0;
  const char *what = q.role > ZOR_AGREE_RESPONDER        ? "role is invalid"
                     : q.ecc_pub1 == nullptr             ? "ecc_pub1 is null"
                     : q.ecc_pub2 == nullptr             ? "ecc_pub2 is null"
                     : need_key                          ? "shared_key is null"
                     : dg && q.dgst_s1 == nullptr        ? "dgst_s1 is null"
                     : dg && q.dgst_s1_len == 0          ? "dgst_s1_len is zero"
                     : dg && q.dgst_sa == nullptr        ? "dgst_sa is null"
                     : dg && q.dgst_sa_len == 0          ? "dgst_sa_len is zero"
                                                         : nullptr;
  if (what == nullptr) return 0;
  ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u].%s\n", i, what);
  if (q.role > ZOR_AGREE_RESPONDER) return -ZOR_ERR_ROLE;
  return strstr(what, "zero") != nullptr ? -5 : -2;
}

// Uid: an identity into its 32-byte field and length word (|at|); the
// default for a null pointer or length 0; -6 beyond 32 bytes.
int Uid(const char *fn, uint32_t i, const char *name, const uint8_t *uid, uint32_t len, uint8_t *at) {
  if (uid == nullptr || len == 0) {
    memcpy(at, kDefaultUid, 16);
    Put32(at + 32, 16);
    return 0;
  }
  if (len > ZOR_AGREE_UID_MAX) {
    ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u].%s_len is beyond %u\n", i, name, ZOR_AGREE_UID_MAX);
    return -6;
  }
  memcpy(at, uid, len);
  Put32(at + 32, len);
  return 0;
}

// Common: the fields both entries share (offsets 0 to 427).
template <typename R>
int Common(const char *fn, const R &q, uint32_t i, uint8_t *e) {
  Put32(e, 0);
  memcpy(e + 4, reinterpret_cast<const uint8_t *>(&q) + 4, 88);  // flags, role, key, auth, tmp_key, tmp_auth
  memcpy(e + 92, q.ecc_pub1, kPub);
  memcpy(e + 224, q.ecc_pub2, kPub);
  const int r = Uid(fn, i, "uid_self", q.uid_self, q.uid_self_len, e + 356);
  return r != 0 ? r : Uid(fn, i, "uid_other", q.uid_other, q.uid_other_len, e + 392);
}

// DigestCheck: with flags bit 3, whether both digests (areas at |at| and
// |at| + 68) may be delivered: 0, status 60 when one is longer than its
// 64-byte area, -5 (logged) when one is longer than the caller's room.
template <typename R>
int DigestCheck(const char *fn, const R &q, uint32_t i, const uint8_t *e, uint32_t at) {
  if ((q.flags & ZOR_AGREE_DIGESTS) == 0) return 0;
  const uint32_t n1 = Get32(e + at + kDigest), n2 = Get32(e + at + kDigest + 4 + kDigest);
  if (n1 > kDigest || n2 > kDigest) {
    ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u] digest length %u is beyond its area\n", i, n1 > kDigest ? n1 : n2);
    return ZOR_ERR_BEYOND_BOUNDARY;
  }
  const char *bad = n1 > q.dgst_s1_len ? "dgst_s1_len" : n2 > q.dgst_sa_len ? "dgst_sa_len" : nullptr;
  if (bad != nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u].%s is invalid\n", i, bad);
    return -5;
  }
  return 0;
}

// Digests: the digests DigestCheck passed into the caller's buffers.
template <typename R>
void Digests(R &q, const uint8_t *e, uint32_t at) {
  if ((q.flags & ZOR_AGREE_DIGESTS) == 0) return;
  const uint32_t n1 = Get32(e + at + kDigest), n2 = Get32(e + at + kDigest + 4 + kDigest);
  q.dgst_s1_len = n1;
  q.dgst_sa_len = n2;
  memcpy(q.dgst_s1, e + at, n1);
  memcpy(q.dgst_sa, e + at + kDigest + 4, n2);
}

// Deliver: each status; for status 0 |one| (the kept key's id or the agreed
// key) and the digests. A digest beyond the caller's room gives that
// request -5 and the call's -5, one beyond its area status 60; the other
// requests are still delivered. The digests are checked before anything
// is copied: a request that fails them gets nothing, except with |kept|,
// where |one| hands back what the firmware already made and keeps (a new
// key's id, which must not be lost).
template <typename R, typename F>
int Deliver(const char *fn, R *reqs, uint32_t num, const ZorCmd &c, uint32_t head, uint32_t entry, uint32_t dg_at,
            bool kept, F one) {
  int rc = 0;
  for (uint32_t i = 0; i < num; ++i) {
    const uint8_t *e = c.buf() + head + size_t{entry} * i;
    reqs[i].status = static_cast<int32_t>(Get32(e));
    if (reqs[i].status != 0) continue;
    const int d = DigestCheck(fn, reqs[i], i, e, dg_at);
    if (d == 0 || kept) one(reqs[i], e);
    if (d != 0) {
      reqs[i].status = d;
      if (d < 0 && rc == 0) rc = d;
      continue;
    }
    Digests(reqs[i], e, dg_at);
  }
  return rc;
}

}  // namespace

extern "C" int zor_ecc_sharedkey_gen_batch(zor_ecc_sharedkey_gen_req *reqs, uint32_t num) {
  const char *fn = __func__;
  int r = zor_batch_check(fn, reqs, num);
  if (r != 0) return r;
  for (uint32_t i = 0; i < num; ++i) {
    reqs[i].status = 0;
    if ((r = Check(fn, reqs[i], i, false)) != 0) return r;
  }
  ZorCmd c(fn);
  if ((r = DirectAlloc(c, ZOR_SUB_ECC_SHAREDKEY_GEN_BATCH, num, kGenEntry)) != 0) return r;
  for (uint32_t i = 0; i < num; ++i) {
    uint8_t *e = DirectEntry(c, i, kGenEntry);
    if ((r = Common(fn, reqs[i], i, e)) != 0) return r;
    Put32(e + 428, reqs[i].new_key);
    memcpy(e + 432, &reqs[i].new_auth, sizeof reqs[i].new_auth);
    Put32(e + 532, kDigest);
    Put32(e + 600, kDigest);
  }
  if ((r = DirectSend(c)) != 0) return r;
  return Deliver(fn, reqs, num, c, kDirectHead, kGenEntry, 468, true,
                 [](zor_ecc_sharedkey_gen_req &q, const uint8_t *e) { q.new_key = Get32(e + 428); });
}

extern "C" int zor_ecc_sharedkey_export_batch(zor_ecc_sharedkey_export_req *reqs, uint32_t num) {
  const char *fn = __func__;
  int r = zor_batch_check(fn, reqs, num);
  if (r != 0) return r;
  uint64_t total = 0;  // summed in 64 bits: 128 lengths cannot wrap it
  for (uint32_t i = 0; i < num; ++i) {
    reqs[i].status = 0;
    if ((r = Check(fn, reqs[i], i, reqs[i].shared_key == nullptr)) != 0) return r;
    total += reqs[i].shared_key_len;
  }
  const uint32_t fixed = kExpHead + kExpEntry * num;
  const bool offset = cmd_is_offset_mode() != 0;
  ZorCmd c(fn);
  if (total > UINT32_MAX) {
    ZOR_LOG(fn, QLX_LOG_ERR, "%s request requires too much memory and is not supported\n", fn);
    return -10;
  }
  if ((r = c.Alloc(fixed + (offset ? total : 0), ZOR_SUB_ECC_SHAREDKEY_EXPORT_BATCH, fixed)) != 0) return r;
  uint8_t *b = c.buf();
  if (!offset) Put32(b + 4, kExpHead);
  Put64(b + 12, c.Pa());
  Put32(b + 20, num);
  uint64_t at = 0, offs[MAX_BATCH_NUMS];
  for (uint32_t i = 0; i < num; ++i) {
    offs[i] = at;
    uint8_t *e = b + kExpHead + size_t{kExpEntry} * i;
    if ((r = Common(fn, reqs[i], i, e)) != 0) return r;
    Put32(e + 492, kDigest);
    Put32(e + 560, kDigest);
    Put64(e + 564, at);
    Put32(e + 572, reqs[i].shared_key_len);
    at += reqs[i].shared_key_len;
  }
  uint8_t *keys = c.Sub(total, 0, "shared_key_data malloc failed");
  if (keys == nullptr) return -10;
  PutLoc(b + 24, c.Loc(keys), static_cast<uint32_t>(total));
  const HeadPair pairs[2] = {
      {12, 0, "\t&phy_addr      : 0x%p, phy_addr      : 0x%lx, cmdresp_length   : 0x%x\n", c.size()},
      {24, 0, "\t&shared_key    : 0x%p, shared_key    : 0x%lx, shared_key_len   : 0x%x\n"}};
  if ((r = Send(c, pairs, 2)) != 0) return r;
  return Deliver(fn, reqs, num, c, kExpHead, kExpEntry, 428, false, [&](zor_ecc_sharedkey_export_req &q, const uint8_t *e) {
    (void)e;  // the key's place is ours, not the offset the firmware hands back
    qlx_dma_memcpy(q.shared_key, keys + offs[&q - reqs], q.shared_key_len);
  });
}
