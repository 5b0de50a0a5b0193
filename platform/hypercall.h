/* hypercall.h - the hypercall of the platform seam.
 *
 * qlx_plat_hypercall (nr, a1, a2, a3, a4): one hypercall to the hypervisor,
 * the processor's `vmmcall` with the number in RAX and the arguments in
 * RBX, RCX, RDX and RSI; returns RAX. Outside a virtual machine the
 * instruction faults, so callers issue it only in a guest.
 *
 * With QLX_SIM_ROOT set the call goes to the simulated machine's server,
 * which plays the host: it keeps the progress bits and runs the command on
 * its PSP. When the server cannot be reached the result is
 * 0xFFFFFFFFFFFFFFFF (-1, "hypercall not implemented"), as a hypervisor
 * without the call answers.
 *
 * Thread-safe; blocks only for the server's answer (never for the command
 * itself). Nothing is allocated. */
#ifndef QLX_PLATFORM_HYPERCALL_H
#define QLX_PLATFORM_HYPERCALL_H

#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

uint64_t qlx_plat_hypercall(uint64_t nr, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4);

QLX_END_DECLS

#endif
