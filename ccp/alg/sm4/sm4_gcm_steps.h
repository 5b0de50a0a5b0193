// sm4_gcm_steps.h - the host GCM steps of the co-processor SM4-GCM around
// the whole blocks the co-processor runs.
//
// A data call is a Pre step (head bytes that complete a partial block),
// the whole blocks in between (the co-processor: its GCM engine on the
// device path, SM4-CTR on the host path) and a Post step on the rest. IV
// set-up, AAD and the tag are the software GCM's (soft/sm4gcm/gcm_state.h).
//
// Pending block (device path, encryption): the ciphertext block whose
// GHASH is still to be done is kept as Xn bytes 0-15 with mres = 16. The
// next device run folds it (the host hands it over at offset 48 of the
// device GCM block); a host step that starts a partial block folds it
// first; Finish folds it with the length block.
#ifndef QLX_CCP_ALG_SM4_SM4_GCM_STEPS_H
#define QLX_CCP_ALG_SM4_SM4_GCM_STEPS_H

#include <stddef.h>
#include <stdint.h>

#include "qlx_sm4.h"

namespace qlx::ccp::sm4gcm {

// Pre: -1 beyond 2^36 - 32 message bytes (state unchanged), else the head
// bytes consumed (0..len). Decryption on the host path also hashes the
// whole input blocks after the head (before the co-processor may overwrite
// them in place) unless |bulk_hashed| (the copies of the co-processor run
// hash them).
[[nodiscard]] int64_t Pre(sm4_gcm128_t *g, const uint8_t *in, uint8_t *out, size_t len, bool enc,
                          bool bulk_hashed = false);
// Post: |len| bytes from where Pre left off; their whole blocks are done
// (an encryption on the host path hashes them here unless |bulk_hashed|).
void Post(sm4_gcm128_t *g, const uint8_t *in, uint8_t *out, size_t len, bool enc, bool bulk_hashed = false);
// Finish: the tag into Xi (always); 0 when the first |taglen| bytes equal
// |tag| (constant time), 1 on a difference, -1 without tag or taglen > 16.
[[nodiscard]] int Finish(sm4_gcm128_t *g, const uint8_t *tag, size_t taglen);
// New message on |g|: IV set-up and no deferred bytes left over. With
// |ek0_later| E(J0) is not made here: the host path has the co-processor
// make it in the message's first run, or FillEk0 makes it (EK0 is valid
// once msg_len is not 0; see sm4_gcm_cipher.cpp).
void Start(sm4_gcm128_t *g, const uint8_t *iv, size_t ivlen, bool ek0_later = false);
// FillEk0: EK0 = E(J0) in software, J0 being Yi with the low word less 1
// (Yi as the IV set-up left it).
void FillEk0(sm4_gcm128_t *g);

// Counter helpers: the 32-bit big-endian counter in bytes 12-15.
uint32_t Ctr32(const uint8_t *y);
void SetCtr32(uint8_t *y, uint32_t v);
// Whole blocks (at most |blocks|) that the counter of |y| can run before
// its low 32 bits wrap.
size_t BlocksBeforeWrap(const uint8_t *y, size_t blocks);

}  // namespace qlx::ccp::sm4gcm

#endif
