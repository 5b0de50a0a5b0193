/* psp_ctl_page.h - the control page of the simulated PSP.
 *
 * One shared file mapping beside the PSP's register BAR, mapped by the
 * server's PSP model and by every client that maps the BAR through the
 * platform seam (region kind "PSP"). It carries:
 *
 *  - bell/sleeping: the PSP executor's futex word and sleeping flag, with
 *    the protocol of sim/shared/ccp_bell.h. A client rings the bell after
 *    every traced register write, so the write of PSP_REG_CMDRESP that
 *    starts a mailbox command or a ring reaches the executor with at most
 *    one futex wake and no socket round trip.
 *  - the register-write trace: a ring of QLX_PSP_TRACE_SLOTS entries of
 *    (pid, device, offset, value), written with the seqlock protocol of
 *    the co-processor's trace (sim/shared/ccp_ctl_page.h). The executor
 *    reads it in order: the address registers written before a command
 *    word are the ones that command uses.
 *  - counters written by clients (register writes, bell wakes).
 *
 * Words are accessed with __atomic builtins; the layout is fixed and the
 * same in every process (no pointers inside). */
#ifndef QLX_SIM_SHARED_PSP_CTL_PAGE_H
#define QLX_SIM_SHARED_PSP_CTL_PAGE_H

#include <stddef.h>
#include <stdint.h>

#include "sim/shared/ccp_ctl_page.h"

#define QLX_PSP_CTL_MAGIC 0x50535051u /* "QPSP" little-endian */
#define QLX_PSP_CTL_LAYOUT 1u
#define QLX_PSP_CTL_SIZE 0x20000u
#define QLX_PSP_TRACE_SLOTS 4096u

struct qlx_psp_ctl_page {
  uint32_t magic;       /* QLX_PSP_CTL_MAGIC once the model has set it up */
  uint32_t layout;      /* QLX_PSP_CTL_LAYOUT */
  uint32_t bell;        /* executor futex word: clients add 1 per traced write */
  uint32_t sleeping;    /* 1 while the executor sleeps (or is about to) on bell */
  uint64_t futex_wakes; /* futex wakes clients issued */
  uint64_t reg_writes;  /* traced writes */
  uint64_t pad0[4];
  uint64_t trace_head;  /* next trace index to claim */
  uint64_t pad1;
  struct qlx_ccp_trace_entry trace[QLX_PSP_TRACE_SLOTS];
};

#ifdef __cplusplus
static_assert(offsetof(struct qlx_psp_ctl_page, bell) == 8, "bell offset");
static_assert(offsetof(struct qlx_psp_ctl_page, trace_head) == 0x40, "trace head offset");
static_assert(offsetof(struct qlx_psp_ctl_page, trace) == 0x50, "trace offset");
static_assert(sizeof(struct qlx_psp_ctl_page) <= QLX_PSP_CTL_SIZE, "control page fits");
static_assert((QLX_PSP_TRACE_SLOTS & (QLX_PSP_TRACE_SLOTS - 1)) == 0, "power of two");
#endif

#endif
