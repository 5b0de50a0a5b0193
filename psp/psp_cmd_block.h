/* psp_cmd_block.h - one normal-heap command block for the PSP periphery
 * commands (logs, TPCM, TPM, fuses): taken with psp_mem_alloc, given back
 * through the transport's psp_cmd_release at scope end (so a block of a
 * command that may still run stays quarantined), addressed from its start
 * or from its start rounded up to 64. The block is cleared only when asked:
 * most commands write only their own fields (freed blocks come back wiped);
 * the platform commands clear theirs. */
#ifndef QLX_PSP_PSP_CMD_BLOCK_H
#define QLX_PSP_PSP_CMD_BLOCK_H

#include <stdint.h>
#include <string.h>

#include "foundation/log.h"
#include "psp/psp_cmd.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"

namespace qlx::psp {
// Internal linkage: the log site binds to each file's own threshold.
namespace {

enum class Align { kStart, k64 };

class CmdBlock {
 public:
  CmdBlock(uint64_t size, Align align, bool clear = false) : raw_(psp_mem_alloc(size)) {
    if (raw_ == nullptr) return;
    if (clear) memset(raw_, 0, size);
    const uint64_t a = reinterpret_cast<uint64_t>(raw_);
    buf_ = reinterpret_cast<uint8_t *>(align == Align::k64 ? (a + 63) & ~uint64_t{63} : a);
  }
  ~CmdBlock() {
    if (raw_ != nullptr && psp_cmd_release(raw_) != 0)
      QLX_LOG(QLX_LOG_WARNING, "command block %p not freed\n", raw_);
  }
  CmdBlock(const CmdBlock &) = delete;
  CmdBlock &operator=(const CmdBlock &) = delete;
  bool ok() const { return raw_ != nullptr; }
  uint8_t *buf() const { return buf_; }
  uint64_t pa() const { return psp_cmdbuf_addr_virt2phy(reinterpret_cast<uint64_t>(buf_)); }

 private:
  void *raw_;
  uint8_t *buf_ = nullptr;
};

// Byte order helpers for command fields.
inline void PutLe32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
inline void PutLe64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }
inline uint32_t GetLe32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline void PutBe16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutBe32(uint8_t *p, uint32_t v) {
  PutBe16(p, static_cast<uint16_t>(v >> 16));
  PutBe16(p + 2, static_cast<uint16_t>(v));
}
inline uint16_t GetBe16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t GetBe32(const uint8_t *p) { return uint32_t{GetBe16(p)} << 16 | GetBe16(p + 2); }

// SendLogged: sends |id| with the block's address (status word third, no
// map table) and logs a failure under |func|; psp_dispatch_cmd's result.
inline int SendLogged(const char *func, uint32_t id, const CmdBlock &b) {
  uint32_t status = 0;
  const int r = psp_dispatch_cmd(id, b.pa(), &status, 0);
  if (r < 0)
    qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, func, __LINE__, "psp_dispatch_cmd failed with ret: %d, pspret: %d\n",
                 r, static_cast<int>(status));
  return r;
}

}  // namespace
}  // namespace qlx::psp

/* PSP_SEND: SendLogged under the calling function's name. */
#define PSP_SEND(id, block) ::qlx::psp::SendLogged(__func__, (id), (block))

#endif

