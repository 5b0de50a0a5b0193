/* psp_heap.h - the PSP DMA heaps: memory whose physical addresses are
 * known and fixed, mapped by every process at the same addresses, kept in
 * free lists inside the shared record so that all processes allocate from
 * the same memory.
 *
 * The normal heap holds per-call command buffers (psp_mem_alloc/_free; a
 * block is freed by the process that allocated it); the permanent heap
 * holds buffers that outlive processes (psp_mem_alloc_global/_free_global).
 * Blocks never cross a 2 MiB physical boundary; the largest is 2,097,080
 * bytes; a block is its size rounded up to 8 and may be up to 71 bytes
 * longer than asked. A heap of 2 MiB pages grows by one page when an allocation finds
 * no room, up to 512 pages.
 *
 * Each heap has one cross-process mutex (the word at its start); every
 * operation blocks the thread's signals while it holds or waits for it.
 * Frees check what they are given (a block of that heap, allocated, of
 * this process for the normal heap) and refuse anything else with -22;
 * freed payloads are wiped. */
#ifndef QLX_PSP_PSP_HEAP_H
#define QLX_PSP_PSP_HEAP_H

#include <stdint.h>

#include "psp/psp_config.h"
#include "qlx_export.h"

QLX_BEGIN_DECLS

extern uint64_t non_permanent_mapped_pages_num;
extern uint64_t permanent_mapped_pages_num;
extern heap_elem *local_alloc_list;
QLX_EXPORT extern uint64_t total_mgmt_refcount;
extern __thread uint64_t local_mgmt_refcount;

/* Normal heap: a block of at least |size| bytes, or null. */
QLX_EXPORT void *psp_mem_alloc(uint64_t size);
/* 0; -16 when the heap's mutex timed out (the block stays allocated);
 * -22 for anything but a live block this process allocated. */
QLX_EXPORT int psp_mem_free(void *block);
/* Permanent heap (the normal heap for a record of layout 2 or below). */
QLX_EXPORT void *psp_mem_alloc_global(uint64_t size);
QLX_EXPORT int psp_mem_free_global(void *block);
/* Adds up to |count| (at most 512) 2 MiB pages; the number added. */
QLX_EXPORT uint32_t psp_memory_expand(int permanent, uint32_t count);
QLX_EXPORT uint32_t psp_hugepages_num(int permanent);
QLX_EXPORT uint32_t psp_hugepages_size(void);
QLX_EXPORT uint64_t get_huge_page_size(void);
QLX_EXPORT uint32_t get_max_mem_alloc_size(void);
/* Exit routine for applications: with no normal-heap block held by the
 * process, SIGINT to the process group; with none held by the thread, the
 * thread ends; otherwise nothing. */
QLX_EXPORT void psp_heap_cleanup(void);

/* Set-up, used by the bring-up: heap_init makes |heap| this process's
 * normal or permanent heap and maps its pages (attach 0: the initialising
 * process, which has just created them); heap_reset empties the normal
 * heap (zeroed pages, one free element each). 0, or -1 / -258. */
int heap_init(psp_heap *heap, int attach, int permanent);
int heap_reset(psp_heap *heap, int permanent);
/* heap_rebuild_free_lists: after a process died holding |heap|'s mutex
 * (nobody else attached): frees the mutex and rebuilds the free lists from
 * the element chains of the pages. 0, or -1 when a chain is broken. */
int heap_rebuild_free_lists(psp_heap *heap);
/* psp_heap_release_answered: wipes and frees this process's kept blocks
 * of timed-out mailbox commands the firmware has since answered. */
void psp_heap_release_answered(void);
/* heap_forget: this process stops using its heaps (tests, tear-down). */
void heap_forget(void);

/* Internal steps, shared with the page backing. */
void elem_init(heap_elem *e, uint64_t size, psp_page *page);
void heap_add_pages(psp_page *first, int n);
int try_update_hugepage_map(int permanent);
void node_elem_check(const char *label, int permanent);

/* Test hooks: the |n|-th allocation from now (1 = the next) fails as if
 * the heap were full (0: none); live blocks of a heap (walks its pages, the
 * caller holds no heap mutex). */
void psp_heap_fail_nth_alloc_for_test(uint32_t n);
uint64_t psp_heap_live_blocks_for_test(int permanent);
/* Non-zero payload bytes of the free elements of a heap (freed memory is
 * wiped: 0); the caller holds no heap mutex. */
uint64_t psp_heap_free_dirty_bytes_for_test(int permanent);
/* Called (when set) with the heap's mutex held in the middle of a change
 * of the element chains: PSP_HEAP_STEP_SPLIT once the new element's header
 * is written and before the old element shrinks, PSP_HEAP_STEP_FREE once a
 * freed element is marked free and before it is merged and listed. */
enum { PSP_HEAP_STEP_SPLIT = 1, PSP_HEAP_STEP_FREE = 2 };
extern void (*psp_heap_step_hook_for_test)(int step);

QLX_END_DECLS

#endif
