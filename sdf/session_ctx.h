/* session_ctx.h - the seven multi-part contexts a session record holds:
 * hash, symmetric encryption and decryption, MAC, HMAC, authenticated
 * encryption and decryption.
 *
 * Each begins with its u32 state word (SDF_CTX_IDLE, SDF_CTX_BUSY,
 * SDF_CTX_READY), which keeps two multi-part operations of one kind on one
 * session apart; the authenticated-encryption contexts follow it with their
 * step count. Session open zeroes every context. The rest of each context
 * belongs to the operations that use it and is added with them; nothing
 * outside this process reads these records, so their size may grow. */
#ifndef QLX_SDF_SESSION_CTX_H
#define QLX_SDF_SESSION_CTX_H

#include <stddef.h>
#include <stdint.h>

#include "azn.h"
#include "qlx_sm4.h"
#include "qlx_zor_gcm.h"
#include "qlx_zor_hmac.h"

enum sdf_ctx_state : uint32_t {
  SDF_CTX_IDLE = 0,
  SDF_CTX_BUSY = 1,
  SDF_CTX_READY = 2,
};

struct sdf_key_handle;

/* Hash: state word and the SM3 digest context (its engine parts are
 * created on first use and kept from one stream to the next). */
struct sdf_hash_ctx {
  uint32_t state;
  QLX_SM3_DIGEST_CTX sm3;
  uint8_t failed; /* an Update failed after its work began: Final refuses */
};

/* Multi-part encryption or decryption: the algorithm id and key handle
 * given at Init (the handle is looked up in the session again at every
 * step, never read through before), the chaining value, the input bytes
 * held back because they do not fill a block, and whether the key was
 * imported for this operation alone (destroyed when it ends). */
struct sdf_sym_ctx {
  uint32_t state;
  uint32_t alg;
  sdf_key_handle *key;
  uint8_t iv[16];
  uint8_t held[16];
  uint32_t held_len;
  uint8_t owns_key;
};

/* MAC: a symmetric context followed by the MAC value so far. */
struct sdf_mac_ctx {
  sdf_sym_ctx sym;
  uint8_t mac[16];
  uint8_t has_mac; /* some block went through since Init */
  uint8_t failed;  /* an Update failed after its work began: Final refuses */
};

/* The one record the HMAC steps take turns on: each step's request
 * begins with the running state the firmware hands back, so the state
 * stays in place from one step to the next. */
union sdf_hmac_step {
  zor_hmac_ctx ctx;
  zor_hmac_init_req init;
  zor_hmac_update_req update;
  zor_hmac_final_req final;
};

/* HMAC: state word, the firmware stream's running state, the key handle
 * and the owns-key flag. */
struct sdf_hmac_ctx {
  uint32_t state;
  sdf_hmac_step stream;
  sdf_key_handle *key;
  uint8_t owns_key;
  uint8_t failed; /* an Update failed after its work began: Final refuses */
};

/* Authenticated encryption or decryption: state word and step count, the
 * firmware stream, the software GCM state, the key handle, a heap copy of
 * the AAD (or NULL), the IV, the expected tag of a decryption, the
 * algorithm, the software stream's held-back bytes, and the total and
 * processed lengths. */
struct sdf_auth_ctx {
  uint32_t state;
  uint32_t steps;
  zor_gcm_ctx stream;
  QLX_SM4_GCM_CTX gcm;
  sdf_key_handle *key;
  uint8_t *aad;
  uint32_t aad_len;
  uint8_t iv[12];
  uint8_t tag[16];
  uint32_t tag_len;
  uint32_t alg;
  uint8_t held[16];
  uint32_t held_len;
  uint32_t total_len;
  uint32_t processed_len;
};

static_assert(offsetof(sdf_hash_ctx, state) == 0 && offsetof(sdf_sym_ctx, state) == 0 &&
              offsetof(sdf_mac_ctx, sym) == 0 && offsetof(sdf_hmac_ctx, state) == 0 &&
              offsetof(sdf_auth_ctx, state) == 0 && offsetof(sdf_auth_ctx, steps) == 4);

#endif
