/* ccp_desc.h - the 32-byte co-processor command descriptor and the
 * descriptor writers of both device generations (version 5 and 6).
 *
 * A writer clears ring entry ring_idx of the queue, fills it, advances
 * ring_idx by one (mod 8192) and returns the entry's ring position (low 32
 * bits of its device address) and the new ring index. It touches no
 * register: the doorbell (ccp_doorbell.h) makes the entry visible. It runs
 * on the thread that holds the queue's lock word and takes no lock.
 *
 * Free ring space: the writer never overwrites an entry the device has not
 * run. Before it writes, it checks that advancing ring_idx does not reach
 * the slot under the head register (one slot always stays free); while it
 * would, it pause-spins, logging once every 5 s (writers have no failure
 * result, so this wait has no bound).
 *
 * Addresses passed as source, destination and key are virtual addresses in
 * the process's DMA memory, translated with va_to_iova (ccp_dev.h). Flag
 * arguments contribute only their lowest bit. */
#ifndef QLX_CCP_CCP_DESC_H
#define QLX_CCP_CCP_DESC_H

#include <stdint.h>

#include "ccp/ccp_dev.h"
#include "qlx_ccp_desc.h"
#include "qlx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ccp_desc (qlx_ccp_desc.h): eight little-endian words, the hardware
 * format. */

/* dword0 fields (both versions). */
#define CCP_DW0_FLAG0 (1u << 0)
#define CCP_DW0_NOTIFY (1u << 1)
#define CCP_DW0_INIT (1u << 3)
#define CCP_DW0_EOM (1u << 4)
#define CCP_DW0_FUNCTION(f) (((uint32_t)(f) & 0x7FFFu) << 5)
#define CCP_DW0_ENGINE(e) (((uint32_t)(e) & 0xFu) << 20)
#define CCP_V6_DW0_LSB_CTX(id) (((uint32_t)(id) & 0xFFu) << 24)
/* dword3/5/7 high halves. */
#define CCP_V5_MEM(t) (((uint32_t)(t) & 3u) << 16)
#define CCP_V5_DW3_LSB_CTX(id) (((uint32_t)(id) & 0xFFu) << 18)
#define CCP_V6_MEM(t) (((uint32_t)(t) & 3u) << 30)

#define CCP_MEM_SYSTEM 0u
#define CCP_MEM_LSB 1u

/* Engine numbers. */
#define CCP_ENGINE_AES 0u
#define CCP_ENGINE_SHA 3u
#define CCP_ENGINE_PASSTHRU 5u
#define CCP_ENGINE_SM2 8u
#define CCP_ENGINE_SM3 9u
#define CCP_ENGINE_SM4 10u
#define CCP_ENGINE_SM4_CTR 11u
#define CCP_ENGINE_SM4_GCM 12u
#define CCP_ENGINE_COMPRESS 13u
#define CCP_ENGINE_DECOMPRESS 14u

/* __sm4_mode_engine: engine per SM4 mode (ECB, CBC, OFB, CFB, XTS, CTR,
 * GCM, LAST) = {10, 10, 10, 10, 10, 11, 12, 15}. */
QLX_EXPORT extern const uint32_t __sm4_mode_engine[8];

/* ccp_desc_pos: what every writer returns. */
typedef struct ccp_desc_pos {
  uint32_t pos;      /* ring position of the entry just written */
  uint32_t next_idx; /* new ring_idx, also stored in the queue record */
} ccp_desc_pos;

/* ccp_passthru_param: argument record of the pass-through writers. */
typedef struct ccp_passthru_param {
  uint64_t src;     /* virtual address (to_lsb 1) or LSB byte address (to_lsb 0) */
  uint64_t dst;     /* LSB byte address (to_lsb 1) or virtual address (to_lsb 0) */
  uint32_t op_code; /* low 3 bits: function bits 2-4 */
  uint32_t op_mode; /* low 2 bits: function bits 0-1 */
  uint32_t len;     /* bytes */
  uint32_t to_lsb;  /* 1 memory -> LSB, 0 LSB -> memory */
} ccp_passthru_param;

typedef ccp_desc_pos (*ccp_fill_pt_fn)(ccp_passthru_param *param, ccp_cmd_queue *q, uint32_t flag0,
                                       uint32_t notify);
typedef ccp_desc_pos (*ccp_fill_sm4_fn)(ccp_cmd_queue *q, uint32_t encrypt, uint32_t mode,
                                        const void *key, const void *src, void *dst, uint32_t len,
                                        uint32_t init, uint32_t eom, uint32_t gcm_func,
                                        uint32_t cmode);
typedef ccp_desc_pos (*ccp_fill_sm3_fn)(ccp_cmd_queue *q, const void *src, uint32_t len,
                                        uint32_t init, uint32_t eom, uint64_t total_bits);
typedef ccp_desc_pos (*ccp_fill_sm2_fn)(ccp_cmd_queue *q, const void *src, void *dst,
                                        uint32_t len, uint32_t mode, uint32_t subfn,
                                        uint32_t cmode, uint32_t ext);
typedef ccp_desc_pos (*ccp_fill_aes_fn)(ccp_cmd_queue *q, uint32_t encrypt, uint32_t aes_mode,
                                        const void *key, const void *src, void *dst, uint32_t len,
                                        uint32_t init, uint32_t eom, uint32_t gcm_func,
                                        uint32_t key_size, uint32_t cmode);
typedef ccp_desc_pos (*ccp_fill_sha_fn)(ccp_cmd_queue *q, const void *src, uint32_t len,
                                        uint32_t init, uint32_t eom, uint64_t total_bits,
                                        uint32_t sha_type);
typedef ccp_desc_pos (*ccp_fill_compress_fn)(ccp_cmd_queue *q, uint32_t init, uint32_t eom,
                                             uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                                             const void *src, void *dst, uint32_t len,
                                             uint32_t param);
typedef ccp_desc_pos (*ccp_fill_decompress_fn)(ccp_cmd_queue *q, uint32_t init, uint32_t eom,
                                               uint32_t c, uint32_t d, uint32_t e,
                                               const void *src, void *dst, uint32_t len,
                                               uint32_t param);

/* ccp_actions: one writer per engine family, in slot order. */
typedef struct ccp_actions {
  ccp_fill_pt_fn passthru;
  ccp_fill_sm4_fn sm4;
  ccp_fill_sm3_fn sm3;
  ccp_fill_sm2_fn sm2;
  ccp_fill_aes_fn aes;
  ccp_fill_sha_fn sha;
  ccp_fill_compress_fn compress;     /* NULL on version 5 */
  ccp_fill_decompress_fn decompress; /* NULL on version 5 */
} ccp_actions;

QLX_EXPORT extern const ccp_actions ccp5_actions;
QLX_EXPORT extern const ccp_actions ccp6_actions;

/* ccp_get_actions: the table for |dev|'s version register (low six bits 5
 * or 6), NULL for any other version or a NULL device. */
QLX_EXPORT const ccp_actions *ccp_get_actions(const ccp_device *dev);

/* The writers, exported under their own names as well. */
#define QLX_CCP_WRITERS(v)                                                                   \
  QLX_EXPORT ccp_desc_pos ccp##v##_fill_pt_cmd(ccp_passthru_param *, ccp_cmd_queue *, uint32_t, \
                                               uint32_t);                                    \
  QLX_EXPORT ccp_desc_pos ccp##v##_fill_sm4_cmd(ccp_cmd_queue *, uint32_t, uint32_t,          \
                                                const void *, const void *, void *, uint32_t, \
                                                uint32_t, uint32_t, uint32_t, uint32_t);     \
  QLX_EXPORT ccp_desc_pos ccp##v##_fill_sm3_cmd(ccp_cmd_queue *, const void *, uint32_t,      \
                                                uint32_t, uint32_t, uint64_t);               \
  QLX_EXPORT ccp_desc_pos ccp##v##_fill_sm2_cmd(ccp_cmd_queue *, const void *, void *,        \
                                                uint32_t, uint32_t, uint32_t, uint32_t,      \
                                                uint32_t);                                   \
  QLX_EXPORT ccp_desc_pos ccp##v##_fill_aes_cmd(ccp_cmd_queue *, uint32_t, uint32_t,          \
                                                const void *, const void *, void *, uint32_t, \
                                                uint32_t, uint32_t, uint32_t, uint32_t,      \
                                                uint32_t);                                   \
  QLX_EXPORT ccp_desc_pos ccp##v##_fill_sha_cmd(ccp_cmd_queue *, const void *, uint32_t,      \
                                                uint32_t, uint32_t, uint64_t, uint32_t);
QLX_CCP_WRITERS(5)
QLX_CCP_WRITERS(6)
QLX_EXPORT ccp_desc_pos ccp6_fill_compress_cmd(ccp_cmd_queue *, uint32_t, uint32_t, uint32_t,
                                               uint32_t, uint32_t, uint32_t, const void *, void *,
                                               uint32_t, uint32_t);
QLX_EXPORT ccp_desc_pos ccp6_fill_decompress_cmd(ccp_cmd_queue *, uint32_t, uint32_t, uint32_t,
                                                 uint32_t, uint32_t, const void *, void *,
                                                 uint32_t, uint32_t);

#ifdef __cplusplus
}
static_assert(sizeof(ccp_desc) == 32, "ccp_desc is 32 bytes");
static_assert(sizeof(ccp_desc_pos) == 8, "two words");
#endif

#endif
