// ghash.h - GHASH of NIST SP 800-38D for the software and co-processor GCM.
//
// Forms:
//   Xi      16 bytes, the running GHASH value in GCM block byte order.
//   H       E(K, 0^128) as two native u64, H[0] = bytes 0..7 read
//           big-endian, H[1] = bytes 8..15 read big-endian.
//   Htable  16 entries in H's form: Htable[i] = H^(i+1). Built once per
//           key by qlx_gcm_init_clmul; read-only afterwards.
// Implementations (chosen per call from the platform seam's answers, all
// giving the same results): VPCLMULQDQ with 16-block aggregation
// (AVX-512), PCLMULQDQ with 16-block aggregation (Karatsuba; 8 and 1 for
// what is left; in EVEX encoding where AVX-512 VL is there), portable
// bitwise. The copying form runs the PCLMULQDQ loop.
// No allocation, no state outside the arguments; thread-safe.
#ifndef QLX_SOFT_GHASH_GHASH_H
#define QLX_SOFT_GHASH_GHASH_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

// qlx_gcm_init_clmul: fills Htable with H^1..H^16.
void qlx_gcm_init_clmul(uint64_t Htable[16][2], const uint64_t H[2]);
// qlx_gcm_gmult_clmul: Xi = Xi * H.
void qlx_gcm_gmult_clmul(uint8_t Xi[16], const uint64_t Htable[16][2]);
// qlx_gcm_ghash_clmul: for each whole 16-byte block of |in| (len a
// multiple of 16; a remainder is ignored): Xi = (Xi ^ block) * H.
void qlx_gcm_ghash_clmul(uint8_t Xi[16], const uint64_t Htable[16][2], const uint8_t *in, size_t len);
// qlx_gcm_ghash_copy_clmul: copies |len| bytes from |src| to |dst| (no
// overlap) and hashes the whole blocks among them as qlx_gcm_ghash_clmul
// does, in one pass where the processor allows: for a copy into or out of
// a buffer whose blocks are hashed anyway (the co-processor GCM's host
// path hashes its ciphertext on the way into or out of DMA memory).
void qlx_gcm_ghash_copy_clmul(uint8_t Xi[16], const uint64_t Htable[16][2], uint8_t *dst, const uint8_t *src,
                              size_t len);

}

namespace qlx::ghash {

// Internal entry points of the instruction files (no checks).
void gmult_pclmul(uint8_t Xi[16], const uint64_t Htable[16][2]);
void ghash_pclmul(uint8_t Xi[16], const uint64_t Htable[16][2], const uint8_t *in, size_t nblocks);
void ghash_copy_pclmul(uint8_t Xi[16], const uint64_t Htable[16][2], uint8_t *out, const uint8_t *in,
                       size_t nblocks);
// The same two in EVEX encoding (AVX-512 F and VL).
void ghash_pclmul_vl(uint8_t Xi[16], const uint64_t Htable[16][2], const uint8_t *in, size_t nblocks);
void ghash_copy_pclmul_vl(uint8_t Xi[16], const uint64_t Htable[16][2], uint8_t *out, const uint8_t *in,
                          size_t nblocks);
// Processes the leading multiple of 16 blocks; returns blocks done.
size_t ghash_vpclmul16(uint8_t Xi[16], const uint64_t Htable[16][2], const uint8_t *in, size_t nblocks);
// Portable multiply in H's form: z = x * y.
void mul_portable(uint64_t z[2], const uint64_t x[2], const uint64_t y[2]);

// Which implementation served the last call (tests check dispatch).
enum class Impl : int { kPortable = 0, kPclmul = 1, kVpclmul = 2 };
Impl last_impl();
void reset_probes_for_test();

}  // namespace qlx::ghash

#endif
