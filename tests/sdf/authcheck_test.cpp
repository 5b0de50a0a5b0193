// The check of a code against the session's own grants: argument order,
// auth_check_runtime, a matching grant, and a differing code that clears
// the grant so that the first code fails afterwards too.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "qlx_sdf.h"
#include "sdf/sdf_authcheck.h"
#include "sdf/sdf_keys.h"
#include "sdf/sdf_records.h"
#include "sdf/sdf_settings.h"

namespace {

// Writes grants straight into a session's per-kind code array and bitmap, then asks
// check_authcode_valid_by_type_fast for its verdict on a type, an index and a code. The two codes
// differ only in their last byte, so a comparison that stopped early would take one for the other.
// The runtime switch lives outside the session, so the fixture sets it to 0 both before and after
// each test.
const uint8_t kCode[4] = {0x10, 0x20, 0x30, 0x40};
const uint8_t kOther[4] = {0x10, 0x20, 0x30, 0x41};

struct SessionFree {
  void operator()(sdf_session_handle *s) const { sdf_session_free(s); }
};

class SdfAuthFast : public testing::Test {
 protected:
  void SetUp() override {
    s_.reset(sdf_session_alloc());
    ASSERT_NE(s_, nullptr);
    sdf_set_auth_check_runtime(0);
  }
  void TearDown() override { sdf_set_auth_check_runtime(0); }
  // Stores the code and sets the bit at the same unshifted index; Granted reads only the bit.
  void Grant(int kind, uint32_t index, const uint8_t *code) {
    std::memcpy(&s_->auth[kind].code[index], code, 4);
    set_bitmap_status(s_->auth[kind].granted, index, 1);
  }
  bool Granted(int kind, uint32_t index) { return get_bitmap_status(s_->auth[kind].granted, index) != 0; }
  std::unique_ptr<sdf_session_handle, SessionFree> s_;
};

TEST_F(SdfAuthFast, ArgumentsAndFlagsInOrder) {
  Grant(SDF_AUTH_SM2_SIGN, 7, kCode);
  // The early rows carry several faults at once to pin the order. With runtime on, type 99, index
  // 5000 and a null code, the null code decides; index 4097 is refused even with runtime on, while
  // 4096 passes.
  struct Case {
    const char *what;
    bool runtime;
    uint32_t type, index;
    const uint8_t *code;
    int want;
  } cases[] = {
      {"no code first", true, 99, 5000, nullptr, SDR_INARGERR},
      {"index above 4096", true, 10, 4097, kCode, SDR_KEYERR},
      {"runtime on: anything", true, 99, 4096, kOther, 0},
      {"unknown type", false, 3, 7, kCode, SDR_KEYTYPEERR},
      {"no grant", false, 11, 7, kCode, SDR_NOTSUPPORT},
      {"no grant at 4096", false, 30, 4096, kCode, SDR_NOTSUPPORT},
      {"granted, same code", false, 10, 7, kCode, 0},
  };
  for (const Case &c : cases) {
    sdf_set_auth_check_runtime(c.runtime ? 1 : 0);
    EXPECT_EQ(check_authcode_valid_by_type_fast(s_.get(), c.type, c.index, c.code), c.want) << c.what;
  }
  // The refusal of type 11 at this same index must not cost type 10 its grant.
  EXPECT_TRUE(Granted(SDF_AUTH_SM2_SIGN, 7));
}

TEST_F(SdfAuthFast, DifferingCodeClearsTheGrant) {
  // Each kind gets the same code at index 3, so clearing too much would show in the last loop.
  for (int kind = 0; kind < SDF_AUTH_KINDS; ++kind) Grant(kind, 3, kCode);
  EXPECT_EQ(check_authcode_valid_by_type_fast(s_.get(), 27, 3, kOther), SDR_PRKRERR);
  EXPECT_FALSE(Granted(SDF_AUTH_RSA_ENC, 3));
  // The right code now gets SDR_NOTSUPPORT, not SDR_PRKRERR, because no grant is left to compare
  // with.
  EXPECT_EQ(check_authcode_valid_by_type_fast(s_.get(), 27, 3, kCode), SDR_NOTSUPPORT);
  // The other types keep their grants.
  for (uint32_t type : {2u, 10u, 11u, 26u, 30u})
    EXPECT_EQ(check_authcode_valid_by_type_fast(s_.get(), type, 3, kCode), 0) << type;
}

}  // namespace
