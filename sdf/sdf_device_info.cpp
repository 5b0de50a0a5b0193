// Device services that need a session but no key: the device information,
// random numbers, the device certificate and the configuration items.
#include <openssl/crypto.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "azn.h"
#include "foundation/log.h"
#include "platform/path.h"
#include "qlx_ccp_rand.h"
#include "qlx_config.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "qlx_zor_dev.h"
#include "qlx_zor_helpers.h"
#include "qlx_zor_keys.h"
#include "sdf/sdf_authcode.h"
#include "sdf/sdf_frame.h"

namespace {

// Serves device-level requests once the session check has passed. The device information joins
// live firmware values and the processor's model line with the fixed abilities below; random bytes
// come from one of two sources, chosen by settings; the certificate and configuration calls
// forward to the key-management layer. Setting an item also needs an authorisation built from the
// system password.
constexpr char kIssuer[] = "VAQEL";
constexpr uint32_t kStandardVersion = 0x00020201;
constexpr uint32_t kAsymAbility = 0x00030100;  // the RSA family with SGD_SM2
constexpr uint32_t kAsymMaxBits = 2048;
constexpr uint32_t kSymAbility = 0x10000400;
constexpr uint32_t kHashAbility = 7;
constexpr uint32_t kBufferSize = 0x100000;
// The device name: 4 bytes at this offset of the processor's model line.
constexpr size_t kNameOffset = 23, kNameBytes = 4;
constexpr char kModelName[] = "model name";
constexpr uint32_t kSysAuthType = 0x101;

// The device name from the last "model name" line of the processor
// description, only bytes within that line (not its newline); SDR_OK, or
// SDR_FILENOEXIST when the description cannot be read.
int ReadDeviceName(unsigned char name[16]) {
  char path[4096];
  // A path that cannot be built and a file that cannot be opened end the same way, as a null f.
  FILE *f = qlx_plat_path("/proc/cpuinfo", path, sizeof path) == 0 ? std::fopen(path, "re") : nullptr;
  if (f == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "fopen /proc/cpuinfo failed\n");
    return SDR_FILENOEXIST;
  }
  char line[512];
  // There is no break after a match, so each later "model name" line replaces the earlier one.
  // With no such line the name stays as the caller had it and the result is still SDR_OK.
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, kModelName, sizeof kModelName - 1) != 0) continue;
    size_t len = std::strlen(line);
    if (len > 0 && line[len - 1] == '\n') --len;
    std::memset(name, 0, 16);
    // Short lines give fewer bytes: with len 25, min(4, 2) copies two, and at 23 or less the name
    // stays all zero.
    if (len > kNameOffset) std::memcpy(name, line + kNameOffset, std::min(kNameBytes, len - kNameOffset));
  }
  std::fclose(f);
  return SDR_OK;
}

}  // namespace

extern "C" {

// The firmware is asked before the caller's record is cleared, so a failed query leaves the record
// untouched, while an unreadable processor description leaves it zeroed. The clearing also matters
// to IssuerName, which is copied without its terminator.
int SDF_GetDeviceInfo(void *hSessionHandle, DEVICEINFO *pstDeviceInfo) {
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    if (pstDeviceInfo == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pstDeviceInfo is null\n");
      return SDR_INARGERR;
    }
    zor_device_info info;
    if (int rc = zor_device_info_get(&info); rc != 0) {
      QLX_LOG(QLX_LOG_ERR, "zor_device_info_get failed %d\n", rc);
      return SDR_COMMFAIL;
    }
    std::memset(pstDeviceInfo, 0, sizeof *pstDeviceInfo);
    if (int rc = ReadDeviceName(pstDeviceInfo->DeviceName); rc != SDR_OK) return rc;
    std::memcpy(pstDeviceInfo->IssuerName, kIssuer, sizeof kIssuer - 1);
    std::memcpy(pstDeviceInfo->DeviceSerial, info.serial, sizeof info.serial);
    pstDeviceInfo->DeviceVersion = info.fw_build;
    pstDeviceInfo->StandardVersion = kStandardVersion;
    pstDeviceInfo->AsymAlgAbility[0] = kAsymAbility;
    pstDeviceInfo->AsymAlgAbility[1] = kAsymMaxBits;
    pstDeviceInfo->SymAlgAbility = kSymAbility;
    pstDeviceInfo->HashAlgAbility = kHashAbility;
    pstDeviceInfo->BufferSize = kBufferSize;
    return SDR_OK;
  });
}

// The source test is the exact opposite of RandomSourceUsed in sdf_device.cpp, so the
// co-processor's source is asked only under the settings for which open starts it.
int SDF_GenerateRandom(void *hSessionHandle, uint32_t uiLength, uint8_t *pucRandom) {
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    if (pucRandom == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pucRandom is null\n");
      return SDR_INARGERR;
    }
    if (qlx_optimize_nc_enabled() != 0 || get_qlx_balance_policy() == QLX_BALANCE_CIS) {
      if (int rc = ccp_rand_get(pucRandom, uiLength); rc != 0) {
        QLX_LOG(QLX_LOG_ERR, "ccp_rand_get failed %d\n", rc);
        return SDR_RANDERR;
      }
      return SDR_OK;
    }
    // The co-processor's source takes an int length.
    const int rc = uiLength > INT_MAX ? 0 : qlx_ccp_rand_bytes_normal(pucRandom, static_cast<int>(uiLength));
    if (rc != 1) {
      // Success is 1 here, unlike the 0 of ccp_rand_get. A length above INT_MAX, such as
      // 0x80000000, gets rc 0 without a call and ends here too.
      QLX_LOG(QLX_LOG_ERR, "ccp_rand_get failed %d\n", rc);
      return SDR_RANDERR;
    }
    return SDR_OK;
  });
}

// The raw result is returned and the frame converts it by absolute value: -32 becomes
// SDR_EXT_CERTTYPE. The log lookup takes the negated code.
int VQSDF_DevCertExport(void *hSessionHandle, uint32_t uiCertType, uint8_t *pucCert, uint32_t *puiCertLength) {
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    if (int rc = zor_dev_pubkey_cert_export(uiCertType, pucCert, puiCertLength); rc != 0) {
      QLX_LOG(QLX_LOG_ERR, "zor_dev_pubkey_cert_export failed %s\n", get_zor_rc_str(-rc));
      return rc;
    }
    return SDR_OK;
  });
}

// The password yields a 4-byte code for index 0 of ZOR_KT_ISK_SM2_SIGN, which fills the
// authorisation. Its type is set after fill_auth_info, so that it holds the system type whatever
// that call wrote.
int VQSDF_DevConfigSet(void *hSessionHandle, uint32_t uiItem, uint8_t *pucData, uint32_t uiDataLength,
                       uint8_t *pucSysPassword, uint32_t uiPwdLength) {
  return SDF_FRAME_RUN({
    if (pucSysPassword == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pucSysPassword is null\n");
      return SDR_INARGERR;
    }
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    zor_auth_info auth;
    std::memset(&auth, 0, sizeof auth);
    struct Wipe {
      zor_auth_info *a;
      // Runs on every return after this point. OPENSSL_cleanse is used because a plain memset of
      // an object about to die may be optimised away.
      ~Wipe() { OPENSSL_cleanse(a, sizeof *a); }
    } wipe{&auth};
    uint8_t code[4];
    if (calculate_authcode_from_password(pucSysPassword, uiPwdLength, code, 0, ZOR_KT_ISK_SM2_SIGN) != 0) {
      QLX_LOG(QLX_LOG_ERR, "calculate_authcode_from_password failed\n");
      return SDR_PRKRERR;
    }
    (void)fill_auth_info(&auth, code);
    OPENSSL_cleanse(code, sizeof code);
    auth.type = kSysAuthType;
    if (int rc = zor_device_config_set(&auth, static_cast<uint8_t>(uiItem), pucData, uiDataLength); rc != 0) {
      QLX_LOG(QLX_LOG_ERR, "zor_device_config_set failed %s\n", get_zor_rc_str(-rc));
      return rc;
    }
    return SDR_OK;
  });
}

// Unlike setting an item, showing one takes no password.
int VQSDF_DevConfigShow(void *hSessionHandle, uint32_t uiItem, uint8_t *pucData, uint32_t *puiDataLength) {
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    if (int rc = zor_device_config_show(static_cast<uint8_t>(uiItem), pucData, puiDataLength); rc != 0) {
      QLX_LOG(QLX_LOG_ERR, "zor_device_config_show failed %s\n", get_zor_rc_str(-rc));
      return rc;
    }
    return SDR_OK;
  });
}

}  // extern "C"
