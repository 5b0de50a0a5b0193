// zor_dev_config.cpp - the debug control word, the extended device
// information, device configuration set and show, and the health checks
// built on the device-information query.
#include <string.h>

#include "lib/zor/frame.h"
#include "lib/zor/zor_send.h"
#include "psp/psp_cmd.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"
#include "psp/psp_platform.h"
#include "qlx_zor_dev.h"

namespace {

// Builds the small device-management commands and hands their answers back. Configuration set and
// show check their arguments, fill a ZorCmd at fixed offsets behind a 12-byte head and send it
// through SendLogged. The debug control word aligns and dispatches its own block instead. The two
// health checks send nothing themselves and rest on zor_device_info_get. Answer bytes are copied
// out only after a zero return.
constexpr uint32_t kDataField = 64;

// AnswerLen: the show command's answer length of |item|, 0 when unknown.
uint32_t AnswerLen(uint8_t item) {
  switch (item) {
    case 0: case 1: case 3: return 1;
    case 2: return 64;
    case 4: return 68;
    case 5: return 4;
    default: return 0;
  }
}

}  // namespace

extern "C" {

int zor_ctrl_debug(uint32_t value, const uint32_t *dp) {
  if (dp == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "dp is null pointer\n");
    return -2;
  }
  // The extra ZOR_CMD_ALIGN bytes leave room to round the start up: with an alignment of 4096, a
  // block at 0x1234 would give 0x2000 and still hold 4096 bytes. The release takes block, not the
  // rounded address.
  void *block = psp_mem_alloc(4096 + ZOR_CMD_ALIGN);
  if (block == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "cmdbuf malloc failed\n");
    return -10;
  }
  const uint64_t a = (reinterpret_cast<uint64_t>(block) + ZOR_CMD_ALIGN - 1) & ~uint64_t{ZOR_CMD_ALIGN - 1};
  auto *buf = reinterpret_cast<uint8_t *>(a);
  // The buffer size comes first, then 20, the byte length of these five words.
  const uint32_t words[5] = {4096, 20, 1, value, *dp};
  memcpy(buf, words, sizeof words);
  uint32_t pspret = 0;
  const int r = psp_dispatch_cmd(0x120, psp_cmdbuf_addr_virt2phy(a), &pspret, 0);
  if (r != 0)
    QLX_LOG(QLX_LOG_ERR, "psp_dispatch_cmd failed with ret: %d[%s], pspret: %d\n", r, get_zor_rc_str(-r),
            static_cast<int>(pspret));
  (void)psp_cmd_release(block);
  return r;
}

int zor_device_info_get2(void *info) {
  if (info == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "info is null pointer\n");
    return -2;
  }
  qlx::zor::ZorCmd c("zor_device_info_get2");
  if (int r = c.Alloc(12 + ZOR_DEVICE_INFO2_LEN, 0x1010, 12 + ZOR_DEVICE_INFO2_LEN); r != 0) return r;
  uint32_t pspret = 0;
  const int r = c.Dispatch(&pspret);
  if (r == 0) memcpy(info, c.buf() + 12, ZOR_DEVICE_INFO2_LEN);
  return r;
}

int zor_device_config_set(const zor_auth_info *sysauth, uint32_t item, const void *data, uint32_t length) {
  static const char fn[] = "zor_device_config_set";
  if (sysauth == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "sysauth is null pointer\n");
    return -2;
  }
  if (data == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "buf is null pointer\n");
    return -2;
  }
  if (length == 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, "length is zero\n");
    return -2;
  }
  // Only the low byte counts, so item 0x102 is handled as item 2.
  const uint8_t it = static_cast<uint8_t>(item);
  // Nothing longer fits the 64-byte data field.
  if ((it == 2 && length != kDataField) || length > kDataField) {
    ZOR_LOG(fn, QLX_LOG_ERR, "length is invalid\n");
    return -13;
  }
  qlx::zor::ZorCmd c(fn);
  if (int r = c.Alloc(113, 0x100B, 113); r != 0) return r;
  memcpy(c.buf() + 12, sysauth, sizeof *sysauth);
  // The item byte at 48 and up to 64 data bytes from 49 end at 113, the command's full length.
  c.buf()[48] = it;
  memcpy(c.buf() + 49, data, length);
  const int r = qlx::zor::SendLogged(c);
  // A failure here is dropped, because the setting command has already succeeded.
  if (r == 0) (void)zor_finish(0x100B);
  return r;
}

// Works in two calls: a null buf yields the needed size in length, then a buffer of at least that
// size gets the answer.
int zor_device_config_show(uint32_t item, void *buf, uint32_t *length) {
  static const char fn[] = "zor_device_config_show";
  if (length == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "length is null pointer\n");
    return -2;
  }
  const uint8_t it = static_cast<uint8_t>(item);
  // Tested before the size query, so firmware 2250 gets -1 for item 4 even with a null buf, while
  // 2251 passes.
  if (it == 4 && get_psp_fw_version() <= 2250) {
    ZOR_LOG(fn, QLX_LOG_ERR, "fw_version[%d] does not support to get uk status\n",
            static_cast<int>(get_psp_fw_version()));
    return -1;
  }
  const uint32_t need = AnswerLen(it);
  if (need == 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, "invalid config type\n");
    return -14;
  }
  if (buf == nullptr) {
    *length = need;
    return 0;
  }
  if (*length < need) {
    ZOR_LOG(fn, QLX_LOG_ERR, "input length is invalid\n");
    return -5;
  }
  *length = need;
  qlx::zor::ZorCmd c(fn);
  // The item 4 answer runs past the 77 parameter bytes: ask for room.
  if (int r = c.Alloc(13 + need > 77 ? 13 + need : 77, 0x100C, 77); r != 0) return r;
  c.buf()[12] = it;
  // Item 4 needs 13 + 68 = 81 bytes and item 2 exactly 77, so the clearing stays inside the
  // allocation.
  memset(c.buf() + 13, 0, need);
  const int r = qlx::zor::SendLogged(c);
  if (r == 0) memcpy(buf, c.buf() + 13, need);
  return r;
}

int zor_self_check(void) {
  zor_device_info info;
  return zor_device_info_get(&info);
}

int zor_check_fw_version_valid(void) {
  zor_device_info info;
  const int r = zor_device_info_get(&info);
  if (r != 0) {
    // The hypervisor's code names are tried first, the other table only when that lookup gives
    // null.
    const char *name = get_hyp_rc_str(-r);
    QLX_LOG(QLX_LOG_ERR, "zor_device_info_get failed with ret: %d[%s]\n", r, name != nullptr ? name : get_zor_rc_str(-r));
  }
  return r;
}

}  // extern "C"
