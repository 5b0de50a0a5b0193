// zor_cert.cpp - device certificates: the export of the device public-key
// certificate (0x1008, with its size query) and the import of the 152-byte
// "tp" certificate under the system authorisation (0x100A).
#include <stdio.h>

#include "foundation/dma_copy.h"
#include "lib/zor/frame.h"
#include "psp/psp_lock.h"
#include "qlx_zor_keys.h"

using namespace qlx::zor;

namespace {

// Moves certificates between the caller and the firmware through areas inside the command buffer,
// with the head holding each area's location and length. Export reads the firmware's length back
// from the head and bounds it before copying out; import copies certificate and authorisation in
// before dispatch. In a legacy-mode guest each location field must also be entered in the map
// table before the command goes out.
constexpr uint32_t kExportFixed = 28, kImportFixed = 36, kAreaAlign = 64;

}  // namespace

// A null cert asks for the size only. Otherwise *length is the room on entry and the certificate's
// length on success; on an error it is left alone.
extern "C" int zor_dev_pubkey_cert_export(uint32_t type, void *cert, uint32_t *length) {
  const char *fn = __func__;
  if (length == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "length is null pointer\n");
    return -2;
  }
  const bool query = cert == nullptr;
  const uint32_t cap = query ? 0 : *length;
  // 64-bit sum: a capacity near 4 GiB is refused by the block check, never
  // wrapped into a small command.
  uint64_t plen = 4096;
  // The extra 64 bytes leave room to align the area: a capacity of 1000 gives 1000 + 64 + 28 =
  // 1092.
  if (cmd_is_offset_mode()) plen = query ? kExportFixed : uint64_t{cap} + kAreaAlign + kExportFixed;
  ZorCmd c(fn);
  int r = c.Alloc(plen, ZOR_SUB_DEV_PUBKEY_CERT_EXPORT, kExportFixed);
  if (r != 0) return r;
  uint8_t *b = c.buf();
  Put32(b + 12, type);
  // This word goes both ways: the capacity on the way in, the certificate's length on the way out.
  Put32(b + 24, cap);
  uint32_t st = 0;
  if (query) {
    r = c.Dispatch(&st);
    // With capacity 0 the size query succeeds by being refused: both the result and the firmware
    // status must say the size is too small, and only then is the length word taken. Any other
    // result is returned as it is.
    if (r == -ZOR_ERR_SIZE_SMALL && st == ZOR_ERR_SIZE_SMALL) {
      *length = Get32(b + 24);
      return 0;
    }
    return r;
  }
  uint8_t *area = c.Sub(uint64_t{cap}, kAreaAlign);
  if (area == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "cert buf malloc failed\n");
    return -10;
  }
  Put64(b + 16, c.Loc(area));
  if (GuestLegacy()) {
    r = c.MapTable(1);
    if (r == 0) r = c.MapFill(c.Pa(), c.size(), 16, cap, kAreaAlign);
    if (r != 0) return r;
    if (psp_sys_dbg_is_open()) {
      char l[160];
      snprintf(l, sizeof l, "\t&location  : 0x%p, location  : 0x%lx, length   : 0x%x\n", static_cast<void *>(b + 16),
               static_cast<unsigned long>(Get64(b + 16)), cap);
      c.DebugDump(l);
    }
  }
  r = c.Dispatch(&st);
  if (r != 0) return r;
  const uint32_t n = Get32(b + 24);
  // The firmware's length is bounded by the capacity it was given: more
  // would overrun the caller's buffer.
  if (n > cap) {
    ZOR_LOG(fn, QLX_LOG_ERR, "cert length %u is beyond the buffer length %u\n", n, cap);
    return -5;
  }
  // Here n is at most cap, so the copy stays within the caller's buffer.
  qlx_dma_memcpy(cert, area, n);
  *length = n;
  return 0;
}

extern "C" int zor_tp_cert_import(const zor_auth_info *sysauth, const void *cert) {
  const char *fn = __func__;
  if (sysauth == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "tp sysauth is null pointer\n");
    return -2;
  }
  if (cert == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "tp cert is null pointer\n");
    return -2;
  }
  const uint32_t alen = sizeof(zor_auth_info);
  ZorCmd c(fn);
  // In offset mode the buffer holds exactly the head, the 152-byte certificate and the
  // authorisation, both areas being taken without an alignment.
  int r = c.Alloc(cmd_is_offset_mode() ? kImportFixed + ZOR_TP_CERT_LEN + alen : 4096, ZOR_SUB_TP_CERT_IMPORT,
                  kImportFixed);
  if (r != 0) return r;
  uint8_t *b = c.buf();
  uint8_t *cc = c.Sub(ZOR_TP_CERT_LEN);
  if (cc == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "cert buf malloc failed\n");
    return -10;
  }
  qlx_dma_memcpy(cc, cert, ZOR_TP_CERT_LEN);
  Put64(b + 12, c.Loc(cc));
  Put32(b + 20, ZOR_TP_CERT_LEN);
  uint8_t *ac = c.Sub(alen);
  if (ac == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "auth buf malloc failed\n");
    return -10;
  }
  qlx_dma_memcpy(ac, sysauth, alen);
  Put64(b + 24, c.Loc(ac));
  Put32(b + 32, alen);
  if (GuestLegacy()) {
    // Two entries, for the location fields at 12 and 24; the first failure skips the rest and ends
    // the call before dispatch.
    r = c.MapTable(2);
    if (r == 0) r = c.MapFill(c.Pa(), c.size(), 12, ZOR_TP_CERT_LEN, 0);
    if (r == 0) r = c.MapFill(c.Pa(), c.size(), 24, alen, 0);
    if (r != 0) return r;
    if (psp_sys_dbg_is_open()) {
      char l[256];
      snprintf(l, sizeof l,
               "\t&cert_location: 0x%p, cert_location: 0x%lx, cert_length: 0x%x\n"
               "\t&auth_location: 0x%p, auth_location: 0x%lx, auth_len   : 0x%x\n",
               static_cast<void *>(b + 12), static_cast<unsigned long>(Get64(b + 12)), ZOR_TP_CERT_LEN,
               static_cast<void *>(b + 24), static_cast<unsigned long>(Get64(b + 24)), alen);
      c.DebugDump(l);
    }
  }
  uint32_t st = 0;
  r = c.Dispatch(&st);
  // Runs only after a successful import, and its own result does not alter the return value.
  if (r == 0) (void)zor_finish(ZOR_SUB_TP_CERT_IMPORT);
  return r;
}
