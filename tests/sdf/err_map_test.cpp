// convert_to_sdf_err: every mapped row (names from the key-management
// result table), the unmapped ones, the edges of the table and codes that
// pass through.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "qlx_sdf.h"
#include "qlx_zor.h"

namespace {

// Walks g_zor_rc, the table of result names and codes, and compares what convert_to_sdf_err makes
// of each code with a list of expectations keyed by name. CodeOf goes the other way, from a name
// to its code; for a name the table lacks it records a test failure and returns -1. The second
// test works with plain numbers instead, to reach values at and beyond the ends of the table.
int CodeOf(const char *name) {
  for (const zor_rc_entry &e : g_zor_rc)
    if (std::strcmp(e.name, name) == 0) return e.code;
  ADD_FAILURE() << "no result named " << name;
  return -1;
}

TEST(SdfErrMap, EveryMappedRowBothSigns) {
  // Several names may share one result, as ZOR_ERR_SIZE_SMALL and ZOR_ERR_SIZE do. A name without
  // a row is expected to give SDR_UNKNOWERR, so a newly mapped result needs a row here too.
  const std::map<std::string, uint32_t> rows = {
      {"ZOR_NORMAL", SDR_OK},
      {"ZOR_NULL_PTR", SDR_INARGERR},
      {"ZOR_ERR_SIZE_SMALL", SDR_EXT_SIZE},
      {"ZOR_ERR_BEYOND_MAX", SDR_EXT_BEYONDMAX},
      {"ZOR_KEY_FILE_DAMAGED", SDR_NOTSUPPORT},
      {"ZOR_ERR_ALGO", SDR_EXT_ALGO},
      {"ZOR_ERR_SIZE", SDR_EXT_SIZE},
      {"ZOR_ERR_TYPE", SDR_ALGNOTSUPPORT},
      {"ZOR_ERR_KEY_NOT_EXIST", SDR_KEYNOTEXIST},
      {"ZOR_UNSUPPORTED_SUBCMD", SDR_NOTSUPPORT},
      {"ZOR_ERR_ISK0_UNCHANGEABLE", SDR_EXT_UNSUPPORTED},
      {"ZOR_ERR_CCP_SM2", SDR_SIGNERR},
      {"ZOR_ERR_SM2_ENCRYPT", SDR_KEYERR},
      {"ZOR_UNSUPPORTED_APP_KEY", SDR_KEYTYPEERR},
      {"ZOR_ERR_SM2_DECRYPT", SDR_ENCDATAERR},
      {"ZOR_INVALID_IMPORT_KEY", SDR_EXT_UNSUPPORTED},
      {"ZOR_ERR_DEV_CERT_TYPE", SDR_EXT_CERTTYPE},
      {"ZOR_ERR_KEY_EXIST", SDR_EXT_KEYEXIST},
      {"ZOR_ERR_AUTH_CODE", SDR_PRKRERR},
      {"ZOR_DA_PROTECT_PERIOD", SDR_EXT_DAPROTECT},
      {"ZOR_UNSUPPORTED_IDX0", SDR_EXT_UNSUPPORTED},
      {"ZOR_UNSUPPORTED_ATTR", SDR_EXT_ATTR},
      {"ZOR_UNSUPPORTED_SCHEME", SDR_EXT_MODE},
      {"ZOR_ERR_CRYPT_MODE", SDR_ALGMODNOTSUPPORT},
      {"ZOR_ERR_KDF_MODE", SDR_ALGMODNOTSUPPORT},
      {"ZOR_ERR_VZOR_MODE", SDR_EXT_MODE},
      {"ZOR_ERR_GCM_TAG", SDR_SYMOPERR},
      {"ZOR_ERR_AIGIS_VERIFY", SDR_VERIFYERR},
      {"ZOR_ERR_INIT", SDR_OPENDEVICE},
      {"ZOR_ERR_ROLE", SDR_EXT_MODE},
      {"ZOR_ERR_TIMEOUT", SDR_EXT_TIMEOUT},
  };
  // Every name of the result table: its row, or SDR_UNKNOWERR.
  for (const zor_rc_entry &e : g_zor_rc) {
    auto it = rows.find(e.name);
    const uint32_t want = it == rows.end() ? static_cast<uint32_t>(SDR_UNKNOWERR) : it->second;
    EXPECT_EQ(convert_to_sdf_err(e.code), want) << e.name;
    EXPECT_EQ(convert_to_sdf_err(-e.code), want) << "-" << e.name;
  }
  // The loop above starts from the table, so a row whose name the table no longer holds would go
  // unused without notice; this lookup makes it fail.
  for (const auto &r : rows) (void)CodeOf(r.first.c_str());
}

TEST(SdfErrMap, EdgesAndPassThrough) {
  struct Case {
    int in;
    uint32_t want;
  };
  // Sign is dropped before the lookup, so -22 and 22 agree. Magnitudes up to 4100 are either
  // mapped or unknown, while 4101 and above come out unchanged: -4101 gives 4101. The listed SDR_
  // codes therefore survive a second conversion. INT32_MIN has no positive counterpart in int, so
  // its magnitude, 0x80000000, has to be formed in unsigned arithmetic.
  const Case cases[] = {
      {0, SDR_OK},
      {4100, SDR_UNKNOWERR},
      {-4100, SDR_UNKNOWERR},
      {4096, SDR_UNKNOWERR},
      {4101, 4101},
      {-4101, 4101},
      {SDR_INARGERR, SDR_INARGERR},
      {-SDR_INARGERR, SDR_INARGERR},
      {SDR_EXT_TIMEOUT, SDR_EXT_TIMEOUT},
      {-SDR_EXT_TIMEOUT, SDR_EXT_TIMEOUT},
      {-22, SDR_SIGNERR},
      {22, SDR_SIGNERR},
      {-12, SDR_EXT_ALGO},
      {-11, SDR_UNKNOWERR},
      {-110, SDR_UNKNOWERR},
      {-4097, SDR_OPENDEVICE},
      {-4099, SDR_EXT_TIMEOUT},
      {4098, SDR_EXT_MODE},
      {3, SDR_UNKNOWERR},
      {4, SDR_UNKNOWERR},
      {7, SDR_UNKNOWERR},
      {8, SDR_UNKNOWERR},
      {-9, SDR_NOTSUPPORT},
      {INT32_MIN, 0x80000000u},
  };
  for (const Case &c : cases) EXPECT_EQ(convert_to_sdf_err(c.in), c.want) << c.in;
}

}  // namespace
