// sm4_single_avx.cpp - the table-free one-stream SM4 with AES-NI in VEX
// encoding (sm4_single_body.h): three-operand forms, no register copies.
#include "soft/sm4/sm4_single_body.h"
#include "soft/sm4/sm4_single.h"

QLX_SM4_SINGLE_ENTRY_POINTS(aesni_avx)
