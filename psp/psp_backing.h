/* psp_backing.h - the memory behind the PSP DMA heaps: hugepage files in a
 * hugetlbfs mount (their physical addresses read from the page map, pinned
 * through the PSP driver when it is present), or in a guest the last
 * reserved physical range mapped from /dev/mem ("mem2" mode). Also the
 * NUMA node of each page, which chooses its free list.
 *
 * Page files and reserved memory are mapped at the pages' fixed addresses
 * (never over another mapping). Page files are created mode 0660 with the
 * configured group. A page whose physical address cannot be learnt is
 * refused: the firmware must never be given address 0. */
#ifndef QLX_PSP_PSP_BACKING_H
#define QLX_PSP_PSP_BACKING_H

#include <stdint.h>

#include "psp/psp_config.h"
#include "qlx_export.h"

QLX_BEGIN_DECLS

extern int local_hugepage_fds[PSP_HEAP_MAX_PAGES];

/* Chooses the page size, prepares the 512 page records and maps the first
 * pages of a zeroed heap. 0 or -1. */
int psp_memory_init(psp_heap *heap, int permanent);
/* Maps |n| records; 0, -1, -256 (driver cannot be opened), -259 (pin
 * refused). */
int map_hugepages(psp_page *first, uint32_t size, int n);
void remove_hugepage(psp_page *page);
int find_numanode(psp_heap *heap, psp_page *first, int n);
int create_2MB_page(int count);
int create_2MB_page_by_numa_node(int node, int count);
uint32_t get_avail_hugepages_num(int size);
int get_hugepage_dir(uint64_t size, char out[PSP_PATH_LEN]);
uint32_t is_mem2_mode(void);
int check_mem2_memory_config_valid(void);
int check_memmap_valid(const char *token, uint64_t start, uint64_t end);
int find_last_reserved_range(uint64_t *start, uint64_t *end);
int map_mem2_memory(psp_page *first, int n, uint64_t base, uint64_t length);
int valid_mem2_memory(void *address, uint64_t length);
int psp_memory_expand_locked(int permanent);

/* True when this process already maps [va, va + size) from |fd|'s file. */
bool psp_mapped_here(uint64_t va, uint64_t size, int fd);

/* Test hook: the next |n| calls of find_numanode fail. */
void psp_backing_fail_numa_for_test(int n);

/* Small file helpers (paths are system paths). */
uint64_t parse_size(const char *text);
int read_file_match(const char *path, const char *text);
int read_file_u64(const char *path, uint64_t *out);
int read_file_to_num(const char *path);

QLX_END_DECLS

#endif
