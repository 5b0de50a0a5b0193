/* ccp_ctl_page.h - the control page of one simulated co-processor function.
 *
 * Every simulated co-processor has one control page beside its register
 * window: a shared file mapping that the server's device model and every
 * client process map. It carries what plain memory-mapped registers cannot:
 *
 *  - bells: one cache line per queue with a futex word (bell) and a
 *    sleeping flag. After every traced write into a queue's register block
 *    (so a tail write is a doorbell) a client adds 1 to the queue's bell
 *    (sequentially consistent) and, when it takes the sleeping flag from 1
 *    to 0 (exchange), wakes the queue's executor: at most one futex wake per
 *    sleep, none while the executor is awake or spinning. The executor sets
 *    sleeping = 1 (sequentially consistent), re-reads bell, and only then
 *    waits on it; after the wait it clears the flag. Shared futexes.
 *  - wake and sleepers: the same protocol for the model's dispatcher, for
 *    traced writes outside the queue blocks and when the TRNG ring runs
 *    low. The dispatcher also polls slowly (and then re-looks at queues
 *    that hold unfinished work), which backs the bells up.
 *  - hops: per queue, CLOCK_MONOTONIC stamps of the executor's last pass
 *    (woken, first descriptor fetched and decoded, last engine done, head
 *    moved), written only while a benchmark has asked for them ("timing on"
 *    control line); written before head moves, so a waiter that saw head
 *    move sees them.
 *  - the register-write trace: a ring of QLX_CCP_TRACE_SLOTS entries of
 *    (pid, device, offset, value). Writers claim an index with a relaxed
 *    fetch-add on trace_head, store seq = 0, fill the fields (release
 *    stores), then store seq = index + 1 (release); a reader accepts entry i
 *    only while seq == i + 1, read with acquire before the fields (acquire
 *    loads) and again after them, so a lapped slot is seen as lost, never
 *    as torn. The ring keeps the last QLX_CCP_TRACE_SLOTS writes.
 *  - the TRNG ring: QLX_CCP_TRNG_SLOTS words produced by the model, taken by
 *    client register reads of the TRNG output register. A bounded
 *    multi-consumer ring with a sequence word per slot: slot p % N is free
 *    for the producer when seq == p, holds word p when seq == p + 1 (release
 *    by the producer, acquire by the consumer), and is given back by the
 *    consumer with seq = p + N (release). Consumers claim positions with a
 *    fetch-add on trng_cons; only the model advances trng_prod.
 *  - counters, written by the model (relaxed) and by clients (doorbells).
 *
 * All words are accessed with __atomic builtins (or std::atomic_ref); the
 * layout is fixed and the same in every process (no pointers inside). */
#ifndef QLX_SIM_SHARED_CCP_CTL_PAGE_H
#define QLX_SIM_SHARED_CCP_CTL_PAGE_H

#include <stddef.h>
#include <stdint.h>

#define QLX_CCP_CTL_MAGIC 0x50434351u /* "QCCP" little-endian */
#define QLX_CCP_CTL_LAYOUT 2u
#define QLX_CCP_CTL_SIZE 0x20000u     /* bytes of the control page */
#define QLX_CCP_TRACE_SLOTS 4096u
#define QLX_CCP_TRNG_SLOTS 1024u
#define QLX_CCP_QUEUES 5u
#define QLX_CCP_ENGINES 16u

/* Offset of a trace entry that is not a register write but a completion-
 * notification request (the driver's write at file offset 85 of the device
 * node, entered by the server in order with the register writes): value is
 * the queue number written. Outside every BAR, so no register matches it. */
#define QLX_CCP_TRACE_NOTIFY 0xFF000055u

/* One traced register write. */
struct qlx_ccp_trace_entry {
  uint64_t seq;    /* index + 1 once complete; see above */
  uint32_t pid;    /* writing process */
  uint32_t dev;    /* device index within the machine */
  uint32_t offset; /* byte offset inside the register window (BAR 2) */
  uint32_t value;  /* value written */
};

/* One TRNG slot. */
struct qlx_ccp_trng_slot {
  uint64_t seq;
  uint32_t value;
  uint32_t pad;
};

/* Counters. Clients add doorbells; everything else is the model's. */
struct qlx_ccp_counters {
  uint64_t doorbells[QLX_CCP_QUEUES];   /* tail writes per queue (clients) */
  uint64_t reg_writes;                  /* traced writes (clients) */
  uint64_t descriptors[QLX_CCP_QUEUES]; /* descriptors completed per queue */
  uint64_t engine_runs[QLX_CCP_ENGINES];/* descriptors per engine number */
  uint64_t errors[QLX_CCP_QUEUES];      /* queue stops with error bits */
  uint64_t dma_faults;                  /* unmapped device addresses */
  uint64_t irqs;                        /* interrupts raised */
  uint64_t trng_words;                  /* TRNG words produced */
  uint64_t trng_timeouts;               /* client TRNG reads that found no word */
  uint64_t wakes;                       /* dispatcher wake-ups */
};

/* One queue's doorbell line (64 bytes, its own cache line). */
struct qlx_ccp_bell {
  uint32_t bell;        /* futex word: clients add 1 per write into the queue block */
  uint32_t sleeping;    /* 1 while the executor sleeps (or is about to) on bell */
  uint64_t futex_wakes; /* futex wakes clients issued on bell */
  uint64_t passes;      /* executor passes over the queue */
  uint64_t spin_hits;   /* passes started by a bell the executor caught spinning */
  uint64_t pad[4];
};

/* Stamps of one queue's last executor pass (ns, CLOCK_MONOTONIC). */
struct qlx_ccp_hops {
  uint64_t woken;   /* the executor noticed the bell */
  uint64_t fetched; /* first descriptor read from the ring and decoded */
  uint64_t engine;  /* last engine of the pass returned */
  uint64_t head;    /* head moved past the last descriptor */
};

struct qlx_ccp_ctl_page {
  uint32_t magic;    /* QLX_CCP_CTL_MAGIC once the model has set it up */
  uint32_t layout;   /* QLX_CCP_CTL_LAYOUT */
  uint32_t device;   /* device index */
  uint32_t version;  /* device version (5 or 6) */
  uint32_t wake;     /* dispatcher futex word, see above */
  uint32_t sleepers; /* 1 while the dispatcher sleeps on wake */
  uint32_t pad0[2];
  struct qlx_ccp_counters counters;
  uint8_t pad1[0x180 - 32 - sizeof(struct qlx_ccp_counters)];
  struct qlx_ccp_bell bells[QLX_CCP_QUEUES];
  struct qlx_ccp_hops hops[QLX_CCP_QUEUES];
  uint8_t pad3[0x400 - 0x180 - QLX_CCP_QUEUES * (sizeof(struct qlx_ccp_bell) + sizeof(struct qlx_ccp_hops))];
  uint64_t trace_head; /* next trace index to claim */
  uint64_t pad2;
  struct qlx_ccp_trace_entry trace[QLX_CCP_TRACE_SLOTS];
  uint64_t trng_prod;  /* next position the model fills */
  uint64_t trng_cons;  /* next position a reader claims */
  struct qlx_ccp_trng_slot trng[QLX_CCP_TRNG_SLOTS];
};

#ifdef __cplusplus
static_assert(sizeof(struct qlx_ccp_trace_entry) == 24, "trace entry layout");
static_assert(sizeof(struct qlx_ccp_trng_slot) == 16, "trng slot layout");
static_assert(sizeof(struct qlx_ccp_counters) == 296, "counters layout");
static_assert(offsetof(struct qlx_ccp_ctl_page, wake) == 16, "wake offset");
static_assert(offsetof(struct qlx_ccp_ctl_page, counters) == 32, "counters offset");
static_assert(sizeof(struct qlx_ccp_bell) == 64, "bell line layout");
static_assert(sizeof(struct qlx_ccp_hops) == 32, "hops layout");
static_assert(offsetof(struct qlx_ccp_ctl_page, bells) == 0x180, "bells offset");
static_assert(offsetof(struct qlx_ccp_ctl_page, hops) == 0x2C0, "hops offset");
static_assert(offsetof(struct qlx_ccp_ctl_page, trace_head) == 0x400, "trace head offset");
static_assert(offsetof(struct qlx_ccp_ctl_page, trace) == 0x410, "trace offset");
static_assert(offsetof(struct qlx_ccp_ctl_page, trng_prod) == 0x410 + 24 * QLX_CCP_TRACE_SLOTS,
              "trng offset");
static_assert(sizeof(struct qlx_ccp_ctl_page) == 0x1C420, "control page layout");
static_assert(sizeof(struct qlx_ccp_ctl_page) <= QLX_CCP_CTL_SIZE, "control page fits");
static_assert((QLX_CCP_TRACE_SLOTS & (QLX_CCP_TRACE_SLOTS - 1)) == 0, "power of two");
static_assert((QLX_CCP_TRNG_SLOTS & (QLX_CCP_TRNG_SLOTS - 1)) == 0, "power of two");
#endif

#endif
