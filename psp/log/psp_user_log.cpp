// psp_user_log.cpp - the user log: registration (0x80/0x81), its level
// (0x82/0x83) and the reader of new bytes, part by part.
#include <string.h>

#include <mutex>

#include "foundation/dma_copy.h"
#include "psp/log/psp_log.h"
#include "psp/log/psp_log_area.h"
#include "psp/psp_cmd_block.h"
#include "psp/psp_config.h"

using qlx::psp::Align;
using qlx::psp::CmdBlock;
using qlx::psp::GetLe32;
using qlx::psp::PutLe32;
using qlx::psp::PutLe64;

namespace {

constexpr uint64_t kCmdBlock = 4160;
// Bytes at the start of each part that are not text. The first word is the firmware's write
// offset, counted from the end of this head; in the first part the mode halfword follows at byte
// 4.
constexpr uint32_t kPartHead = 8;

// This process's reader: the area it last read, its part count, the
// current part and one read offset per part.
struct Reader {
  // Guards all the fields below. Read offsets live here and are not written back to the area, so
  // each process reads the log at its own pace.
  std::mutex mu;
  uint64_t area = 0;
  uint32_t parts = 0;
  uint32_t cur = 0;
  uint32_t off[PSP_USER_LOG_MAX_PARTS] = {};
};
Reader g_reader;

// Zero covers both an unmapped config and no registered area, so callers need just one test.
uint64_t Registered() { return g_psp_config != nullptr ? g_psp_config->user_log_buf : 0; }

// LevelCommand: |id| (0x82 set, 0x83 get) with |value| at 0, logged under
// |func|; the u32 at 0 of the answer in *out.
int LevelCommand(const char *func, uint32_t id, uint32_t value, uint32_t *out) {
  if (Registered() == 0) {
    qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, func, __LINE__, "Log buf is not registered\n");
    return -1;
  }
  CmdBlock b(kCmdBlock, Align::k64);
  if (!b.ok()) {
    qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, func, __LINE__, "cmdbuf malloc failed\n");
    return -10;
  }
  PutLe32(b.buf(), value);
  const int r = qlx::psp::SendLogged(func, id, b);
  // The answer overwrites the request's word at offset 0, so it is fetched only after success; on
  // failure *out keeps its value.
  if (r >= 0 && out != nullptr) *out = GetLe32(b.buf());
  return r;
}

}  // namespace

extern "C" {

int psp_user_register_log_buf(void) {
  if (g_psp_config == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "psp config is not mapped\n");
    return -1;
  }
  if (Registered() != 0) return 0;
  CmdBlock b(kCmdBlock, Align::k64);
  if (!b.ok()) {
    QLX_LOG(QLX_LOG_ERR, "cmdbuf malloc failed\n");
    return -10;
  }
  uint8_t *area = static_cast<uint8_t *>(psp_mem_alloc_global(PSP_USER_LOG_SIZE));
  if (area == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "log_buf_ptr malloc failed\n");
    return -10;
  }
  // Cleared before the firmware learns the address, so write offsets start at 0 and no old heap
  // contents can pass for log text.
  memset(area, 0, PSP_USER_LOG_SIZE);
  area[4] |= 1;  // split mode
  PutLe64(b.buf(), psp_cmdbuf_addr_virt2phy(reinterpret_cast<uint64_t>(area)));
  PutLe32(b.buf() + 8, PSP_USER_LOG_SIZE);
  const int r = PSP_SEND(PSP_CMD_LOG_REGISTER, b);
  if (r < 0) {
    qlx::psp::ReleaseArea("user log", area, r);
    return r;
  }
  // Published only after the firmware accepted the area; from here on readers in every process can
  // find it.
  g_psp_config->user_log_buf = reinterpret_cast<uint64_t>(area);
  return r;
}

int psp_user_unregister_log_buf(void) {
  const uint64_t area = Registered();
  if (area == 0) return 0;
  CmdBlock b(kCmdBlock, Align::k64);
  if (!b.ok()) {
    QLX_LOG(QLX_LOG_ERR, "cmdbuf malloc failed\n");
    return -10;
  }
  const int r = PSP_SEND(PSP_CMD_LOG_UNREGISTER, b);
  if (r < 0) return r;
  // Withdrawn before the block is given back, so a later call finds nothing registered. When the
  // command fails, the area stays registered.
  g_psp_config->user_log_buf = 0;
  qlx::psp::ReleaseArea("user log", reinterpret_cast<void *>(area), r);
  return r;
}

int psp_user_set_log_level(int level) {
  return LevelCommand(__func__, PSP_CMD_LOG_SET_LEVEL, static_cast<uint32_t>(level), nullptr);
}

int psp_user_get_log_level(int *level) {
  if (level == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "buf is null pointer\n");
    return -14;
  }
  uint32_t v = 0;
  const int r = LevelCommand(__func__, PSP_CMD_LOG_GET_LEVEL, 0, &v);
  if (r >= 0) *level = static_cast<int>(v);
  return r;
}

int psp_get_log_buf_newdata(void *dst, uint32_t *len) {
  if (dst == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "buf is null pointer\n");
    return -14;
  }
  if (len == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "len is null pointer\n");
    return -14;
  }
  const uint64_t at = Registered();
  if (at == 0) {
    QLX_LOG(QLX_LOG_ERR, "Log buf is not registered\n");
    return -1;
  }
  const uint8_t *area = reinterpret_cast<const uint8_t *>(at);
  uint16_t mode;
  memcpy(&mode, area + 4, 2);
  const bool split = mode & 1;
  uint32_t n = 1;
  if (split) {
    // Bits 1 to 8 hold the part count. Mode 0x0009 means split with 4 parts; a count of 0, as
    // registration leaves it, is read as one part and also keeps the division below valid.
    const uint32_t raw = (mode >> 1) & 0xFF;
    n = raw == 0 ? 1 : raw;
    if (n > PSP_USER_LOG_MAX_PARTS) {
      QLX_LOG(QLX_LOG_ERR, "user log part count %u above %u\n", n, PSP_USER_LOG_MAX_PARTS);
      return -1;
    }
  }
  std::lock_guard<std::mutex> g(g_reader.mu);
  // A new area or a new part count: the parts are new, read from their start.
  if (g_reader.area != at || g_reader.parts != n) {
    g_reader.area = at;
    g_reader.parts = n;
    g_reader.cur = 0;
    memset(g_reader.off, 0, sizeof g_reader.off);
  }
  if (!split) g_reader.cur = 0;
  const uint32_t p = g_reader.cur;
  // Four parts give 65536 bytes each with cap 65528. With 72 parts each has 3640 bytes, and the
  // last 64 bytes of the area belong to none.
  const uint32_t part = PSP_USER_LOG_SIZE / n, cap = part - kPartHead;
  const uint8_t *base = area + uint64_t{p} * part;
  // Loaded once: the check, the copy and the saved offset all use the same w, so bytes added
  // meanwhile wait for the next call.
  const uint32_t w = __atomic_load_n(reinterpret_cast<const uint32_t *>(base), __ATOMIC_ACQUIRE);
  uint32_t &r = g_reader.off[p];
  if (w > cap || r > cap) {
    QLX_LOG(QLX_LOG_ERR, "user log part %u write offset %u past its %u bytes\n", p, w, cap);
    return -1;
  }
  const uint8_t *data = base + kPartHead;
  uint8_t *out = static_cast<uint8_t *>(dst);
  if (r == w) {
    *len = 0;
    // The reader moves on only when a part has nothing new, so a length of 0 says nothing about
    // the other parts; with 4 parts, part 3 is followed by part 0.
    if (split) g_reader.cur = (p + 1) % n;
  } else if (r < w) {
    qlx_dma_memcpy(out, data + r, w - r);
    *len = w - r;
  } else {
    // The writer has wrapped: the tail is copied first, then the start, which keeps the text in
    // order. With cap 65528, r 65000 and w 100, that is 528 bytes plus 100, so *len is 628.
    qlx_dma_memcpy(out, data + r, cap - r);
    qlx_dma_memcpy(out + (cap - r), data, w);
    *len = (cap - r) + w;
  }
  // r refers to the part's slot in g_reader, so this marks the bytes as consumed; the error return
  // above leaves the slot untouched.
  r = w;
  return 0;
}

}  // extern "C"
