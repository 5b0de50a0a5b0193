// key_backup.cpp - backup and restore of the firmware's keys as images:
// under the system authorisation (0x100D, 0x100E) and for one virtual
// key-manager instance (0x905, 0x906). One builder per direction serves
// both layouts.
#include <stdio.h>

#include <initializer_list>

#include "foundation/dma_copy.h"
#include "lib/zor/audit_log.h"
#include "lib/zor/frame.h"
#include "lib/zor/image_send.h"
#include "psp/psp_lock.h"
#include "qlx_config.h"
#include "qlx_zor.h"

using namespace qlx::zor;

namespace {

// Below kSharedFwMin the system-authorisation calls leave bit 31 of the mode word clear and send
// shared data only in mode 2. Below kVidFwMin the per-VID calls are refused.
constexpr uint32_t kSharedFwMin = 2276, kVidFwMin = 2354, kSharedLen = 64, kMode2 = 2;

// Field offsets of one backup or restore layout.
struct Layout {
  // Offsets count from the start of the command buffer. Each location is eight bytes with its u32
  // length right behind it, and fixed is where the fixed part ends and the carved sub-buffers
  // begin.
  uint32_t sub, fixed, mode, img_loc, img_len, chain_loc, chain_len, sd_loc, sd_len;
  // True puts a two-byte VID at offset 12 instead of the system authorisation, and makes the
  // builders dispatch without a map table or an audit line.
  bool vid;
};
// The numbers depend on each other: image at 52 has its length at 60, and the last length at 84
// plus its four bytes gives fixed = 88. The authorisation copied to offset 12 has to end by 48,
// where the mode word starts.
constexpr Layout kBackup{ZOR_SUB_KEY_BACKUP, 88, 48, 52, 60, 64, 72, 76, 84, false};
constexpr Layout kVidBackup{ZOR_SUB_VZOR_KEY_BACKUP, 54, 14, 18, 26, 30, 38, 42, 50, true};
// The two zeros mean that a restore has no certificate chain field. Restore does not read them;
// used as offsets they would point into the command head.
constexpr Layout kRestore{ZOR_SUB_KEY_RESTORE, 76, 48, 52, 60, 0, 0, 64, 72, false};
constexpr Layout kVidRestore{ZOR_SUB_VZOR_KEY_RESTORE, 42, 14, 18, 26, 0, 0, 30, 38, true};

// A null image asks for the size only. length is the capacity on entry and the image size on
// return; shared is sent to the firmware in ordinary modes but receives its output in mode 2.
struct BackupArgs {
  const zor_auth_info *sysauth;
  uint16_t vid;
  uint32_t mode;
  const void *chain;
  uint32_t chain_len;
  void *shared;
  uint32_t *shared_len;
  void *image;
  uint32_t *length;
};

// Mode2Checks: the mode-2 arguments, before any memory is taken;
// *shared_len becomes 64 (the caller learns the size from it).
int Mode2Checks(const char *fn, const BackupArgs &a) {
  if (a.chain == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "cert_chain is null pointer\n");
    return -2;
  }
  if (a.shared == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "shared_data is null pointer\n");
    return -2;
  }
  if (a.shared_len == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "shared_len is null pointer\n");
    return -2;
  }
  if (a.chain_len == 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, "cert_chain_len is zero\n");
    return -5;
  }
  // The old value is kept because the caller's word is overwritten before it is judged. A caller
  // passing 32 gets -5 and finds 64 there for the next try; one passing 100 also ends with 64.
  const uint32_t had = *a.shared_len;
  *a.shared_len = kSharedLen;
  if (had < kSharedLen) {
    ZOR_LOG(fn, QLX_LOG_ERR, "shared_len is invalid!\n");
    return -5;
  }
  return 0;
}

// Start: sizes and allocates the command (legacy mode: 4096 bytes, each
// of |parts| fitting one block; offset mode: |plen|, summed in 64 bits),
// writes the VID or the system authorisation and the mode word.
int Start(ZorCmd &c, const Layout &L, uint64_t plen, std::initializer_list<uint64_t> parts, uint16_t vid,
          const zor_auth_info *sysauth, uint32_t mode_word) {
  // In legacy mode the parts live in DMA blocks of their own, so each is checked alone and the
  // command itself needs only 4096 bytes. The VID layouts skip this because VidChecks has already
  // insisted on offset mode.
  if (!L.vid && !cmd_is_offset_mode()) {
    for (uint64_t n : parts)
      if (!FitsBlock(c.fn(), n)) return -10;
    plen = 4096;
  }
  // Alloc zeroes the fixed part and writes the 12-byte head, so the fields below can only be
  // written after it, from offset 12 on.
  const int r = c.Alloc(plen, L.sub, L.fixed);
  if (r != 0) return r;
  if (L.vid)
    Put16(c.buf() + 12, vid);
  else
    memcpy(c.buf() + 12, sysauth, sizeof(zor_auth_info));
  Put32(c.buf() + L.mode, mode_word);
  return 0;
}

// Backup: the common builder of 0x100D and 0x905 (checks done).
int Backup(const char *fn, const Layout &L, const BackupArgs &a, bool flag, uint32_t mode_word) {
  const bool query = a.image == nullptr;
  const bool mode2 = !query && a.mode == kMode2;
  // Outside a query and mode 2, flag is true only when both shared pointers are set and the length
  // is not zero, which is what allows *a.shared_len to be read below.
  const bool send_sd = !query && !mode2 && flag;
  const uint64_t cap = query ? 0 : *a.length;
  const uint64_t sd = send_sd ? *a.shared_len : 0;
  if (mode2) {
    const int r = Mode2Checks(fn, a);
    if (r != 0) return r;
  }
  // Sums of caller lengths in 64 bits, refused before any allocation when
  // a command or one of its blocks would exceed one DMA block.
  uint64_t plen = L.fixed;
  // The sum has to match the Sub calls below exactly. For kBackup in mode 2 with capacity 1000 and
  // a 200-byte chain it is 1000 + 88 + 200 + 64 = 1352.
  if (!query) plen = cap + L.fixed + (mode2 ? uint64_t{a.chain_len} + kSharedLen : sd);
  ZorCmd c(fn);
  int r = Start(c, L, plen, {cap, mode2 ? a.chain_len : 0, sd}, a.vid, a.sysauth, mode_word);
  if (r != 0) return r;
  uint8_t *b = c.buf();
  uint32_t st = 0;
  // A query sends the fixed part with image location and length still zero. The expected answer is
  // a size-too-small refusal in both the result and the firmware status, and it becomes success
  // with the needed size in *a.length; other results are returned as they are.
  if (query) {
    r = c.Dispatch(&st);
    if (r == -ZOR_ERR_SIZE_SMALL && st == ZOR_ERR_SIZE_SMALL) {
      *a.length = Get32(b + L.img_len);
      return 0;
    }
    return r;
  }
  Put32(b + L.img_len, static_cast<uint32_t>(cap));
  // Sub-buffers are taken without alignment, as plen holds no slack for it. In the offset-mode
  // example above the image starts at 88, the chain at 1088 and the shared data at 1288, ending at
  // 1352.
  uint8_t *img = c.Sub(cap);
  if (img == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "img buf malloc failed\n");
    return -10;
  }
  Put64(b + L.img_loc, c.Loc(img));
  uint8_t *sdbuf = nullptr;
  if (mode2) {
    uint8_t *chain = c.Sub(a.chain_len);
    if (chain == nullptr) {
      ZOR_LOG(fn, QLX_LOG_ERR, "cert_chain_ptr buf malloc failed\n");
      return -10;
    }
    qlx_dma_memcpy(chain, a.chain, a.chain_len);
    Put64(b + L.chain_loc, c.Loc(chain));
    Put32(b + L.chain_len, a.chain_len);
  }
  if (mode2 || send_sd) {
    // Mode 2 reserves the full 64 bytes for the firmware's output, so the caller's shared bytes
    // are copied in only on the send_sd path.
    const uint32_t n = mode2 ? kSharedLen : static_cast<uint32_t>(sd);
    Put32(b + L.sd_len, n);
    sdbuf = c.Sub(n);
    if (sdbuf == nullptr) {
      ZOR_LOG(fn, QLX_LOG_ERR, "sdata_addr buf malloc failed\n");
      return -10;
    }
    if (send_sd) qlx_dma_memcpy(sdbuf, a.shared, n);
    Put64(b + L.sd_loc, c.Loc(sdbuf));
  }
  if (L.vid) {
    r = c.Dispatch(&st);
  } else {
    // Read before the dispatch, while the field still holds the length written above, or the zero
    // left by Alloc when no shared data goes along.
    const uint32_t sdn = Get32(b + L.sd_len);
    if (GuestLegacy()) {
      // Three is the most this command can need: image, chain and shared data. Each entry names
      // the offset of a location field inside the command, so only the fields actually filled in
      // get one.
      r = c.MapTable(3);
      if (r == 0) r = c.MapFill(c.Pa(), c.size(), L.img_loc, static_cast<uint32_t>(cap), 0);
      if (r == 0 && mode2) r = c.MapFill(c.Pa(), c.size(), L.chain_loc, a.chain_len, 0);
      if (r == 0 && (mode2 || send_sd)) r = c.MapFill(c.Pa(), c.size(), L.sd_loc, sdn, 0);
      if (r != 0) return r;
      if (psp_sys_dbg_is_open()) {
        char l[512];
        snprintf(l, sizeof l,
                 "\t&image_location      : 0x%p, image_location      : 0x%lx, image_length   : 0x%x\n"
                 "\t&cert_chain_location : 0x%p, cert_chain_location : 0x%lx, cert_chain_len : 0x%x\n"
                 "\t&shared_data_location: 0x%p, shared_data_location: 0x%lx, shared_data_len: 0x%x\n",
                 static_cast<void *>(b + L.img_loc), static_cast<unsigned long>(Get64(b + L.img_loc)),
                 Get32(b + L.img_len), static_cast<void *>(b + L.chain_loc),
                 static_cast<unsigned long>(Get64(b + L.chain_loc)), Get32(b + L.chain_len),
                 static_cast<void *>(b + L.sd_loc), static_cast<unsigned long>(Get64(b + L.sd_loc)), sdn);
        c.DebugDump(l);
      }
    }
    // The audit line is written before the dispatch, so it records an attempt whether or not the
    // firmware accepts it. A map table failure returns earlier and leaves no line.
    if (!qlx_optimize_nc_enabled()) (void)zor_write_log_to_file("Operation: Backup Key by System Authorization\n");
    r = c.Dispatch(&st);
  }
  // On a failure here the caller's image and *a.length stay as they were, though in mode 2 the
  // shared length has already been set to 64.
  if (r != 0) return r;
  uint32_t n = Get32(b + L.img_len);
  // The length now comes from the answer, so it is limited to the capacity both buffers were sized
  // for. With capacity 1000 and 1200 reported, 1000 bytes are copied and returned as the length.
  if (n > cap) n = static_cast<uint32_t>(cap);
  qlx_dma_memcpy(a.image, img, n);
  *a.length = n;
  if (mode2) {
    uint32_t m = Get32(b + L.sd_len);
    // Same limit for the shared output. The caller's length word is not updated from m; it keeps
    // the 64 from Mode2Checks.
    if (m > kSharedLen) m = kSharedLen;
    qlx_dma_memcpy(a.shared, sdbuf, m);
  }
  return 0;
}

// Everything here is input, so lengths are plain values. The system-authorisation call leaves vid
// 0, and the per-VID call leaves sysauth null.
struct RestoreArgs {
  const zor_auth_info *sysauth;
  uint16_t vid;
  uint32_t mode;
  const void *shared;
  uint32_t shared_len;
  const void *image;
  uint32_t length;
};

// Restore: the common builder of 0x100E and 0x906 (checks done).
int Restore(const char *fn, const Layout &L, const RestoreArgs &a, bool with_sd, uint32_t mode_word) {
  // Only mode 2 can get here with null shared data, since the callers otherwise set with_sd only
  // for a non-null pointer.
  if (with_sd && a.shared == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "shared_data is null pointer\n");
    return -2;
  }
  const uint64_t sd = with_sd ? a.shared_len : 0;
  ZorCmd c(fn);
  // As in Backup, the sum and the order of the Sub calls belong together. For kRestore, a
  // 1000-byte image and 64 shared bytes need 1000 + 76 + 64 = 1140, with the image at 76 and the
  // shared data at 1076 in offset mode.
  int r = Start(c, L, uint64_t{a.length} + L.fixed + sd, {a.length, sd}, a.vid, a.sysauth, mode_word);
  if (r != 0) return r;
  uint8_t *b = c.buf();
  Put32(b + L.img_len, a.length);
  uint8_t *img = c.Sub(a.length);
  if (img == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "img buf malloc failed\n");
    return -10;
  }
  qlx_dma_memcpy(img, a.image, a.length);
  Put64(b + L.img_loc, c.Loc(img));
  if (with_sd) {
    Put32(b + L.sd_len, a.shared_len);
    uint8_t *s = c.Sub(sd);
    if (s == nullptr) {
      ZOR_LOG(fn, QLX_LOG_ERR, "sdata_addruf malloc failed\n");
      return -10;
    }
    // Mode 2 accepts a shared length of zero, which leaves nothing to copy.
    if (sd != 0) qlx_dma_memcpy(s, a.shared, sd);
    Put64(b + L.sd_loc, c.Loc(s));
  }
  uint32_t st = 0;
  if (L.vid) {
    r = c.Dispatch(&st);
  } else {
    if (GuestLegacy()) {
      r = c.MapTable(2);
      if (r == 0) r = c.MapFill(c.Pa(), c.size(), L.img_loc, a.length, 0);
      if (r == 0 && with_sd) r = c.MapFill(c.Pa(), c.size(), L.sd_loc, a.shared_len, 0);
      if (r != 0) return r;
      if (psp_sys_dbg_is_open()) {
        char l[384];
        snprintf(l, sizeof l,
                 "\t&image_location      : 0x%p, image_location      : 0x%lx, image_length   : 0x%x\n"
                 "\t&shared_data_location: 0x%p, shared_data_location: 0x%lx, shared_data_len: 0x%x\n",
                 static_cast<void *>(b + L.img_loc), static_cast<unsigned long>(Get64(b + L.img_loc)), a.length,
                 static_cast<void *>(b + L.sd_loc), static_cast<unsigned long>(Get64(b + L.sd_loc)),
                 Get32(b + L.sd_len));
        c.DebugDump(l);
      }
    }
    if (!qlx_optimize_nc_enabled()) (void)zor_write_log_to_file("Operation: Restore Key by System Authorization\n");
    r = c.Dispatch(&st);
  }
  // Only negative results are logged, as get_zor_rc_str takes the positive code; a positive result
  // goes back to the caller without a line.
  if (r < 0)
    ZOR_LOG(fn, QLX_LOG_ERR, "psp_dispatch_cmd failed with ret: %d[%s], pspret: %d\n", r, get_zor_rc_str(-r),
            static_cast<int>(st));
  return r;
}

// The order decides which error a caller sees: VID, then the missing argument, then command mode,
// then firmware version. The caller works out missing and supplies its message and return code.
int VidChecks(const char *fn, uint16_t vid, bool missing, const char *missing_msg, int missing_rc) {
  if (vid == 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, "vid cannot be 0\n");
    return -ZOR_INVALID_VID;
  }
  if (missing) {
    ZOR_LOG(fn, QLX_LOG_ERR, "%s", missing_msg);
    return missing_rc;
  }
  if (!cmd_is_offset_mode()) {
    ZOR_LOG(fn, QLX_LOG_ERR, "must offset mode\n");
    return -ZOR_ERR_STATUS;
  }
  const uint32_t fw = get_psp_fw_version();
  if (fw < kVidFwMin) {
    ZOR_LOG(fn, QLX_LOG_ERR, "fw_version %u too low\n", fw);
    return -ZOR_UNSUPPORTED_CMD;
  }
  return 0;
}

}  // namespace

extern "C" {

int zor_key_backup(const zor_auth_info *sysauth, uint32_t mode, const void *cert_chain, uint32_t cert_chain_len,
                   void *shared_data, uint32_t *shared_len, void *image, uint32_t *length) {
  if (sysauth == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "sysauth is null pointer\n");
    return -2;
  }
  if (length == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "length is null pointer\n");
    return -2;
  }
  const uint32_t fw = get_psp_fw_version();
  // A query and mode 2 set the flag on any firmware, while ordinary shared data also needs a new
  // enough one.
  const bool flag = image == nullptr || mode == kMode2 ||
                    (shared_data != nullptr && shared_len != nullptr && *shared_len != 0 && fw >= kSharedFwMin);
  // Bit 31 of the caller's mode is dropped and set again only from the flag and the firmware
  // version. Mode 2 gives 0x80000002 on firmware 2276 and plain 2 on 2275.
  const uint32_t word = (mode & 0x7FFFFFFFu) | (flag && fw >= kSharedFwMin ? 0x80000000u : 0);
  const BackupArgs a{sysauth, 0, mode, cert_chain, cert_chain_len, shared_data, shared_len, image, length};
  return Backup(__func__, kBackup, a, flag, word);
}

int zor_key_restore(const zor_auth_info *sysauth, uint32_t mode, const void *shared_data, uint32_t shared_len,
                    const void *image, uint32_t length) {
  if (sysauth == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "sysauth is null pointer\n");
    return -2;
  }
  if (image == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "image is null pointer\n");
    return -2;
  }
  if (length == 0) {
    QLX_LOG(QLX_LOG_ERR, "length is zero\n");
    return -5;
  }
  const uint32_t fw = get_psp_fw_version();
  // On older firmware, shared data outside mode 2 is left out of the command and the restore goes
  // on without it.
  const bool with_sd = mode == kMode2 || (shared_data != nullptr && shared_len != 0 && fw >= kSharedFwMin);
  const uint32_t word = (mode & 0x7FFFFFFFu) | (with_sd && fw >= kSharedFwMin ? 0x80000000u : 0);
  const RestoreArgs a{sysauth, 0, mode, shared_data, shared_len, image, length};
  const int r = Restore(__func__, kRestore, a, with_sd, word);
  // Runs only after a successful restore, and its own result is dropped so that the caller gets
  // the restore's.
  if (r == 0) (void)zor_finish(ZOR_SUB_KEY_RESTORE);
  return r;
}

int vzor_key_backup_by_vid(uint16_t vid, uint32_t mode, const void *cert_chain, uint32_t cert_chain_len,
                           void *shared_data, uint32_t *shared_len, void *image, uint32_t *length) {
  const int r = VidChecks(__func__, vid, length == nullptr, "length is null pointer\n", -2);
  if (r != 0) return r;
  // No firmware test is needed for the flag here, because VidChecks has already required 2354,
  // which is above the 2276 for shared data.
  const bool flag = image == nullptr || mode == kMode2 ||
                    (shared_data != nullptr && shared_len != nullptr && *shared_len != 0);
  const uint32_t word = (mode & 0x7FFFFFFFu) | (flag ? 0x80000000u : 0);
  const BackupArgs a{nullptr, vid, mode, cert_chain, cert_chain_len, shared_data, shared_len, image, length};
  return Backup(__func__, kVidBackup, a, flag, word);
}

int vzor_key_restore_by_vid(uint16_t vid, uint32_t mode, const void *shared_data, uint32_t shared_len,
                            const void *image, uint32_t length) {
  // Passing true makes VidChecks stop at the missing image, before mode and firmware are looked
  // at. With VID 0 this line is skipped and the next call reports the VID, so the order stays VID,
  // image, length.
  if (vid != 0 && image == nullptr) return VidChecks(__func__, vid, true, "image is null pointer\n", -2);
  int r = VidChecks(__func__, vid, vid != 0 && length == 0, "length is zero\n", -5);
  if (r != 0) return r;
  const bool with_sd = mode == kMode2 || (shared_data != nullptr && shared_len != 0);
  const uint32_t word = (mode & 0x7FFFFFFFu) | (with_sd ? 0x80000000u : 0);
  const RestoreArgs a{nullptr, vid, mode, shared_data, shared_len, image, length};
  return Restore(__func__, kVidRestore, a, with_sd, word);
}

}  // extern "C"
