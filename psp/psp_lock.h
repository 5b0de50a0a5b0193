/* psp_lock.h - the PSP layer's small primitives: cross-process spin
 * mutexes with time-outs, the per-thread signal guard, ring queues in DMA
 * memory, heap address translation, readers of the shared record and the
 * debug switch.
 *
 * Lock words are 64-bit words in shared memory, 0 free and 1 held,
 * changed only by atomic exchange. A time-out never breaks another
 * holder's lock: the waiter logs the lock-owner table and gives up. The
 * words of the shared state record have guards (psp_guard.h): a word whose
 * holder died is recovered by the next taker. */
#ifndef QLX_PSP_PSP_LOCK_H
#define QLX_PSP_PSP_LOCK_H

#include <signal.h>
#include <stdint.h>

#include "psp/psp_config.h"
#include "qlx_export.h"

QLX_BEGIN_DECLS

/* 1 taken, 0 busy. Taking the PSP command mutex also sets user_locked. */
QLX_EXPORT int psp_mutex_trylock(uint64_t *lock);
/* 1 taken, 0 after |timeout_ms| of waiting (lock-owner table dumped). */
QLX_EXPORT int psp_mutex_lock_timeout(uint64_t *lock, uint64_t timeout_ms);
/* 0, or -1 for a null lock. No owner check. */
QLX_EXPORT int psp_mutex_unlock(uint64_t *lock);

/* Test hook, called by psp_mutex_unlock (null: none) at these steps:
 * PSP_LOCK_STEP_GIVING once the guard says the word is being given back
 * and before the word is freed, PSP_LOCK_STEP_WORD_FREE once the word is
 * free and before the guard is given back; and by the key-management
 * start's hand-back at PSP_LOCK_STEP_START_GIVING, once its guard says so
 * and before the start's state moves. */
enum { PSP_LOCK_STEP_GIVING = 1, PSP_LOCK_STEP_WORD_FREE = 2, PSP_LOCK_STEP_START_GIVING = 3 };
extern void (*psp_lock_step_hook_for_test)(int step);

/* The signal guard nests per thread: the outermost disable blocks every
 * signal (saving the mask), the matching outermost enable restores it. */
QLX_EXPORT void disable_thread_signal(sigset_t *saved, int *depth);
QLX_EXPORT void enable_thread_signal(sigset_t *saved, int *depth);
/* The PSP layer's own pair for the guard. */
extern __thread sigset_t psp_old_mask;
extern __thread int psp_sig_disabled;

/* Ring queues (the caller holds the queue mutex when several processes
 * change the same counter). enqueue/dequeue cut n to what fits or is
 * queued and return it; dequeue with a null dst only advances the head. */
QLX_EXPORT int psp_queue_init(psp_queue *q, void *raw, uint32_t bytes, uint64_t elem_size);
QLX_EXPORT uint32_t enqueue_data(psp_queue *q, const void *src, uint32_t n);
QLX_EXPORT uint32_t dequeue_data(psp_queue *q, void *dst, uint32_t n);
QLX_EXPORT uint32_t queue_avail_size(psp_queue *q);

/* Heap address translation: all ones / null / -1 for an address in no
 * mapped heap page. */
QLX_EXPORT uint64_t psp_cmdbuf_addr_virt2phy(uint64_t va);
QLX_EXPORT void *psp_cmdbuf_addr_phy2virt(uint64_t pa);
QLX_EXPORT int psp_cmdbuf_virt_addr_get_node_id(const void *va);

/* Readers of the shared record (0 when it is not mapped). */
QLX_EXPORT uint8_t is_guest_machine(void);
QLX_EXPORT uint32_t get_psp_fw_version(void);
QLX_EXPORT int cmd_is_offset_mode(void);
QLX_EXPORT int cmd_mode_is_inited(void);
QLX_EXPORT int set_zor_cmd_mode(int offset);

/* 1 when PSP_DEBUG begins with "yes". */
QLX_EXPORT int psp_sys_dbg_is_open(void);

QLX_END_DECLS

/* Debug lines of the PSP and key-management layers: "DBG: func:line: "
 * and the message, only when PSP_DEBUG is on. They go to the log's
 * standard-error stream, never to the application's standard output. */
#define PSP_DBG(fmt, ...)                                                                   \
  do {                                                                                      \
    if (psp_sys_dbg_is_open()) psp_dbg_line(__func__, __LINE__, fmt, ##__VA_ARGS__);        \
  } while (0)
QLX_BEGIN_DECLS
void psp_dbg_line(const char *func, unsigned line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
QLX_END_DECLS

#endif
