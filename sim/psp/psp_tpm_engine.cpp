// psp_tpm_engine.cpp - libtpms as the firmware's TPM 2.0: started once per
// process (TPM2_Startup(CLEAR) after the first start), its state in memory
// only, every call under one lock.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "sim/psp/psp_periph.h"

#ifdef QLXSIM_HAVE_LIBTPMS
#include <libtpms/tpm_error.h>
#include <libtpms/tpm_library.h>
#endif

namespace qlx::sim::psp {

#ifdef QLXSIM_HAVE_LIBTPMS
namespace {

// Guards every global below. The Nv callbacks must not lock it: libtpms calls them from inside
// TPMLIB calls that already run under it.
std::mutex g_tpm_mu;
// A failed start is remembered too: g_tpm_tried stays set and later commands fail without another
// attempt.
bool g_tpm_tried = false, g_tpm_up = false;
std::map<std::string, std::string> g_nv;  // libtpms' state blobs by name
// Allocated by libtpms, which reuses it for later responses and enlarges it when needed;
// g_resp_cap is its capacity, not the response length.
unsigned char *g_resp = nullptr;
uint32_t g_resp_cap = 0;

TPM_RESULT NvInit() { return TPM_SUCCESS; }
// The copy comes from malloc because libtpms takes it over and frees it. At least one byte is
// requested, as malloc(0) may return null and would read as a failure.
TPM_RESULT NvLoad(unsigned char **data, uint32_t *length, uint32_t, const char *name) {
  auto it = g_nv.find(name);
  if (it == g_nv.end()) return TPM_RETRY;  // no state yet: a fresh TPM
  *data = static_cast<unsigned char *>(std::malloc(it->second.size() ? it->second.size() : 1));
  if (*data == nullptr) return TPM_FAIL;
  std::memcpy(*data, it->second.data(), it->second.size());
  *length = static_cast<uint32_t>(it->second.size());
  return TPM_SUCCESS;
}
TPM_RESULT NvStore(const unsigned char *data, uint32_t length, uint32_t, const char *name) {
  g_nv[name].assign(reinterpret_cast<const char *>(data), length);
  return TPM_SUCCESS;
}
TPM_RESULT NvDelete(uint32_t, const char *name, TPM_BOOL) {
  // Erasing an unknown name is also a success.
  g_nv.erase(name);
  return TPM_SUCCESS;
}
TPM_RESULT IoInit() { return TPM_SUCCESS; }
TPM_RESULT Locality(TPM_MODIFIER_INDICATOR *loc, uint32_t) {
  *loc = 0;
  return TPM_SUCCESS;
}
TPM_RESULT Presence(TPM_BOOL *pp, uint32_t) {
  *pp = FALSE;
  return TPM_SUCCESS;
}

// The caller holds g_tpm_mu. out is replaced only when libtpms processed the command.
bool RunLocked(const uint8_t *cmd, uint32_t len, std::vector<uint8_t> *out) {
  uint32_t got = 0;
  std::vector<uint8_t> in(cmd, cmd + len);  // libtpms takes a mutable buffer
  if (TPMLIB_Process(&g_resp, &got, &g_resp_cap, in.data(), len) != TPM_SUCCESS) return false;
  out->assign(g_resp, g_resp + got);
  return true;
}

bool StartLocked() {
  if (g_tpm_tried) return g_tpm_up;
  g_tpm_tried = true;
  static libtpms_callbacks cb{};
  cb.sizeOfStruct = sizeof cb;
  cb.tpm_nvram_init = NvInit;
  cb.tpm_nvram_loaddata = NvLoad;
  cb.tpm_nvram_storedata = NvStore;
  cb.tpm_nvram_deletename = NvDelete;
  cb.tpm_io_init = IoInit;
  cb.tpm_io_getlocality = Locality;
  cb.tpm_io_getphysicalpresence = Presence;
  // The order matters: the version is chosen and the callbacks are registered before
  // TPMLIB_MainInit, which already uses them to look for stored state.
  if (TPMLIB_ChooseTPMVersion(TPMLIB_TPM_VERSION_2) != TPM_SUCCESS || TPMLIB_RegisterCallbacks(&cb) != TPM_SUCCESS ||
      TPMLIB_MainInit() != TPM_SUCCESS)
    return false;
  // TPM2_Startup(TPM_SU_CLEAR).
  const uint8_t startup[12] = {0x80, 0x01, 0, 0, 0, 12, 0, 0, 0x01, 0x44, 0, 0};
  std::vector<uint8_t> r;
  g_tpm_up = RunLocked(startup, sizeof startup, &r) && r.size() >= 10 && r[6] == 0 && r[7] == 0 && r[8] == 0 &&
             r[9] == 0;
  return g_tpm_up;
}

}  // namespace

// The first command also starts the TPM. True means a response arrived, not that the command
// succeeded, so callers check the response code as TpmControl does.
bool TpmProcess(const std::vector<uint8_t> &cmd, std::vector<uint8_t> *out) {
  std::lock_guard<std::mutex> g(g_tpm_mu);
  return StartLocked() && RunLocked(cmd.data(), static_cast<uint32_t>(cmd.size()), out);
}

#else

// Without libtpms each command fails, which makes the extend control line answer -ENODEV.
bool TpmProcess(const std::vector<uint8_t> &, std::vector<uint8_t> *) { return false; }

#endif

}  // namespace qlx::sim::psp
