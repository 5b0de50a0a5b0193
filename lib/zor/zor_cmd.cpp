// zor_cmd.cpp - ZorCmd: allocation, map table, dispatch and release of one
// key-management command.
#include <stdio.h>
#include <stdlib.h>

#include "lib/zor/frame.h"
#include "qlx_zor.h"
#include "psp/psp_cmd.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"

namespace qlx::zor {

namespace {

// The frame's own pair for the signal guard: the frame's code also runs in
// the key-management module objects, beside the library's PSP layer, so it
// keeps its nesting apart from the PSP layer's pair (which nests inside it
// and leaves every signal blocked until the command is released).
__thread sigset_t zor_old_mask;
__thread int zor_sig_disabled = 0;

}  // namespace

int ZorCmd::Alloc(uint64_t param_len, uint32_t sub, uint32_t fixed, uint32_t preset_id, uint32_t align) {
  if (!guarded_) {
    disable_thread_signal(&zor_old_mask, &zor_sig_disabled);
    guarded_ = true;
  }
  uint64_t size = param_len;
  id_ = preset_id;
  (void)zor_get_cmd_param_adaptive(param_len, &size, &id_);  // a refusal is logged and not acted on
  if (size < fixed || size + align > MaxBlock()) {
    ZOR_LOG(fn_, QLX_LOG_ERR, "%s request requires too much memory and is not supported\n", fn_);
    return -10;
  }
  block_ = psp_mem_alloc(size + align);
  if (block_ == nullptr) {
    ZOR_LOG(fn_, QLX_LOG_ERR, "cmdbuf malloc failed\n");
    return -10;
  }
  const uint64_t a = (reinterpret_cast<uint64_t>(block_) + align - 1) & ~static_cast<uint64_t>(align - 1);
  buf_ = reinterpret_cast<uint8_t *>(a);
  size_ = static_cast<uint32_t>(size);
  offset_ = cmd_is_offset_mode() != 0;
  memset(buf_, 0, fixed);
  zor_cmd_head h{size_, offset_ ? size_ : fixed, sub};
  memcpy(buf_, &h, sizeof h);
  mem_adaptive_head_init(&mh_, a, size_, fixed);
  return 0;
}

uint8_t *ZorCmd::Sub(uint64_t len, uint32_t align) {
  void *p = nullptr;
  if (offset_) {
    // Carved from the command block, which takes it back: nothing to record.
    if (len <= size_) p = Carve(&mh_, len + align);
  } else {
    if (len > MaxBlock()) return nullptr;
    // Room before the block is taken, so a failed growth leaks nothing.
    if (nsubs_ == subs_room_) {
      const uint32_t room = 2 * subs_room_ + 8;
      void *grown = realloc(subs_, sizeof(void *) * room);
      if (grown == nullptr) return nullptr;
      subs_ = static_cast<void **>(grown);
      subs_room_ = room;
    }
    p = psp_mem_alloc_adaptive(&mh_, len + align);
    if (p != nullptr) subs_[nsubs_++] = p;
  }
  if (p == nullptr) return nullptr;
  uint64_t a = reinterpret_cast<uint64_t>(p);
  if (align != 0) a = (a + align - 1) & ~static_cast<uint64_t>(align - 1);
  return reinterpret_cast<uint8_t *>(a);
}

uint8_t *ZorCmd::Sub(uint64_t len, uint32_t align, const char *fail_msg) {
  uint8_t *p = Sub(len, align);
  if (p == nullptr) ZOR_LOG(fn_, QLX_LOG_ERR, "%s\n", fail_msg);
  return p;
}

int ZorCmd::MapTable(uint32_t room) {
  tbl_block_ = psp_mem_alloc(static_cast<uint64_t>(room) * ZOR_MAP_ENTRY_SIZE + 4 + ZOR_CMD_ALIGN);
  if (tbl_block_ == nullptr) {
    ZOR_LOG(fn_, QLX_LOG_ERR, "map_tbls malloc failed\n");
    return -10;
  }
  const uint64_t a = (reinterpret_cast<uint64_t>(tbl_block_) + ZOR_CMD_ALIGN - 1) & ~uint64_t{ZOR_CMD_ALIGN - 1};
  tbl_ = reinterpret_cast<map_tbl *>(a);
  tbl_->map_tbl_nums = 0;
  room_ = room;
  return 0;
}

int ZorCmd::MapFill(uint64_t parent_pa, uint32_t parent_size, uint32_t offset, uint32_t size, uint32_t align) {
  const int r = map_tbl_fill(tbl_, room_, parent_pa, parent_size, offset, size, align);
  if (r != 0) ZOR_LOG(fn_, QLX_LOG_ERR, "map_tbl_fill failed\n");
  return r;
}

uint64_t ZorCmd::Pa() const { return psp_cmdbuf_addr_virt2phy(reinterpret_cast<uint64_t>(buf_)); }

int ZorCmd::Dispatch(uint32_t *pspret) {
  *pspret = 0;
  const uint64_t tpa = tbl_ == nullptr ? 0 : psp_cmdbuf_addr_virt2phy(reinterpret_cast<uint64_t>(tbl_));
  sent_ = true;
  return psp_dispatch_cmd(id_, Pa(), pspret, tpa);
}

void ZorCmd::DebugDump(const char *lines) {
  if (tbl_ == nullptr || !psp_sys_dbg_is_open()) return;
  PSP_DBG("[%s]-> cmdresp: 0x%p(0x%lx), length: 0x%x\n", fn_, static_cast<void *>(buf_),
          static_cast<unsigned long>(Pa()), size_);
  if (lines != nullptr && lines[0] != '\0') PSP_DBG("%s", lines);
  PSP_DBG("\n");
  map_tbl_dump(fn_, tbl_);
}

ZorCmd::~ZorCmd() {
  for (uint32_t i = nsubs_; i > 0; --i) (void)psp_mem_free_adaptive(&mh_, subs_[i - 1]);
  free(subs_);
  if (tbl_block_ != nullptr) (void)psp_cmd_release(tbl_block_);
  if (block_ != nullptr) (void)psp_cmd_release(block_);
  if (guarded_) enable_thread_signal(&zor_old_mask, &zor_sig_disabled);
}

}  // namespace qlx::zor
