// sm3_burst_stage.cpp - the SM3 batch family (sm3_burst_internal.h):
// checks and staging of one request, its commands, its post-processing.
//
// Staging reads the caller's record and writes only the slot and the
// request's plan in call-private memory; the record gets the plan's values
// when the request's group completed. So a pass cut for room (staged
// again), a pass refused by a later request's checks (-22) and a group
// that timed out leave the records as they were.
#include <openssl/crypto.h>
#include <string.h>

#include "ccp/alg/sm3/sm3_burst_internal.h"
#include "ccp/alg/sm3/sm3_ccp_internal.h"
#include "ccp/ccp_doorbell.h"

namespace qlx::ccp::sm3::burst {
namespace {

namespace cb = qlx::ccp::batch;

constexpr const char kFn[] = "_qlx_ccp_sm3_hmac_digest_burst";
constexpr uint64_t kMaxKey = 64;
constexpr uint64_t kKeyBlockBits = 512;
constexpr uint32_t kOuterBits = 768;  // outer block + inner digest

// SM3 of the empty message.
constexpr uint8_t kEmptyDigest[32] = {0x1a, 0xb2, 0x1d, 0x83, 0x55, 0xcf, 0xa1, 0x7f, 0x8e, 0x61, 0x19,
                                      0x48, 0x31, 0xe8, 0x1a, 0x8f, 0x22, 0xbe, 0xc8, 0xc7, 0x28, 0xfe,
                                      0xfb, 0x74, 0x7e, 0xd0, 0x35, 0xeb, 0x50, 0x82, 0xaa, 0x2b};

void Put(uint8_t *slot, uint32_t off, const void *v, size_t n) { memcpy(slot + off, v, n); }

// The key blocks (key zero-padded to 64 bytes, XOR 0x5c at +32 and 0x36 at
// +128), built in a stack block that is wiped after the copies.
void KeyBlocks(uint8_t *slot, const uint8_t *key, uint64_t key_len) {
  uint8_t b[kBlock];
  memset(b, 0, sizeof b);
  if (key_len != 0) memcpy(b, key, key_len);
  for (uint8_t &c : b) c ^= 0x5c;
  DmaCopy(slot + 32, b, kBlock);
  for (uint8_t &c : b) c ^= 0x5c ^ 0x36;
  DmaCopy(slot + 128, b, kBlock);
  OPENSSL_cleanse(b, sizeof b);
}

}  // namespace

int Family::StageAt(uint64_t i, uint8_t *buf, uint64_t off, uint64_t *next) {
  const sm3_burst_req &q = r_[i];
  // Checks first: nothing is written for a refused or cut request.
  if (q.data == nullptr && q.len != 0) {
    SM3_LOG(kFn, "request %lu: data is NULL\n", static_cast<unsigned long>(i));
    return kEinval;
  }
  const bool fin = q.final != 0;
  if (fin && q.md == nullptr) {
    SM3_LOG(kFn, "request %lu: final without digest pointer\n", static_cast<unsigned long>(i));
    return kEinval;
  }
  if (off == 0) base_ = i;
  if (off + kRoom + q.len > size_ || i - base_ >= cap_) {
    if (off == 0) SM3_LOG(kFn, "request %lu: %u bytes do not fit a burst buffer\n", static_cast<unsigned long>(i), q.len);
    return cb::kNoRoom;
  }
  Plan &p = plans_[i - base_];
  sm3_burst_ccp_state &st = p.next;
  memcpy(&st, q.state, sizeof st);
  if (q.first != 0) {
    st.buffered = 0;
    st.state_valid = 0;
    st.total_bits = 0;
    st.magic = SM3_BURST_MAGIC;
  } else if (st.magic != SM3_BURST_MAGIC) {
    SM3_LOG(kFn, "request %lu: stream not started\n", static_cast<unsigned long>(i));
    return kEinval;
  }
  // A record changed outside the batch must not steer the copies below.
  if (st.buffered >= kBlock || st.state_valid > 1) {
    SM3_LOG(kFn, "request %lu: state area damaged\n", static_cast<unsigned long>(i));
    return kEinval;
  }
  const bool hmac = q.key != nullptr;
  if (hmac && q.key_len > kMaxKey) {
    SM3_LOG(kFn, "request %lu: key longer than 64 bytes\n", static_cast<unsigned long>(i));
    return kEinval;
  }

  uint8_t *slot = buf + off;
  p.off = off;
  p.md = q.md;
  p.final = fin ? 1 : 0;
  p.eom = p.final;  // the engine takes bit 0 only: pass 0 or 1
  const bool valid = st.state_valid == 1;
  if (hmac) KeyBlocks(slot, q.key, q.key_len);
  if (valid) DmaCopy(slot + 96, st.state, kStateBytes);

  // The bytes of this slot: pending, then the new data.
  const uint32_t held = st.buffered;
  const uint64_t total = uint64_t{held} + q.len;
  DmaCopy(slot + kSlotHead, st.pending, held);
  DmaCopy(slot + kSlotHead + held, q.data, q.len);
  uint64_t len;
  if (!fin) {
    const uint32_t rest = static_cast<uint32_t>(total % kBlock);
    uint8_t keep[kBlock];
    // The last |rest| bytes of pending || data, from host memory.
    const uint32_t from_data = rest < q.len ? rest : q.len;
    const uint32_t from_held = rest - from_data;
    memcpy(keep, st.pending + held - from_held, from_held);
    if (from_data != 0) memcpy(keep + from_held, q.data + q.len - from_data, from_data);
    memcpy(st.pending, keep, rest);
    OPENSSL_cleanse(keep, sizeof keep);
    st.buffered = rest;
    len = total - rest;
  } else if (total > 0) {
    len = total;
  } else if (st.total_bits != 0) {
    uint8_t pad[kBlock];
    PaddingBlock(pad, st.total_bits);
    DmaCopy(slot + kSlotHead, pad, kBlock);
    len = kBlock;
    p.eom = 0;
  } else {
    len = 0;
  }
  st.total_bits += 8 * len;
  p.len = static_cast<uint32_t>(len);

  // The commands.
  p.load = valid ? 1 : 0;
  p.sm3 = 1;
  p.cmd_src = kSlotHead;
  p.cmd_len = p.len;
  p.init = valid ? 0 : 1;
  if (!hmac) {
    p.sm3 = len > 0 ? 1 : 0;
  } else if (len == 0 && !(fin && st.total_bits == 0)) {
    p.sm3 = 0;
  } else if (!valid) {
    st.total_bits += kKeyBlockBits;  // the inner block goes with the data
    p.cmd_src = 128;
    p.cmd_len = p.len + kBlock;
  }
  p.bits = st.total_bits;
  p.outer = hmac && fin && p.sm3 ? 1 : 0;

  // Host-side words of the layout.
  const uint64_t md = reinterpret_cast<uintptr_t>(q.md), area = reinterpret_cast<uintptr_t>(q.state);
  const uint16_t flags[3] = {q.first, q.final, p.eom};
  const uint32_t hflag = hmac ? 1 : 0;
  Put(slot, 0, &md, 8);
  Put(slot, 8, &area, 8);
  Put(slot, 16, &p.len, 4);
  Put(slot, 20, flags, sizeof flags);
  Put(slot, 28, &hflag, 4);
  *next = off + kSlotHead + len;
  return 0;
}

void Family::Write(ccp_cmd_queue *q, uint64_t i, uint8_t *slot, bool *wrapped) {
  const Plan &p = plans_[i - base_];
  if (p.sm3 == 0) return;
  if (p.load != 0) (void)WriteLoad(q, slot + 96, wrapped);
  (void)WriteSm3(q, slot + p.cmd_src, p.cmd_len, p.init, p.eom, p.bits, wrapped);
  (void)WriteSave(q, slot + 96, 0, wrapped);
  if (p.outer != 0) {
    (void)WriteSm3(q, slot + 32, 96, 1, 1, kOuterBits, wrapped);
    (void)WriteSave(q, slot + 96, 0, wrapped);
  }
}

int Family::Post(uint64_t i, uint8_t *slot) {
  Plan &p = plans_[i - base_];
  sm3_burst_ccp_state &st = p.next;
  if (p.final != 0) {
    if (st.total_bits != 0) {
      DmaCopy(p.md, slot + 96, kStateBytes);
    } else {
      memcpy(p.md, kEmptyDigest, sizeof kEmptyDigest);
    }
    st.buffered = 0;
    st.state_valid = 0;
    st.total_bits = 0;
    OPENSSL_cleanse(st.pending, sizeof st.pending);
  } else if (p.len > 0) {
    DmaCopy(st.state, slot + 96, kStateBytes);
    st.state_valid = 1;
  }
  memcpy(r_[i].state, &st, sizeof st);
  return 0;
}

namespace {
// G = 10 and L = 20,450 below 100 requests, else G = min((m / 100) * 10,
// 80) and L = (8190 - G) * G / 4. A group's commands (up to five a
// request) are all written before its doorbell; the buffer bounds them
// below the ring: slots take at least 192 bytes, so an 8 MiB buffer holds
// 43,690 requests, 547 a group of 80, at most 2,735 commands.
cb::Shape Shape(uint64_t m) {
  cb::Shape s = cb::DefaultShape(m, 100, false);
  s.limit /= 4;
  return s;
}
}  // namespace

cb::Family MakeSm3Family(Family *t) {
  cb::Family f = cb::MakeFamily(t, kFn, kSlotHead, Shape);
  f.stage_at = [](void *s, uint64_t i, uint8_t *buf, uint64_t off, uint64_t *next) {
    return static_cast<Family *>(s)->StageAt(i, buf, off, next);
  };
  f.slot_off = [](void *s, uint64_t i) { return static_cast<Family *>(s)->Off(i); };
  f.idle_done = true;
  f.sleep_ns = __atomic_load_n(&sm3_sleep, __ATOMIC_RELAXED);
  return f;
}

}  // namespace qlx::ccp::sm3::burst
