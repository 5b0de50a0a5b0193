/* psp_config.h - the PSP layer's process-shared state record and its
 * parts: the two DMA heaps with their page records and free lists, the
 * block header inside the pages, and the ring-queue header.
 *
 * These are shared-memory formats: every process maps "/etc/psp_config"
 * at one fixed address (platform/fixed_addr.h) and the page files of the
 * heaps at fixed addresses too, so the pointers stored here are valid in
 * every process. Offsets are part of the format and checked below.
 *
 * Process-local state of the PSP layer (this process's mapping, its
 * descriptors, the time-out setting) is declared at the end. */
#ifndef QLX_PSP_PSP_CONFIG_H
#define QLX_PSP_PSP_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#include "platform/fixed_addr.h"
#include "qlx_export.h"

#define PSP_CONFIG_SIZE 0x8B000u
#define PSP_CONFIG_LAYOUT_VERSION 4
#define PSP_HEAP_MAX_PAGES 512
#define PSP_NUMA_LISTS 16
#define PSP_PATH_LEN 512
#define PSP_PIECE_SIZE 0x200000ULL     /* blocks never cross a 2 MiB boundary */
#define PSP_PAGE_1G 0x40000000ULL
#define PSP_HEAP_ELEM_SIZE 72u
#define PSP_MAX_ALLOC (PSP_PIECE_SIZE - PSP_HEAP_ELEM_SIZE) /* 2,097,080 */
#define PSP_HEAP_WINDOW 0x100000000ULL /* address range of one heap's pages */

#define PSP_CONFIG_PATH "/etc/psp_config"
#define PSP_INITED_PATH "/run/psp_inited"
#define PSP_ROOTKEY_LOADED_PATH "/run/container_zor_rootkey_loaded"
#define PSP_DRIVER_CONFIG_NODE "/dev/vaqel_psp_config"

/* Default lock time-outs (ms) when ZOR_TIMEOUT_MS is unset, invalid or 0. */
#define PSP_CMD_TIMEOUT_MS 600000ULL
#define PSP_HEAP_TIMEOUT_MS 60000ULL

#ifdef __cplusplus
extern "C" {
#endif

struct psp_page;

/* heap_elem: the header in front of every block, free or allocated. The
 * caller's block starts right after it. */
typedef struct heap_elem {
  struct heap_elem *next;        /* next free element of the same list */
  struct heap_elem **pprev;      /* the place that points here */
  struct heap_elem *local_next;  /* this process's allocation list */
  struct heap_elem **local_pprev;
  struct psp_page *page;         /* the page the element lies in */
  struct heap_elem *prev_addr;   /* element just below in memory, or null */
  struct heap_elem *next_addr;   /* element just above in memory, or null */
  uint32_t state;                /* 0 free, 1 allocated */
  uint32_t owner;                /* normal heap: owner number of the allocating process */
  uint64_t size;                 /* bytes of the element including this header */
} heap_elem;

/* psp_free_list: the free elements of one NUMA node, sorted by size, then
 * by address. */
typedef struct psp_free_list {
  uint32_t node;
  uint32_t pages_num;
  uint64_t allocated; /* blocks handed out from this list, not yet freed */
  heap_elem *head;
} psp_free_list;

/* psp_page: one page of a heap (a hugetlbfs file or a piece of reserved
 * memory). */
typedef struct psp_page {
  uint16_t index;
  uint16_t added; /* 1 once the page's memory is on the free lists */
  uint32_t node;
  psp_free_list *list;
  uint64_t len;
  uint64_t pa; /* physical address of the first byte (bit 47: memory encryption) */
  uint64_t va; /* fixed virtual address */
  char path[PSP_PATH_LEN];
} psp_page;

/* psp_heap: one DMA heap. */
typedef struct psp_heap {
  uint64_t mutex;
  uint32_t page_count;
  uint32_t pad0;
  uint64_t page_size;
  char dir[PSP_PATH_LEN];
  psp_page pages[PSP_HEAP_MAX_PAGES];
  psp_free_list nodes[PSP_NUMA_LISTS];
} psp_heap;

/* psp_queue: a ring of fixed-size elements in DMA memory; counters only
 * grow, element i lies at base + size * (counter & mask). */
typedef struct psp_queue {
  uint32_t head;
  uint32_t tail;
  uint32_t mask;
  uint32_t elem_size;
  uint64_t raw;
  uint64_t base;
} psp_queue;

/* psp_config: the shared state record ("/etc/psp_config"). */
typedef struct psp_config {
  uint8_t ver_inited; /* bit 0 inited, bits 1-7 layout version (signed) */
  uint8_t pad0[3];
  uint32_t zor_init_state;
  uint32_t kernel_mutex;
  uint32_t sme_state;
  uint64_t mailbox_mutex;
  char mmio_path[PSP_PATH_LEN];
  uint64_t mmio_base;
  uint64_t mmio_size;
  uint64_t keybuf;
  uint64_t keybuf_size;
  uint64_t user_log_buf;
  psp_heap heap;
  uint64_t rb_exit_buf_raw;
  uint64_t rb_exit_buf;
  uint64_t rb_desc_raw;
  uint64_t rb_desc;
  uint64_t queue_mutex;
  psp_queue rb_queue[4]; /* pair 0: command, status; pair 1: command, status */
  uint8_t guest;
  uint8_t pad1[3];
  uint32_t fw_version;
  uint32_t mem2_mode;
  uint8_t cmd_mode; /* bit 0 mode known, bit 1 offset mode */
  uint8_t pad2[3];
  uint8_t overcommit;
  uint8_t rb_state; /* 0 stopped, 1 running, 2 failed */
  uint8_t pad3[6];
  uint64_t rb_exit_mutex;
  uint64_t pmu_log_raw;
  uint64_t pmu_log;
  uint64_t user_locked;
  psp_heap global_heap;
  uint64_t rb_oc_desc_raw;
  uint64_t rb_oc_desc;
  /* pid of the process holding zor_init_state (set after taking it,
   * cleared before giving it back; 0: none known). */
  uint32_t zor_init_pid;
  uint8_t reserved[PSP_CONFIG_SIZE - 0x8AA64];
} psp_config;

#ifdef __cplusplus
}  // extern "C"
static_assert(sizeof(heap_elem) == 72 && offsetof(heap_elem, page) == 0x20 && offsetof(heap_elem, state) == 0x38 &&
              offsetof(heap_elem, size) == 0x40);
static_assert(sizeof(psp_free_list) == 24 && offsetof(psp_free_list, head) == 0x10);
static_assert(sizeof(psp_page) == 552 && offsetof(psp_page, list) == 0x08 && offsetof(psp_page, len) == 0x10 &&
              offsetof(psp_page, pa) == 0x18 && offsetof(psp_page, va) == 0x20 && offsetof(psp_page, path) == 0x28);
static_assert(sizeof(psp_heap) == 0x45398 && offsetof(psp_heap, page_count) == 0x08 &&
              offsetof(psp_heap, page_size) == 0x10 && offsetof(psp_heap, dir) == 0x18 &&
              offsetof(psp_heap, pages) == 0x218 && offsetof(psp_heap, nodes) == 0x45218);
static_assert(sizeof(psp_queue) == 32 && offsetof(psp_queue, raw) == 16 && offsetof(psp_queue, base) == 24);
static_assert(sizeof(psp_config) == PSP_CONFIG_SIZE);
static_assert(offsetof(psp_config, zor_init_state) == 0x04 && offsetof(psp_config, kernel_mutex) == 0x08 &&
              offsetof(psp_config, sme_state) == 0x0C && offsetof(psp_config, mailbox_mutex) == 0x10 &&
              offsetof(psp_config, mmio_path) == 0x18 && offsetof(psp_config, mmio_base) == 0x218 &&
              offsetof(psp_config, mmio_size) == 0x220 && offsetof(psp_config, keybuf) == 0x228 &&
              offsetof(psp_config, keybuf_size) == 0x230 && offsetof(psp_config, user_log_buf) == 0x238 &&
              offsetof(psp_config, heap) == 0x240 && offsetof(psp_config, rb_exit_buf_raw) == 0x455D8 &&
              offsetof(psp_config, queue_mutex) == 0x455F8 && offsetof(psp_config, rb_queue) == 0x45600 &&
              offsetof(psp_config, guest) == 0x45680 && offsetof(psp_config, fw_version) == 0x45684 &&
              offsetof(psp_config, mem2_mode) == 0x45688 && offsetof(psp_config, cmd_mode) == 0x4568C &&
              offsetof(psp_config, overcommit) == 0x45690 && offsetof(psp_config, rb_state) == 0x45691 &&
              offsetof(psp_config, rb_exit_mutex) == 0x45698 && offsetof(psp_config, pmu_log_raw) == 0x456A0 &&
              offsetof(psp_config, user_locked) == 0x456B0 && offsetof(psp_config, global_heap) == 0x456B8 &&
              offsetof(psp_config, rb_oc_desc_raw) == 0x8AA50 && offsetof(psp_config, zor_init_pid) == 0x8AA60);
extern "C" {
#endif

/* Process-local state of the PSP layer. */
QLX_EXPORT extern int psp_state;          /* 0 not brought up, 1 in progress, 2 done */
QLX_EXPORT extern uint64_t *p_user_locked; /* &user_locked of the mapped record */
QLX_EXPORT extern const char *zor_trace_fname;
extern uint64_t global_zor_timeout; /* ms from ZOR_TIMEOUT_MS; 0: defaults */
QLX_EXPORT extern uint8_t use_legacy_mapping;
extern int psp_dev_ready;
extern int psp_config_fd;
/* This process's mapping of the record, null until attached. */
extern psp_config *g_psp_config;
/* The PSP command mutex word (kernel page or mailbox_mutex) and the queue
 * mutex word, set by the bring-up. */
extern uint64_t *g_psp_cmd_mutex;
extern uint64_t *g_psp_queue_mutex;

/* Fixed addresses of the record and of heap page 0 for this process's
 * mapping mode (legacy or not). */
uint64_t psp_config_va(void);
uint64_t psp_heap_base(int permanent);

/* get_psp_config_version: the signed 7-bit layout number of the record. */
QLX_EXPORT int get_psp_config_version(void);
/* check_use_legacy_mapping: a record of layout 3 or below moves to the
 * legacy address (use_legacy_mapping = 1). 0, or -261. */
QLX_EXPORT int check_use_legacy_mapping(void);
/* get_cpu_model: the processor model of CPUID leaf 1 (extended model bits
 * added for family 0xF). Always 0. */
QLX_EXPORT int get_cpu_model(uint32_t *model);
/* psp_lock_timeout_ms: the time-out of a cross-process lock whose default
 * is |default_ms| (ZOR_TIMEOUT_MS overrides it when valid and non-zero).
 * Exported for the key-management module objects. */
QLX_EXPORT uint64_t psp_lock_timeout_ms(uint64_t default_ms);
/* psp_read_timeout_env: reads ZOR_TIMEOUT_MS into global_zor_timeout. */
void psp_read_timeout_env(void);
/* The key-store generation: a u64 in the record's spare area, after the
 * guards and the mailbox's late-answer words, advanced after every command
 * after which the root-key image is saved (zor_finish).
 * psp_key_store_gen: its value (one relaxed load), 0 while the record is
 * not mapped. psp_key_store_gen_advance: adds one (relaxed; nothing while
 * not mapped). Both thread-safe; the advance is exported for the
 * key-management module objects (zor_finish), the value for the SDF ones
 * (a new session's key-store generation). */
#define PSP_KEY_STORE_GEN_OFFSET 0x8AC00u
QLX_EXPORT uint64_t psp_key_store_gen(void);
QLX_EXPORT void psp_key_store_gen_advance(void);
/* The heap's owner numbers: a u32 in the spare area after the key-store
 * generation, advanced by each process that draws its owner number for
 * normal-heap blocks (psp_heap.cpp). */
#define PSP_HEAP_OWNER_SEQ_OFFSET 0x8AC08u

#ifdef __cplusplus
}
#endif

#endif
