// psp_ulv.cpp - the key-management instruction wrappers and their
// once-per-process presence probe.
#include "psp/psp_ulv.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/log.h"
#include "platform/cpu.h"

namespace {

// 0 not probed, 1 present, 2 absent. Relaxed: every prober finds the same.
int g_ulv_state = 0;

// RawSelftest: the self-test instruction (C4 E3 F9 8E); returns ZF | CF << 1.
int RawSelftest() {
  uint8_t zf, cf;
  __asm__ volatile(".byte 0xc4, 0xe3, 0xf9, 0x8e\n\tsetz %0\n\tsetc %1" : "=r"(zf), "=r"(cf) : : "cc", "memory");
  return zf | cf << 1;
}

bool Present() {
  int s = __atomic_load_n(&g_ulv_state, __ATOMIC_RELAXED);
  if (s != 0) return s == 1;
  // The seam first: on a simulated machine whose profile has the
  // instructions, their emulator goes in here (the child inherits it).
  (void)qlx_plat_cpu_emulator_loaded();
  // The probe runs in a child: a processor without the instructions kills
  // it with SIGILL, never this process. _Fork runs no fork handlers, and
  // the child only executes the instruction, reports through a pipe and
  // exits. The pipe is the answer, not the exit status: an application
  // that ignores SIGCHLD has its children reaped by the kernel, and
  // waitpid then finds none.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    QLX_LOG(QLX_LOG_ERR, "pipe2 %s\n", strerror(errno));
    return false;  // not cached: the next call probes again
  }
  const pid_t pid = _Fork();
  if (pid == 0) {
    (void)RawSelftest();
    const char one = 1;
    ssize_t w = write(fds[1], &one, 1);
    _exit(w == 1 ? 0 : 1);
  }
  close(fds[1]);
  bool ok = false;
  if (pid > 0) {
    char got = 0;
    ssize_t n;
    do n = read(fds[0], &got, 1);
    while (n < 0 && errno == EINTR);
    ok = n == 1 && got == 1;
    int ws = 0;
    pid_t r;
    do r = waitpid(pid, &ws, 0);
    while (r < 0 && errno == EINTR);
  }
  close(fds[0]);
  s = ok ? 1 : 2;
  __atomic_store_n(&g_ulv_state, s, __ATOMIC_RELAXED);
  if (!ok) QLX_LOG(QLX_LOG_ERR, "key-management instructions are not available\n");
  return ok;
}

// Sm4Ins: xmm2 = in, xmm3 = b, the first argument stays in rdi, rcx holds
// |out| for the instruction's memory operand; xmm1 is the result. |OP| is
// the opcode byte (0x8c encrypts, 0x8d decrypts).
#define PSP_ULV_SM4(OP, zf, a, in, b, out, result)                                      \
  __asm__ volatile("movdqu (%[i]), %%xmm2\n\tmovdqu (%[k]), %%xmm3\n\t"                \
                   ".byte 0xc4, 0xe3, 0xe9, " OP ", 0x09, 0x30\n\t"                     \
                   "setz %[z]\n\tmovdqu %%xmm1, (%[r])"                                 \
                   : [z] "=&r"(zf)                                                    \
                   : "D"(a), "c"(out), [i] "r"(in), [k] "r"(b), [r] "r"(result)       \
                   : "xmm1", "xmm2", "xmm3", "cc", "memory")

template <bool kDecrypt>
int Sm4Ins(uint64_t a, const uint8_t *in, const uint8_t *b, uint8_t *out) {
  uint8_t zf;
  uint8_t result[16];
  if constexpr (kDecrypt) {
    PSP_ULV_SM4("0x8d", zf, a, in, b, out, result);
  } else {
    PSP_ULV_SM4("0x8c", zf, a, in, b, out, result);
  }
  if (zf) return 1;
  for (int i = 0; i < 16; ++i) out[i] = result[i];
  return 0;
}

}  // namespace

extern "C" {

int ulv_selftest(void) {
  if (!Present()) return PSP_ULV_ABSENT;
  const int f = RawSelftest();
  const int zf = f & 1, cf = f >> 1;
  if (cf && !zf) return -1;
  return zf + cf;
}

int ulv_sm4_encrypt_ins(uint64_t a, const uint8_t in[16], const uint8_t b[16], uint8_t out[16]) {
  if (!Present()) return PSP_ULV_ABSENT;
  return Sm4Ins<false>(a, in, b, out);
}

int ulv_sm4_decrypt_ins(uint64_t a, const uint8_t in[16], const uint8_t b[16], uint8_t out[16]) {
  if (!Present()) return PSP_ULV_ABSENT;
  return Sm4Ins<true>(a, in, b, out);
}

void psp_ulv_forget_probe(void) { __atomic_store_n(&g_ulv_state, 0, __ATOMIC_RELAXED); }

}  // extern "C"
