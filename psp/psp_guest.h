/* psp_guest.h - forwarding key-management commands from a guest to the
 * host by hypercall, and the container identity (VID) of a host process.
 *
 * psp_do_guest_cmd (id, cmdbuf_pa, status, map_tbl_pa): hypercall 101 (id
 * 0x120) or 102 (0x128) with a 4-byte status block from the normal heap,
 * or 103 (0x128 in reserved-memory mode) with the status word as the
 * hypercall's result. Only 0x120 and 0x128 with a sub-command the guest may
 * send (psp_cmd_allowed_in_vm) reach the hypervisor; others: -1. Results:
 * 0, -(status), -1 (refused, host failure, hypercall not implemented, or a
 * positive hypercall result), -10 (no DMA memory), -4099 (time-out: the
 * command and its status block may still be written, see psp_cmd.h), or a
 * negative hypercall result. Blocks up to T; takes no lock; thread-safe.
 *
 * try_get_vid_env_by_container (): the VID of the process's container
 * (ZOR_VID in "/proc/1/environ", else in the process's own environment when
 * that file cannot be read), 0 outside one. Computed once per process and
 * cached (relaxed atomics; concurrent first calls compute the same value).
 * Only the low 8 bits travel with a command, so the transport refuses the
 * commands of a process whose VID is above 255. */
#ifndef QLX_PSP_PSP_GUEST_H
#define QLX_PSP_PSP_GUEST_H

#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

enum psp_guest_hypercall {
  PSP_HYPERCALL_ZOR = 101,
  PSP_HYPERCALL_ZOR_OFFSET = 102,
  PSP_HYPERCALL_ZOR_MEM2 = 103,
};

QLX_EXPORT int psp_do_guest_cmd(uint32_t id, uint64_t cmdbuf_pa, uint32_t *status, uint64_t map_tbl_pa);
QLX_EXPORT int psp_do_guest_cmd_copy_forward(uint32_t id, uint64_t cmdbuf_pa, uint32_t *status, uint64_t map_tbl_pa);
QLX_EXPORT int psp_do_guest_cmd_forward(uint32_t id, uint64_t cmdbuf_pa, uint32_t *status);
QLX_EXPORT uint64_t __psp_do_guest_cmd(uint64_t number, int a1, uint64_t a2, uint64_t a3, uint64_t a4);
QLX_EXPORT uint64_t hypercall4(uint64_t number, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4);
QLX_EXPORT uint16_t try_get_vid_env_by_container(void);
/* psp_vid_forget: drops the cached VID (tests, forked children). */
void psp_vid_forget(void);

QLX_END_DECLS

#endif
