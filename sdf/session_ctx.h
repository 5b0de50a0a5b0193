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

enum sdf_ctx_state : uint32_t {
  SDF_CTX_IDLE = 0,
  SDF_CTX_BUSY = 1,
  SDF_CTX_READY = 2,
};

struct sdf_key_handle;

/* Hash: state word; the SM3 digest context follows with the hash calls. */
struct sdf_hash_ctx {
  uint32_t state;
};

/* Multi-part encryption or decryption. */
struct sdf_sym_ctx {
  uint32_t state;
};

/* MAC: a symmetric context followed by the MAC value so far. */
struct sdf_mac_ctx {
  sdf_sym_ctx sym;
  uint8_t mac[16];
};

/* HMAC: state word, then the firmware stream request, the key handle and
 * the owns-key flag (with the HMAC calls). */
struct sdf_hmac_ctx {
  uint32_t state;
};

/* Authenticated encryption or decryption: state word and step count. */
struct sdf_auth_ctx {
  uint32_t state;
  uint32_t steps;
};

static_assert(offsetof(sdf_hash_ctx, state) == 0 && offsetof(sdf_sym_ctx, state) == 0 &&
              offsetof(sdf_mac_ctx, sym) == 0 && offsetof(sdf_hmac_ctx, state) == 0 &&
              offsetof(sdf_auth_ctx, state) == 0 && offsetof(sdf_auth_ctx, steps) == 4);

#endif
