/* sym_internal.h - the symmetric back-ends of the SDF calls and the
 * helpers every multi-part SDF operation shares.
 *
 * Algorithm ids: family (the id with its low byte cleared) SGD_SM4 or
 * SGD_AES, plus one mode bit in the low byte (ECB 0x01, CBC 0x02, CFB
 * 0x04, OFB 0x08, CTR 0x20). Directions: 0 encrypt, 1 decrypt; enc flags:
 * 1 encrypt, 0 decrypt. Results are GM/T 0018 codes unless stated; every
 * refusal logs one error line. All functions run on the caller's thread
 * and are thread-safe; a session context belongs to whoever moved its
 * state word to SDF_CTX_BUSY. */
#ifndef QLX_SDF_SYM_SYM_INTERNAL_H
#define QLX_SDF_SYM_SYM_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_records.h"

#define SDF_SYM_MODE_ECB 0x01u
#define SDF_SYM_MODE_CBC 0x02u
#define SDF_SYM_MODE_CFB 0x04u
#define SDF_SYM_MODE_OFB 0x08u
#define SDF_SYM_MODE_CTR 0x20u

static inline uint32_t sdf_sym_family(uint32_t alg) { return alg & ~0xFFu; }
static inline uint32_t sdf_sym_mode(uint32_t alg) { return alg & 0xFFu; }
/* sdf_sym_block_mode: ECB or CBC, whose data must be whole blocks. */
static inline bool sdf_sym_block_mode(uint32_t alg) {
  return sdf_sym_mode(alg) == SDF_SYM_MODE_ECB || sdf_sym_mode(alg) == SDF_SYM_MODE_CBC;
}
/* sdf_sym_alg_known: one of the ten ids of SM4 and AES in the five modes. */
bool sdf_sym_alg_known(uint32_t alg);

/* sdf_sym_key_id: the firmware key that |key| stands for under the
 * algorithm family of |alg| (SM4: the handle's SM4 slot, type 0x02 for a
 * KEK handle, else 0x82 - the twin, or the handle's own key when the
 * firmware loaded it as an SM4 key, class 0x82, without a twin; AES:
 * get_symkey_type of its bits, a KEK handle refused, an SM4-class key
 * refused). The one rule of every symmetric, MAC and GCM request. 0 with
 * *key_id set, or SDR_ALGNOTSUPPORT (KEK) / SDR_KEYTYPEERR (SM4 key)
 * for AES (logged). */
int sdf_sym_key_id(const sdf_key_handle *key, uint32_t alg, uint32_t *key_id);

/* sdf_sym_crypt_direct: zor_do_crypt's work without the shared ring or
 * pool: the caller's buffers go straight to the firmware in a batch of
 * one. For key material, which must never be staged in memory other
 * processes can read. Unconverted result (as zor_do_crypt's before
 * convert_to_sdf_err). */
int sdf_sym_crypt_direct(void *session, void *key, uint32_t alg, uint8_t *iv, const uint8_t *in, uint32_t len,
                         uint8_t *out, uint32_t *out_len, int direction);

/* qlx_do_crypt: SM4 with the plain 16-byte |key| through the algorithm
 * interface (software or co-processor as it decides); the length is not
 * judged here. *out_len = len on success; SDR_UNKNOWERR for any failure
 * of the front-end. */
int qlx_do_crypt(const uint8_t *key, uint32_t key_len, uint32_t alg, uint8_t *iv, const uint8_t *in, uint32_t len,
                 uint8_t *out, uint32_t *out_len, int enc);

/* sdf_do_crypt_use_ekey: with key_cache on: the key value kept in the
 * handle (16 bytes) and an SM4 id go to qlx_do_crypt, all else to
 * zor_do_crypt. */
int sdf_do_crypt_use_ekey(void *session, void *key, uint32_t alg, uint8_t *iv, const uint8_t *in, uint32_t len,
                          uint8_t *out, uint32_t *out_len, int enc);

/* zor_do_crypt_init: fills |ctx| but its state word (the caller holds it
 * busy): the id (one of the ten), the handle as given, the IV (16 bytes;
 * NULL only for ECB: zeros), nothing held, owns_key clear. */
int zor_do_crypt_init(void *key, uint32_t alg, const uint8_t *iv, uint32_t iv_len, sdf_sym_ctx *ctx);

/* zor_do_crypt_update: joins the held-back bytes with |in| (|len| bytes;
 * NULL with 0: flush what is held), sends the whole blocks (all of a flush)
 * with the context's key and chaining value and holds back the rest;
 * *out_len = bytes written. The handle is looked up in the session again
 * first when anything is to be sent. A refused step leaves the chaining
 * value and the held-back bytes as they were (the step may be given
 * again); only a key found gone ends the operation (context cleared). */
int zor_do_crypt_update(void *session, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len,
                        sdf_sym_ctx *ctx, int direction);

/* check_and_transition_state: see the session contexts (sdf/session_ctx.h).
 * Without |wait| one compare-and-swap, SDR_OK whatever it found. With
 * |wait|: from SDF_CTX_IDLE waits for an idle word; from any other state an
 * idle word gives SDR_STEPERR at once, a busy one is waited out; each wait
 * polls every microsecond and gives up after the SDF time-out with
 * SDR_EXT_TIMEOUT, the word unchanged. Taking is acquire, leaving release. */
int check_and_transition_state(uint32_t *state, uint32_t from, uint32_t to, int wait);

/* QLM_InsertSymProcessedBytes: the statistics of one symmetric call:
 * |bytes| (the input length, also of a failed call) under the class of
 * the algorithm (SM4; AES by the handle's key bits: 128 and 256 only) and
 * the mode index, |op| 0 encrypt, 1 decrypt. AES without a handle or with
 * one not of the session logs and counts nothing. */
void QLM_InsertSymProcessedBytes(void *session, void *key, uint32_t alg, uint32_t bytes, int op);

/* sdf_sym_ctx_clear: wipes everything of |ctx| but its state word. */
void sdf_sym_ctx_clear(sdf_sym_ctx *ctx);

/* sdf_sym_end_owned_key: when |ctx| owns its key, destroys the handle
 * (a failure only logged "SDF_DestroyKey failed") and clears the flag. */
void sdf_sym_end_owned_key(void *session, sdf_sym_ctx *ctx);

/* sdf_auth_ctx_clear: ends an authenticated-encryption stream without
 * finishing it: the software GCM state and the AAD copy released,
 * everything of |ctx| but its state word wiped (step count 0). Used when a
 * stream ends and at session close. */
void sdf_auth_ctx_clear(sdf_auth_ctx *ctx);

/* SDF_SYM_PIECE: the most data bytes one symmetric or GCM firmware
 * command carries (a whole number of blocks; a command with its input and
 * output must fit one DMA block). Longer data goes in pieces of this size,
 * the chaining value (IV, counter or GCM state) carried from piece to
 * piece. */
#define SDF_SYM_PIECE 0x100000u

/* sdf_sym_join_buffer: the thread's SDF_SYM_JOIN_SIZE-byte buffer for
 * joining held-back bytes with new input (multi-part symmetric and GCM
 * steps), taken on the thread's first use and wiped and freed at thread
 * exit; NULL when it cannot be had. One step uses it at a time and wipes
 * what it put there. */
#define SDF_SYM_JOIN_SIZE 0x200000u
uint8_t *sdf_sym_join_buffer(void);
/* sdf_sym_wipe: clears |n| bytes at |p| (staged plain text, IVs,
 * outputs) at memset's speed; the clearing is never dropped as a dead
 * store. */
static inline void sdf_sym_wipe(void *p, size_t n) {
  __builtin_memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

#endif
