/* qlx_sm3.h - software SM3 (GB/T 32905) and SM3-HMAC (RFC 2104, 64-byte
 * block): state records, the front end over QLX_SM3_DIGEST_CTX, the two
 * single-stream rows (AVX, and the processor maker's SM3 instructions), a
 * portable SM3, multi-lane operations and bursts.
 *
 * Results are 0 on success or a negative errno value (-22 bad argument or
 * missing state, -12 out of memory), except the portable SM3 (_sm3_*),
 * which returns 1. Digests and MACs are 32 bytes, big-endian words, A first.
 *
 * Ownership: the front end (qlx_sw_sm3_*) keeps its state in the caller's
 * context's sw_ctx; init or dupctx allocate it, only cleanup frees it. The
 * row functions, kernels and multi-lane operations check nothing and
 * allocate nothing: callers pass valid records. A context or state is used
 * by one thread at a time. */
#ifndef QLX_SM3_H
#define QLX_SM3_H

#include <stddef.h>
#include <stdint.h>

#include "azn.h"
#include "qlx_export.h"

QLX_BEGIN_DECLS

/* sm3_ctx_t: SM3 state shared by every software path. digest holds A..H as
 * native words; nblocks counts compressed 64-byte blocks; the first num
 * (0..63 between calls) bytes of block are pending. Message length at final
 * is nblocks * 512 + num * 8 bits. */
typedef struct sm3_ctx_t {
  uint32_t digest[8];
  uint64_t nblocks;
  uint8_t block[64];
  uint32_t num;
} sm3_ctx_t;

/* sm3_hmac_ctx_t: SM3-HMAC state. key_block is the key block XOR 0x36 from
 * init until final, XOR 0x5C after final. */
typedef struct sm3_hmac_ctx_t {
  sm3_ctx_t ctx;
  uint8_t key_block[64];
} sm3_hmac_ctx_t;

/* sm3_plain_ctx_t: state of the portable SM3. Length in bits as a 64-bit
 * count split in len_lo/len_hi (wraps at 2^64 bits). Bytes of buf past num
 * are zero between calls. */
typedef struct sm3_plain_ctx_t {
  uint32_t A, B, C, D, E, F, G, H;
  uint32_t len_lo;
  uint32_t len_hi;
  uint8_t buf[64];
  uint32_t num;
} sm3_plain_ctx_t;

/* sm3_burst_req: one request of a burst. The software bursts read ctx (its
 * sw_ctx is the starting state, never written), data, len and md; first,
 * final, key, key_len and state belong to the co-processor bursts. */
typedef struct sm3_burst_req {
  QLX_SM3_DIGEST_CTX *ctx;
  const uint8_t *data;
  uint32_t len;
  uint16_t first;
  uint16_t final;
  const uint8_t *key;
  uint64_t key_len;
  uint8_t *md;
  uint8_t state[128];
} sm3_burst_req;

/* ---- front end (state in ctx->sw_ctx) ---------------------------------- */

/* qlx_sw_sm3_digest_init: creates the sm3_ctx_t if absent and starts a new
 * message; sets accel_meth 0 when ccp_ctx is NULL. -22 NULL ctx, -12.
 * The caller zero-fills the context before first use: a non-NULL sw_ctx is
 * taken as this library's state and reused. */
QLX_EXPORT int qlx_sw_sm3_digest_init(QLX_SM3_DIGEST_CTX *ctx);
/* qlx_sw_sm3_digest_update: feeds count bytes (count 0: 0, a no-op that
 * leaves the stream where it is; data NULL with a count: -22;
 * a count that takes the message past SM3's limit of 2^64 - 1 bits, i.e.
 * 2^61 - 1 bytes in all, is refused with -22 before a byte is read).
 * Runs init when there is no state; pulls a co-processor stream over first
 * when accel_meth is 1 or 4; sets accel_meth 2; always clears task_pause. */
QLX_EXPORT int qlx_sw_sm3_digest_update(QLX_SM3_DIGEST_CTX *ctx, const void *data, size_t count);
/* qlx_sw_sm3_digest_final: writes the 32-byte digest; the state stays
 * allocated and is spent until the next init. */
QLX_EXPORT int qlx_sw_sm3_digest_final(QLX_SM3_DIGEST_CTX *ctx, uint8_t *md);
/* qlx_sw_sm3_digest_cleanup: wipes and frees the state; -22 when none. */
QLX_EXPORT int qlx_sw_sm3_digest_cleanup(QLX_SM3_DIGEST_CTX *ctx);
/* qlx_sw_sm3_digest_dupctx: gives dst a fresh copy of src's state. dst's
 * sw_ctx is overwritten without being freed (callers pass a byte copy of
 * the source). -22 missing argument or source state, -12. */
QLX_EXPORT int qlx_sw_sm3_digest_dupctx(QLX_SM3_DIGEST_CTX *dst, QLX_SM3_DIGEST_CTX *src);

/* HMAC: the same life cycle over an sm3_hmac_ctx_t; key length 0 is -22.
 * update and final need a preceding HMAC init. A key longer than 2^61 - 1
 * bytes, or an update taking the inner message past SM3's limit, is
 * refused with -22 (and an error line) before a byte is read. */
QLX_EXPORT int qlx_sw_sm3_hmac_digest_init(QLX_SM3_DIGEST_CTX *ctx, const uint8_t *key, size_t key_len);
QLX_EXPORT int qlx_sw_sm3_hmac_digest_update(QLX_SM3_DIGEST_CTX *ctx, const void *data, size_t len);
QLX_EXPORT int qlx_sw_sm3_hmac_digest_final(QLX_SM3_DIGEST_CTX *ctx, uint8_t *md);
QLX_EXPORT int qlx_sw_sm3_hmac_digest_cleanup(QLX_SM3_DIGEST_CTX *ctx);
QLX_EXPORT int qlx_sw_sm3_hmac_digest_dupctx(QLX_SM3_DIGEST_CTX *dst, QLX_SM3_DIGEST_CTX *src);

/* qlx_sm3_switch_ctx: moves a running stream between the co-processor
 * state (ccp_ctx) and the software state (sw_ctx); target 1 co-processor,
 * 2 software. 0, or -22 (missing part, num above 64, other target, failed
 * software feed). */
QLX_EXPORT int qlx_sm3_switch_ctx(QLX_SM3_DIGEST_CTX *ctx, int target);

/* ---- single-stream rows (no checks; always 0) -------------------------- */

QLX_EXPORT int qlx_avx_sm3_init(sm3_ctx_t *s);
QLX_EXPORT int qlx_avx_sm3_update(sm3_ctx_t *s, const uint8_t *data, size_t len);
QLX_EXPORT int qlx_avx_sm3_final(sm3_ctx_t *s, uint8_t *md);
QLX_EXPORT int qlx_avx_sm3_hmac_init(sm3_hmac_ctx_t *h, const uint8_t *key, size_t key_len);
QLX_EXPORT int qlx_avx_sm3_hmac_update(sm3_hmac_ctx_t *h, const uint8_t *data, size_t len);
QLX_EXPORT int qlx_avx_sm3_hmac_final(sm3_hmac_ctx_t *h, uint8_t *md);

/* The SM3-instruction row: needs the maker's SM3 instructions. */
QLX_EXPORT int qlx_cis_sm3_init(sm3_ctx_t *s);
QLX_EXPORT int qlx_cis_sm3_update(sm3_ctx_t *s, const uint8_t *data, size_t len);
QLX_EXPORT int qlx_cis_sm3_final(sm3_ctx_t *s, uint8_t *md);
QLX_EXPORT int qlx_cis_sm3_hmac_init(sm3_hmac_ctx_t *h, const uint8_t *key, size_t key_len);
QLX_EXPORT int qlx_cis_sm3_hmac_update(sm3_hmac_ctx_t *h, const uint8_t *data, size_t len);
QLX_EXPORT int qlx_cis_sm3_hmac_final(sm3_hmac_ctx_t *h, uint8_t *md);

/* Compression kernels: n blocks of 64 bytes (n <= 0 does nothing); only
 * s->digest is read. sm3_transform_avx and _sm3_compress_qlx update digest;
 * _sm3_final_compress_qlx writes the resulting digest (big-endian) to md
 * and leaves s->digest as it was. */
QLX_EXPORT void sm3_transform_avx(sm3_ctx_t *s, const uint8_t *data, int64_t n);
QLX_EXPORT void _sm3_compress_qlx(sm3_ctx_t *s, const uint8_t *data, int64_t n);
QLX_EXPORT void _sm3_final_compress_qlx(sm3_ctx_t *s, const uint8_t *data, uint8_t *md, int64_t n);

/* ---- portable SM3 (always 1; note md first in _sm3_final) -------------- */

QLX_EXPORT int _sm3_init(sm3_plain_ctx_t *s);
QLX_EXPORT int _sm3_update(sm3_plain_ctx_t *s, const void *data, size_t len);
QLX_EXPORT int _sm3_final(uint8_t *md, sm3_plain_ctx_t *s);

/* ---- multi-lane operations: nr_ops 0 (no-op), 1..4, 8 or 16 lanes ------ */
/* Lanes must be in step (same nblocks and num); the first lane's counters
 * stand for all. -22 (and a log line) for any other lane count; the update
 * operations return 0 for len 0 before looking at nr_ops. */

QLX_EXPORT int qlx_avx_sm3_init_ops(sm3_ctx_t **ctx, uint16_t nr_ops);
QLX_EXPORT int qlx_avx_sm3_update_ops(sm3_ctx_t **ctx, const uint8_t **data, size_t len, uint16_t nr_ops);
QLX_EXPORT int qlx_avx_sm3_final_ops(sm3_ctx_t **ctx, uint8_t **md, uint16_t nr_ops);
QLX_EXPORT int qlx_avx_sm3_hmac_update_ops(sm3_hmac_ctx_t **ctx, const uint8_t **data, size_t len,
                                           uint16_t nr_ops);
QLX_EXPORT int qlx_avx_sm3_hmac_final_ops(sm3_hmac_ctx_t **ctx, uint8_t **md, uint16_t nr_ops);

/* ---- bursts ------------------------------------------------------------- */
/* qlx_sw_sm3_digest_burst / qlx_sw_sm3_hmac_digest_burst: hash count
 * independent requests, each from a copy of its context's software state
 * (an sm3_ctx_t / a keyed sm3_hmac_ctx_t) made by this process's front end.
 * Only the 32 bytes at each md are written. -22 for NULL reqs, count 0,
 * count above 65535, or a request without context or state (earlier groups
 * are finished then); -12 when the sort index cannot be allocated. */
QLX_EXPORT int qlx_sw_sm3_digest_burst(sm3_burst_req *reqs, uint32_t count);
QLX_EXPORT int qlx_sw_sm3_hmac_digest_burst(sm3_burst_req *reqs, uint32_t count);

QLX_END_DECLS

#ifdef __cplusplus
#include <cstddef>
static_assert(offsetof(sm3_ctx_t, nblocks) == 32, "sm3_ctx_t layout");
static_assert(offsetof(sm3_ctx_t, block) == 40, "sm3_ctx_t layout");
static_assert(offsetof(sm3_ctx_t, num) == 104, "sm3_ctx_t layout");
static_assert(sizeof(sm3_ctx_t) == 112, "sm3_ctx_t size");
static_assert(offsetof(sm3_hmac_ctx_t, key_block) == 112, "sm3_hmac_ctx_t layout");
static_assert(sizeof(sm3_hmac_ctx_t) == 176, "sm3_hmac_ctx_t size");
static_assert(offsetof(sm3_plain_ctx_t, len_lo) == 32, "sm3_plain_ctx_t layout");
static_assert(offsetof(sm3_plain_ctx_t, buf) == 40, "sm3_plain_ctx_t layout");
static_assert(sizeof(sm3_plain_ctx_t) == 108, "sm3_plain_ctx_t size");
static_assert(offsetof(sm3_burst_req, len) == 16, "sm3_burst_req layout");
static_assert(offsetof(sm3_burst_req, key) == 24, "sm3_burst_req layout");
static_assert(offsetof(sm3_burst_req, md) == 40, "sm3_burst_req layout");
static_assert(sizeof(sm3_burst_req) == 176, "sm3_burst_req size");
#endif

#endif
