/* psp_guard.h - owner-death recovery for the PSP's cross-process lock
 * words.
 *
 * Each lock word of the shared state record (the PSP command mutex, the
 * ring's queue and exit locks, the two heap mutexes and the key-management
 * start) has a guard: a robust process-shared mutex in the record's spare
 * area. A thread takes the guard before the word and gives it back after
 * the word; beside the guard a flag says what the guard's owner does with
 * the word: holds it (set once the word is taken), gives it back (set
 * before the word is freed: the work under it is done), or neither
 * (cleared with the guard, after the word is free). When a guard's owner
 * dies the kernel marks the guard (EOWNERDEAD) for the next taker, which
 * then repairs what the word protects and frees the word when the dead
 * owner held it, only frees the word when the dead owner was giving it
 * back and had not freed it yet, and carries on. The kernel's mark does
 * not depend on process ids, so processes in different pid namespaces
 * sharing the state judge each other correctly.
 *
 * A word without a guard (a record made by a library without guards, or a
 * word that is not one of these) keeps the plain protocol: its waiters
 * time out. The PSP command word may also be held by the running command
 * ring rather than by a thread (psp_guard_hand_over): a dead thread is
 * then no reason to free it. */
#ifndef QLX_PSP_PSP_GUARD_H
#define QLX_PSP_PSP_GUARD_H

#include <pthread.h>
#include <stdint.h>

#include "psp/psp_config.h"
#include "qlx_export.h"

QLX_BEGIN_DECLS

enum psp_guard_id {
  PSP_GUARD_CMD = 0,
  PSP_GUARD_QUEUE,
  PSP_GUARD_EXIT,
  PSP_GUARD_HEAP,
  PSP_GUARD_GLOBAL_HEAP,
  PSP_GUARD_ZOR_INIT,
  PSP_GUARD_COUNT
};

/* word_held values. */
enum { PSP_GUARD_WORD_NONE = 0, PSP_GUARD_WORD_HELD = 1, PSP_GUARD_WORD_GIVING = 2 };

typedef struct psp_guard {
  pthread_mutex_t mutex;
  uint32_t word_held; /* PSP_GUARD_WORD_*: what the guard's owner does with the word */
  uint32_t busy;      /* command guard: 1 while a mailbox command is out */
} psp_guard;

typedef struct psp_guards {
  uint64_t magic; /* PSP_GUARDS_MAGIC once the mutexes are initialised */
  psp_guard guard[PSP_GUARD_COUNT];
} psp_guards;

#define PSP_GUARDS_MAGIC 0x7073706775617264ull /* "pspguard" */
/* The guards lie in the record's spare area, 8-aligned; the mailbox's
 * late-answer words follow them (psp_dispatch.cpp). */
#define PSP_GUARDS_OFFSET 0x8AA68u

/* psp_guards_init: fresh guards in the mapped record; only while no other
 * process is attached (initialisation or the exclusive re-attach). 0, or
 * -1 (logged) when the mutexes cannot be made robust and shared. */
int psp_guards_init(void);

/* psp_guard_of: the guard of |word|, or -1 when it has none. */
int psp_guard_of(const void *word);

/* psp_guard_take: takes guard |id| (busy: waits up to |timeout_ms|, 0 for
 * one try), recovering it from a dead owner (the repair of the word's
 * state runs here). 1 taken, 0 not (logged when timing out). */
int psp_guard_take(int id, uint64_t timeout_ms);
/* psp_guard_set_held: records what the guard's owner (the caller) does
 * with its word: holds it (PSP_GUARD_WORD_HELD), gives it back
 * (PSP_GUARD_WORD_GIVING) or neither (PSP_GUARD_WORD_NONE). */
void psp_guard_set_held(int id, int held);
/* psp_guard_release: gives the guard back when this thread holds it (the
 * held flag cleared); nothing otherwise. */
void psp_guard_release(int id);
/* psp_guard_hand_over: the word stays taken but no thread owns it any more
 * (the command ring runs under it); the guard is given back. */
void psp_guard_hand_over(int id);
/* psp_guard_held_here: 1 when this thread holds guard |id|. */
int psp_guard_held_here(int id);
/* psp_guard_mailbox_busy: a mailbox command was written (1) or answered or
 * given up (0); a dead holder's mailbox is waited for only when busy. */
void psp_guard_mailbox_busy(int busy);

/* Repairs run by the recovering taker (in the layer that owns the state):
 * the mailbox command a dead holder left unanswered is waited for up to
 * the command time-out; a queue slot claimed for an entry never enqueued is freed;
 * a heap's lists are rebuilt from its element chains. */
void psp_mailbox_recover(void);
void psp_ring_recover_queues(void);
void psp_heap_recover(psp_heap *heap);

QLX_END_DECLS

#ifdef __cplusplus
static_assert(sizeof(psp_guard) == 48 && sizeof(psp_guards) == 8 + 48 * PSP_GUARD_COUNT);
static_assert(PSP_GUARDS_OFFSET >= offsetof(psp_config, reserved) && PSP_GUARDS_OFFSET % 8 == 0 &&
              PSP_GUARDS_OFFSET + sizeof(psp_guards) <= PSP_CONFIG_SIZE);
#endif

#endif
