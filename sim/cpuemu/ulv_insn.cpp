// ulv_insn.cpp - the key-management family of the instruction emulator:
// the self-test (C4 E3 F9 8E) and the SM4 block instructions (VEX.128.66.0F3A.W1
// 8C encrypts, 8D decrypts, /r with an is4 immediate). The model is in
// README.md ("The key-management instructions"); SM4 itself is OpenSSL's.
//
// The family answers only after qlxemu_ulv_enable (the seam calls it when
// the machine profile has the instructions); before that they trap on as
// on a processor without them.
//
// Runs inside the SIGILL handler. The trap is synchronous (the instruction
// sits in a wrapper that holds no lock), and the handler makes no
// allocation: the cipher contexts are made at enable time and a key change
// on a made context allocates nothing.
#include <sched.h>
#include <signal.h>
#include <ucontext.h>

#include <openssl/evp.h>

#include "sim/cpuemu/emu_state.h"

namespace {

constexpr uint64_t kZf = 1u << 6, kCf = 1u << 0;
// The arithmetic flags an instruction of this family defines: CF PF AF ZF SF OF.
constexpr uint64_t kArith = 0x8D5;
constexpr int kContexts = 32;

int g_enabled = 0;       // 1 once qlxemu_ulv_enable ran
unsigned g_selftest = 0;  // bit 0 ZF, bit 1 CF
EVP_CIPHER_CTX *g_ctx[kContexts];
int g_busy[kContexts];  // claimed by a handler running on some thread

void SetFlags(void *uc, uint64_t set) {
  greg_t &efl = static_cast<ucontext_t *>(uc)->uc_mcontext.gregs[REG_EFL];
  efl = static_cast<greg_t>((static_cast<uint64_t>(efl) & ~kArith) | set);
}

uint64_t Rdi(void *uc) { return static_cast<uint64_t>(static_cast<ucontext_t *>(uc)->uc_mcontext.gregs[REG_RDI]); }

// Claim: a free context; threads trapping at once take different ones.
int Claim() {
  for (;;) {
    for (int i = 0; i < kContexts; ++i)
      if (__atomic_exchange_n(&g_busy[i], 1, __ATOMIC_ACQUIRE) == 0) return i;
    sched_yield();
  }
}

// Sm4Block: one SM4-ECB block with key |key|; false when OpenSSL refuses.
bool Sm4Block(bool decrypt, const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
  const int i = Claim();
  EVP_CIPHER_CTX *c = g_ctx[i];
  int n = 0;
  const bool ok = EVP_CipherInit_ex(c, nullptr, nullptr, key, nullptr, decrypt ? 0 : 1) == 1 &&
                  EVP_CipherUpdate(c, out, &n, in, 16) == 1 && n == 16;
  __atomic_store_n(&g_busy[i], 0, __ATOMIC_RELEASE);
  return ok;
}

int SelfTest(void *uc, size_t *len) {
  SetFlags(uc, ((g_selftest & 1) ? kZf : 0) | ((g_selftest & 2) ? kCf : 0));
  *len = 4;
  return 1;
}

// Sm4Ins: dest (ModRM.reg) = SM4 of the block in VEX.vvvv under the key in
// the is4 register, when the key selector in RDI is 0 (the key is given
// in clear); any other selector is refused with ZF set and dest unchanged.
// The r/m operand names the caller's output buffer; the instruction does
// not touch it (the wrapper stores the destination register itself).
int Sm4Ins(const qlxemu_vex &v, void *uc, size_t *len) {
  *len = v.len;
  if (Rdi(uc) != 0) {
    SetFlags(uc, kZf);
    return 1;
  }
  uint8_t data[16], key[16], out[16];
  qlxemu_xmm_get(uc, v.vvvv, data);
  qlxemu_xmm_get(uc, v.imm >> 4, key);
  const bool ok = Sm4Block(v.opcode == 0x8D, key, data, out);
  for (uint8_t &b : key) __atomic_store_n(&b, 0, __ATOMIC_RELAXED);  // no key left on the stack
  if (!ok) {
    SetFlags(uc, kZf);
    return 1;
  }
  qlxemu_xmm_set_vex128(uc, v.reg, out);
  for (uint8_t &b : out) __atomic_store_n(&b, 0, __ATOMIC_RELAXED);
  SetFlags(uc, 0);
  return 1;
}

}  // namespace

// qlxemu_try_ulv: 1 when the instruction at |ip| is one of this family and
// was executed (*insn_len its length), 0 otherwise.
extern "C" int qlxemu_try_ulv(const uint8_t *ip, void *uc, size_t *insn_len) {
  if (__atomic_load_n(&g_enabled, __ATOMIC_ACQUIRE) == 0 || ip[0] != 0xC4) return 0;
  if (ip[1] == 0xE3 && ip[2] == 0xF9 && ip[3] == 0x8E) return SelfTest(uc, insn_len);
  qlxemu_vex v;
  if (!qlxemu_decode_vex(ip, uc, 1, &v)) return 0;
  if (v.map != 3 || v.pp != 1 || v.w != 1 || v.l != 0 || (v.opcode != 0x8C && v.opcode != 0x8D)) return 0;
  return Sm4Ins(v, uc, insn_len);
}

// qlxemu_ulv_enable: the key-management instructions execute from now on,
// the self-test reporting ZF when bit 0 of |selftest_flags| is set and CF
// for bit 1. 0, or -1 when the cipher contexts cannot be made. Called once,
// outside any signal handler.
extern "C" __attribute__((visibility("default"))) int qlxemu_ulv_enable(unsigned selftest_flags) {
  if (__atomic_load_n(&g_enabled, __ATOMIC_ACQUIRE) != 0) return 0;
  static const uint8_t kZero[16] = {};
  for (int i = 0; i < kContexts; ++i) {
    if (g_ctx[i] != nullptr) continue;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    if (c == nullptr || EVP_CipherInit_ex(c, EVP_sm4_ecb(), nullptr, kZero, nullptr, 1) != 1) {
      EVP_CIPHER_CTX_free(c);
      return -1;
    }
    EVP_CIPHER_CTX_set_padding(c, 0);
    g_ctx[i] = c;
  }
  g_selftest = selftest_flags & 3;
  __atomic_store_n(&g_enabled, 1, __ATOMIC_RELEASE);
  return 0;
}
