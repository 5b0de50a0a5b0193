// zor_dev_info.cpp - the device-information query (which also learns the
// command mode), the key-buffer announcement and the key-information query.
#include <string.h>

#include "lib/zor/frame.h"
#include "lib/zor/zor_send.h"
#include "psp/psp_cmd.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"
#include "qlx_zor_dev.h"

namespace {

// Asks the firmware about the device and its keys and tells it where the key buffer lies. The
// device query builds its command by hand, since it may run before the command mode is known; its
// first success settles that mode. The other two commands use ZorCmd, and the buffer announcement
// picks its PSP command by the mode.
constexpr uint32_t kDevInfoSize = 4096;

// DeviceInfoOnce: one device-information command sent with PSP command
// |id|; the answer is copied only on success.
int DeviceInfoOnce(uint32_t id, zor_device_info *info) {
  void *block = psp_mem_alloc(kDevInfoSize + ZOR_CMD_ALIGN);
  if (block == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "cmdbuf malloc failed\n");
    return -10;
  }
  const uint64_t a = (reinterpret_cast<uint64_t>(block) + ZOR_CMD_ALIGN - 1) & ~uint64_t{ZOR_CMD_ALIGN - 1};
  auto *buf = reinterpret_cast<uint8_t *>(a);
  memset(buf, 0, 12 + sizeof(zor_device_info));
  const zor_cmd_head h{kDevInfoSize, 64, 0x1001};
  memcpy(buf, &h, sizeof h);
  uint32_t pspret = 0;
  const int r = psp_dispatch_cmd(id, psp_cmdbuf_addr_virt2phy(a), &pspret, 0);
  if (r == 0) memcpy(info, buf + 12, sizeof *info);
  (void)psp_cmd_release(block);
  return r;
}

}  // namespace

extern "C" {

int zor_device_info_get(zor_device_info *info) {
  const int offset = cmd_is_offset_mode();
  if (info == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "info is null pointer\n");
    return -2;
  }
  // With the mode known one send is enough; otherwise 0x128 is probed first and 0x120 is the
  // fallback.
  if (cmd_mode_is_inited()) {
    const int r = DeviceInfoOnce(offset ? 0x128 : 0x120, info);
    if (r != 0) QLX_LOG(QLX_LOG_ERR, "zor_device_info_get_op failed with ret: %d[%s]\n", r, get_zor_rc_str(-r));
    return r;
  }
  int r = DeviceInfoOnce(0x128, info);
  int learned = 1;
  // Clearing bit 4 turns -1 into -17 and leaves -17 as it is, so one comparison covers both; -2
  // becomes -18 and does not match.
  if ((r & ~0x10) == -17) {  // -1 or -17: the firmware does not know 0x128
    r = DeviceInfoOnce(0x120, info);
    learned = 0;
  }
  // A negative code leaves the mode unset, so the next call probes again.
  if (r < 0) {
    QLX_LOG(QLX_LOG_ERR, "zor_device_info_get_op failed with ret: %d[%s]\n", r, get_zor_rc_str(-r));
    return r;
  }
  (void)set_zor_cmd_mode(learned);
  return r;
}

int zor_external_key_buffer_set(uint64_t pa, uint32_t size) {
  static const char fn[] = "zor_external_key_buffer_set";
  qlx::zor::ZorCmd c(fn);
  const uint32_t id = cmd_is_offset_mode() ? 0x122 : 0x120;
  if (int r = c.Alloc(24, 0x1000, 24, id); r != 0) return r;
  qlx::zor::Put32(c.buf() + 4, 24);  // the length is 24 in both modes
  qlx::zor::Put64(c.buf() + 12, pa);
  qlx::zor::Put32(c.buf() + 20, size);
  return qlx::zor::SendLogged(c);
}

int zor_key_info_get(zor_key_info_req *reqs, uint32_t num) {
  static const char fn[] = "zor_key_info_get";
  if (int r = qlx::zor::zor_batch_check(fn, reqs, num); r != 0) return r;
  // Cleared first so that a failed send leaves no stale results in the records.
  for (uint32_t i = 0; i < num; ++i) reqs[i].status = 0, reqs[i].info = 0, reqs[i].state = 0;
  // Computed in 64 bits; three requests give 48 record bytes and a 64-byte allocation.
  const uint64_t bytes = 16ull * num;
  qlx::zor::ZorCmd c(fn);
  if (int r = c.Alloc(16 + bytes, 0x1002, 16); r != 0) return r;
  qlx::zor::Put32(c.buf() + 12, num);
  memcpy(c.buf() + 16, reqs, bytes);
  if (int r = qlx::zor::SendLogged(c); r != 0) return r;
  // The records return whole, and 0 says nothing about their statuses, which the caller must read
  // one by one.
  memcpy(reqs, c.buf() + 16, bytes);
  return 0;
}

}  // extern "C"
