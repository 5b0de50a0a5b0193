/* ctru_round.cpp - the rounding step of encryption: out = trunc(float(x) *
 * scale + bias) in single precision with two separate roundings. This file
 * is compiled with -ffp-contract=off so the multiply and the add are never
 * fused. Lane j of the eight-lane scale and bias applies to index = j mod 8. */
#include <cmath>

#include "soft/pk/ctru/ctru_internal.h"

extern "C" void _scalar_mul_768_asm(const int16_t *in, const float *scale, const float *bias, int16_t *out) {
  for (int i = 0; i < qlx::ctru::kN; ++i) {
    volatile float prod = static_cast<float>(in[i]) * scale[i & 7];
    const float sum = prod + bias[i & 7];
    /* truncation as the vector conversion does: out of range or NaN gives
     * the integer indefinite value 0x80000000, whose low half is 0 */
    int32_t v = INT32_MIN;
    if (sum > -2147483904.0f && sum < 2147483648.0f) v = static_cast<int32_t>(sum);
    out[i] = qlx::ctru::w16(v);
  }
}
