// zor_vzor.cpp - virtual key-manager instances (0x900 to 0x903): every
// datum sits inside the one command buffer (no sub-buffers, no map
// tables); PSP command 0x122 in offset mode, 0x120 in legacy mode.
#include <stdio.h>

#include "foundation/dma_copy.h"
#include "lib/zor/frame.h"
#include "psp/psp_lock.h"
#include "qlx_vzor.h"

using namespace qlx::zor;

namespace {

// Creates and destroys virtual instances and reads their key usage. Each entry point allocates a
// command, writes its inputs from offset 12 on, dispatches through Send and, only when the result
// is 0, copies the answer out of the same buffer.
constexpr uint32_t kPreset = 0x122, kFwLabel = 2294;
constexpr uint32_t kCreateLen = 277, kDestroyLen = 14, kUsageLen = 336, kAllParam = 20 + VZOR_ALL_USAGE_AREA,
                   kAllLegacy = 28;

// Send: dispatch with a failure logged under |fn|.
int Send(ZorCmd &c) {
  // A positive result is returned without a log line, so callers must test for 0, not for "not
  // negative".
  uint32_t st = 0;
  const int r = c.Dispatch(&st);
  if (r < 0)
    ZOR_LOG(c.fn(), QLX_LOG_ERR, "psp_dispatch_cmd failed with ret: %d[%s], pspret: %u\n", r, get_zor_rc_str(-r), st);
  return r;
}

}  // namespace

extern "C" int vzor_create(uint32_t mode, const void *configuration, uint16_t *vid, const char *label) {
  const char *fn = __func__;
  if (vid == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "vid is null pointer\n");
    return -2;
  }
  if (mode > 1) {
    ZOR_LOG(fn, QLX_LOG_ERR, "invalid vzor mode: %u\n", mode);
    return -ZOR_ERR_VZOR_MODE;
  }
  ZorCmd c(fn);
  int r = c.Alloc(kCreateLen, ZOR_SUB_VZOR_CREATE, kCreateLen, kPreset);
  if (r != 0) return r;
  uint8_t *b = c.buf();
  b[12] = static_cast<uint8_t>(mode);
  if (label != nullptr) {
    // Build 2294 itself takes labels. On an older one the label is dropped with a warning and the
    // create goes on.
    if (get_psp_fw_version() < kFwLabel) {
      ZOR_LOG(fn, QLX_LOG_WARNING, "current fw_version doesn't support the vid label, ignore it\n");
    } else {
      // The top bit marks that a label is present and leaves the mode below it: mode 1 with a
      // label gives 0x81.
      b[12] |= 0x80;
      Put32(b + 209, static_cast<uint32_t>(strlen(label)));
      if (snprintf(reinterpret_cast<char *>(b + 213), VZOR_LABEL_FIELD, "%s", label) < 0) {
        ZOR_LOG(fn, QLX_LOG_ERR, "snprintf vzor label failed\n");
        return -10;
      }
    }
  }
  if (configuration != nullptr) {
    uint16_t n;
    // The configuration starts with a 16-bit entry count, tested before the copy; memcpy works at
    // any alignment.
    memcpy(&n, configuration, 2);
    if (n > VZOR_CONFIG_MAX_ENTRIES) return -5;
    memcpy(b + 15, configuration, VZOR_CONFIG_LEN);
  }
  r = Send(c);
  // The new id comes back at odd offset 13, hence memcpy; |vid| is left alone on failure.
  if (r == 0) memcpy(vid, b + 13, 2);
  return r;
}

extern "C" int vzor_destroy_by_vid(uint16_t vid) {
  ZorCmd c(__func__);
  int r = c.Alloc(kDestroyLen, ZOR_SUB_VZOR_DESTROY, kDestroyLen, kPreset);
  if (r != 0) return r;
  Put16(c.buf() + 12, vid);
  return Send(c);
}

extern "C" int vzor_get_key_usage_by_vid(uint16_t vid, void *key_usage) {
  const char *fn = __func__;
  if (key_usage == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "key_usage is null pointer\n");
    return -2;
  }
  ZorCmd c(fn);
  int r = c.Alloc(kUsageLen, ZOR_SUB_VZOR_KEY_USAGE, kUsageLen, kPreset);
  if (r != 0) return r;
  Put16(c.buf() + 12, vid);
  r = Send(c);
  if (r == 0) memcpy(key_usage, c.buf() + 14, VZOR_KEY_USAGE_LEN);
  return r;
}

// Passing a null |buffer| is a size query, but it still sends the command. Each call asks afresh,
// so a size from an earlier query can be too small.
extern "C" int vzor_get_all_key_usage(void *buffer, uint32_t *length) {
  const char *fn = __func__;
  if (length == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "length is null pointer\n");
    return -2;
  }
  ZorCmd c(fn);
  int r = c.Alloc(kAllParam, ZOR_SUB_VZOR_ALL_KEY_USAGE, kAllLegacy, kPreset);
  if (r != 0) return r;
  uint8_t *b = c.buf();
  Put64(b + 12, c.Pa());
  // Cleared before sending, so a count that is not filled in reads as 0.
  memset(b + 20, 0, VZOR_ALL_USAGE_AREA);
  r = Send(c);
  if (r != 0) return r;
  uint16_t n;
  // The count sits 2 bytes into the area that starts at 20.
  memcpy(&n, b + 22, 2);
  // The area holds 64 records: a larger count would read past it.
  if (n > VZOR_ALL_USAGE_MAX) {
    ZOR_LOG(fn, QLX_LOG_ERR, "record count %u is beyond %u\n", n, VZOR_ALL_USAGE_MAX);
    return -6;
  }
  const uint32_t need = n * VZOR_ALL_USAGE_REC + VZOR_ALL_USAGE_HEAD;
  if (buffer == nullptr) {
    *length = need;
    return 0;
  }
  // |*length| keeps the caller's value here; only a size query or a success sets it.
  if (*length < need) {
    ZOR_LOG(fn, QLX_LOG_ERR, "length is too small\n");
    return -5;
  }
  *length = need;
  qlx_dma_memcpy(buffer, b + 20, need);
  return 0;
}
