// gcm_state.h - the software SM4-GCM steps over one sm4_gcm128_t.
//
// Set-up (key), IV set-up, AAD, data (encrypt/decrypt) and finish, as NIST
// SP 800-38D defines GCM with SM4 as the block cipher. Partial blocks wait
// in Xn so every block is hashed once. One thread per state.
#ifndef QLX_SOFT_SM4GCM_GCM_STATE_H
#define QLX_SOFT_SM4GCM_GCM_STATE_H

#include <stddef.h>
#include <stdint.h>

#include "qlx_sm4.h"

namespace qlx::sm4gcm {

constexpr uint64_t kMaxAad = 1ull << 61;
constexpr uint64_t kMaxMsg = (1ull << 36) - 32;

// set_key: block, borrowed key schedule, H and Htable from the key
// schedule already in |sw_key_holder|.
void set_key(sm4_gcm128_t *g, void *sw_key);
// setiv: pre-counter block J0, EK0, Yi = inc32(J0), lengths and pending
// state cleared. Without |ek0| EK0 is left zero for the caller to fill
// (E(J0), J0 being Yi with the low word less 1).
void setiv(sm4_gcm128_t *g, const uint8_t *iv, size_t ivlen, bool ek0 = true);
// aad: 0, or -1 after data or beyond 2^61 bytes (state unchanged).
[[nodiscard]] int aad(sm4_gcm128_t *g, const uint8_t *in, size_t len);
// begin_data: the start every data step shares: counts |len| more message
// bytes (-1 beyond 2^36 - 32, state unchanged) and closes the AAD (its last
// block is folded by the data; a step of length 0 folds it at once and is
// complete: 1). 0: go on with the data.
[[nodiscard]] int begin_data(sm4_gcm128_t *g, size_t len);
// data: 0, -1 beyond 2^36 - 32 message bytes (state unchanged), or the
// negative result of the bulk SM4-CTR run.
[[nodiscard]] int data(sm4_gcm128_t *g, uint8_t *out, const uint8_t *in, size_t len, bool enc);
// finish: the 16-byte tag into |tag|.
void finish(sm4_gcm128_t *g, uint8_t tag[16]);

}  // namespace qlx::sm4gcm

#endif
