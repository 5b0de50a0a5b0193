// Key-handle records without firmware: refused ids, the ownership lookup
// (another session's handle, a freed one, any pointer), a lock time-out
// that gives no handle and leaves the list as it was, KEK handles
// destroyed without a command, the argument checks of the slot helpers
// that come before any command, and the type-to-bits table.
#include <gtest/gtest.h>

#include <string>

#include "qlx_sdf.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_records.h"
#include "sdf/sdf_settings.h"

namespace {

const uint8_t kCode[4] = {9, 8, 7, 6};

class SdfKeyHandle : public testing::Test {
 protected:
  void SetUp() override {
    d_ = sdf_device_alloc();
    ASSERT_NE(d_, nullptr);
    ASSERT_EQ(sdf_device_link(d_), 0);
    sdf_device_set_valid(d_);
    ASSERT_EQ(SDF_OpenSession(d_, &a_), SDR_OK);
    ASSERT_EQ(SDF_OpenSession(d_, &b_), SDR_OK);
  }
  void TearDown() override {
    sdf_set_timeout_ms(0);
    EXPECT_EQ(SDF_CloseDevice(d_), SDR_OK);
  }
  std::string Log(const std::function<void()> &fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
  }
  sdf_device_handle *d_ = nullptr;
  void *a_ = nullptr, *b_ = nullptr;
};

TEST_F(SdfKeyHandle, RefusedIds) {
  struct Case {
    uint32_t id, sm4;
    const char *msg;
  } cases[] = {{0, 0, "session handle1 0x0 invalid"},
               {0xFFFFFF, 0, "session handle1 0xffffff invalid"},
               {0x84000001, 0x5, "session handle2 0x5 invalid"}};
  for (const Case &c : cases) {
    sdf_key_handle *k = reinterpret_cast<sdf_key_handle *>(1);
    const std::string log = Log([&] { k = new_KeyHandle(a_, c.id, c.sm4, 128, kCode, 4); });
    EXPECT_EQ(k, nullptr);
    EXPECT_NE(log.find(c.msg), std::string::npos) << log;
  }
  EXPECT_EQ(new_KeyHandle(a_, 0x84000001, 0, 128, kCode, 5), nullptr);
  // Sessions are found in the registry before they are read.
  int word = 0;
  EXPECT_EQ(new_KeyHandle(&word, 0x84000001, 0, 128, kCode, 4), nullptr);
  EXPECT_EQ(new_KeyHandle(d_, 0x84000001, 0, 128, kCode, 4), nullptr);
  EXPECT_EQ(get_SessionKey(&word, &word), nullptr);
  EXPECT_EQ(static_cast<sdf_session_handle *>(a_)->key_handles, nullptr);
}

TEST_F(SdfKeyHandle, OwnershipIsTheSessionsList) {
  sdf_key_handle *k = new_KeyHandle(a_, 0x02000007, 0x02000007, 128, kCode, 4);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->is_kek, 1u);
  EXPECT_EQ(k->owner, a_);
  EXPECT_EQ(get_SessionKey(a_, k), k);
  EXPECT_EQ(get_SessionKey(b_, k), nullptr);
  EXPECT_EQ(get_SessionKey(a_, nullptr), nullptr);
  int word = 0;
  EXPECT_EQ(get_SessionKey(a_, &word), nullptr);
  // Another session's handle and any pointer: refused before anything.
  std::string log = Log([&] { EXPECT_EQ(SDF_DestroyKey(b_, k), SDR_INARGERR); });
  EXPECT_NE(log.find("hKeyHandle is not exist"), std::string::npos) << log;
  log = Log([&] { EXPECT_EQ(SDF_DestroyKey(a_, nullptr), SDR_INARGERR); });
  EXPECT_NE(log.find("hKeyHandle invalid"), std::string::npos) << log;
  EXPECT_EQ(SDF_DestroyKey(nullptr, k), SDR_INARGERR);
  // A KEK handle's destruction frees the record only (no firmware here).
  EXPECT_EQ(SDF_DestroyKey(a_, k), SDR_OK);
  // Freed: found nowhere, never read.
  EXPECT_EQ(get_SessionKey(a_, k), nullptr);
  log = Log([&] { EXPECT_EQ(SDF_DestroyKey(a_, k), SDR_INARGERR); });
  EXPECT_NE(log.find("hKeyHandle is not exist"), std::string::npos) << log;
}

TEST_F(SdfKeyHandle, ListKeepsEveryHandleOnce) {
  sdf_key_handle *ks[4];
  for (uint32_t i = 0; i < 4; ++i) {
    ks[i] = new_KeyHandle(a_, 0x02000010 + i, 0, 128, kCode, 4);
    ASSERT_NE(ks[i], nullptr);
  }
  auto *s = static_cast<sdf_session_handle *>(a_);
  EXPECT_EQ(s->key_handles, ks[3]);
  // Out of the middle, then the head, then the tail.
  for (int i : {1, 3, 0}) ASSERT_EQ(SDF_DestroyKey(a_, ks[i]), SDR_OK);
  EXPECT_EQ(s->key_handles, ks[2]);
  EXPECT_EQ(ks[2]->next, nullptr);
  EXPECT_EQ(ks[2]->pprev, &s->key_handles);
}

TEST_F(SdfKeyHandle, LockTimeOutGivesNoHandle) {
  auto *s = static_cast<sdf_session_handle *>(a_);
  sdf_key_handle *first = new_KeyHandle(a_, 0x02000001, 0, 128, kCode, 4);
  ASSERT_NE(first, nullptr);
  sdf_set_timeout_ms(20);
  s->key_lock = 1;  // held by nobody who gives it back
  sdf_key_handle *k = reinterpret_cast<sdf_key_handle *>(1);
  const std::string log = Log([&] { k = new_KeyHandle(a_, 0x02000002, 0, 128, kCode, 4); });
  s->key_lock = 0;
  EXPECT_EQ(k, nullptr);
  EXPECT_NE(log.find("lock timeout"), std::string::npos) << log;
  EXPECT_EQ(s->key_handles, first);
  EXPECT_EQ(first->next, nullptr);
}

TEST_F(SdfKeyHandle, SlotHelpersRefuseBeforeAnyCommand) {
  zor_key_blob blob{};
  // No firmware is attached: these results come before any command.
  EXPECT_EQ(sessionkey_sm4_import(static_cast<sdf_session_handle *>(a_), 0x02000001, &blob, kCode, nullptr), -1);
  uint32_t id = 0;
  EXPECT_EQ(copy_to_sessionkey_sm4(0x84000001, kCode, nullptr, nullptr), SDR_INARGERR);
  EXPECT_EQ(copy_to_sessionkey_sm4(0x84000001, nullptr, nullptr, &id), SDR_INARGERR);
  for (uint32_t type : {0x85u, 0x86u, 0x89u, 0x9Fu}) {
    const std::string log = Log([&] { EXPECT_EQ(copy_to_sessionkey_sm4(type << 24 | 1, kCode, nullptr, &id), SDR_INARGERR); });
    EXPECT_NE(log.find("doesn't support copying to sm4 session key"), std::string::npos) << log;
  }
  EXPECT_EQ(id, 0u);
}

TEST(SdfKeyBits, TypeTable) {
  const struct {
    uint32_t type, bits;
  } cases[] = {{0x82, 128}, {0x83, 0}, {0x84, 128}, {0x85, 192}, {0x86, 256}, {0x81, 0}, {0x87, 0}, {0x9F, 0}, {0x02, 0}};
  for (const auto &c : cases) EXPECT_EQ(get_symkey_bits(c.type), c.bits) << std::hex << c.type;
}

}  // namespace
