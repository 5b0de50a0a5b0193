// ccp_sm2_math.h - the arithmetic of the simulated SM2/ECC engine, on
// OpenSSL's BN and EC (never on the library's own code, so the engine is an
// outside oracle for the drivers).
//
// Curves: 0 the SM2 curve (GB/T 32918.5), 1 NIST P-256. All scalars,
// digests and coordinates are 32-byte big-endian strings; a point is x || y
// (64 bytes, no format byte). Every function returns the engine's status
// word (0 success, else one CCP_STATUS_* value, see below) and writes its
// output only on success. Thread-safe (the curve groups are built once and
// only read afterwards).
//
// Choices where the hardware's behaviour is not given:
//  - kG: k = 0 or k >= n is K_INVALID.
//  - lP: l = 0 or l >= n is K_INVALID; a point whose coordinates are not
//    below p or that is not on the curve, and a result at infinity, are
//    INF_POINT.
//  - Sign: the caller's (engine-drawn) k as in kG (K_INVALID). SM2:
//    r = (e + x1) mod n, r = 0 SIGN_R_0, r + k = n R_ADD_K_0,
//    s = (1 + d)^-1 (k - r d) mod n, s = 0 SIGN_S_0; ECDSA: r = x1 mod n,
//    r = 0 SIGN_R_0, s = k^-1 (e + r d) mod n, s = 0 SIGN_S_0. e is taken
//    modulo n. A private key outside [1, n - 2] (SM2, where 1 + d must be
//    invertible) or [1, n - 1] (ECDSA) is S_INVALID: no s can be formed.
//  - Verify: every failure (r or s outside [1, n - 1], SM2's t = 0, a
//    public key off the curve, a result at infinity, a mismatch) is
//    VERIFY_FAIL; nothing else is reported.
#ifndef QLX_SIM_CCP_CCP_SM2_MATH_H
#define QLX_SIM_CCP_CCP_SM2_MATH_H

#include <cstdint>

namespace qlx::sim::ccp {

inline constexpr uint32_t kSm2InfPoint = 0x1u;
inline constexpr uint32_t kSm2SignT0 = 0x2u;
inline constexpr uint32_t kSm2SignS0 = 0x4u;
inline constexpr uint32_t kSm2SignR0 = 0x8u;
inline constexpr uint32_t kSm2RAddK0 = 0x10u;
inline constexpr uint32_t kSm2SInvalid = 0x20u;
inline constexpr uint32_t kSm2RInvalid = 0x40u;
inline constexpr uint32_t kSm2KInvalid = 0x80u;
inline constexpr uint32_t kSm2VerifyFail = 0x80000000u;

inline constexpr int kCurveSm2 = 0;
inline constexpr int kCurveP256 = 1;

// EccKg: out = k * G.
uint32_t EccKg(int curve, const uint8_t k[32], uint8_t out[64]);
// EccLp: out = l * P.
uint32_t EccLp(int curve, const uint8_t l[32], const uint8_t p[64], uint8_t out[64]);
// EccSign: rs = r || s of digest e under private key d with scalar k;
// curve 0 is SM2 signing, curve 1 ECDSA.
uint32_t EccSign(int curve, const uint8_t e[32], const uint8_t d[32], const uint8_t k[32],
                 uint8_t rs[64]);
// EccVerify: 0 when rs is a valid signature of e under pub, else
// VERIFY_FAIL.
uint32_t EccVerify(int curve, const uint8_t e[32], const uint8_t rs[64], const uint8_t pub[64]);
// EccOrder: the curve's group order n, big-endian (for drawing scalars).
void EccOrder(int curve, uint8_t n[32]);

}  // namespace qlx::sim::ccp

#endif
