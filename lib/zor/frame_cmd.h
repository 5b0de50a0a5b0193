/* frame_cmd.h - ZorCmd, one command buffer of a builder (C++ only; from
 * frame.h).
 *
 * ZorCmd owns the DMA blocks of one call: the command block, legacy-mode
 * sub-buffers and the guest map table; its destructor gives every one back
 * with psp_cmd_release, on every path (offset-mode sub-buffers are carved
 * from the command block and go back with it). From Alloc to the end of
 * the destructor the thread's signals stay blocked (the nested signal
 * guard, with the frame's own pair): a handler cannot leave the call's
 * blocks behind; the heap and transport calls in between take the PSP
 * layer's pair inside it and leave every signal blocked. Messages are logged under the builder's
 * name. Not thread-safe: one object belongs to one call on one thread. */
#ifndef QLX_LIB_ZOR_FRAME_CMD_H
#define QLX_LIB_ZOR_FRAME_CMD_H

#include <string.h>

#include "foundation/log.h"

/* ZOR_LOG: a log line under the function name |fn|. */
#define ZOR_LOG(fn, level, ...) qlx_log_site(&g_qlx_log_level, (level), (fn), __LINE__, __VA_ARGS__)

namespace qlx::zor {

inline void Put16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
inline void Put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
inline void Put64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }
// PutLoc: a location field and the u32 length behind it (zor_x2p_loc).
inline void PutLoc(uint8_t *p, uint64_t loc, uint32_t len) {
  Put64(p, loc);
  Put32(p + 8, len);
}
inline uint32_t Get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline uint64_t Get64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

/* CmdSize: the sizing rule of zor_get_cmd_param_adaptive once the command
 * mode is known (|offset|: offset mode): 4096 up to 4096, else the length
 * rounded up to 16; id 0x128 in offset mode (0x122 kept), 0x120 in legacy
 * mode. */
inline void CmdSize(bool offset, uint64_t param_len, uint64_t *buf_size, uint32_t *cmd_id) {
  *buf_size = param_len <= ZOR_MIN_BUF_SIZE ? ZOR_MIN_BUF_SIZE : (param_len + 15) & ~static_cast<uint64_t>(15);
  if (offset) {
    if (*cmd_id != 0x122) *cmd_id = 0x128;
  } else {
    *cmd_id = 0x120;
  }
}

/* Carve: the offset-mode step of psp_mem_alloc_adaptive: base + cur when
 * |length| fits behind cur, else null. */
inline void *Carve(mem_adaptive_head *head, uint64_t length) {
  if (head->cur > head->size || length > static_cast<uint64_t>(head->size - head->cur)) return nullptr;
  void *p = reinterpret_cast<void *>(head->base + head->cur);
  head->cur += static_cast<uint32_t>(length);
  head->count++;
  return p;
}

/* GuestLegacy: a map table goes with the commands of this process. */
bool GuestLegacy();
/* ChainAlign: alignment of a chain of n 32-byte descriptors. */
inline uint32_t ChainAlign(uint32_t n) { return 2u << (get_logarithm(n) + 6); }
/* MaxBlock: the largest DMA block (get_max_mem_alloc_size). */
uint64_t MaxBlock();

class ZorCmd {
 public:
  explicit ZorCmd(const char *fn) : fn_(fn) {}
  ~ZorCmd();
  ZorCmd(const ZorCmd &) = delete;
  ZorCmd &operator=(const ZorCmd &) = delete;

  // Alloc: sizes the command for |param_len| bytes (a refusal by the
  // sizing leaves size = param_len and the preset id), refuses a buffer
  // beyond one DMA block (-10) before any allocation, takes size + align
  // bytes (-10, "cmdbuf malloc failed"), zeroes the fixed part and writes
  // the head (length: the size in offset mode, |fixed| otherwise); the
  // sub-allocator starts at |fixed|.
  [[nodiscard]] int Alloc(uint64_t param_len, uint32_t sub, uint32_t fixed, uint32_t preset_id = 0x120,
                          uint32_t align = ZOR_CMD_ALIGN);
  // Sub: a sub-buffer of |len| bytes (start rounded up to |align| when
  // not 0), or null (the caller logs its own message).
  uint8_t *Sub(uint64_t len, uint32_t align = 0);
  // Sub with the caller's message ("x2p_re malloc failed", ...) logged
  // under the builder's name when it fails.
  uint8_t *Sub(uint64_t len, uint32_t align, const char *fail_msg);
  // Loc: the location field of a sub-buffer (offset | 1 << 63 in offset
  // mode, the physical address in legacy mode).
  uint64_t Loc(const void *p) {
    if (offset_) return (reinterpret_cast<uint64_t>(p) - mh_.base) | ZOR_LOC_OFFSET_BIT;
    return psp_mem_location_get(&mh_, const_cast<void *>(p));
  }
  // MapTable: the guest map table with room for |room| entries (-10,
  // "map_tbls malloc failed"); MapFill appends one ("map_tbl_fill failed").
  [[nodiscard]] int MapTable(uint32_t room);
  [[nodiscard]] int MapFill(uint64_t parent_pa, uint32_t parent_size, uint32_t offset, uint32_t size,
                            uint32_t align);
  // Dispatch: psp_dispatch_cmd with this command (and its map table).
  [[nodiscard]] int Dispatch(uint32_t *pspret);
  // sent: the command went to psp_dispatch_cmd. Until then its entries
  // hold only what the library wrote (statuses preset by the library are
  // not answers): a failure before the dispatch (map table, a check, an
  // allocation) leaves the callers' records as they were.
  bool sent() const { return sent_; }
  // DebugDump: the head line, |lines| (already formatted) and the map
  // table, when PSP debugging is on and a map table goes along.
  void DebugDump(const char *lines);

  uint8_t *buf() const { return buf_; }
  uint32_t size() const { return size_; }
  uint32_t id() const { return id_; }
  // set_id: a command whose PSP id is fixed whatever the command mode.
  void set_id(uint32_t id) { id_ = id; }
  uint64_t Pa() const;
  map_tbl *table() const { return tbl_; }
  const char *fn() const { return fn_; }

 private:
  const char *fn_;
  void *block_ = nullptr;
  uint8_t *buf_ = nullptr;
  uint32_t size_ = 0, id_ = 0x120, room_ = 0;
  mem_adaptive_head mh_{};
  bool offset_ = false;
  void *tbl_block_ = nullptr;
  map_tbl *tbl_ = nullptr;
  // Legacy-mode sub-buffers in the order taken (malloc'd list, so the frame
  // needs no C++ run-time library: module objects link it with cc).
  void **subs_ = nullptr;
  uint32_t nsubs_ = 0, subs_room_ = 0;
  bool guarded_ = false;
  bool sent_ = false;
};

}  // namespace qlx::zor

#endif
