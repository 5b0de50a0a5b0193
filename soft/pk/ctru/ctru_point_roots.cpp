/* ctru_point_roots.cpp - the point tables of the modulus-q transform:
 * zeta_i * 2^16 mod q and its companion times q^-1 mod 2^16. */
#include "soft/pk/ctru/ctru_internal.h"

namespace qlx::ctru {
namespace {

// Reverses the low five bits of i and adds offsets for bits 5 and 6: i = 1 gives r = 16 and
// exponent 97, i = 32 gives 5, i = 64 gives 193. The order must match the transform's output
// order, because the point-wise product pairs position i with root i.
constexpr int exp_of_point(int i) {
  int r = 0;
  for (int b = 0; b < 5; ++b) r |= ((i >> b) & 1) << (4 - b);
  return 1 + 6 * r + 4 * ((i >> 5) & 1) + 192 * ((i >> 6) & 1);
}

struct Roots {
  int16_t mont[128] = {};
  int16_t qinv[128] = {};
};

constexpr Roots make_roots() {
  Roots r{};
  for (int i = 0; i < 128; ++i) {
    const uint32_t z = modpow(55, static_cast<uint64_t>(exp_of_point(i)), 3457);
    const uint32_t m = static_cast<uint32_t>((static_cast<uint64_t>(z) << 16) % 3457);
    r.mont[i] = static_cast<int16_t>(m);
    // 12929 is the inverse of 3457 modulo 2^16. For i = 0, m = 2286 and the masked product is
    // 64494, stored as -1042.
    r.qinv[i] = w16(static_cast<int32_t>(m * 12929u & 0xFFFFu));
  }
  return r;
}

constexpr Roots kRoots = make_roots();
static_assert(kRoots.mont[0] == 55 * 65536 % 3457, "first point root");

}  // namespace
}  // namespace qlx::ctru

extern "C" {
#define QLX_R qlx::ctru::kRoots
// An array cannot initialise another array, so these macros spell out the elements.
#define R8(t, i) QLX_R.t[i], QLX_R.t[i + 1], QLX_R.t[i + 2], QLX_R.t[i + 3], QLX_R.t[i + 4], QLX_R.t[i + 5], QLX_R.t[i + 6], QLX_R.t[i + 7]
#define R32(t, i) R8(t, i), R8(t, i + 8), R8(t, i + 16), R8(t, i + 24)
const int16_t ctru_point_roots[128] = {R32(mont, 0), R32(mont, 32), R32(mont, 64), R32(mont, 96)};
const int16_t ctru_point_roots_qinv[128] = {R32(qinv, 0), R32(qinv, 32), R32(qinv, 64), R32(qinv, 96)};
#undef R32
#undef R8
#undef QLX_R
}
