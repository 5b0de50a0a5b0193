/* zor_gcm.h - what the GCM batches share (C++ only): the key classes, the
 * tag rule, the slice plan with its chain decision, the GCM descriptor and
 * the splitter that refuses an unsupported key type.
 *
 * A slice carries a descriptor chain only when every request in it
 * qualifies: the processor's engine takes the request's cipher (the
 * capability tests, read when a slice's plan starts) and the request meets
 * its command's own rule. Nothing here keeps state between calls. */
#ifndef QLX_LIB_ZOR_ZOR_GCM_H
#define QLX_LIB_ZOR_ZOR_GCM_H

#include "lib/zor/frame.h"
#include "qlx_zor_desc.h"
#include "qlx_zor_gcm.h"

namespace qlx::zor::gcm {

inline constexpr uint32_t kAlign = ZOR_BATCH_ALIGN, kTagRoom = 16, kCtx = 96;

/* Key classes: the AES key-size codes of the descriptor, SM4, or none. */
enum KeyClass : int { kNone = -1, kAes128 = 0, kAes192 = 1, kAes256 = 2, kSm4 = 3 };

inline KeyClass Classify(uint32_t key) {
  switch (key >> 24) {
    case 0x02: case 0x82: return kSm4;
    case 0x84: return kAes128;
    case 0x85: return kAes192;
    case 0x86: return kAes256;
    default: return kNone;
  }
}

/* TagLenOk: 4, 8 or 12-16 bytes. */
inline bool TagLenOk(uint32_t n) { return n == 4 || n == 8 || (n >= 12 && n <= 16); }

/* Encrypt: 1 when flags bit 0 is clear (the descriptor's encrypt bit). */
inline uint32_t Encrypt(uint32_t flags) { return (flags & ZOR_GCM_DECRYPT) == 0 ? 1u : 0u; }

/* GcmDesc: the GCM step of a chain: SM4-GCM, or AES in mode 8 with the
 * key-size code; addresses 0, data in memory type 3, context in LSB slot
 * 6, key in memory type 2; the AAD length in the size field. */
void GcmDesc(ccp_desc *d, KeyClass cls, uint32_t init, uint32_t eom, uint32_t encrypt, uint32_t aad_len,
             uint32_t length);
/* IvIn, StateIn, StateOut: the pass-through steps: the IV (|n| bytes) or
 * 32 state bytes from memory type 3 into LSB address 0, or 32 bytes from
 * LSB slot |slot| out to memory type 3. */
void IvIn(ccp_desc *d, uint32_t n);
void StateIn(ccp_desc *d);
void StateOut(ccp_desc *d, uint32_t slot);

/* Plan: the running sums of a slice's plan (offset-mode sizes, chain). */
struct Plan {
  int sm4_ok = 0, aes_ok = 0;  // capability tests of the slice
  const void *base = nullptr;
  bool offset = false;
  uint32_t k = 0;
  uint64_t data = 0;  // sum of the per-request data terms
  bool chain = true, sm4 = false, aes = false;
  void Start(const void *reqs);
  // Take: one more request of class |cls| (own rule |own|) with data term |d|.
  void Take(KeyClass cls, bool own, uint64_t d);
};

/* Traits of a command: R the record, kHead/kEntry/kDescs/kCtxArea, Data(r)
 * its offset-mode data term, Own(r) its own chain rule. */
template <typename T>
uint64_t Estimate(const zor_batch_param *, const void *reqs, uint32_t k, void *ctx) {
  auto *pl = static_cast<Plan *>(ctx);
  if (pl->base != reqs || pl->k > k) pl->Start(reqs);
  const auto *r = static_cast<const typename T::R *>(reqs);
  for (; pl->k < k; ++pl->k) pl->Take(Classify(r[pl->k].key), T::Own(r[pl->k]), T::Data(r[pl->k]));
  if (!pl->offset) return T::kHead;
  const uint64_t d = pl->chain ? uint64_t{T::kDescs} * k : 0;
  const uint64_t descs = d != 0 ? d * 32 + ChainAlign(static_cast<uint32_t>(d)) : 0;
  const uint64_t ctxs = T::kCtxArea != 0 ? uint64_t{T::kCtxArea} * k + kAlign : 0;
  return T::kHead + uint64_t{T::kEntry} * k + kAlign + descs + ctxs + pl->data;
}

/* ChainOn: whether the k requests of a slice carry a chain (the plan's
 * capability answers). */
template <typename T>
bool ChainOn(const Plan &pl, const typename T::R *r, uint32_t k) {
  Plan x;
  x.sm4_ok = pl.sm4_ok;
  x.aes_ok = pl.aes_ok;
  for (uint32_t i = 0; i < k; ++i) x.Take(Classify(r[i].key), T::Own(r[i]), 0);
  return x.chain;
}

/* Run: the frame's checks and slicing, with the planner's refusal of an
 * unsupported key type: once the plan reaches such a request ("reqs[%u]
 * gcm algorithm is unsupported", or |unsupported| as given, logged under
 * the planner's name) the call ends with -10, the requests of earlier
 * slices done. |pre| (may be null) checks every record before anything is
 * sent (0 or the code). */
using PreCheck = int (*)(const void *reqs, uint32_t num, const char *fn);
[[nodiscard]] int Run(const ZorBatchFamily &f, const char *fn, void *reqs, uint32_t num, size_t key_at,
                      const char *unsupported, PreCheck pre);

/* CheckPending: every context's pending_len is 0..15 (else -13, "reqs[%u]
 * pending len is invalid"): the held-back bytes fit their 16-byte field.
 * |stride|: the record size. */
int CheckPending(const void *reqs, uint32_t num, size_t stride, const char *fn);

/* Same: the first |n| bytes of |a| and |b| agree, in time independent of
 * their contents. */
bool Same(const uint8_t *a, const uint8_t *b, size_t n);
/* Wipe: |n| bytes cleared in a way the compiler keeps. */
void Wipe(void *p, size_t n);

}  // namespace qlx::zor::gcm

#endif
