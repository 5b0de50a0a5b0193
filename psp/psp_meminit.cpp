// psp_meminit.cpp - the first pages of a new PSP heap: page size, records
// and the first mapping, on hugepages or on reserved memory.
#include <stdio.h>
#include <string.h>

#include "foundation/log.h"
#include "psp/psp_backing.h"

// Prepares an empty heap: chooses the backing and page size, fills the page records, maps the
// first pages and sorts them by NUMA node. Reserved memory is used in mem2 mode, otherwise one 1
// GiB hugepage, or failing that one smaller page. Records must be filled before mapping, because
// the mapping calls take their addresses from them. page_count stays 0 until mapping succeeds, and
// a heap that already has pages is refused.
extern "C" int psp_memory_init(psp_heap *heap, int permanent) {
  if (heap->page_count != 0) {
    QLX_LOG(QLX_LOG_ERR, "heap already has %u pages\n", heap->page_count);
    return -1;
  }
  const bool mem2 = is_mem2_mode() != 0;
  uint64_t size = 0, start = 0, end = 0;
  int n = 0;
  char dir[PSP_PATH_LEN];
  if (mem2) {
    if (find_last_reserved_range(&start, &end) != 0 || start % PSP_PIECE_SIZE != 0 ||
        (end + 1) % PSP_PIECE_SIZE != 0 || end < start) {
      QLX_LOG(QLX_LOG_ERR, "find last_reserved_start %lx, last_reserved_end %lx failed\n",
              static_cast<unsigned long>(start), static_cast<unsigned long>(end));
      return -1;
    }
    size = PSP_PIECE_SIZE;
    // The range 0x100000000-0x13fffffff gives 0x40000000 / 0x200000 = 512 pages, before the cut to
    // PSP_HEAP_MAX_PAGES.
    const uint64_t pages = (end + 1 - start) / PSP_PIECE_SIZE;
    if (pages > PSP_HEAP_MAX_PAGES)
      QLX_LOG(QLX_LOG_WARNING, "reserved range of %lu pages: the first %d are used\n",
              static_cast<unsigned long>(pages), PSP_HEAP_MAX_PAGES);
    n = static_cast<int>(pages > PSP_HEAP_MAX_PAGES ? PSP_HEAP_MAX_PAGES : pages);
  } else if (get_hugepage_dir(PSP_PAGE_1G, dir) == 0 && get_avail_hugepages_num(static_cast<int>(PSP_PAGE_1G)) != 0) {
    size = PSP_PAGE_1G;
    n = 1;
  } else if (get_hugepage_dir(PSP_PIECE_SIZE, dir) == 0 && get_avail_hugepages_num(static_cast<int>(PSP_PIECE_SIZE)) != 0) {
    size = PSP_PIECE_SIZE;
    n = 1;
  } else {
    // The probes above write to the local dir, so the heap is still untouched here.
    return -1;
  }
  heap->page_size = size;
  if (mem2) {
    snprintf(heap->dir, sizeof heap->dir, "/dev");
  } else if (get_hugepage_dir(size, heap->dir) != 0) {
    QLX_LOG(QLX_LOG_ERR, "get hugepage mount direct failed\n");
    QLX_LOG(QLX_LOG_ERR, "blk_init failed\n");
    return -1;
  }
  for (int i = 0; i < PSP_NUMA_LISTS; ++i) {
    memset(&heap->nodes[i], 0, sizeof heap->nodes[i]);
    heap->nodes[i].node = static_cast<uint32_t>(i);
  }
  const uint64_t base = psp_heap_base(permanent);
  const char *name = permanent ? "zor_permanent_page" : "zor_page";
  // All records are filled, not just the n mapped below, so each index has a fixed address: with 2
  // MiB pages, record 3 lies at base + 0x600000.
  for (int i = 0; i < PSP_HEAP_MAX_PAGES; ++i) {
    psp_page &p = heap->pages[i];
    memset(&p, 0, sizeof p);
    p.index = static_cast<uint16_t>(i);
    p.va = base + static_cast<uint64_t>(i) * size;
    const int w = mem2 ? snprintf(p.path, sizeof p.path, "/dev/mem")
                       : snprintf(p.path, sizeof p.path, "%s/%s_%d", heap->dir, name, i);
    // snprintf returns the length it needed, so a value of sizeof p.path or more means the path
    // was cut.
    if (w < 0 || static_cast<size_t>(w) >= sizeof p.path) {
      QLX_LOG(QLX_LOG_ERR, "page path under %s too long\n", heap->dir);
      return -1;
    }
  }
  if (mem2) {
    if (map_mem2_memory(heap->pages, n, start, PSP_PIECE_SIZE) != 0) {
      QLX_LOG(QLX_LOG_ERR, "map_mem2_memory failed\n");
      return -1;
    }
    // The records' addresses are consecutive, so one call starting at page 0 covers all n pages.
    if (valid_mem2_memory(reinterpret_cast<void *>(heap->pages[0].va), static_cast<uint64_t>(n) * PSP_PIECE_SIZE) != 0)
      QLX_LOG(QLX_LOG_ERR, "valid mem2 memory failed\n");
  } else if (map_hugepages(heap->pages, static_cast<uint32_t>(size), n) != 0) {
    QLX_LOG(QLX_LOG_ERR, "map_hugepages failed\n");
    return -1;
  }
  heap->page_count += static_cast<uint32_t>(n);
  if (find_numanode(heap, heap->pages, n) != 0) {
    QLX_LOG(QLX_LOG_ERR, "find numa nodes failed\n");
    for (uint32_t i = 0; i < heap->page_count; ++i) remove_hugepage(&heap->pages[i]);
    // Back to 0, so the check at the top lets a later call try again.
    heap->page_count = 0;
    return -1;
  }
  return 0;
}
