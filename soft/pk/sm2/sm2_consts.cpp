// sm2_consts.cpp - the exported curve constants of the SM2 recommended
// curve, four little-endian limbs each (values in qlx_sm2.h).
#include "qlx_sm2.h"

extern "C" {

// The prime 2^256 - 2^224 - 2^96 + 2^64 - 1, with limb 0 least significant. The explicit extern
// matters: a namespace-scope const otherwise has internal linkage in C++.
QLX_EXPORT extern const uint64_t sm2p[4] = {0xffffffffffffffffULL, 0xffffffff00000000ULL,
                                            0xffffffffffffffffULL, 0xfffffffeffffffffULL};
QLX_EXPORT extern const uint64_t sm2n[4] = {0x53bbf40939d54123ULL, 0x7203df6b21c6052bULL,
                                            0xffffffffffffffffULL, 0xfffffffeffffffffULL};
QLX_EXPORT extern const uint64_t sm2b[4] = {0xddbcbd414d940e93ULL, 0xf39789f515ab8f92ULL,
                                            0x4d5a9e4bcf6509a7ULL, 0x28e9fa9e9d9f5e34ULL};
// 2^256 mod p, which is the value 1 in Montgomery form.
QLX_EXPORT extern const uint64_t sm2r[4] = {0x0000000000000001ULL, 0x00000000ffffffffULL,
                                            0x0000000000000000ULL, 0x0000000100000000ULL};
// 2^512 mod p; a Montgomery product with it brings a value into Montgomery form.
QLX_EXPORT extern const uint64_t sm2r2[4] = {0x0000000200000003ULL, 0x00000002ffffffffULL,
                                             0x0000000100000001ULL, 0x0000000400000002ULL};
// -p^-1 mod 2^256, the negated inverse, so p times this is -1 modulo 2^256.
QLX_EXPORT extern const uint64_t sm2pi[4] = {0x0000000000000001ULL, 0xffffffff00000001ULL,
                                             0xfffffffe00000000ULL, 0xfffffffc00000001ULL};
// The same negated inverse for the group order n.
QLX_EXPORT extern const uint64_t sm2ni[4] = {0x327f9e8872350975ULL, 0xdf1e8d34fc8319a5ULL,
                                             0x2b0068d3b08941d4ULL, 0x6f39132f82e4c7bcULL};

}  // extern "C"
