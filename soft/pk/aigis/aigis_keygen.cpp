// aigis_keygen.cpp - Aigis-sig level-2 key generation.
#include <cstring>

#include "foundation/log.h"
#include "soft/pk/aigis/aigis_internal.h"

using namespace qlx::aigis;

namespace {

// Stack work area of one key generation (about 46 KiB).
struct KeygenWork {
  uint8_t seed[32];
  uint8_t seeds[32 + AIGIS2_SKSEEDBYTES];  // sigma || rho || key || tr
  aigis_polyvecl mat[AIGIS2_K];
  aigis_polyvecl s1, s1hat;
  aigis_polyveck s2, t, t1, t0;
};

}  // namespace

extern "C" QLX_EXPORT int qlx_sw_aigis_akcipher_gen_keypair(int flag, int type, uint8_t *sk, uint64_t *sklen,
                                                            uint8_t *pk, uint64_t *pklen) {
  (void)flag;
  if (type != kLevel) {
    QLX_LOG(QLX_LOG_ERR, "Unsupported aigis level %d\n", type);
    return -22;
  }
  if (sk == nullptr || sklen == nullptr || pk == nullptr || pklen == nullptr) return -22;

  KeygenWork w;
  if (randombytes(w.seed, sizeof w.seed) != 0) {
    QLX_LOG(QLX_LOG_ERR, "No randomness for aigis key generation\n");
    wipe(&w);
    return -5;
  }
  // Stretches the 32 random bytes to 96: sigma at 0, rho at 32 and key at 64. The last part of the
  // array, from 96, stays free for tr.
  sm3_extended(w.seeds, 96, w.seed, sizeof w.seed);
  const uint8_t *sigma = w.seeds;
  const uint8_t *rho = w.seeds + 32;
  uint8_t *tr = w.seeds + 96;

  expand_mat(w.mat, rho);
  for (int i = 0; i < AIGIS2_L; ++i)
    pqmagic_aigis_sig2_std_poly_uniform_eta1(&w.s1.vec[i], sigma, static_cast<uint8_t>(i));
  // The nonces continue after those of s1, so no two polynomials drawn from sigma share one: with
  // L = 4 and K = 5, s1 takes 0 to 3 and s2 takes 4 to 8.
  for (int i = 0; i < AIGIS2_K; ++i)
    pqmagic_aigis_sig2_std_poly_uniform_eta2(&w.s2.vec[i], sigma, static_cast<uint8_t>(AIGIS2_L + i));

  // The transform works in place, and the plain s1 is still needed for packing the secret key.
  w.s1hat = w.s1;
  pqmagic_aigis_sig2_std_polyvecl_ntt(&w.s1hat);
  for (int i = 0; i < AIGIS2_K; ++i) {
    pqmagic_aigis_sig2_std_polyvecl_pointwise_acc_invmontgomery(&w.t.vec[i], &w.mat[i], &w.s1hat);
    pqmagic_aigis_sig2_std_poly_invntt_montgomery(&w.t.vec[i]);
  }
  // Completes t = A * s1 + s2, with the product already back out of the NTT domain.
  pqmagic_aigis_sig2_std_polyveck_add(&w.t, &w.t, &w.s2);
  pqmagic_aigis_sig2_std_polyveck_freeze4q(&w.t);
  pqmagic_aigis_sig2_std_polyveck_power2round(&w.t1, &w.t0, &w.t);

  pqmagic_aigis_sig2_std_pack_pk(pk, rho, &w.t1);
  // tr is the hash of the packed public key, so pack_pk must run first. pack_sk is passed only the
  // pointer to rho, with key and tr directly behind it, so keep that layout and this order.
  sm3_extended(tr, AIGIS2_CRHBYTES, pk, AIGIS2_PUBLICKEYBYTES);
  pqmagic_aigis_sig2_std_pack_sk(sk, rho, &w.s1, &w.s2, &w.t0);
  *pklen = AIGIS2_PUBLICKEYBYTES;
  *sklen = AIGIS2_SECRETKEYBYTES;
  wipe(&w);
  return 0;
}
