// zor_clear.cpp - clearing of whole key classes under the system
// authorisation: one destruction batch per class whose requests name every
// index of a key type (or a type's index-0 device key). Which types a class
// covers follows the firmware version, the processor model and the page
// size of the normal DMA heap.
#include <openssl/crypto.h>

#include "lib/zor/frame.h"
#include "psp/psp_config.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"
#include "qlx_zor_keys.h"

using namespace qlx::zor;

namespace {

// Destroys whole classes of keys, chosen by flag, with one batch of destroy requests per class.
// zor_clear_all_keys reads the firmware version, page size and processor model, turns them into a
// count through the helpers below, and hands that many leading entries of a key type table to
// __zor_clear_keys_by_type. The counts are prefix lengths, so the order of entries in those tables
// matters. Classes run in the order device, internal, application, and the first failure ends the
// call without restoring what was already cleared.
constexpr uint32_t kClassFw = 1937, kTwoDevFw = 2095, kFiveIntlFw = 1868, kSixIntlFw = 2352,
                   kNineAppLast = 2067;
constexpr uint64_t k2M = 2ull << 20;

uint32_t DevCount(uint32_t fw) { return fw < kTwoDevFw ? 1 : 2; }
// Firmware decides first, then model: 1867 gives 3 on any model, while model 4 gets 5 at firmware
// 2351 and 6 at 2352.
uint32_t IntlCount(uint32_t fw, uint32_t model) {
  if (fw < kFiveIntlFw) return 3;
  return model <= 3 || fw < kSixIntlFw ? 5 : 6;
}
// Nine types need all conditions at once: firmware 1937 to 2067 inclusive, no guest, and a page
// size other than 2 MiB. Firmware 2068 drops back to 5.
uint32_t AppCount(uint32_t fw, uint64_t page, bool guest) {
  return fw >= kClassFw && fw <= kNineAppLast && !guest && page != k2M ? 9 : 5;
}

}  // namespace

extern "C" int __zor_clear_keys_by_type(const zor_auth_info *sysauth, const uint8_t *all, uint32_t all_num,
                                        const uint8_t *dev, uint32_t dev_num) {
  const char *fn = __func__;
  if (sysauth == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "sysauth is null\n");
    return -2;
  }
  if (all == nullptr) all_num = 0;
  if (dev == nullptr) dev_num = 0;
  // The first test keeps the subtraction in the second from wrapping, and comparing this way
  // avoids a sum that could overflow.
  if (all_num > MAX_BATCH_NUMS || dev_num > MAX_BATCH_NUMS - all_num) {
    ZOR_LOG(fn, QLX_LOG_ERR, "num: %u is beyond MAX_BATCH_NUMS: %d\n", all_num + dev_num, MAX_BATCH_NUMS);
    return -6;
  }
  const uint32_t n = all_num + dev_num;
  if (n == 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, "real num is zero\n");
    return -5;
  }
  zor_key_destroy_req reqs[MAX_BATCH_NUMS] = {};
  for (uint32_t i = 0; i < n; ++i) {
    // Whole-type requests come first: with all_num 3 and dev_num 2, request 3 takes dev[0].
    reqs[i].key_id = i < all_num ? ZOR_KEY_ID(all[i], ZOR_KEY_INDEX_ALL) : ZOR_KEY_ID(dev[i - all_num], 0);
    reqs[i].auth = *sysauth;
  }
  const int r = zor_key_destroy_batch(reqs, n);
  // Statuses are scanned only if the batch call returned 0; otherwise bad stays 0 and the log
  // shows request 0, which need not be the cause.
  uint32_t bad = 0;
  while (r == 0 && bad < n && reqs[bad].status == 0) ++bad;
  int result = 0;
  if (r != 0 || bad < n) {
    if (bad == n) bad = 0;
    ZOR_LOG(fn, QLX_LOG_ERR, "clear key for type 0x%x failed with %d, return_code[%u]: %d\n",
            reqs[bad].key_id >> 24, r, bad, reqs[bad].status);
    result = r != 0 ? r : reqs[bad].status;
  }
  // The system authorisation copies leave with the stack frame.
  OPENSSL_cleanse(reqs, sizeof reqs);
  return result;
}

extern "C" int zor_clear_all_keys(const zor_auth_info *sysauth, uint32_t flags) {
  const char *fn = __func__;
  const uint32_t fw = get_psp_fw_version();
  const uint64_t page = get_huge_page_size();
  uint32_t model = 0;
  // The model is read before any flag is looked at, so a failure here clears nothing.
  if (get_cpu_model(&model) != 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, "get_cpu_model failed\n");
    return -259;
  }
  int r;
  if (flags & ZOR_CLEAR_DEVICE_KEYS) {
    if (fw < kClassFw) {
      ZOR_LOG(fn, QLX_LOG_ERR, "fw_version[%u] does not support to clear devkey\n", fw);
      return -1;
    }
    r = __zor_clear_keys_by_type(sysauth, nullptr, 0, g_dev_ktypes, DevCount(fw));
    if (r != 0) {
      ZOR_LOG(fn, QLX_LOG_ERR, "__zor_clear_keys_by_type failed for devkey with %d\n", r);
      return r;
    }
  }
  if (flags & ZOR_CLEAR_INTERNAL_KEYS) {
    r = __zor_clear_keys_by_type(sysauth, g_intl_ktypes, IntlCount(fw, model), nullptr, 0);
    if (r != 0) return r;
  }
  if (flags & ZOR_CLEAR_APP_KEYS) {
    if (fw < kClassFw) {
      ZOR_LOG(fn, QLX_LOG_ERR, "fw_version[%u] does not support to clear appkey\n", fw);
      return -1;
    }
    r = __zor_clear_keys_by_type(sysauth, g_app_ktypes, AppCount(fw, page, is_guest_machine() != 0), nullptr, 0);
    if (r != 0) return r;
  }
  return 0;
}
