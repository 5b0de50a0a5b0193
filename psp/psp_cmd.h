/* psp_cmd.h - the PSP command transport: the one door to the firmware.
 *
 * psp_dispatch_cmd (id, cmdbuf_pa, status, map_tbl_pa) sends one command
 * whose buffer lies in a PSP DMA heap (address from
 * psp_cmdbuf_addr_virt2phy): in a guest by hypercall (psp_guest.h), on the
 * host by the mailbox under the process-shared PSP command mutex. Blocks
 * until the firmware answered or the time-out T (ZOR_TIMEOUT_MS, default
 * 600000 ms, measured on the monotonic clock) passed. Thread-safe; any
 * thread of any process may call it at the same time.
 *
 * Results: 0 success; -(firmware status) for a non-zero 16-bit status;
 * -4099 time-out or a command that may still run; -22 invalid buffer
 * address; -1 refused in a container (or a VID that cannot travel); the
 * guest path adds its own (psp_guest.h). *status receives the raw 16-bit
 * firmware status when one came back.
 *
 * Buffers of a command that may still run (a time-out after the command
 * was handed to the firmware or host) must not be reused: the transport
 * marks the calling thread, and until that thread's next command every
 * psp_mem_free (and psp_cmd_release) of a normal-heap block keeps the block
 * allocated - logged and counted in psp_quarantined_blocks. Blocks of a
 * timed-out mailbox command are wiped and freed by the process's next
 * command once the firmware's answer to it was seen; the others (ring and
 * guest paths, a command overwritten unanswered) stay until the heap is
 * rebuilt at the next exclusive re-attach of psp_config. */
#ifndef QLX_PSP_PSP_CMD_H
#define QLX_PSP_PSP_CMD_H

#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

/* psp_cmd_ids: PSP command ids (passed through unchanged). */
enum psp_cmd_ids {
  PSP_CMD_INIT = 0x01,
  PSP_CMD_SHUTDOWN = 0x02,
  PSP_CMD_PLATFORM_STATUS = 0x04,
  PSP_CMD_DOWNLOAD_FIRMWARE = 0x0B,
  PSP_CMD_GET_ID = 0x0C,
  PSP_CMD_RING_BUFFER_START = 0x0F,
  PSP_CMD_LOG_REGISTER = 0x80,
  PSP_CMD_LOG_UNREGISTER = 0x81,
  PSP_CMD_LOG_SET_LEVEL = 0x82,
  PSP_CMD_LOG_GET_LEVEL = 0x83,
  PSP_CMD_TPCM_TEST = 0x90,
  PSP_CMD_DECRYPT_BY_IKEK = 0x99,
  PSP_CMD_TPM2 = 0x100,
  PSP_CMD_ZOR = 0x120,
  PSP_CMD_ZOR_KEYBUF = 0x122,
  PSP_CMD_ZOR_OFFSET = 0x128,
  PSP_CMD_TPCM_MGMT = 0x130,
  PSP_CMD_FUSE_FIRST = 0x140,
  PSP_CMD_FUSE_LAST = 0x143,
  PSP_CMD_CERT_IMPORT = 0x300,
  PSP_CMD_GET_SME_STATE = 0x301,
  PSP_CMD_GET_STATE = 0x302,
  PSP_CMD_PMU_LOG = 0x303,
  PSP_CMD_RING_BUFFER_START_OC = 0x304,
};

#define PSP_ERR_TIMEOUT (-4099)
/* The ring is used only above this firmware build. */
#define PSP_RING_MIN_FW 1912u

QLX_EXPORT int psp_dispatch_cmd(uint32_t id, uint64_t cmdbuf_pa, uint32_t *status, uint64_t map_tbl_pa);
/* psp_do_cmd: the host path. */
QLX_EXPORT int psp_do_cmd(uint32_t id, uint64_t cmdbuf_pa, uint32_t *status);
/* psp_send_cmd_mailbox_locked: one mailbox command; the caller holds the
 * PSP command mutex. 0, -(status) or -4099 (the thread is then marked: the
 * command may still run). */
QLX_EXPORT int psp_send_cmd_mailbox_locked(uint32_t id, uint64_t pa, uint32_t *status);

/* psp_cmd_release: frees a command buffer of the normal heap with the
 * quarantine above (psp_mem_free's result). */
QLX_EXPORT int psp_cmd_release(void *block);

/* psp_cmd_route_ring: 1 when a command with |id| would take the ring
 * (bring-up done, firmware above 1912, ring not failed, id 0x120-0x12F). */
int psp_cmd_route_ring(uint32_t id);
/* psp_cmd_is_low_prio: the key-management sub-commands of the
 * low-priority queue. */
int psp_cmd_is_low_prio(uint32_t sub);
/* psp_cmd_allowed_in_vm: id 0x120 or 0x128 with a sub-command other than
 * 0x900-0x903, 0x905, 0x906 and 0x1000 (containers and guests; the
 * platform-wide key-management commands stay with the host). */
int psp_cmd_allowed_in_vm(uint32_t id, uint64_t cmdbuf_pa);

/* The quarantine: marks / clears the calling thread, and whether it is
 * marked; the count of blocks kept by this process. */
void psp_cmd_mark_may_run(void);
void psp_cmd_clear_may_run(void);
int psp_cmd_may_run(void);
/* psp_cmd_late_seq: the sequence number of the calling thread's timed-out
 * mailbox command while the thread is marked by it, else 0;
 * psp_cmd_late_answered: 1 once the firmware's answer to it was seen. */
uint32_t psp_cmd_late_seq(void);
int psp_cmd_late_answered(uint32_t seq);
/* psp_mailbox_settle_late: run by every writer of the mailbox (holding the
 * command mutex) before it writes: records whether a timed-out command
 * left in the mailbox was answered. */
void psp_mailbox_settle_late(void);
QLX_EXPORT extern uint64_t psp_quarantined_blocks;

/* psp_now_ms: the transport's clock (monotonic, milliseconds). */
uint64_t psp_now_ms(void);
/* psp_cmd_timeout_ms: T in milliseconds. */
uint64_t psp_cmd_timeout_ms(void);

QLX_END_DECLS

#endif
