// Sessions on a device record of the registry (no firmware): argument and
// handle refusals with their messages, a fresh session without grants or
// state (also in memory a closed session used), the device's list order
// and count, closing a device closes its sessions, key handles destroyed
// with their session, and 8 threads opening and closing sessions on one
// device.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "qlx_sdf.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_keys.h"
#include "sdf/sdf_records.h"
#include "sdf/sdf_settings.h"

namespace {

const uint8_t kCode[4] = {1, 2, 3, 4};

// A device record as device open leaves it (no firmware behind it).
sdf_device_handle *Device() {
  sdf_device_handle *d = sdf_device_alloc();
  if (d == nullptr || sdf_device_link(d) != 0) return nullptr;
  sdf_device_set_valid(d);
  return d;
}

std::string Logged(int *rc, void *dev, void **out) {
  testing::internal::CaptureStderr();
  *rc = SDF_OpenSession(dev, out);
  return testing::internal::GetCapturedStderr();
}

class SdfSession : public testing::Test {
 protected:
  void SetUp() override {
    d_ = Device();
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    if (device_handle_is_valid(d_)) {
      EXPECT_EQ(SDF_CloseDevice(d_), SDR_OK);
    }
  }
  sdf_device_handle *d_ = nullptr;
};

TEST_F(SdfSession, RefusalsInOrder) {
  void *live = nullptr;
  ASSERT_EQ(SDF_OpenSession(d_, &live), SDR_OK);
  void *garbage = reinterpret_cast<void *>(0x5a5a5a5a5a50);
  int stack_word = 0;
  struct Case {
    const char *what;
    void *dev;
    void **out;
    void *out_value;
    const char *msg;
  } cases[] = {
      {"null device", nullptr, &garbage, nullptr, "hDeviceHandle or phSessionHandle is null"},
      {"null out", d_, nullptr, nullptr, "hDeviceHandle or phSessionHandle is null"},
      {"a stack word as device", &stack_word, &garbage, nullptr, "device handle is invalid"},
      {"a session as device", live, &garbage, nullptr, "device handle is invalid"},
      {"out holds a live session", d_, nullptr, live, "session handle is already open"},
  };
  for (Case &c : cases) {
    void *slot = c.out_value;
    void **out = c.out == nullptr && c.out_value != nullptr ? &slot : c.out;
    void *before = out == nullptr ? nullptr : *out;
    int rc = 0;
    const std::string log = Logged(&rc, c.dev, out);
    EXPECT_EQ(rc, SDR_INARGERR) << c.what;
    EXPECT_NE(log.find(c.msg), std::string::npos) << c.what << ": " << log;
    if (out != nullptr) {
      EXPECT_EQ(*out, before) << c.what;
    }
  }
  EXPECT_EQ(d_->session_count, 1u);
  EXPECT_TRUE(session_handle_is_valid(live));
  EXPECT_EQ(SDF_CloseSession(live), SDR_OK);
}

TEST_F(SdfSession, UninitialisedOrFreedOutVariablesAreOnlyLookedUp) {
  void *closed = nullptr;
  ASSERT_EQ(SDF_OpenSession(d_, &closed), SDR_OK);
  ASSERT_EQ(SDF_CloseSession(closed), SDR_OK);
  for (void *v : {closed, reinterpret_cast<void *>(0x10), reinterpret_cast<void *>(~uintptr_t{0} & ~uintptr_t{7})}) {
    void *h = v;
    ASSERT_EQ(SDF_OpenSession(d_, &h), SDR_OK);
    EXPECT_TRUE(session_handle_is_valid(h));
    EXPECT_EQ(SDF_CloseSession(h), SDR_OK);
  }
}

TEST_F(SdfSession, FreshSessionHoldsNothing) {
  sdf_set_unified_kek_auth(1);
  // A session that held grants and cached keys, closed: the next one may
  // get its memory.
  void *old = nullptr;
  ASSERT_EQ(SDF_OpenSession(d_, &old), SDR_OK);
  auto *o = static_cast<sdf_session_handle *>(old);
  for (int kind = 0; kind < SDF_AUTH_KINDS; ++kind)
    for (uint32_t i : {0u, 1u, 77u, 4096u}) {
      o->auth[kind].code[i] = 0x11223344;
      set_bitmap_status(o->auth[kind].granted, i, 1);
    }
  set_bitmap_status(o->sm2_sign_prikey_valid, 9, 1);
  o->hash_ctx.state = SDF_CTX_READY;
  o->authenc_ctx.steps = 3;
  ASSERT_EQ(SDF_CloseSession(old), SDR_OK);

  void *h = nullptr;
  ASSERT_EQ(SDF_OpenSession(d_, &h), SDR_OK);
  auto *s = static_cast<sdf_session_handle *>(h);
  for (uint32_t type : {2u, 10u, 11u, 26u, 27u, 30u})
    for (uint32_t i = 0; i <= KEY_INTERNAL_MAX_NUM; ++i)
      ASSERT_EQ(get_key_authcode(s, i, type), nullptr) << type << " " << i;
  for (const uint8_t *bm : {s->rsa_enc_pubkey_valid, s->rsa_sign_pubkey_valid})
    for (uint32_t i = 0; i < SDF_RSA_CACHE_SLOTS; ++i) ASSERT_EQ(get_bitmap_status(bm, i), 0);
  for (const uint8_t *bm : {s->ecc_enc_pubkey_valid, s->ecc_sign_pubkey_valid, s->sm2_sign_prikey_valid,
                            s->sm2_enc_prikey_valid})
    for (uint32_t i = 0; i < SDF_KEY_SLOTS; ++i) ASSERT_EQ(get_bitmap_status(bm, i), 0);
  const uint32_t states[] = {s->hash_ctx.state, s->authenc_ctx.state, s->authenc_ctx.steps, s->authdec_ctx.state,
                             s->authdec_ctx.steps, s->enc_ctx.state, s->dec_ctx.state, s->mac_ctx.sym.state,
                             s->hmac_ctx.state};
  for (uint32_t v : states) EXPECT_EQ(v, 0u);
  EXPECT_EQ(s->key_handles, nullptr);
  EXPECT_EQ(s->key_lock, 0u);
  EXPECT_EQ(s->device, d_);
  EXPECT_EQ(SDF_CloseSession(h), SDR_OK);
}

TEST_F(SdfSession, DeviceListOrderAndClose) {
  void *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(SDF_OpenSession(d_, &a), SDR_OK);
  ASSERT_EQ(SDF_OpenSession(d_, &b), SDR_OK);
  EXPECT_EQ(d_->session_head, b);
  EXPECT_EQ(d_->session_count, 2u);
  ASSERT_EQ(SDF_CloseSession(a), SDR_OK);
  EXPECT_EQ(d_->session_head, b);
  EXPECT_EQ(d_->session_count, 1u);
  EXPECT_TRUE(session_handle_is_valid(b));
  EXPECT_FALSE(session_handle_is_valid(a));
  // Closing the device closes the rest; none stays valid.
  ASSERT_EQ(SDF_OpenSession(d_, &a), SDR_OK);
  ASSERT_EQ(SDF_OpenSession(d_, &c), SDR_OK);
  EXPECT_EQ(d_->session_count, 3u);
  ASSERT_EQ(SDF_CloseDevice(d_), SDR_OK);
  for (void *s : {a, b, c}) EXPECT_FALSE(session_handle_is_valid(s));
  EXPECT_FALSE(device_handle_is_valid(d_));
  EXPECT_EQ(session_list, nullptr);
  // A closed handle is refused, not read.
  EXPECT_EQ(SDF_CloseSession(a), SDR_INARGERR);
  EXPECT_EQ(SDF_CloseDevice(d_), SDR_INARGERR);
}

TEST_F(SdfSession, CloseDestroysKekHandlesWithoutFirmware) {
  void *h = nullptr;
  ASSERT_EQ(SDF_OpenSession(d_, &h), SDR_OK);
  // KEK handles own no slot: destroying them sends nothing (there is no
  // firmware here to answer).
  for (uint32_t index : {1u, 2u, 3u}) {
    const uint32_t id = (0x02u << 24) | index;
    ASSERT_NE(new_KeyHandle(h, id, id, 128, kCode, 4), nullptr);
  }
  EXPECT_EQ(SDF_CloseSession(h), SDR_OK);
  EXPECT_FALSE(session_handle_is_valid(h));
}

// The registry's write lock refused (this thread holds it: EDEADLK).
TEST_F(SdfSession, RegistryLockFailures) {
  void *kept = nullptr;
  ASSERT_EQ(SDF_OpenSession(d_, &kept), SDR_OK);
  ASSERT_EQ(pthread_rwlock_wrlock(&global_session_rwlock), 0);
  void *h = nullptr;
  int rc = 0;
  std::string log = Logged(&rc, d_, &h);
  EXPECT_EQ(rc, SDR_EXT_TIMEOUT);
  EXPECT_NE(log.find("add_SessionHandle failed"), std::string::npos) << log;
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(d_->session_count, 1u);
  EXPECT_EQ(d_->session_head, kept);
  // A close that fails on the process-wide unlink leaves the session
  // valid, already off its device's list...
  testing::internal::CaptureStderr();
  rc = SDF_CloseSession(kept);
  log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(pthread_rwlock_unlock(&global_session_rwlock), 0);
  EXPECT_EQ(rc, SDR_HARDFAIL);
  EXPECT_NE(log.find("remove_SessionHandle failed"), std::string::npos) << log;
  EXPECT_TRUE(session_handle_is_valid(kept));
  EXPECT_EQ(d_->session_count, 0u);
  EXPECT_EQ(d_->session_head, nullptr);
  // ... and the repeated close takes it off the device's list no second time.
  void *other = nullptr;
  ASSERT_EQ(SDF_OpenSession(d_, &other), SDR_OK);
  EXPECT_EQ(SDF_CloseSession(kept), SDR_OK);
  EXPECT_EQ(d_->session_count, 1u);
  EXPECT_EQ(d_->session_head, other);
  EXPECT_EQ(SDF_CloseSession(other), SDR_OK);
  EXPECT_EQ(d_->session_count, 0u);
}

TEST_F(SdfSession, EightThreadsOpenAndClose) {
  std::vector<std::thread> ts;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([this, t, &failures] {
      for (int i = 0; i < 100; ++i) {
        void *h = nullptr;
        if (SDF_OpenSession(d_, &h) != SDR_OK || !session_handle_is_valid(h) || SDF_CloseSession(h) != SDR_OK)
          ++failures[t];
      }
    });
  for (auto &t : ts) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  EXPECT_EQ(d_->session_count, 0u);
  EXPECT_EQ(d_->session_head, nullptr);
  EXPECT_EQ(session_list, nullptr);
}

}  // namespace
