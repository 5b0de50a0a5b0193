// aigis_sign.cpp - deterministic Aigis-sig level-2 signing.
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "soft/pk/aigis/aigis_internal.h"

using namespace qlx::aigis;

namespace {

// Stack work area of one signature (about 78 KiB). The low part of w is
// not needed and goes to r0; v reuses the space of cs2.
struct SignWork {
  // The matrix comes out of expand_mat ready for pointwise products. sign_limited transforms s1,
  // s2 and t0 once, and they stay in the transform domain for every attempt, so attempt must treat
  // these four as read-only.
  aigis_polyvecl mat[AIGIS2_K];
  aigis_polyvecl s1, y, yhat, z;
  aigis_polyveck s2, t0, w, w1, cs2, u, r1, r0, ct0, h;
  aigis_poly c, chat;
};

// One attempt with mask nonce base nonce; true when sig was written.
bool attempt(SignWork *k, const uint8_t *key_mu, const uint8_t *mu, uint16_t nonce, uint8_t *sig) {
  // Each mask polynomial gets its own nonce, so an attempt uses nonce to nonce + AIGIS2_L - 1. The
  // seed is the 32-byte key with mu right behind it, which ties the mask to both key and message.
  for (int i = 0; i < AIGIS2_L; ++i)
    pqmagic_aigis_sig2_std_poly_uniform_gamma1m1(&k->y.vec[i], key_mu, static_cast<uint16_t>(nonce + i));
  // y is kept in coefficient form because z = y + c*s1 is formed and measured there; only the copy
  // is transformed.
  k->yhat = k->y;
  pqmagic_aigis_sig2_std_polyvecl_ntt(&k->yhat);
  for (int i = 0; i < AIGIS2_K; ++i) {
    pqmagic_aigis_sig2_std_polyvecl_pointwise_acc_invmontgomery(&k->w.vec[i], &k->mat[i], &k->yhat);
    pqmagic_aigis_sig2_std_poly_invntt_montgomery(&k->w.vec[i]);
  }
  // The decomposition needs reduced coefficients. Its high part w1 is what the challenge commits
  // to.
  pqmagic_aigis_sig2_std_polyveck_freeze2q(&k->w);
  pqmagic_aigis_sig2_std_polyveck_decompose(&k->w1, &k->r0, &k->w);

  challenge(&k->c, mu, &k->w1);
  k->chat = k->c;
  pqmagic_aigis_sig2_std_poly_ntt(&k->chat);

  for (int i = 0; i < AIGIS2_L; ++i) {
    pqmagic_aigis_sig2_std_poly_pointwise_invmontgomery(&k->z.vec[i], &k->chat, &k->s1.vec[i]);
    pqmagic_aigis_sig2_std_poly_invntt_montgomery(&k->z.vec[i]);
  }
  pqmagic_aigis_sig2_std_polyvecl_add(&k->z, &k->z, &k->y);
  pqmagic_aigis_sig2_std_polyvecl_freeze4q(&k->z);
  // A z outside this bound would reveal something about s1, so the attempt is dropped. The
  // verifier applies the same limit.
  if (pqmagic_aigis_sig2_std_polyvecl_chknorm(&k->z, AIGIS2_GAMMA1 - AIGIS2_BETA1)) return false;

  for (int i = 0; i < AIGIS2_K; ++i) {
    pqmagic_aigis_sig2_std_poly_pointwise_invmontgomery(&k->cs2.vec[i], &k->chat, &k->s2.vec[i]);
    pqmagic_aigis_sig2_std_poly_invntt_montgomery(&k->cs2.vec[i]);
  }
  pqmagic_aigis_sig2_std_polyveck_sub(&k->u, &k->w, &k->cs2);
  pqmagic_aigis_sig2_std_polyveck_freeze4q(&k->u);
  // u = w - c*s2 is split like w was. A small low part and an unchanged high part show that c*s2
  // caused no carry, which the verifier relies on to recover w1.
  pqmagic_aigis_sig2_std_polyveck_decompose(&k->r1, &k->r0, &k->u);
  pqmagic_aigis_sig2_std_polyveck_freeze2q(&k->r0);
  if (pqmagic_aigis_sig2_std_polyveck_chknorm(&k->r0, AIGIS2_GAMMA2 - AIGIS2_BETA2)) return false;
  if (memcmp(&k->r1, &k->w1, sizeof k->r1) != 0) return false;

  for (int i = 0; i < AIGIS2_K; ++i) {
    pqmagic_aigis_sig2_std_poly_pointwise_invmontgomery(&k->ct0.vec[i], &k->chat, &k->t0.vec[i]);
    pqmagic_aigis_sig2_std_poly_invntt_montgomery(&k->ct0.vec[i]);
  }
  pqmagic_aigis_sig2_std_polyveck_freeze2q(&k->ct0);
  if (pqmagic_aigis_sig2_std_polyveck_chknorm(&k->ct0, AIGIS2_GAMMA2)) return false;

  aigis_polyveck *v = &k->cs2;
  // v = w - c*s2 + c*t0 is the value the verifier can compute from the public key. The hint
  // records where adding -c*t0 changes its high part, hence the negation before make_hint.
  pqmagic_aigis_sig2_std_polyveck_add(v, &k->u, &k->ct0);
  pqmagic_aigis_sig2_std_polyveck_neg(&k->ct0);
  pqmagic_aigis_sig2_std_polyveck_freeze2q(v);
  // The packed signature has room for at most AIGIS2_OMEGA hint positions, so a fuller hint costs
  // another attempt.
  if (pqmagic_aigis_sig2_std_polyveck_make_hint(&k->h, v, &k->ct0) > AIGIS2_OMEGA) return false;

  // sig is written only here, so failed attempts leave it untouched.
  pqmagic_aigis_sig2_std_pack_sig(sig, &k->z, &k->h, &k->c);
  return true;
}

}  // namespace

namespace qlx::aigis {

// Returns 0 on success, -22 for bad arguments or keys and -1 for lack of memory or attempts. sig
// needs room for AIGIS2_SIGBYTES bytes; siglen is output only and is set even when a later step
// fails.
int sign_limited(AIGIS_PKEY_CTX *ctx, const uint8_t *msg, uint64_t msglen, uint8_t *sig, uint64_t *siglen,
                 unsigned max_attempts) {
  if (!ctx_ready(ctx) || sig == nullptr || siglen == nullptr || (msg == nullptr && msglen != 0)) return -22;
  *siglen = AIGIS2_SIGBYTES;
  if (ctx->sk_len != AIGIS2_SECRETKEYBYTES) {
    QLX_LOG(QLX_LOG_ERR, "Aigis context holds no level-2 secret key (%lu bytes)\n",
            static_cast<unsigned long>(ctx->sk_len));
    return -22;
  }
  // Keeps the addition below from wrapping where size_t is narrower than 64 bits.
  if (msglen > SIZE_MAX - AIGIS2_SKSEEDBYTES) return -1;
  const size_t blen = static_cast<size_t>(msglen) + AIGIS2_SKSEEDBYTES;
  uint8_t *block = static_cast<uint8_t *>(malloc(blen));
  if (block == nullptr) return -1;

  SignWork k;
  int rc = -1;
  // block: rho (32) || key (32) || tr (48) || msg; mu then replaces tr.
  if (pqmagic_aigis_sig2_std_unpack_sk(block, &k.s1, &k.s2, &k.t0, ctx->sk) != 0) {
    QLX_LOG(QLX_LOG_ERR, "Malformed aigis secret key\n");
    rc = -22;
  } else {
    if (msglen != 0) memcpy(block + AIGIS2_SKSEEDBYTES, msg, msglen);
    uint8_t *key_mu = block + 32;
    uint8_t *mu = block + 64;
    // Input and output start at the same address; sm3_extended stages overlapping calls, so tr is
    // fully read before mu overwrites it. Afterwards key and mu lie side by side, as attempt
    // expects.
    sm3_extended(mu, AIGIS2_CRHBYTES, mu, AIGIS2_CRHBYTES + msglen);
    expand_mat(k.mat, block);
    pqmagic_aigis_sig2_std_polyvecl_ntt(&k.s1);
    pqmagic_aigis_sig2_std_polyveck_ntt(&k.s2);
    pqmagic_aigis_sig2_std_polyveck_ntt(&k.t0);
    uint16_t nonce = 0;
    // Stepping by AIGIS2_L gives attempt n the nonces from n * AIGIS2_L on, so successive attempts
    // do not share a mask polynomial. Starting at 0 makes the result repeatable for the same key
    // and message.
    for (unsigned n = 0; n < max_attempts; ++n, nonce = static_cast<uint16_t>(nonce + AIGIS2_L)) {
      if (attempt(&k, key_mu, mu, nonce, sig)) {
        rc = 0;
        break;
      }
    }
    if (rc != 0) QLX_LOG(QLX_LOG_ERR, "Aigis signing found no valid attempt; inconsistent secret key\n");
  }
  // The malformed-key path also ends here, since unpacking may already have put key material into
  // the block.
  OPENSSL_cleanse(block, blen);
  free(block);
  wipe(&k);
  return rc;
}

}  // namespace qlx::aigis

extern "C" QLX_EXPORT int qlx_sw_aigis_akcipher_sign(AIGIS_PKEY_CTX *ctx, const uint8_t *msg, uint64_t msglen,
                                                     uint8_t *sig, uint64_t *siglen) {
  return sign_limited(ctx, msg, msglen, sig, siglen, kMaxSignAttempts);
}
