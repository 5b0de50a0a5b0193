// map_tbl.cpp - the address-translation table a guest in legacy mode sends
// with a command: one entry per 8-byte address field.
#include "lib/zor/frame.h"
#include "psp/psp_lock.h"

extern "C" {

int map_tbl_fill(map_tbl *tbl, uint32_t max_entries, uint64_t parent_pa, uint32_t parent_size, uint32_t offset,
                 uint32_t size, uint32_t align) {
  if (tbl->map_tbl_nums >= max_entries) {
    QLX_LOG(QLX_LOG_ERR, "tbl_nums is beyond of max_idx: %u\n", max_entries);
    return -6;
  }
  if (static_cast<uint64_t>(offset) + 8 >= parent_size) {
    QLX_LOG(QLX_LOG_ERR, "offset + paddr_size is beyond of parent_size: %u\n", parent_size);
    return -6;
  }
  map_tbl_entry e{parent_pa, offset, size, align, 0};
  memcpy(&tbl->entries[tbl->map_tbl_nums], &e, sizeof e);
  tbl->map_tbl_nums++;
  return 0;
}

// The dump goes through the debug lines (standard error), never to the
// application's standard output.
void map_tbl_dump(const char *label, const map_tbl *tbl) {
  if (!psp_sys_dbg_is_open() || tbl == nullptr) return;
  const uint32_t n = tbl->map_tbl_nums;
  PSP_DBG("[%s]-> map_tbl_nums: %u\n", label, n);
  for (uint32_t i = 0; i < n; ++i) {
    map_tbl_entry e;
    memcpy(&e, &tbl->entries[i], sizeof e);
    PSP_DBG("\t[%u]: parent_pa: 0x%lx, offset: 0x%x, size: 0x%x, align: 0x%x hva: 0x%lx\n", i,
            static_cast<unsigned long>(e.parent_pa), e.offset, e.size, e.align, static_cast<unsigned long>(e.hva));
  }
  PSP_DBG("\n");
}

}  // extern "C"
