// key_image.cpp - handing a key image to the firmware and fetching it
// (sub-commands 0x1006 and 0x1007), and the sending step shared with the
// backup and restore commands.
#include <stdio.h>

#include "foundation/dma_copy.h"
#include "lib/zor/frame.h"
#include "lib/zor/image_send.h"
#include "psp/psp_lock.h"
#include "qlx_zor.h"

namespace qlx::zor {

// Moves a key image between caller memory and the firmware through a 24-byte command whose image
// address sits at offset 12 and length at offset 20. Load copies the image into a DMA buffer
// before sending; save sends first and copies out afterwards. Both must store the address before
// the shared sender runs, since its debug dump reads it back.
int SendImageCmd(ZorCmd &c, uint32_t size, uint32_t *pspret) {
  if (GuestLegacy()) {
    int r = c.MapTable(1);
    // The entry describes the 8-byte address field at offset 12 and the image size behind it.
    if (r == 0) r = c.MapFill(c.Pa(), c.size(), 12, size, 0);
    if (r != 0) return r;
    if (psp_sys_dbg_is_open()) {
      char l[160];
      snprintf(l, sizeof l, "\t&image_location  : 0x%p, image_location  : 0x%lx, image_length   : 0x%x\n",
               static_cast<void *>(c.buf() + 12), static_cast<unsigned long>(Get64(c.buf() + 12)), size);
      c.DebugDump(l);
    }
  }
  return c.Dispatch(pspret);
}

bool FitsBlock(const char *fn, uint64_t len) {
  if (len <= MaxBlock()) return true;
  ZOR_LOG(fn, QLX_LOG_ERR, "%s request requires too much memory and is not supported\n", fn);
  return false;
}

}  // namespace qlx::zor

using namespace qlx::zor;

extern "C" {

int zor_key_image_load(const void *image, uint32_t length) {
  if (image == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "image is null pointer\n");
    return -2;
  }
  if (length == 0) {
    QLX_LOG(QLX_LOG_ERR, "length is zero\n");
    return -2;
  }
  if (!FitsBlock(__func__, length)) return -10;
  ZorCmd c(__func__);
  // In offset mode the image shares the command buffer: 1000 bytes need 1024.
  int r = c.Alloc(cmd_is_offset_mode() ? uint64_t{length} + 24 : 4096, ZOR_SUB_KEY_IMAGE_LOAD, 24);
  if (r != 0) return r;
  Put32(c.buf() + 20, length);
  uint8_t *img = c.Sub(length);
  if (img == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "img buf malloc failed\n");
    return -10;
  }
  qlx_dma_memcpy(img, image, length);
  Put64(c.buf() + 12, c.Loc(img));
  uint32_t st;
  return SendImageCmd(c, length, &st);
}

int zor_key_image_save(void *image, uint32_t *length) {
  if (length == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "length is null pointer\n");
    return -2;
  }
  const bool query = image == nullptr;
  // A null image makes length output only, so its incoming value is ignored.
  const uint32_t cap = query ? 0 : *length;
  if (!query && !FitsBlock(__func__, cap)) return -10;
  ZorCmd c(__func__);
  int r = c.Alloc(cmd_is_offset_mode() ? uint64_t{cap} + 24 : 4096, ZOR_SUB_KEY_IMAGE_SAVE, 24);
  if (r != 0) return r;
  uint32_t st = 0;
  if (query) {
    *length = 0;
    Put32(c.buf() + 20, 0);
    r = c.Dispatch(&st);
    // Asking with length 0 must be refused as too small; that refusal carries the needed length,
    // so plain success counts as failure here.
    if (r == -ZOR_ERR_SIZE_SMALL && st == ZOR_ERR_SIZE_SMALL) {
      *length = Get32(c.buf() + 20);
      return 0;
    }
    QLX_LOG(QLX_LOG_ERR, "get img buf length failed\n");
    return -ZOR_ERR_API;
  }
  Put32(c.buf() + 20, cap);
  uint8_t *img = c.Sub(cap);
  if (img == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "img buf malloc failed\n");
    return -10;
  }
  Put64(c.buf() + 12, c.Loc(img));
  r = SendImageCmd(c, cap, &st);
  // On failure the caller's image and length stay untouched.
  if (r != 0) return r;
  uint32_t n = Get32(c.buf() + 20);
  // Keeps the copy inside both buffers: with cap 4096 and a reported 5000, 4096 bytes are copied.
  if (n > cap) n = cap;
  qlx_dma_memcpy(image, img, n);
  *length = n;
  return 0;
}

}  // extern "C"
