// ghash.cpp - GHASH dispatch, table set-up and the portable multiply.
#include "soft/ghash/ghash.h"

#include <atomic>
#include <string.h>

#include <openssl/crypto.h>

#include "platform/cpu.h"

namespace {

struct Probe {
  std::atomic<int> done{0};
  std::atomic<int> answer{0};
  template <typename F>
  int get(F f) {
    if (done.load(std::memory_order_acquire)) return answer.load(std::memory_order_relaxed);
    int a = f();
    answer.store(a, std::memory_order_relaxed);
    done.store(1, std::memory_order_release);  // pairs with the acquire above
    return a;
  }
};
Probe g_pclmul, g_vpclmul, g_vl;
std::atomic<int> g_last{0};

int has_pclmul() {
  return g_pclmul.get([] {
    return qlx_plat_cpu_has(QLX_CPU_PCLMUL) && qlx_plat_cpu_has(QLX_CPU_SSSE3) && qlx_plat_cpu_has(QLX_CPU_SSE41);
  });
}
int has_vpclmul() {
  return g_vpclmul.get([] {
    return has_pclmul() && qlx_plat_cpu_has(QLX_CPU_VPCLMULQDQ) && qlx_plat_cpu_has(QLX_CPU_AVX512F) &&
           qlx_plat_cpu_has(QLX_CPU_AVX512BW) && qlx_plat_cpu_has(QLX_CPU_AVX512VL) &&
           qlx_plat_cpu_has(QLX_CPU_OS_ZMM);
  });
}

// The PCLMULQDQ loop in EVEX encoding (128-bit instructions only).
int has_pclmul_vl() {
  return g_vl.get([] {
    return has_pclmul() && qlx_plat_cpu_has(QLX_CPU_AVX512F) && qlx_plat_cpu_has(QLX_CPU_AVX512VL) &&
           qlx_plat_cpu_has(QLX_CPU_OS_ZMM);
  });
}

void pclmul_blocks(uint8_t Xi[16], const uint64_t Htable[16][2], const uint8_t *in, size_t n) {
  if (has_pclmul_vl()) qlx::ghash::ghash_pclmul_vl(Xi, Htable, in, n);
  else qlx::ghash::ghash_pclmul(Xi, Htable, in, n);
}

void pclmul_copy_blocks(uint8_t Xi[16], const uint64_t Htable[16][2], uint8_t *out, const uint8_t *in, size_t n) {
  if (has_pclmul_vl()) qlx::ghash::ghash_copy_pclmul_vl(Xi, Htable, out, in, n);
  else qlx::ghash::ghash_copy_pclmul(Xi, Htable, out, in, n);
}

}  // namespace

namespace {

inline void load_x(uint64_t x[2], const uint8_t *p) {
  memcpy(&x[0], p, 8);
  memcpy(&x[1], p + 8, 8);
  x[0] = __builtin_bswap64(x[0]);
  x[1] = __builtin_bswap64(x[1]);
}
inline void store_x(uint8_t *p, const uint64_t x[2]) {
  uint64_t a = __builtin_bswap64(x[0]), b = __builtin_bswap64(x[1]);
  memcpy(p, &a, 8);
  memcpy(p + 8, &b, 8);
}

// H from the twisted table entry 0.
inline void untwist(uint64_t h[2], const uint64_t t[2]) {
  uint64_t a = t[0], b = t[1];
  uint64_t low = b & 1;
  if (low) {
    a ^= 0xC200000000000000ull;
    b ^= 1;
  }
  h[1] = (b >> 1) | (a << 63);
  h[0] = (a >> 1) | (low << 63);
}

void note(qlx::ghash::Impl i) { g_last.store(static_cast<int>(i), std::memory_order_relaxed); }

}  // namespace

namespace qlx::ghash {

// GF(2^128) multiply, GCM bit order (bit 0 of the block is the msb of
// byte 0): the right-shift algorithm of SP 800-38D with R = 0xE1 || 0^120.
// Branch-free in the data (masks instead of conditions).
void mul_portable(uint64_t z[2], const uint64_t x[2], const uint64_t y[2]) {
  uint64_t zh = 0, zl = 0, vh = y[0], vl = y[1];
  for (int i = 0; i < 128; ++i) {
    uint64_t bit = (i < 64 ? x[0] >> (63 - i) : x[1] >> (127 - i)) & 1;
    uint64_t m = 0 - bit;
    zh ^= vh & m;
    zl ^= vl & m;
    uint64_t lsb = 0 - (vl & 1);
    vl = (vl >> 1) | (vh << 63);
    vh = (vh >> 1) ^ (0xE100000000000000ull & lsb);
  }
  z[0] = zh;
  z[1] = zl;
}

Impl last_impl() { return static_cast<Impl>(g_last.load(std::memory_order_relaxed)); }
void reset_probes_for_test() {
  g_pclmul.done.store(0, std::memory_order_relaxed);
  g_vpclmul.done.store(0, std::memory_order_relaxed);
  g_vl.done.store(0, std::memory_order_relaxed);
}

}  // namespace qlx::ghash

using namespace qlx::ghash;

extern "C" {

// Table entries are kept "twisted" (the power shifted left by one bit
// modulo the bit-reflected polynomial), the form the carry-less routines
// multiply by; the portable code untwists entry 0 back to H.
void qlx_gcm_init_clmul(uint64_t Htable[16][2], const uint64_t H[2]) {
  uint64_t p[2] = {H[0], H[1]};
  for (int i = 0; i < 16; ++i) {
    if (i) mul_portable(p, p, H);
    uint64_t top = p[0] >> 63;
    Htable[i][0] = (p[0] << 1) | (p[1] >> 63);
    Htable[i][1] = p[1] << 1;
    if (top) {
      Htable[i][0] ^= 0xC200000000000000ull;
      Htable[i][1] ^= 1;
    }
  }
  OPENSSL_cleanse(p, sizeof(p));
}

void qlx_gcm_gmult_clmul(uint8_t Xi[16], const uint64_t Htable[16][2]) {
  if (has_pclmul()) {
    note(Impl::kPclmul);
    gmult_pclmul(Xi, Htable);
    return;
  }
  note(Impl::kPortable);
  uint64_t x[2], z[2], h[2];
  untwist(h, Htable[0]);
  load_x(x, Xi);
  mul_portable(z, x, h);
  store_x(Xi, z);
}

void qlx_gcm_ghash_clmul(uint8_t Xi[16], const uint64_t Htable[16][2], const uint8_t *in, size_t len) {
  size_t n = len / 16;
  if (n == 0) return;
  if (has_pclmul()) {
    note(Impl::kPclmul);
    if (n >= 16 && has_vpclmul()) {
      note(Impl::kVpclmul);
      size_t done = ghash_vpclmul16(Xi, Htable, in, n);
      in += 16 * done;
      n -= done;
    }
    if (n) pclmul_blocks(Xi, Htable, in, n);
    return;
  }
  note(Impl::kPortable);
  uint64_t x[2], b[2], h[2];
  untwist(h, Htable[0]);
  load_x(x, Xi);
  for (size_t i = 0; i < n; ++i, in += 16) {
    load_x(b, in);
    x[0] ^= b[0];
    x[1] ^= b[1];
    mul_portable(x, x, h);
  }
  store_x(Xi, x);
}

void qlx_gcm_ghash_copy_clmul(uint8_t Xi[16], const uint64_t Htable[16][2], uint8_t *dst, const uint8_t *src,
                              size_t len) {
  size_t n = len / 16;
  // One pass with PCLMULQDQ (128-bit registers only: on processors with
  // AVX-512 but no VPCLMULQDQ, 512-bit instructions lower the core's clock
  // for the code that follows); where the VPCLMULQDQ kernel serves long
  // runs, it hashes the copy.
  if (n != 0 && has_pclmul() && !(n >= 16 && has_vpclmul())) {
    note(Impl::kPclmul);
    pclmul_copy_blocks(Xi, Htable, dst, src, n);
    if (len % 16 != 0) memcpy(dst + 16 * n, src + 16 * n, len % 16);
    return;
  }
  if (len != 0) memcpy(dst, src, len);
  qlx_gcm_ghash_clmul(Xi, Htable, dst, len);
}

}  // extern "C"
