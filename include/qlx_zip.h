/* qlx_zip.h - deflate and inflate (raw RFC 1951 streams) on the
 * co-processor's compression engines (version-6 devices only), and the
 * handle-based front-end over them.
 *
 * Two modes, chosen per context or handle: normal (streaming deflate,
 * piecewise inflate) and high reliability (one-shot calls whose output
 * starts with six bytes of the engine's result header, passed on as they
 * are). There is no software path.
 *
 * Every call is synchronous: it claims one hardware queue
 * (ccp_get_queue, which waits until one is free), runs its commands with a
 * 5-second watchdog per wait, and releases the queue before it returns. A
 * context or handle belongs to one thread at a time; qlx_ccp_init must have
 * run. In every call *outlen holds the capacity of |out| on entry and the
 * number of bytes written on return.
 *
 * Results common to the driver calls: -19 the co-processor layer is not
 * started (qlx_ccp_init; logged), -95 the claimed queue belongs to a
 * device without compression engines (version 5; logged), -110 an engine
 * did not finish within the watchdog (logged; the queue's DMA buffer stays
 * out of use until the device has passed the command). */
#ifndef QLX_ZIP_H
#define QLX_ZIP_H

#include <stddef.h>
#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

/* Flush values of streaming deflate (one byte). */
#define QLX_DEFLATE_FLUSH_NONE 0
#define QLX_DEFLATE_FLUSH_PARTIAL 1
#define QLX_DEFLATE_FLUSH_END 2
/* The only flush value of the inflate front-end. */
#define QLX_INFLATE_FLUSH_END 2

/* Modes of both inits. */
#define QLX_ZIP_MODE_NORMAL 0
#define QLX_ZIP_MODE_HIGH_RELIABILITY 1

#define QLX_DEFLATE_BUF_SIZE 4096

/* QLX_DEFLATE_CTX: a deflate stream. flags bit 0: high-reliability mode;
 * bits 1-3: pending bits (0-7) in pend_byte, the stream's last partial byte
 * (its low bits are the valid ones); buf holds buf_len (< 4096) collected
 * input bytes. */
typedef struct QLX_DEFLATE_CTX {
  uint8_t flags;
  uint8_t pend_byte;
  uint16_t buf_len;
  uint8_t buf[QLX_DEFLATE_BUF_SIZE];
} QLX_DEFLATE_CTX;

/* QLX_INFLATE_CTX: the mode byte (0 normal, 1 high reliability). */
typedef struct QLX_INFLATE_CTX {
  uint8_t mode;
} QLX_INFLATE_CTX;

/* qlx_ccp_deflate_init: starts a stream in mode |flag| & 1 (collected input
 * and pending bits cleared). Returns 0 (1 for a NULL ctx). */
QLX_EXPORT int qlx_ccp_deflate_init(QLX_DEFLATE_CTX *ctx, uint8_t flag);

/* qlx_ccp_deflate_compress_normal: streaming compression. NONE collects
 * input (up to 4095 bytes) and compresses once 4096 or more are at hand;
 * PARTIAL compresses what is at hand and ends it with an empty block so
 * that everything so far decodes; END compresses what is at hand as the
 * last block and writes the last partial byte. With PARTIAL or END |len|
 * may be 0 (|src| may then be NULL): what is collected is compressed, and
 * END with nothing collected ends the stream with an empty final block.
 * The outputs of a stream's calls, concatenated, are one raw deflate
 * stream.
 * Returns 0; 1 for a NULL ctx, out or outlen, a zero capacity, a NULL src
 * with a non-zero len, len 0 with NONE, or a flush above 2 (the last one
 * logged); -12 when the engine reported an error ("Input data is too
 * long!") or |out| is too short ("Output buffer is too short!"), with
 * *outlen 0 (the stream must then be started again); -95, -110 as above. */
QLX_EXPORT int qlx_ccp_deflate_compress_normal(QLX_DEFLATE_CTX *ctx, uint8_t flush, const uint8_t *src,
                                               size_t len, uint8_t *out, size_t *outlen);

/* qlx_ccp_deflate_compress_high_reliability: compresses |src| (at most half
 * of the queue's synchronous DMA buffer) as one final block; out = six
 * header bytes then the stream, *outlen = its length + 6. |ctx| is not
 * used. Returns 0, 1 (NULL src/out/outlen, len 0, capacity 0), -12 ("Input
 * data is too long!", "Output buffer is too short!"; *outlen 0), -95, -110. */
QLX_EXPORT int qlx_ccp_deflate_compress_high_reliability(QLX_DEFLATE_CTX *ctx, const uint8_t *src,
                                                         size_t len, uint8_t *out, size_t *outlen);

/* qlx_ccp_inflate_set_src_mem_shift: the input area of every later inflate
 * call of the process is the first (buffer size >> shift) bytes of the
 * queue's synchronous DMA buffer, the output area the rest. Accepts 1 to 8
 * (initially 2); other values are logged and ignored. */
QLX_EXPORT void qlx_ccp_inflate_set_src_mem_shift(int shift);

/* qlx_ccp_inflate_init: stores |value| as the mode. 0 (-22 for NULL). */
QLX_EXPORT int qlx_ccp_inflate_init(QLX_INFLATE_CTX *ctx, uint8_t value);

/* qlx_ccp_inflate_uncompress_normal: inflates the complete stream |src|.
 * Input after the stream's last block (a further block, junk) is bad input
 * (-22, logged), as zlib's Z_DATA_ERROR, unless |flush| is 5 (zlib's
 * Z_BLOCK: stop at the block end, the output up to there is the result).
 * Returns 0; -22 for a NULL ctx/src/out/outlen, len 0
 * or capacity 0 (not logged), for bad input ("Input data error![%02x]") or
 * an engine result that cannot be right (logged); -12 "Output buffer is too
 * short!"; -95, -110. *outlen is 0 on failure (|out| may hold part). */
QLX_EXPORT int qlx_ccp_inflate_uncompress_normal(QLX_INFLATE_CTX *ctx, int flush, const uint8_t *src,
                                                 size_t len, uint8_t *out, size_t *outlen);

/* qlx_ccp_inflate_uncompress_high_reliability: one command; out = six
 * header bytes then the data, *outlen = data length + 6. Returns 0, -22 as
 * above, -12 "Lack of memory" (input larger than the input area, *outlen
 * unchanged; or output larger than the output area) or "Output buffer is
 * too short!", -95, -110. */
QLX_EXPORT int qlx_ccp_inflate_uncompress_high_reliability(QLX_INFLATE_CTX *ctx, const uint8_t *src,
                                                           size_t len, uint8_t *out, size_t *outlen);

/* Front-end. A handle is a pointer variable owned by the caller, NULL at
 * first; init allocates the context into it, cleanup frees it and sets it
 * back to NULL (nothing happens for NULL).
 * qlx_deflate_init / qlx_inflate_init: -22 for a mode above 1 (nothing
 * allocated) or a NULL handle, -12 "No memory!", else 0. A deflate handle
 * that holds a context is started again in the given mode.
 * qlx_deflate_compress: "Context uninitialized!" -22 for a NULL context;
 * otherwise the result of the mode's driver call (flush's low byte to the
 * streaming call, ignored by the high-reliability one).
 * qlx_inflate_uncompress: the low byte of |flush| must be
 * QLX_INFLATE_FLUSH_END ("@flush must be QLX_INFLATE_FLUSH_END." -22,
 * checked first); then as qlx_deflate_compress. */
QLX_EXPORT int qlx_deflate_init(QLX_DEFLATE_CTX **handle, uint8_t mode);
QLX_EXPORT int qlx_deflate_compress(QLX_DEFLATE_CTX **handle, int flush, const uint8_t *src, size_t len,
                                    uint8_t *out, size_t *outlen);
QLX_EXPORT void qlx_deflate_cleanup(QLX_DEFLATE_CTX **handle);
QLX_EXPORT int qlx_inflate_init(QLX_INFLATE_CTX **handle, uint8_t mode);
QLX_EXPORT int qlx_inflate_uncompress(QLX_INFLATE_CTX **handle, int flush, const uint8_t *src, size_t len,
                                      uint8_t *out, size_t *outlen);
QLX_EXPORT void qlx_inflate_cleanup(QLX_INFLATE_CTX **handle);

QLX_END_DECLS

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(QLX_DEFLATE_CTX) == 4100, "QLX_DEFLATE_CTX is 4100 bytes");
static_assert(offsetof(QLX_DEFLATE_CTX, buf_len) == 2 && offsetof(QLX_DEFLATE_CTX, buf) == 4,
              "QLX_DEFLATE_CTX layout");
static_assert(sizeof(QLX_INFLATE_CTX) == 1, "QLX_INFLATE_CTX is one byte");
#endif

#endif
