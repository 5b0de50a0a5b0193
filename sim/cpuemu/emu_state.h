/* emu_state.h - decoding and register access for the instruction emulator.
 *
 * Everything here runs inside the SIGILL handler: async-signal-safe, no
 * allocation, no locks, no libc calls beyond plain memory access. `uc` is
 * the handler's ucontext_t; vector registers live in its XSAVE area
 * (standard format: legacy region, header at 512, components at the
 * offsets CPUID leaf 0xD reports, read once by qlxemu_install).
 *
 * These names are internal to libqlxemu.so (hidden visibility); only
 * qlxemu_install is exported. */
#ifndef QLX_SIM_CPUEMU_EMU_STATE_H
#define QLX_SIM_CPUEMU_EMU_STATE_H

#include <cstddef>
#include <cstdint>

extern "C" {

/* A decoded VEX instruction (C4 three-byte or C5 two-byte prefix). */
typedef struct qlxemu_vex {
  uint8_t map;      /* 1 = 0F, 2 = 0F38, 3 = 0F3A */
  uint8_t pp;       /* 0 none, 1 = 66, 2 = F3, 3 = F2 */
  uint8_t w;        /* VEX.W */
  uint8_t l;        /* VEX.L (0 = 128-bit) */
  uint8_t vvvv;     /* first source register, 0..15 (already inverted) */
  uint8_t opcode;
  uint8_t reg;      /* ModRM.reg with VEX.R: destination, 0..15 */
  uint8_t rm_is_reg;
  uint8_t rm;       /* ModRM.rm with VEX.B when rm_is_reg */
  uint8_t imm;      /* the immediate byte when has_imm */
  uint8_t has_imm;
  uint64_t addr;    /* effective address of the memory operand otherwise */
  size_t len;       /* total length in bytes, prefix to immediate */
} qlxemu_vex;

/* qlxemu_decode_vex: decodes the instruction at ip (which must start with
 * C4 or C5). imm_bytes: 0 or 1, or -1 for "1 in map 0F3A, else 0". Memory
 * operands (ModRM/SIB/disp, RIP-relative) are resolved against the saved
 * general registers. 1 on success, 0 when ip holds no VEX prefix or an
 * addressing form this decoder does not take (16-bit, segment overrides). */
int qlxemu_decode_vex(const uint8_t *ip, void *uc, int imm_bytes, qlxemu_vex *out);

/* qlxemu_xmm_get: low 128 bits of vector register reg (0..15). */
void qlxemu_xmm_get(void *uc, int reg, uint8_t out[16]);

/* qlxemu_xmm_set_vex128: writes the low 128 bits of reg and clears bits
 * 128..511, as a VEX.128 instruction does. */
void qlxemu_xmm_set_vex128(void *uc, int reg, const uint8_t in[16]);

/* qlxemu_xmm_set_legacy: writes the low 128 bits of reg and leaves the
 * upper bits alone, as a legacy-SSE instruction does. */
void qlxemu_xmm_set_legacy(void *uc, int reg, const uint8_t in[16]);

/* qlxemu_rm_get: the 128-bit rm operand: a register, or 16 bytes read at
 * the decoded address (a bad address faults as the instruction would). */
void qlxemu_rm_get(void *uc, const qlxemu_vex *v, uint8_t out[16]);

/* qlxemu_state_init: reads the XSAVE component offsets (called by
 * qlxemu_install before the handler goes in). */
void qlxemu_state_init(void);

/* The instruction families. Each returns 1 when it executed the decoded
 * instruction (registers updated; the dispatcher then moves RIP by
 * v->len), 0 when the instruction is not one of its own. */
int qlxemu_try_sm3(const qlxemu_vex *v, void *uc);

/* The SM4 family's hook, called with the raw instruction pointer for
 * anything the SM3 family did not take. A weak default answers 0; the SM4
 * family overrides it with a strong definition in its own file and sets
 * *insn_len to the length it consumed. */
int qlxemu_try_sm4(const uint8_t *ip, void *ucontext, size_t *insn_len);

/* The key-management family (ulv_insn.cpp): the self-test and SM4 block
 * instructions, executed only once qlxemu_ulv_enable has run. Same
 * contract as qlxemu_try_sm4. */
int qlxemu_try_ulv(const uint8_t *ip, void *ucontext, size_t *insn_len);

}  // extern "C"

#endif
