/* The SM3-instruction kernels of the maker's SM3 extension:
 *   void _sm3_compress_qlx(sm3_ctx_t *s, const uint8_t *p, int64_t n)
 *   void _sm3_final_compress_qlx(sm3_ctx_t *s, const uint8_t *p, uint8_t *md, int64_t n)
 * n <= 0 does nothing. Only s->digest (offset 0, A..H native) is read;
 * _sm3_compress_qlx writes it back, _sm3_final_compress_qlx writes the
 * big-endian digest to md instead.
 *
 * Instructions (VEX.128.66, W1; ModRM.reg destination, VEX.vvvv first
 * source, ModRM.rm second source):
 *   round      0F3A 88 /r ib   ib = round number 0..63
 *   message    0F38 F8 /r      rm low 64 bits = (W_j, W'_j)
 *   expand 1   0F3A 89 /r is4  is4[7:4] = third source register
 *   expand 2   0F38 F9 /r
 * The state lives split: X = (A, C, E, G) in xmm8, Y = (B, D, F, H) in
 * xmm9. Message words W_j..W_j+15 sit in xmm0..xmm3 (M0..M3), as the
 * four-operand expansion names xmm2 as its third source. */

#define SM3_VEX_BYTES(map, op, dst, src1, rm)                              \
  .byte 0xC4, (((((dst) >> 3) ^ 1) << 7) | 0x40 | ((((rm) >> 3) ^ 1) << 5) | (map)), \
        (0x80 | ((((src1) ^ 15) & 15) << 3) | 1), (op), (0xC0 | (((dst) & 7) << 3) | ((rm) & 7))

.macro SM3RND dst, src1, src2, imm
  SM3_VEX_BYTES(3, 0x88, \dst, \src1, \src2)
  .byte \imm
.endm
.macro SM3MSG dst, src1, src2
  SM3_VEX_BYTES(2, 0xF8, \dst, \src1, \src2)
.endm
.macro SM3EXP1 dst, src1, src2, is4
  SM3_VEX_BYTES(3, 0x89, \dst, \src1, \src2)
  .byte \is4
.endm
.macro SM3EXP2 dst, src1, src2
  SM3_VEX_BYTES(2, 0xF9, \dst, \src1, \src2)
.endm

  .intel_syntax noprefix

/* Four rounds j..j+3, then (when expand) W_j+16..W_j+19 into xmm4, then
 * the shift M0 <- M1 <- M2 <- M3 <- xmm4. */
.macro SM3GROUP j, expand
  vpxor xmm5, xmm0, xmm1
  vpunpckldq xmm6, xmm0, xmm5
  vpunpckhdq xmm7, xmm0, xmm5
  SM3RND 9, 9, 8, (\j)
  SM3MSG 9, 9, 6
  vpsrldq xmm6, xmm6, 8
  SM3RND 8, 8, 9, (\j+1)
  SM3MSG 8, 8, 6
  SM3RND 9, 9, 8, (\j+2)
  SM3MSG 9, 9, 7
  vpsrldq xmm7, xmm7, 8
  SM3RND 8, 8, 9, (\j+3)
  SM3MSG 8, 8, 7
  .if \expand
  SM3EXP1 0, 0, 1, 0x20
  SM3EXP2 4, 0, 3
  .endif
  vmovdqa xmm0, xmm1
  vmovdqa xmm1, xmm2
  vmovdqa xmm2, xmm3
  vmovdqa xmm3, xmm4
.endm

  .section .rodata
  .p2align 4
.Lsm3_qlx_bswap:
  .byte 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12

  .text

/* sm3_qlx_blocks: rsi = data, rdx = block count (>= 1), state split in
 * xmm8/xmm9, byte mask in xmm12. Clobbers xmm0..xmm7, xmm10, xmm11. */
  .p2align 4
  .type sm3_qlx_blocks, @function
sm3_qlx_blocks:
1:
  vmovdqa xmm10, xmm8
  vmovdqa xmm11, xmm9
  vmovdqu xmm0, xmmword ptr [rsi]
  vmovdqu xmm1, xmmword ptr [rsi + 16]
  vmovdqu xmm2, xmmword ptr [rsi + 32]
  vmovdqu xmm3, xmmword ptr [rsi + 48]
  vpshufb xmm0, xmm0, xmm12
  vpshufb xmm1, xmm1, xmm12
  vpshufb xmm2, xmm2, xmm12
  vpshufb xmm3, xmm3, xmm12
  SM3GROUP 0, 1
  SM3GROUP 4, 1
  SM3GROUP 8, 1
  SM3GROUP 12, 1
  SM3GROUP 16, 1
  SM3GROUP 20, 1
  SM3GROUP 24, 1
  SM3GROUP 28, 1
  SM3GROUP 32, 1
  SM3GROUP 36, 1
  SM3GROUP 40, 1
  SM3GROUP 44, 1
  SM3GROUP 48, 1
  SM3GROUP 52, 0
  SM3GROUP 56, 0
  SM3GROUP 60, 0
  vpxor xmm8, xmm8, xmm10
  vpxor xmm9, xmm9, xmm11
  add rsi, 64
  dec rdx
  jnz 1b
  ret
  .size sm3_qlx_blocks, . - sm3_qlx_blocks

/* Loads s->digest (rdi) split into xmm8 = (A, C, E, G), xmm9 = (B, D, F, H). */
.macro SM3_LOAD_SPLIT
  vmovdqa xmm12, xmmword ptr [rip + .Lsm3_qlx_bswap]
  vmovdqu xmm0, xmmword ptr [rdi]
  vmovdqu xmm1, xmmword ptr [rdi + 16]
  vpshufd xmm0, xmm0, 0xD8
  vpshufd xmm1, xmm1, 0xD8
  vpunpcklqdq xmm8, xmm0, xmm1
  vpunpckhqdq xmm9, xmm0, xmm1
.endm

/* Joins xmm8/xmm9 back into (A, B, C, D) in xmm0 and (E, F, G, H) in xmm1. */
.macro SM3_JOIN
  vpunpcklqdq xmm0, xmm8, xmm9
  vpunpckhqdq xmm1, xmm8, xmm9
  vpshufd xmm0, xmm0, 0xD8
  vpshufd xmm1, xmm1, 0xD8
.endm

  .globl _sm3_compress_qlx
  .type _sm3_compress_qlx, @function
  .p2align 4
_sm3_compress_qlx:
  test rdx, rdx
  jle 2f
  SM3_LOAD_SPLIT
  call sm3_qlx_blocks
  SM3_JOIN
  vmovdqu xmmword ptr [rdi], xmm0
  vmovdqu xmmword ptr [rdi + 16], xmm1
  vzeroall
2:
  ret
  .size _sm3_compress_qlx, . - _sm3_compress_qlx

  .globl _sm3_final_compress_qlx
  .type _sm3_final_compress_qlx, @function
  .p2align 4
_sm3_final_compress_qlx:
  test rcx, rcx
  jle 2f
  mov r8, rdx
  mov rdx, rcx
  SM3_LOAD_SPLIT
  call sm3_qlx_blocks
  SM3_JOIN
  vpshufb xmm0, xmm0, xmm12
  vpshufb xmm1, xmm1, xmm12
  vmovdqu xmmword ptr [r8], xmm0
  vmovdqu xmmword ptr [r8 + 16], xmm1
  vzeroall
2:
  ret
  .size _sm3_final_compress_qlx, . - _sm3_final_compress_qlx

  .section .note.GNU-stack, "", @progbits
