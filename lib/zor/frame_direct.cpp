// frame_direct.cpp - the direct batch form, the send step with the guest
// map entries of a header's location fields, and the audit line.
#include <stdarg.h>
#include <stdio.h>

#include "lib/zor/frame.h"
#include "psp/psp_lock.h"
#include "qlx_config.h"

namespace qlx::zor {

int DirectAlloc(ZorCmd &c, uint32_t sub, uint32_t num, uint32_t entry) {
  const uint64_t len = kDirectHead + uint64_t{entry} * num;
  if (const int r = c.Alloc(len, sub, kDirectHead); r != 0) return r;
  Put64(c.buf() + 12, c.Pa());
  Put32(c.buf() + 20, num);
  return 0;
}

int Send(ZorCmd &c, const HeadPair *pairs, uint32_t n, bool quiet, uint32_t more, MapMoreFn fill, const void *ctx) {
  uint8_t *b = c.buf();
  // A location field is eight bytes wide, so its length word starts at p.at + 8. It is read from
  // the command buffer here, so the builder must have filled it before calling Send.
  auto len = [&](const HeadPair &p) { return p.size != 0 ? p.size : Get32(b + p.at + 8); };
  if (GuestLegacy()) {
    // The first failing step stops the rest through r, and Send returns before the dispatch. Room
    // is taken once for both groups; the entries added by fill come behind the header's.
    int r = c.MapTable(n + more);
    for (uint32_t i = 0; i < n && r == 0; ++i) r = c.MapFill(c.Pa(), c.size(), pairs[i].at, len(pairs[i]), pairs[i].align);
    if (r == 0 && fill != nullptr) r = fill(c, ctx);
    if (r != 0) return r;
    if (psp_sys_dbg_is_open()) {
      // Debug text only: lines beyond the buffer are cut.
      char lines[1536];
      size_t used = 0;
      lines[0] = '\0';
      for (uint32_t i = 0; i < n && used < sizeof lines - 1; ++i) {
        const int w = snprintf(lines + used, sizeof lines - used, pairs[i].line, static_cast<void *>(b + pairs[i].at),
                               static_cast<unsigned long>(Get64(b + pairs[i].at)), len(pairs[i]));
        if (w < 0) break;
        // snprintf returns the length it wanted, not what it stored, so the sum is clamped. With
        // 1500 bytes used and a line of 100, used becomes 1535 and the loop ends.
        used += static_cast<size_t>(w) < sizeof lines - used ? static_cast<size_t>(w) : sizeof lines - 1 - used;
      }
      c.DebugDump(lines);
    }
  }
  uint32_t st = 0;
  const int r = c.Dispatch(&st);
  if (r != 0 && !quiet)
    ZOR_LOG(c.fn(), QLX_LOG_ERR, "psp_dispatch_cmd failed with ret: %d[%s], pspret: %u\n", r, get_zor_rc_str(-r), st);
  return r;
}

int DirectSend(ZorCmd &c, bool quiet) {
  // The size is given explicitly because the word behind this field, at offset 20, holds the entry
  // count and not a length.
  const HeadPair phy{12, 0, "\t&phy_addr      : 0x%p, phy_addr      : 0x%lx, cmdresp_length   : 0x%x\n", c.size()};
  return Send(c, &phy, 1, quiet);
}

void Audit(const char *fmt, ...) {
  if (qlx_optimize_nc_enabled()) return;
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  // A longer record is cut to 255 characters. The finished text is then passed on under "%s", so a
  // percent sign in it is not read as a format.
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  (void)zor_write_log_to_file("%s", text);
}

const char *InternalName(uint32_t key_id) {
  // The key type is the top byte of the id, so 0x12345678 would be looked up as type 0x12.
  switch (key_id >> 24) {
    case ZOR_KT_KEK: return "KEK";
    case ZOR_KT_ISK_SM2_SIGN: return "ISK_SM2_SIGN";
    case ZOR_KT_ISK_SM2_ENCRYPT: return "ISK_SM2_ENCRYPT";
    default: return nullptr;
  }
}

}  // namespace qlx::zor
