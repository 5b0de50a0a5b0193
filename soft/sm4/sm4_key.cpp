// sm4_key.cpp - the SM4 key schedule and single block (the choice of a
// table-free variant, sm4_single.h, and the portable T-table code), and
// the processor probes of the SM4 code.
#include <openssl/crypto.h>

#include <pthread.h>

#include <atomic>

#include "foundation/log.h"
#include "platform/cpu.h"
#include "platform/insn_probe.h"
#include "soft/sm4/internal.h"
#include "soft/sm4/sm4_serial.h"
#include "soft/sm4/sm4_single.h"

namespace {

inline uint32_t load_be32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline void store_be32(uint8_t *p, uint32_t v) {
  v = __builtin_bswap32(v);
  memcpy(p, &v, 4);
}
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t tau(uint32_t x) {
  return (static_cast<uint32_t>(SM4_S[x >> 24]) << 24) | (static_cast<uint32_t>(SM4_S[(x >> 16) & 0xFF]) << 16) |
         (static_cast<uint32_t>(SM4_S[(x >> 8) & 0xFF]) << 8) | SM4_S[x & 0xFF];
}

// A cached probe: done flag and answer, answer published before done.
struct Probe {
  std::atomic<int> done{0};
  std::atomic<int> answer{0};
  template <typename F>
  int get(F compute) {
    if (done.load(std::memory_order_acquire)) return answer.load(std::memory_order_relaxed);
    int a = compute();
    answer.store(a, std::memory_order_relaxed);
    done.store(1, std::memory_order_release);  // pairs with the acquire above
    return a;
  }
  void reset() {
    done.store(0, std::memory_order_relaxed);
    answer.store(0, std::memory_order_relaxed);
  }
};

Probe g_sm4_insn, g_avx512, g_vector, g_stitch, g_aesni, g_aesni_avx, g_aesni_avx512vl;

// Known answer for the instruction check: the GB/T 32907 example, with the
// key expanded by the key-expansion instruction and the block run through
// the round instruction.
int sm4_insn_known_answer(void *) {
  static const uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                   0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  static const uint8_t kCt[16] = {0x68, 0x1e, 0xdf, 0x34, 0xd2, 0x06, 0x96, 0x5e,
                                  0x86, 0xb3, 0xe9, 0x4f, 0x53, 0x6e, 0x42, 0x46};
  uint32_t rk[32];
  uint8_t out[16];
  _qlx_sm4_set_key_asm(kKey, SM4_FK, CK, rk);
  _sm4_qlx_round_asm(rk, kKey, out);
  return memcmp(out, kCt, 16) == 0;
}

// The leaf's claim confirmed once by running the instructions (a CPU of
// another maker may answer the leaf with another meaning). Serialised so
// a failure is logged once; -1 until checked.
pthread_mutex_t g_confirm_mu = PTHREAD_MUTEX_INITIALIZER;
int g_confirmed = -1;  // guarded by g_confirm_mu

int leaf_and_instructions_work() {
  if (!qlx_plat_cpu_has(QLX_CPU_MAKER_SM4)) return 0;
  pthread_mutex_lock(&g_confirm_mu);
  if (g_confirmed < 0) {
    g_confirmed = qlx_plat_run_catching_sigill(sm4_insn_known_answer, nullptr) ? 1 : 0;
    if (!g_confirmed)
      QLX_LOG(QLX_LOG_ERR, "CPUID reports SM4 instructions but they fail their known answer: treated as absent\n");
  }
  const int confirmed = g_confirmed;
  pthread_mutex_unlock(&g_confirm_mu);
  return confirmed;
}
std::atomic<int> g_last_path{0};

}  // namespace

namespace qlx::sm4 {

int cpu_has_sm4_instructions() {
  return g_sm4_insn.get(leaf_and_instructions_work);
}

int cpu_has_avx512f() {
  return g_avx512.get([] {
    return qlx_plat_cpu_has(QLX_CPU_AVX512F) && qlx_plat_cpu_has(QLX_CPU_AVX512BW) &&
           qlx_plat_cpu_has(QLX_CPU_AVX512DQ) && qlx_plat_cpu_has(QLX_CPU_AVX512VL) &&
           qlx_plat_cpu_has(QLX_CPU_GFNI) && qlx_plat_cpu_has(QLX_CPU_OS_ZMM) && cpu_has_vector();
  });
}

int cpu_has_vector() {
  return g_vector.get([] {
    return qlx_plat_cpu_has(QLX_CPU_AVX2) && qlx_plat_cpu_has(QLX_CPU_AESNI) &&
           qlx_plat_cpu_has(QLX_CPU_SSSE3) && qlx_plat_cpu_has(QLX_CPU_OS_YMM);
  });
}

int cpu_has_gcm_stitch() {
  return g_stitch.get([] { return cpu_has_avx512f() && qlx_plat_cpu_has(QLX_CPU_VPCLMULQDQ); });
}

int cpu_has_aesni_sbox() {
  return g_aesni.get([] { return qlx_plat_cpu_has(QLX_CPU_AESNI) && qlx_plat_cpu_has(QLX_CPU_SSSE3); });
}

int cpu_has_aesni_avx() {
  return g_aesni_avx.get([] {
    return cpu_has_aesni_sbox() && qlx_plat_cpu_has(QLX_CPU_AVX) && qlx_plat_cpu_has(QLX_CPU_OS_YMM);
  });
}

int cpu_has_aesni_avx512vl() {
  return g_aesni_avx512vl.get([] {
    return cpu_has_aesni_avx() && qlx_plat_cpu_has(QLX_CPU_AVX512F) && qlx_plat_cpu_has(QLX_CPU_AVX512BW) &&
           qlx_plat_cpu_has(QLX_CPU_AVX512DQ) && qlx_plat_cpu_has(QLX_CPU_AVX512VL) &&
           qlx_plat_cpu_has(QLX_CPU_OS_ZMM);
  });
}

AesniIsa aesni_isa() {
  if (cpu_has_aesni_avx512vl()) return AesniIsa::kAvx512;
  if (cpu_has_aesni_avx()) return AesniIsa::kAvx;
  return AesniIsa::kSse;
}

// The AES-NI single block and serial modes in the best encoding.
#define QLX_SM4_AESNI_DISPATCH(fn, params, args) \
  void aesni_##fn params {                      \
    switch (aesni_isa()) {                      \
      case AesniIsa::kAvx512: aesni_avx512_##fn args; break; \
      case AesniIsa::kAvx: aesni_avx_##fn args; break;       \
      case AesniIsa::kSse: aesni_sse_##fn args; break;       \
    }                                           \
  }
QLX_SM4_AESNI_DISPATCH(encrypt_block, (const uint32_t rk[32], const uint8_t in[16], uint8_t out[16]), (rk, in, out))
QLX_SM4_AESNI_DISPATCH(cbc_encrypt, (const uint32_t rk[32], uint8_t *out, const uint8_t *in, uint8_t iv[16], size_t n),
                       (rk, out, in, iv, n))
QLX_SM4_AESNI_DISPATCH(cfb_encrypt, (const uint32_t rk[32], uint8_t *out, const uint8_t *in, uint8_t iv[16], size_t n),
                       (rk, out, in, iv, n))
QLX_SM4_AESNI_DISPATCH(ofb_crypt, (const uint32_t rk[32], uint8_t *out, const uint8_t *in, uint8_t iv[16], size_t n),
                       (rk, out, in, iv, n))
#undef QLX_SM4_AESNI_DISPATCH

Single single_variant() {
  if (cpu_has_aesni_sbox()) return Single::kAesni;
  if (cpu_has_serial_gfni()) return Single::kGfni;
  return Single::kTable;
}

void reset_probes_for_test() {
  g_aesni.reset();
  g_aesni_avx.reset();
  g_aesni_avx512vl.reset();
  pthread_mutex_lock(&g_confirm_mu);
  g_confirmed = -1;
  pthread_mutex_unlock(&g_confirm_mu);
  g_stitch.reset();
  g_sm4_insn.reset();
  g_avx512.reset();
  g_vector.reset();
}

void pin_avx512_for_test(int answer) {
  g_avx512.answer.store(answer, std::memory_order_relaxed);
  g_avx512.done.store(1, std::memory_order_release);
}

int rem_invalid(const sm4_key_t *key, const char *fn, int line) {
  if (key->rem < 16) return 0;
  qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, fn, line, "rem = %u, invalid.\n", static_cast<unsigned>(key->rem));
  return 1;
}

Path last_path() { return static_cast<Path>(g_last_path.load(std::memory_order_relaxed)); }
void note_path(Path p) { g_last_path.store(static_cast<int>(p), std::memory_order_relaxed); }

void table_set_key(const uint8_t user_key[16], uint32_t rk_enc[32]) {
  uint32_t k[4];
  for (int i = 0; i < 4; ++i) k[i] = load_be32(user_key + 4 * i) ^ SM4_FK[i];
  for (int i = 0; i < 32; ++i) {
    uint32_t b = tau(k[1] ^ k[2] ^ k[3] ^ CK[i]);
    uint32_t rk = k[0] ^ b ^ rotl(b, 13) ^ rotl(b, 23);
    k[0] = k[1];
    k[1] = k[2];
    k[2] = k[3];
    k[3] = rk;
    rk_enc[i] = rk;
  }
  OPENSSL_cleanse(k, sizeof(k));
}

void table_encrypt_block(const uint32_t rk[32], const uint8_t in[16], uint8_t out[16]) {
  // Each round's input t(i+1) = X(i+2) ^ X(i+3) ^ X(i+4) ^ rk(i+1) is
  // formed as P ^ T(t(i)) with P = X(i) ^ X(i+2) ^ X(i+3) ^ rk(i+1), which
  // is known before T(t(i)) is: the round-to-round chain is the table
  // lookups and two XORs. The lookups merge as a tree (no reassociation).
  uint32_t x[36];
  x[0] = load_be32(in);
  x[1] = load_be32(in + 4);
  x[2] = load_be32(in + 8);
  x[3] = load_be32(in + 12);
  uint32_t t = x[1] ^ x[2] ^ x[3] ^ rk[0];
  for (int i = 0; i < 32; ++i) {
    uint32_t a = SM4_SBOX_T0[t >> 24] ^ SM4_SBOX_T1[(t >> 16) & 0xFF];
    uint32_t b = SM4_SBOX_T2[(t >> 8) & 0xFF] ^ SM4_SBOX_T3[t & 0xFF];
    __asm__("" : "+r"(a), "+r"(b));
    uint32_t l = a ^ b;
    x[i + 4] = x[i] ^ l;
    if (i < 31) {
      uint32_t p = x[i] ^ x[i + 2] ^ x[i + 3] ^ rk[i + 1];
      __asm__("" : "+r"(p));
      t = p ^ l;
    }
  }
  store_be32(out, x[35]);
  store_be32(out + 4, x[34]);
  store_be32(out + 8, x[33]);
  store_be32(out + 12, x[32]);
  // The round words with the input give the round keys away: wipe them
  // (inline stores; the barrier keeps the compiler from dropping them).
  memset(x, 0, sizeof(x));
  __asm__ volatile("" ::"r"(x) : "memory");
}

}  // namespace qlx::sm4

using namespace qlx::sm4;

extern "C" {

// Every single block and key schedule of the software SM4 (XTS tweaks and
// key2, CTR/CFB/OFB partial and serial blocks, CBC encryption, GCM's H,
// EK0 and partial blocks, the co-processor driver's local schedules) comes
// through these two: table-free wherever AES-NI or GFNI exists.
int qlx_avx_sm4_set_key(sm4_key_t *key, const uint8_t user_key[16]) {
  switch (single_variant()) {
    case Single::kAesni: aesni_set_key(user_key, key->rkey_enc); break;
    case Single::kGfni: gfni_set_key(user_key, key->rkey_enc); break;
    case Single::kTable: table_set_key(user_key, key->rkey_enc); break;
  }
  for (int i = 0; i < 32; ++i) key->rkey_dec[i] = key->rkey_enc[31 - i];
  return 0;
}

void qlx_avx_sm4_encrypt(const uint8_t in[16], uint8_t out[16], const uint32_t rk[32]) {
  switch (single_variant()) {
    case Single::kAesni: aesni_encrypt_block(rk, in, out); break;
    case Single::kGfni: gfni_serial_encrypt_block(rk, in, out); break;
    case Single::kTable: table_encrypt_block(rk, in, out); break;
  }
}

void _gf128_mul_by_2(uint8_t tweak[16]) { qlx::sm4::gf128_mul_x(tweak); }

}  // extern "C"
