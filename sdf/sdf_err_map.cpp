// sdf_err_map.cpp - the mapping table of internal results to GM/T 0018
// codes, and convert_to_sdf_err.
#include "sdf/sdf_err_map.h"

#include <array>

#include "qlx_sdf.h"

namespace {

struct Row {
  uint32_t index;
  uint32_t code;
};

// Rows named by the key-management result they map.
constexpr Row kRows[] = {
    {0, SDR_OK},                      // ZOR_NORMAL
    {2, SDR_INARGERR},                // ZOR_NULL_PTR
    {5, SDR_EXT_SIZE},                // ZOR_ERR_SIZE_SMALL
    {6, SDR_EXT_BEYONDMAX},           // ZOR_ERR_BEYOND_MAX
    {9, SDR_NOTSUPPORT},              // ZOR_KEY_FILE_DAMAGED
    {12, SDR_EXT_ALGO},               // ZOR_ERR_ALGO
    {13, SDR_EXT_SIZE},               // ZOR_ERR_SIZE
    {14, SDR_ALGNOTSUPPORT},          // ZOR_ERR_TYPE
    {15, SDR_KEYNOTEXIST},            // ZOR_ERR_KEY_NOT_EXIST
    {18, SDR_NOTSUPPORT},             // ZOR_UNSUPPORTED_SUBCMD
    {19, SDR_EXT_UNSUPPORTED},        // ZOR_ERR_ISK0_UNCHANGEABLE
    {22, SDR_SIGNERR},                // ZOR_ERR_CCP_SM2
    {26, SDR_KEYERR},                 // ZOR_ERR_SM2_ENCRYPT
    {27, SDR_KEYTYPEERR},             // ZOR_UNSUPPORTED_APP_KEY
    {28, SDR_ENCDATAERR},             // ZOR_ERR_SM2_DECRYPT
    {31, SDR_EXT_UNSUPPORTED},        // ZOR_INVALID_IMPORT_KEY
    {32, SDR_EXT_CERTTYPE},           // ZOR_ERR_DEV_CERT_TYPE
    {35, SDR_EXT_KEYEXIST},           // ZOR_ERR_KEY_EXIST
    {37, SDR_PRKRERR},                // ZOR_ERR_AUTH_CODE
    {39, SDR_EXT_DAPROTECT},          // ZOR_DA_PROTECT_PERIOD
    {40, SDR_EXT_UNSUPPORTED},        // ZOR_UNSUPPORTED_IDX0
    {43, SDR_EXT_ATTR},               // ZOR_UNSUPPORTED_ATTR
    {45, SDR_EXT_MODE},               // ZOR_UNSUPPORTED_SCHEME
    {48, SDR_ALGMODNOTSUPPORT},       // ZOR_ERR_CRYPT_MODE
    {49, SDR_ALGMODNOTSUPPORT},       // ZOR_ERR_KDF_MODE
    {52, SDR_EXT_MODE},               // ZOR_ERR_VZOR_MODE
    {63, SDR_SYMOPERR},               // ZOR_ERR_GCM_TAG
    {71, SDR_VERIFYERR},              // ZOR_ERR_AIGIS_VERIFY
    {4097, SDR_OPENDEVICE},           // ZOR_ERR_INIT
    {4098, SDR_EXT_MODE},             // ZOR_ERR_ROLE
    {4099, SDR_EXT_TIMEOUT},          // ZOR_ERR_TIMEOUT
};

constexpr std::array<uint32_t, SDF_ERR_MAP_SIZE> Build() {
  std::array<uint32_t, SDF_ERR_MAP_SIZE> t{};
  for (uint32_t &e : t) e = SDR_UNKNOWERR;
  for (const Row &r : kRows) t[r.index] = r.code;
  return t;
}

}  // namespace

// Read-only data computed at compile time: complete before any reader.
constexpr std::array<uint32_t, SDF_ERR_MAP_SIZE> sdf_err_map = Build();

extern "C" uint32_t convert_to_sdf_err(int code) { return sdf_err_code(code); }
