/* insn_probe.h - runs a check of processor instructions with SIGILL caught.
 *
 * The maker's CPUID leaf (platform/cpu.h) is only a claim: CPUs of other
 * makers answer the same leaf with other meanings. Before an instruction
 * path is first chosen, its module runs each of its instructions once on a
 * known answer through qlx_plat_run_catching_sigill, and takes the
 * instructions as absent when the check traps or gives a wrong answer. */
#ifndef QLX_PLATFORM_INSN_PROBE_H
#define QLX_PLATFORM_INSN_PROBE_H

#include "qlx_export.h"

QLX_BEGIN_DECLS

/* qlx_plat_run_catching_sigill: calls check(arg) on the calling thread with
 * a SIGILL handler in place (sigaction with SA_SIGINFO; the handler jumps
 * back with siglongjmp), then puts the previous SIGILL action back.
 * Returns check's result when it returns, 0 when an instruction in it
 * trapped. A handler that was there before (the simulated machine's
 * instruction emulator) is offered the signal first: when it executes the
 * instruction the check goes on. A SIGILL raised by another thread during
 * the call goes to the previous action as it would have. Calls are
 * serialised process-wide; no process is forked. check must not hold locks
 * or allocate (a trap abandons it where it stands). */
int qlx_plat_run_catching_sigill(int (*check)(void *arg), void *arg);

QLX_END_DECLS

#endif
