// Decoding of VEX instructions and access to the saved register state of a
// SIGILL frame. Async-signal-safe: plain memory access only.
#include "sim/cpuemu/emu_state.h"

#include <cpuid.h>
#include <signal.h>
#include <sys/ucontext.h>

namespace {

// XSAVE component offsets (standard format) and the legacy-area markers.
constexpr uint32_t kFpxMagic1 = 0x46505853u;  // sw_reserved magic of an XSAVE frame
constexpr size_t kSwReservedOff = 464;
constexpr size_t kXstateBvOff = 512;
uint32_t g_ymm_off = 0;  // YMM_Hi128 (component 2), 0 when unknown
uint32_t g_zmm_off = 0;  // ZMM_Hi256 (component 6), 0 when unknown

void Copy(uint8_t *d, const uint8_t *s, size_t n) {
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
}
void Zero(uint8_t *d, size_t n) {
  for (size_t i = 0; i < n; ++i) d[i] = 0;
}

uint8_t *Fx(void *uc) { return reinterpret_cast<uint8_t *>(static_cast<ucontext_t *>(uc)->uc_mcontext.fpregs); }

uint64_t Gpr(void *uc, int r) {
  static constexpr int kMap[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                   REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  return static_cast<uint64_t>(static_cast<ucontext_t *>(uc)->uc_mcontext.gregs[kMap[r & 15]]);
}

uint32_t Le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" void qlxemu_state_init(void) {
  unsigned a, b, c, d;
  if (__get_cpuid_max(0, nullptr) < 0xD) return;
  __cpuid_count(0xD, 2, a, b, c, d);
  if (a == 256) g_ymm_off = b;
  __cpuid_count(0xD, 6, a, b, c, d);
  if (a == 512) g_zmm_off = b;
}

extern "C" int qlxemu_decode_vex(const uint8_t *ip, void *uc, int imm_bytes, qlxemu_vex *v) {
  const uint8_t *p = ip;
  uint8_t R, X = 0, B = 0;
  if (p[0] == 0xC4) {
    R = ((p[1] >> 7) & 1) ^ 1;
    X = ((p[1] >> 6) & 1) ^ 1;
    B = ((p[1] >> 5) & 1) ^ 1;
    v->map = p[1] & 0x1F;
    v->w = (p[2] >> 7) & 1;
    v->vvvv = ((p[2] >> 3) & 15) ^ 15;
    v->l = (p[2] >> 2) & 1;
    v->pp = p[2] & 3;
    p += 3;
  } else if (p[0] == 0xC5) {
    R = ((p[1] >> 7) & 1) ^ 1;
    v->map = 1;
    v->w = 0;
    v->vvvv = ((p[1] >> 3) & 15) ^ 15;
    v->l = (p[1] >> 2) & 1;
    v->pp = p[1] & 3;
    p += 2;
  } else {
    return 0;
  }
  if (v->map < 1 || v->map > 3) return 0;
  v->opcode = *p++;
  const uint8_t modrm = *p++;
  const uint8_t mod = modrm >> 6;
  v->reg = static_cast<uint8_t>(((modrm >> 3) & 7) | R << 3);
  v->has_imm = static_cast<uint8_t>(imm_bytes < 0 ? (v->map == 3) : imm_bytes);
  v->addr = 0;
  if (mod == 3) {
    v->rm_is_reg = 1;
    v->rm = static_cast<uint8_t>((modrm & 7) | B << 3);
  } else {
    v->rm_is_reg = 0;
    v->rm = 0;
    uint8_t rm = modrm & 7;
    bool rip_rel = false;
    uint64_t ea = 0;
    if (rm == 4) {
      const uint8_t sib = *p++;
      const uint8_t scale = sib >> 6;
      const uint8_t index = static_cast<uint8_t>(((sib >> 3) & 7) | X << 3);
      const uint8_t base = static_cast<uint8_t>((sib & 7) | B << 3);
      if (index != 4) ea += Gpr(uc, index) << scale;
      if ((sib & 7) == 5 && mod == 0) {
        ea += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(Le32(p))));
        p += 4;
      } else {
        ea += Gpr(uc, base);
      }
    } else if (rm == 5 && mod == 0) {
      rip_rel = true;
    } else {
      ea = Gpr(uc, rm | B << 3);
    }
    if (rip_rel || mod == 2) {
      ea += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(Le32(p))));
      p += 4;
    } else if (mod == 1) {
      ea += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(*p)));
      p += 1;
    }
    if (rip_rel) ea += reinterpret_cast<uint64_t>(p + v->has_imm);  // relative to the next instruction
    v->addr = ea;
  }
  if (v->has_imm) v->imm = *p++;
  v->len = static_cast<size_t>(p - ip);
  return 1;
}

extern "C" void qlxemu_xmm_get(void *uc, int reg, uint8_t out[16]) {
  Copy(out, Fx(uc) + 160 + 16 * (reg & 15), 16);
}

namespace {

// Marks the SSE component in use in an XSAVE frame. With its XSTATE_BV
// bit clear, sigreturn loads the initial (all-zero) XMM registers and a
// result written into the legacy region would be lost; the other XMM
// registers of that state are zero, which the legacy region then holds.
void SseInUse(uint8_t *fx) {
  if (Le32(fx + kSwReservedOff) != kFpxMagic1) return;
  if (fx[kXstateBvOff] & (1u << 1)) return;
  Zero(fx + 160, 16 * 16);
  fx[kXstateBvOff] = static_cast<uint8_t>(fx[kXstateBvOff] | (1u << 1));
}

}  // namespace

extern "C" void qlxemu_xmm_set_legacy(void *uc, int reg, const uint8_t in[16]) {
  uint8_t *fx = Fx(uc);
  SseInUse(fx);
  Copy(fx + 160 + 16 * (reg & 15), in, 16);
}

extern "C" void qlxemu_xmm_set_vex128(void *uc, int reg, const uint8_t in[16]) {
  uint8_t *fx = Fx(uc);
  reg &= 15;
  SseInUse(fx);
  Copy(fx + 160 + 16 * reg, in, 16);
  // Upper bits live in the XSAVE components; a component whose bit in
  // XSTATE_BV is clear is restored as zeros already.
  if (Le32(fx + kSwReservedOff) != kFpxMagic1) return;
  const uint32_t xstate_size = Le32(fx + kSwReservedOff + 16);
  const uint64_t bv = static_cast<uint64_t>(Le32(fx + kXstateBvOff)) |
                      static_cast<uint64_t>(Le32(fx + kXstateBvOff + 4)) << 32;
  if ((bv & (1u << 2)) && g_ymm_off != 0 && g_ymm_off + 16u * 16 <= xstate_size)
    Zero(fx + g_ymm_off + 16 * reg, 16);
  if ((bv & (1u << 6)) && g_zmm_off != 0 && g_zmm_off + 32u * 16 <= xstate_size)
    Zero(fx + g_zmm_off + 32 * reg, 32);
}

extern "C" void qlxemu_rm_get(void *uc, const qlxemu_vex *v, uint8_t out[16]) {
  if (v->rm_is_reg) {
    qlxemu_xmm_get(uc, v->rm, out);
  } else {
    Copy(out, reinterpret_cast<const uint8_t *>(v->addr), 16);
  }
}
