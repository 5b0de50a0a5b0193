// Grants and codes (get_key_authcode in both KEK modes), key-type checks,
// session-key types, the bitmap bit order and the authorisation field.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/cpu.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "sdf/sdf_keys.h"
#include "sdf/sdf_records.h"
#include "sdf/sdf_settings.h"

namespace {

struct SessionDeleter {
  void operator()(sdf_session_handle *s) const { sdf_session_free(s); }
};
using Session = std::unique_ptr<sdf_session_handle, SessionDeleter>;

void Grant(sdf_session_handle *s, int kind, uint32_t index, uint32_t code) {
  s->auth[kind].code[index] = code;
  set_bitmap_status(s->auth[kind].granted, index, 1);
}

uint32_t Word(const uint8_t *p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

struct UnifiedKek {
  explicit UnifiedKek(uint64_t on) : old(global_unified_kek_auth) { sdf_set_unified_kek_auth(on); }
  ~UnifiedKek() { sdf_set_unified_kek_auth(old); }
  uint64_t old;
};

TEST(SdfKeys, GetKeyAuthcode) {
  Session s(sdf_session_alloc());
  ASSERT_NE(s, nullptr);
  Grant(s.get(), SDF_AUTH_KEK, 7, 0x11111111);
  Grant(s.get(), SDF_AUTH_SM2_SIGN, 4096, 0x22222222);
  Grant(s.get(), SDF_AUTH_RSA_ENC, 3, 0x33333333);
  Grant(s.get(), SDF_AUTH_AIGIS_SIGN, 0, 0x44444444);
  struct Case {
    uint64_t unified;
    uint32_t index, type;
    int want;  // 0 none, 1 the default code, else the granted word
    uint32_t word;
  };
  const Case cases[] = {
      {1, 4096, 10, 2, 0x22222222},  // the last table entry
      {1, 4097, 10, 0, 0},           // beyond the table
      {1, 4097, 2, 0, 0},
      {1, 7, 2, 2, 0x11111111},      // KEK granted
      {0, 7, 2, 2, 0x11111111},
      {1, 8, 2, 0, 0},               // KEK without a grant, unified mode
      {0, 8, 2, 1, 0},               // ... outside it: the default code
      {1, 3, 27, 2, 0x33333333},
      {1, 3, 26, 0, 0},              // another type's grant does not count
      {1, 0, 30, 2, 0x44444444},
      {1, 5, 11, 0, 0},
      {0, 5, 31, 0, 0},              // not a key type with grants
      {0, 7, 0, 0, 0},
  };
  for (const Case &c : cases) {
    UnifiedKek mode(c.unified);
    const uint8_t *code = get_key_authcode(s.get(), c.index, c.type);
    const std::string what = std::to_string(c.type) + "/" + std::to_string(c.index) + " unified " +
                             std::to_string(c.unified);
    if (c.want == 0) {
      EXPECT_EQ(code, nullptr) << what;
    } else if (c.want == 1) {
      EXPECT_EQ(code, g_default_key_auth) << what;
    } else {
      ASSERT_NE(code, nullptr) << what;
      EXPECT_EQ(Word(code), c.word) << what;
    }
  }
  EXPECT_EQ(get_key_authcode(nullptr, 1, 2), nullptr);
}

TEST(SdfKeys, KeyTypesAndSessionKeyTypes) {
  for (uint32_t t : {2u, 10u, 11u, 26u, 27u, 30u}) EXPECT_EQ(check_keytype_is_valid(t), 0) << t;
  for (uint32_t t : {0u, 1u, 3u, 31u, 0x82u, 0xFFFFFFFFu}) EXPECT_EQ(check_keytype_is_valid(t), SDR_KEYTYPEERR) << t;
  struct Case {
    uint32_t bits, type;
  };
  const Case cases[] = {{0, 0x9F}, {128, 0x84}, {192, 0x85}, {256, 0x86}, {512, 0x9F}, {64, 0x9F}};
  for (const Case &c : cases) EXPECT_EQ(get_symkey_type(c.bits), c.type) << c.bits;
}

// Most significant bit first: bit 0 is 0x80 of byte 0, bit 9 is 0x40 of
// byte 1.
TEST(SdfKeys, BitmapOrder) {
  uint8_t bm[4] = {};
  set_bitmap_status(bm, 0, 1);
  set_bitmap_status(bm, 9, 0x100 | 1);
  set_bitmap_status(bm, 31, 0x7);
  EXPECT_EQ(bm[0], 0x80);
  EXPECT_EQ(bm[1], 0x40);
  EXPECT_EQ(bm[3], 0x01);
  set_bitmap_status(bm, 9, 0x100);  // low byte zero: cleared
  EXPECT_EQ(bm[1], 0x00);
  EXPECT_EQ(get_bitmap_status(bm, 0), 1);
  EXPECT_EQ(get_bitmap_status(bm, 1), 0);
  EXPECT_EQ(get_bitmap_status(bm, 31), 1);
  EXPECT_EQ(get_bitmap_status(nullptr, 0), 0);
}

struct Script {
  Script(const uint64_t *w, size_t n, size_t fail) { qlx_plat_rdrand_script(w, n, fail); }
  ~Script() { qlx_plat_rdrand_script(nullptr, 0, 0); }
};

TEST(SdfKeys, FillAuthInfo) {
  zor_auth_info a;
  std::memset(&a, 0xAB, sizeof a);
  const uint8_t code[4] = {1, 2, 3, 4};
  ASSERT_EQ(fill_auth_info(&a, code), 0);
  EXPECT_EQ(a.type, 1u);
  EXPECT_EQ(std::memcmp(a.code, code, 4), 0);
  EXPECT_EQ(a.reserved[0], 0xAB);  // the rest stays as the caller left it

  const uint64_t words[] = {0x5A6B7C8Du, 0x01020304u};
  {
    Script s(words, 2, 0);
    ASSERT_EQ(fill_auth_info(&a, nullptr), 0);
    EXPECT_EQ(Word(a.code), 0x5A6B7C8Du);
  }
  // A failed draw: SDR_RANDERR (never the random source's -9, which the
  // error map would turn into "not supported") and no code left behind.
  {
    Script s(words, 2, 1);
    std::memset(a.code, 0xCD, 4);
    EXPECT_EQ(fill_auth_info(&a, nullptr), SDR_RANDERR);
    EXPECT_EQ(Word(a.code), 0u);
  }
  EXPECT_EQ(fill_auth_info(nullptr, code), SDR_INARGERR);
}

}  // namespace
