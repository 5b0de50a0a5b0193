/* zor_hmac.h - what the five HMAC batch families share (C++ only): the
 * algorithm table, the chain rule and the slice planning.
 *
 * Planning follows the frame's splitter (frame_split.h) with two rules of
 * this family on top: an algorithm outside the table met while counting a
 * slice refuses the slice (-10 after "hmac algorithm is unsupported"), and
 * a slice carries descriptor chains only when every request in it allows
 * one (SHA-256 only where the PSP engine has it, read once per slice). */
#ifndef QLX_LIB_ZOR_ZOR_HMAC_H
#define QLX_LIB_ZOR_ZOR_HMAC_H

#include "lib/zor/frame.h"
#include "qlx_zor_hmac.h"

namespace qlx::zor::hmac {

inline constexpr uint32_t kAlign = ZOR_BATCH_ALIGN, kSlot = 32, kBlock = ZOR_HMAC_BLOCK, kChain = 6;
inline constexpr uint32_t kEntry = 64;  // zor_hmac_x2p
inline constexpr uint32_t kFwCtx = 96;  // zor_hmac_fw_ctx

/* MacLen: the MAC length of |alg|, 0 outside the table. */
inline uint32_t MacLen(uint32_t alg) {
  return alg == ZOR_HMAC_SM3 || alg == ZOR_HMAC_SHA256 ? 32u : alg == ZOR_HMAC_SHA1 ? 20u : 0u;
}
/* Chainable: |alg| may go with a chain, given the SHA-256 capability. */
inline bool Chainable(uint32_t alg, bool sha256) {
  return alg == ZOR_HMAC_SM3 || (alg == ZOR_HMAC_SHA256 && sha256);
}
inline constexpr const char *kUnsupported = "hmac algorithm is unsupported\n";

/* Family: one HMAC command family for the planner. Per request: its
 * algorithm, the bytes its data blocks add (without their alignment), its
 * descriptors with a chain and whether it allows one at all (beyond the
 * algorithm). Per command: the header, the fixed bytes per request, the
 * alignment slack of the fixed areas and the data blocks per request. */
struct Family {
  const char *op;
  const char *counter;  // the slice counter's name (messages)
  uint32_t head_len;
  size_t record_size;
  uint32_t per_req, area_slack, blocks_per_req;
  uint32_t (*alg)(const void *reqs, uint32_t i);
  uint64_t (*data)(const void *reqs, uint32_t i);
  uint32_t (*descs)(const void *reqs, uint32_t i);
  bool (*chain_ok)(const void *reqs, uint32_t i);  // null: always
  /* execute: one command for reqs[0..k); |d|: its descriptor count (0:
   * no chain). */
  int (*execute)(zor_batch_param *p, void *reqs, uint32_t k, uint32_t d);
};

/* Run: the frame's checks, then slices planned as above and executed in
 * order; 0, a check's result, -10 when a slice cannot be planned, or the
 * first failing slice's result. */
[[nodiscard]] int Run(const Family &f, const char *fn, void *reqs, uint32_t num);

/* AddLen: a + b when the sum fits u32, else false (lengths of one
 * request's data never wrap). */
inline bool AddLen(uint64_t a, uint64_t b, uint32_t *out) {
  if (a + b > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(a + b);
  return true;
}

}  // namespace qlx::zor::hmac

#endif
