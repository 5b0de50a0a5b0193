/* psp_ring.h - the shared command ring of the PSP transport (host only).
 *
 * Two priority pairs of queues (command queue, status queue; 2048 entries
 * of 16 bytes) in the normal DMA heap, shared by every process through
 * psp_config. A process appends a psp_rb_cmd under the queue mutex, marks
 * its status slot pending (0xFFFF) and polls the slot; whichever poller
 * takes the PSP command mutex while the ring is stopped sends a lone entry
 * by mailbox or starts the ring (legacy: command 0x0F and the head/tail
 * registers; overcommit, firmware above 2269: command 0x304 with
 * psp_rb_oc_desc), and the mutex stays taken until a poller leaves ring
 * mode. Status slot: 0 inactive, 0xFFFF pending, 0xFFFE collected, any
 * other value the firmware's status.
 *
 * Every wait is bounded by T. A slot that a dead process never collects
 * holds up the head advance for at most T; it is then marked collected and
 * the lock owners are dumped, and a live poller that finds its slot so
 * marked answers -4099. A ring failure (start refused, exit refused, an
 * overcommit run ending with a status) sets the ring state to 2: every
 * later command takes the mailbox until the ring is created again. */
#ifndef QLX_PSP_PSP_RING_H
#define QLX_PSP_PSP_RING_H

#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

/* psp_rb_cmd: one command entry. */
typedef struct psp_rb_cmd {
  uint16_t id;
  uint16_t flags; /* always 1 */
  uint8_t node;   /* bits 0-5: NUMA node of the buffer's heap page */
  uint8_t pad[3];
  uint64_t addr;  /* buffer physical address | VID << 56 */
} psp_rb_cmd;

#define PSP_RB_MASK 0x7FFu
#define PSP_RB_INACTIVE 0u
#define PSP_RB_PENDING 0xFFFFu
#define PSP_RB_COLLECTED 0xFFFEu
#define PSP_RB_OC_MIN_FW 2269u
#define PSP_RB_EXIT_OK 25u
#define PSP_RING_USE_MAILBOX 1

/* psp_ring_cmd (id, pa, status): the ring path of psp_do_cmd (the caller
 * checked the routing and holds the signal guard). PSP_RING_USE_MAILBOX
 * when the command was not queued (queue mutex time-out, full queue, tail
 * slot still pending): send it by mailbox. Otherwise 0, -(status), -22
 * (buffer in no heap page) or -4099 (time-out, ring failure, or a slot
 * marked collected by the bounded head advance; the thread is marked: the
 * command may still run). */
int psp_ring_cmd(uint32_t id, uint64_t pa, uint32_t *status);

/* psp_ring_buffer_queue_init: creates the four queues, both descriptors
 * and the exit buffer in the normal heap, sets the ring state to 0 and
 * checks the platform (status, then initialisation by "/dev/sev" or by
 * mailbox; a failure leaves the ring state 2). 0, or -10 without DMA
 * memory. Called by the bring-up of the initialising or exclusively
 * re-attaching process. */
QLX_EXPORT int psp_ring_buffer_queue_init(void);

/* psp_rb_published_low_tail: the low-priority tail index the firmware is
 * shown (up to 1024 entries ahead of the head in overcommit). */
uint32_t psp_rb_published_low_tail(void);
/* queue_overcommit_entry_inactive: slots from the real low tail up to the
 * published one read 0 (inactive). */
QLX_EXPORT void queue_overcommit_entry_inactive(void);
QLX_EXPORT int try_exit_ringbuffer_and_unlock_psp_mutex(int prio, uint32_t index, uint32_t *status);
QLX_EXPORT void dequeue_cmd(int prio, uint32_t new_head);

QLX_END_DECLS

#ifdef __cplusplus
static_assert(sizeof(psp_rb_cmd) == 16);
#endif

#endif
