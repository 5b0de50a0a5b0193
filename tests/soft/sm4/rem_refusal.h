// rem_refusal.h - the shared check of the stream modes' refusal of a
// position (rem) outside 0..15, for the vector and instruction functions.
#ifndef QLX_TESTS_SOFT_SM4_REM_REFUSAL_H
#define QLX_TESTS_SOFT_SM4_REM_REFUSAL_H

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <vector>

#include "qlx_sm4.h"

namespace qlx::test {

// Each of the four stream functions (CTR, CFB encrypt, CFB decrypt, OFB),
// on a record made by |set_key| with rem 16, 17, 200 and 255, returns -22
// and leaves rem, the IV and the output untouched.
inline void ExpectOutOfRangeRemRefused(const sm4_mode_fn (&fns)[4], int (*set_key)(sm4_key_t *, const uint8_t *)) {
  using Bytes = std::vector<uint8_t>;
  auto rnd = [](size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
  };
  const Bytes key = rnd(16);
  for (sm4_mode_fn fn : fns) {
    for (uint8_t rem : {16, 17, 200, 255}) {
      sm4_key_t k{};
      set_key(&k, key.data());
      k.rem = rem;
      Bytes iv = rnd(16), in = rnd(40), out(40, 0x5A);
      const Bytes iv0 = iv;
      EXPECT_EQ(-22, fn(&k, out.data(), in.data(), iv.data(), 40)) << int(rem);
      EXPECT_EQ(rem, k.rem);
      EXPECT_EQ(iv0, iv);
      EXPECT_EQ(Bytes(40, 0x5A), out);
    }
  }
}

}  // namespace qlx::test

#endif
