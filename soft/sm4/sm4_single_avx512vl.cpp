// sm4_single_avx512vl.cpp - the table-free one-stream SM4 with AES-NI and
// AVX-512VL on 128-bit registers (sm4_single_body.h): VPROLD for the
// byte rotations of L, so the shuffle port runs only the S-box lookups,
// and VPTERNLOGD for three-input XORs. Compiled with AVX-512 F/BW/DQ/VL
// and AES-NI only (local.cmake), the set its probe checks.
#include "soft/sm4/sm4_single_body.h"
#include "soft/sm4/sm4_single.h"

QLX_SM4_SINGLE_ENTRY_POINTS(aesni_avx512)
