// sdf_device.cpp - SDF_OpenDevice and SDF_CloseDevice.
#include "sdf/sdf_device.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/lock_owner.h"
#include "foundation/log.h"
#include "foundation/stats_area.h"
#include "platform/path.h"
#include "psp/psp_init.h"
#include "qlx_ccp_rand.h"
#include "qlx_config.h"
#include "qlx_zor_dev.h"
#include "sdf/sdf_audit.h"
#include "sdf/sdf_authcode.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_pool.h"
#include "sdf/sdf_ring.h"
#include "sdf/sdf_session.h"
#include "sdf/sdf_settings.h"
#include "sdf/sdf_slot_ledger.h"
#include "qlx_zor_helpers.h"

// Opens and closes devices. Open reads the configuration, applies its settings and brings the
// hardware up on a handle that is not linked yet; then, holding global_lock, it links that handle,
// attaches the shared areas, marks it valid and hands it out. Before linking, a failure needs no
// more than a free; after it, the handle is unlinked before the lock is released. Close empties
// the device of sessions first, then unlinks and frees it and stops the random source.
int (*sdf_open_test_fail)(int step) = nullptr;

namespace {

constexpr const char *kSdfConfig = "/etc/sdf_config";

// The result of |run|, unless a test makes |step| fail (then |run| is not
// called: nothing is taken that the failure path would not give back).
template <class Fn>
int Step(int step, Fn run) {
  int (*hook)(int) = sdf_open_test_fail;
  if (hook != nullptr) {
    const int t = hook(step);
    if (t != 0) return t;
  }
  return run();
}

// The random source runs for this open (and stops at its close).
bool RandomSourceUsed() { return qlx_optimize_nc_enabled() == 0 && get_qlx_balance_policy() != QLX_BALANCE_CIS; }

// Every parse failure becomes SDR_FILENOEXIST, whatever its cause; only -2 can add the rename
// hint.
int ParseConfig() {
  const int r = qlx_config_file_parse();
  if (r == 0) return 0;
  QLX_LOG(QLX_LOG_ERR, "qlx_config_file_parse failed\n");
  char path[4096];
  if (r == -2 && qlx_plat_path(kSdfConfig, path, sizeof path) == 0 && access(path, F_OK) == 0)
    QLX_LOG(QLX_LOG_WARNING, "please rename %s to %s and try again!!!\n", kSdfConfig, QLX_CONFIG_PATH);
  return SDR_FILENOEXIST;
}

// global_sdf_timeout from ZOR_TIMEOUT_MS.
void get_sdf_max_timeout() {
  const char *v = std::getenv("ZOR_TIMEOUT_MS");
  if (v == nullptr || *v == '\0') {
    sdf_set_timeout_ms(0);
    return;
  }
  char *end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would reject
  // a good value.
  errno = 0;
  const long t = std::strtol(v, &end, 10);
  bool ok = true;
  // Tested before the syntax checks: an overflowing positive number is consumed whole and comes
  // back as LONG_MAX, which those checks would accept.
  if (errno == ERANGE) {
    QLX_LOG(QLX_LOG_ERR, "parse environment variables ZOR_TIMEOUT_MS: %s failed\n", v);
    ok = false;
  } else if (end == v || *end != '\0' || t < 0) {
    // Reached with no digits at all, with trailing text ("50ms" stops at the m) and with negatives
    // ("-5").
    QLX_LOG(QLX_LOG_ERR, "invalid environment variables ZOR_TIMEOUT_MS : %s\n", v);
    ok = false;
  }
  if (!ok) QLX_LOG(QLX_LOG_WARNING, "get_sdf_max_timeout failed\n");
  // A bad value does not fail the open: it falls back to 0, as if the variable were unset.
  sdf_set_timeout_ms(ok ? static_cast<uint64_t>(t) : 0);
}

// The match is exact and case-sensitive: strncmp compares the terminator too, so "on" does not
// match "one". The size bound keeps the read inside a field that is filled without a terminator.
bool ItemIs(const qlx_config_item &it, const char *text) {
  return it.present != 0 && std::strncmp(it.value.text, text, sizeof it.value.text) == 0;
}

// The defaults differ per item. A key cache item that is absent or neither "on" nor "off" leaves
// the present setting alone; unified KEK authorisation is on unless "off"; the runtime check is
// off unless "on".
void ApplySettings(const qlx_config_items *items) {
  const qlx_config_item &cache = items->item[QLX_CFG_KEY_CACHE];
  if (ItemIs(cache, "on")) sdf_set_key_cache(1);
  else if (ItemIs(cache, "off")) sdf_set_key_cache(0);
  sdf_set_unified_kek_auth(ItemIs(items->item[QLX_CFG_UNIFIED_KEK_AUTH], "off") ? 0 : 1);
  sdf_set_auth_check_runtime(ItemIs(items->item[QLX_CFG_AUTH_CHECK_RUNTIME], "on") ? 1 : 0);
}

// Steps 8 to 14: the library's bring-up and the device's file key. 0 or
// the open's result.
int BringUp(sdf_device_handle *d, const qlx_config_items *items) {
  if (int r = Step(SDF_OPEN_STEP_LOCK_TABLE, [] { return qlx_device_state_table_init(); }); r != 0) {
    QLX_LOG(QLX_LOG_ERR, "qlx_device_state_table_init failed %d\n", r);
    return SDR_OPENDEVICE;
  }
  if (get_qlx_balance_policy() != QLX_BALANCE_CIS) {
    if (int r = Step(SDF_OPEN_STEP_COPROCESSOR, [] { return zor_nc_init(); }); r != 0) {
      QLX_LOG(QLX_LOG_ERR, "qlx_ccp_init failed %d\n", r);
      return SDR_OPENDEVICE;
    }
  }
  if (int r = Step(SDF_OPEN_STEP_PSP, [] { return zor_dev_init(); }); r != 0) {
    QLX_LOG(QLX_LOG_ERR, "zor_dev_init failed %d\n", r);
    return SDR_OPENDEVICE;
  }
  const qlx_config_item &pass = items->item[QLX_CFG_FILEKEY_AUTH];
  // Signed, so that a negative index can be refused: the step below turns it into SDR_KEYNOTEXIST,
  // which the caller sees as SDR_PRKRERR like any other failure of that step.
  const int32_t index = items->item[QLX_CFG_FILEKEY_INDEX].value.ival;
  d->filekey_index = static_cast<uint32_t>(index);
  const size_t len = strnlen(pass.value.text, sizeof pass.value.text);
  const int r = Step(SDF_OPEN_STEP_FILE_KEY, [&] {
    return index < 0 ? SDR_KEYNOTEXIST
                     : calculate_authcode_from_password(reinterpret_cast<const uint8_t *>(pass.value.text),
                                                        static_cast<uint32_t>(len), d->filekey_authcode,
                                                        static_cast<uint32_t>(index), ZOR_KT_KEK);
  });
  if (r != 0) {
    QLX_LOG(QLX_LOG_ERR, "calculate_authcode_from_password failed\n");
    return SDR_PRKRERR;
  }
  d->session_count = 0;
  d->session_head = nullptr;
  // Once a version is stored, later opens skip the query and its test step; the minimum below is
  // still checked.
  if (sdf_fw_version() == 0) {
    zor_device_info info;
    std::memset(&info, 0, sizeof info);
    if (int e = Step(SDF_OPEN_STEP_FW_INFO, [&] { return zor_device_info_get(&info); }); e != 0) {
      QLX_LOG(QLX_LOG_ERR, "zor_device_info_get failed %d\n", e);
      return SDR_COMMFAIL;
    }
    sdf_set_fw_version(info.fw_build);
  }
  // Build 1836 is refused and 1837 passes. A firmware that reports 0 fails here too.
  if (sdf_fw_version() < SDF_MIN_FW_BUILD) {
    QLX_LOG(QLX_LOG_ERR, "current bios version (%d) too low\n", static_cast<int>(sdf_fw_version()));
    return SDR_NOTSUPPORT;
  }
  return 0;
}

// Steps 18 to 21, with the device linked and global_lock held.
int AttachShared() {
  if (Step(SDF_OPEN_STEP_RING, [] { return sdf_cmd_ring == nullptr && sdf_ring_create() == nullptr ? -1 : 0; }) != 0) {
    QLX_LOG(QLX_LOG_ERR, "sdf_ring_create failed\n");
    return SDR_NOBUFFER;
  }
  if (Step(SDF_OPEN_STEP_POOL, [] { return sdf_mem_pool_attach() == nullptr ? -1 : 0; }) != 0) {
    QLX_LOG(QLX_LOG_ERR, "sdf_mem_pool_create failed\n");
    return SDR_NOBUFFER;
  }
  // The statistics areas never fail the open (their readers say so).
  (void)qlx_sdf_qlm_attach();
  (void)qlx_azn_qlm_attach();
  if (RandomSourceUsed()) {
    // qlx_ccp_rand_init reports success as 1, turned here into the 0 that Step's callers expect.
    // This counted start comes last, so an earlier failure has no start to take back.
    if (int r = Step(SDF_OPEN_STEP_RANDOM, [] { return qlx_ccp_rand_init() == 1 ? 0 : -1; }); r != 0) {
      QLX_LOG(QLX_LOG_ERR, "qlx_ccp_rand_init failed %d\n", r == -1 ? 0 : r);
      return SDR_RANDERR;
    }
  }
  return 0;
}

// Steps 6 to 23 once the configuration is read.
int Open(void **out, const qlx_config_items *items) {
  // The out variable's value is looked up in the registry, never read
  // through: it may be uninitialised, garbage or a closed handle.
  if (sdf_device_lookup(*out) != nullptr) return SDR_UNKNOWERR;
  sdf_device_handle *d = sdf_device_alloc();
  if (d == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "calloc failed\n");
    return SDR_NOBUFFER;
  }
  ApplySettings(items);
  if (int r = BringUp(d, items); r != 0) {
    sdf_device_free(d);
    return r;
  }
  if (Step(SDF_OPEN_STEP_GLOBAL_LOCK, [] { return mutex_lock_timeout(&global_lock, sdf_timeout_ms()) == 1 ? 0 : -1; }) != 0) {
    QLX_LOG(QLX_LOG_ERR, "lock timeout\n");
    sdf_device_free(d);
    return SDR_EXT_TIMEOUT;
  }
  // The registries' locks are initialised statically: nothing to set up
  // for the first open of the process.
  int r = Step(SDF_OPEN_STEP_LINK, [d] { return sdf_device_link(d); });
  if (r != 0) {
    // Results -1 and -12 are not logged here, but every link failure returns SDR_EXT_TIMEOUT.
    if (r != -1 && r != -12) QLX_LOG(QLX_LOG_ERR, "rwlock timeout\n");
    mutex_unlock(&global_lock);
    sdf_device_free(d);
    return SDR_EXT_TIMEOUT;
  }
  r = AttachShared();
  if (r != 0) {
    (void)sdf_device_unlink(d);
    mutex_unlock(&global_lock);
    sdf_device_free(d);
    return r;
  }
  d->session_lock = 0;
  // Comes after the shared areas are attached and the session lock is cleared. The caller's
  // variable is written later still, so it does not receive a half-built handle.
  sdf_device_set_valid(d);
  *out = d;
  mutex_unlock(&global_lock);
  return 0;
}

}  // namespace

// The timeout is read before Open, whose wait for global_lock uses it. Reclaiming and warm-up run
// after Open has released that lock, and their outcome does not change the result.
extern "C" int SDF_OpenDevice(void **phDeviceHandle) {
  return SDF_FRAME_RUN({
    if (phDeviceHandle == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "phDeviceHandle is null\n");
      return SDR_INARGERR;
    }
    if (int r = ParseConfig(); r != 0) return r;
    const qlx_config_items *items = qlx_config_items_get();
    if (items->item[QLX_CFG_FILEKEY_INDEX].present == 0 || items->item[QLX_CFG_FILEKEY_AUTH].present == 0) {
      QLX_LOG(QLX_LOG_ERR, "file key not set\n");
      return SDR_NOTSUPPORT;
    }
    SDF_AUDIT(SDF_AUDIT_VERSION, SDF_VERSION_MAJOR, SDF_VERSION_MINOR, SDF_VERSION_PATCH);
    get_sdf_max_timeout();
    if (int r = Open(phDeviceHandle, items); r != 0) return r;
    // What processes that ended without closing left: their pool blocks
    // and their session-key slots in the firmware.
    (void)sdf_ring_reclaim_dead();
    (void)sdf_slot_reclaim_dead();
    if (get_qlx_balance_policy() != QLX_BALANCE_CIS) sdf_device_warmup(*phDeviceHandle);
    return SDR_OK;
  });
}

// Each pass asks for the first session anew instead of following a link out of a session just
// closed. A session that fails to close ends the call with the device still linked, so the close
// can be repeated.
extern "C" int SDF_CloseDevice(void *hDeviceHandle) {
  return SDF_FRAME_RUN({
    sdf_device_handle *d = nullptr;
    if (int r = sdf_check_device(hDeviceHandle, &d); r != 0) return r;
    for (sdf_session_handle *s; (s = sdf_device_first_session(d)) != nullptr;) {
      if (int r = SDF_CloseSession(s); r != 0) {
        QLX_LOG(QLX_LOG_ERR, "SDF_CloseSession failed\n");
        return r;
      }
    }
    if (d->session_head != nullptr) return SDR_EXT_TIMEOUT;  // session_lock not had (logged)
    if (sdf_device_unlink(d) != 0) return SDR_EXT_TIMEOUT;    // logged "rwlock timeout"
    sdf_device_free(d);
    if (RandomSourceUsed() && qlx_ccp_rand_destroy() != 1) {
      // The handle is already unlinked and freed here: SDR_RANDERR does not mean that the device
      // is still open.
      QLX_LOG(QLX_LOG_ERR, "qlx_ccp_rand_destroy failed %d\n", 0);
      return SDR_RANDERR;
    }
    return 0;
  });
}
