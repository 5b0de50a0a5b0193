// aigis_verify.cpp - Aigis-sig level-2 verification.
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "soft/pk/aigis/aigis_internal.h"

using namespace qlx::aigis;

namespace {

// Stack work area of one verification (about 50 KiB).
struct VerifyWork {
  // Seed from the public key; expand_mat turns it into the same matrix the signer used.
  uint8_t rho[AIGIS2_SEEDBYTES];
  aigis_polyvecl mat[AIGIS2_K];
  aigis_polyvecl z;
  aigis_polyveck t1, h, w, ct1, w1;
  aigis_poly c, chat, c2;
};

}  // namespace

extern "C" QLX_EXPORT int qlx_sw_aigis_akcipher_verify(AIGIS_PKEY_CTX *ctx, const uint8_t *msg, uint64_t msglen,
                                                       const uint8_t *sig, uint64_t siglen) {
  // -22 reports unusable arguments or a context without a fitting public key. A rejected signature
  // gives -1, and so do a malformed key encoding and a failed allocation.
  if (!ctx_ready(ctx) || sig == nullptr || (msg == nullptr && msglen != 0)) return -22;
  if (siglen < AIGIS2_SIGBYTES) return -1;
  if (ctx->pk_len != AIGIS2_PUBLICKEYBYTES) {
    QLX_LOG(QLX_LOG_ERR, "Aigis context holds no level-2 public key (%lu bytes)\n",
            static_cast<unsigned long>(ctx->pk_len));
    return -22;
  }
  VerifyWork k;
  if (pqmagic_aigis_sig2_std_unpack_pk(k.rho, &k.t1, ctx->pk) != 0) return -1;
  if (pqmagic_aigis_sig2_std_unpack_sig(&k.z, &k.h, &k.c, sig) != 0) return -1;
  // The bound applies to plain coefficients, so it must be tested before z is transformed in
  // place.
  if (pqmagic_aigis_sig2_std_polyvecl_chknorm(&k.z, AIGIS2_GAMMA1 - AIGIS2_BETA1)) return -1;

  if (msglen > SIZE_MAX - AIGIS2_CRHBYTES) return -1;
  const size_t blen = static_cast<size_t>(msglen) + AIGIS2_CRHBYTES;
  uint8_t *block = static_cast<uint8_t *>(malloc(blen));
  if (block == nullptr) return -1;
  if (msglen != 0) memcpy(block + AIGIS2_CRHBYTES, msg, msglen);
  // tr is the hash of the public key and fills the space left in front of the message. The next
  // call hashes tr || msg in place, giving the mu that the signer derives from the tr in its
  // secret key.
  sm3_extended(block, AIGIS2_CRHBYTES, ctx->pk, AIGIS2_PUBLICKEYBYTES);  // tr
  sm3_extended(block, AIGIS2_CRHBYTES, block, blen);                     // mu

  expand_mat(k.mat, k.rho);
  pqmagic_aigis_sig2_std_polyvecl_ntt(&k.z);
  for (int i = 0; i < AIGIS2_K; ++i)
    pqmagic_aigis_sig2_std_polyvecl_pointwise_acc_invmontgomery(&k.w.vec[i], &k.mat[i], &k.z);

  k.chat = k.c;
  pqmagic_aigis_sig2_std_poly_ntt(&k.chat);
  // t1 holds only the high part of the public vector, so it is scaled by 2^AIGIS2_D before the
  // transform.
  pqmagic_aigis_sig2_std_polyveck_shiftl(&k.t1, AIGIS2_D);
  pqmagic_aigis_sig2_std_polyveck_ntt(&k.t1);
  for (int i = 0; i < AIGIS2_K; ++i)
    pqmagic_aigis_sig2_std_poly_pointwise_invmontgomery(&k.ct1.vec[i], &k.chat, &k.t1.vec[i]);
  // Subtracting in the transform domain needs just one inverse transform per row. The result A*z -
  // c*t1*2^d equals the signer's w - c*s2 + c*t0.
  pqmagic_aigis_sig2_std_polyveck_sub(&k.w, &k.w, &k.ct1);
  pqmagic_aigis_sig2_std_polyveck_invntt_montgomery(&k.w);
  pqmagic_aigis_sig2_std_polyveck_freeze2q(&k.w);

  // The hint corrects the high part for the missing c*t0, which gives back the signer's w1 for a
  // valid signature.
  pqmagic_aigis_sig2_std_polyveck_use_hint(&k.w1, &k.w, &k.h);
  challenge(&k.c2, block, &k.w1);
  // mu lives in block, so it can be released only after the challenge is computed.
  free(block);
  // c is still as unpacked because only its copy chat was transformed.
  return memcmp(k.c.coeffs, k.c2.coeffs, sizeof k.c.coeffs) == 0 ? 0 : -1;
}
