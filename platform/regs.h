/* regs.h - register access of the platform seam.
 *
 * Device registers are aligned 32-bit words in a mapped register window
 * (BAR 2 of a co-processor function). Every register access of the library
 * goes through these two calls:
 *
 * reg_read32(reg): one 32-bit load of the word at |reg|, followed by a load
 *   fence (lfence), so later reads are not performed before it.
 * reg_write32(reg, value): a store fence (sfence), so everything written
 *   before (descriptors, DMA data) is visible first, then one 32-bit store.
 *
 * On the real machine that is all. When |reg| lies in a mapped region of a
 * simulated device (qlx_plat_sim_find_region, platform/dev_regions.h):
 *  - every write is also appended to the register-write trace of the
 *    device's control page as (pid, device, offset, value), a tail write
 *    (offset 0x1004 + 0x1000 * q) counts as a doorbell of queue q, and the
 *    device model notices the write: a write into queue q's block rings
 *    that queue's bell (its executor looks again; a futex wake only when
 *    the executor sleeps), any other write wakes the model's dispatcher
 *    the same way. That is how a tail write starts queue execution;
 *  - a read of the TRNG output register (offset 0x00C of BAR 2) takes a
 *    fresh word from the TRNG ring that the device model fills (see
 *    sim/shared/ccp_ctl_page.h): every read yields a new word. When the model
 *    does not supply one within 2 s (server gone), the read yields 0 and
 *    counts the miss in the control page (trng_timeouts); the TRNG reader
 *    counts zero words, and logs and fails cleanly when it gives up.
 *  - in the PSP's register BAR (region kind QLX_SIM_REGION_PSP) every write
 *    is appended to the PSP control page's trace and rings the PSP
 *    executor's bell (sim/shared/psp_ctl_page.h): a command word written
 *    into PSP_REG_CMDRESP reaches the simulated firmware with at most one
 *    futex wake. Reads are plain loads.
 *
 * Both calls are thread-safe, never fail and allocate nothing; |reg| must be
 * 4-byte aligned inside a mapping that stays valid during the call. */
#ifndef QLX_PLATFORM_REGS_H
#define QLX_PLATFORM_REGS_H

#include <stdint.h>

#include "platform/dev_regions.h"
#include "qlx_export.h"

QLX_BEGIN_DECLS

uint32_t reg_read32(const volatile void *reg);
void reg_write32(volatile void *reg, uint32_t value);

/* The simulation halves of the two calls for an explicit region record
 * (|region| must hold |reg|). Used by reg_read32/reg_write32 and by tests
 * that lay out a device in local memory. */
uint32_t qlx_reg_sim_read32(const struct qlx_sim_region *region, const volatile void *reg);
void qlx_reg_sim_write32(const struct qlx_sim_region *region, volatile void *reg, uint32_t value);

/* Register window offsets the seam itself interprets. */
#define QLX_REG_TRNG_OUT 0x00Cu
#define QLX_REG_QUEUE_BLOCK(q) (0x1000u * ((uint32_t)(q) + 1u))
#define QLX_REG_Q_TAIL 0x004u

QLX_END_DECLS

#endif
