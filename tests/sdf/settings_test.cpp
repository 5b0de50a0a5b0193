// Settings that concurrent device opens write and every call reads: the
// time-out with its default, and writers racing readers (a data race a
// thread-sanitizer build reports if any access is not atomic).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sdf/sdf_keys.h"
#include "sdf/sdf_records.h"
#include "sdf/sdf_settings.h"

namespace {

TEST(SdfSettings, TimeoutDefault) {
  const uint64_t old = global_sdf_timeout;
  sdf_set_timeout_ms(0);
  EXPECT_EQ(sdf_timeout_ms(), 10000u);
  sdf_set_timeout_ms(2500);
  EXPECT_EQ(sdf_timeout_ms(), 2500u);
  sdf_set_timeout_ms(old);
}

TEST(SdfSettings, OpensWriteWhileCallsRead) {
  sdf_session_handle *s = sdf_session_alloc();
  ASSERT_NE(s, nullptr);
  const uint64_t old_unified = global_unified_kek_auth;
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int w = 0; w < 2; ++w)
    ts.emplace_back([&, w] {
      for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        sdf_set_timeout_ms(i % 3 == 0 ? 0 : 1000 + i % 7);
        sdf_set_key_cache(i & 1);
        sdf_set_unified_kek_auth((i >> 1) & 1);
        sdf_set_auth_check_runtime(w);
        sdf_set_fw_version(2000 + i % 500);
      }
    });
  uint64_t seen_default = 0, bad = 0;
  for (int i = 0; i < 200000; ++i) {
    const uint64_t t = sdf_timeout_ms();
    if (t == 10000) ++seen_default;
    if (t != 10000 && (t < 1000 || t > 1006)) ++bad;
    const uint8_t *c = get_key_authcode(s, 1, 2);  // reads the KEK mode
    if (c != nullptr && c != g_default_key_auth) ++bad;
    (void)sdf_key_cache_on();
    (void)sdf_auth_check_runtime_on();
    if (sdf_fw_version() != 0 && sdf_fw_version() < 2000) ++bad;
  }
  stop = true;
  for (auto &t : ts) t.join();
  EXPECT_EQ(bad, 0u);
  sdf_set_unified_kek_auth(old_unified);
  sdf_session_free(s);
}

}  // namespace
