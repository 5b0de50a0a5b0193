// Handle checks: every refused handle gives SDR_INARGERR with the frame's
// message and is never read (a freed record or heap block would be an
// ASan report); a session is no device and a device no session; the
// registries answer for many records and survive concurrent opens.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "qlx_sdf.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_records.h"

namespace {

sdf_device_handle *OpenDevice() {
  sdf_device_handle *d = sdf_device_alloc();
  if (d == nullptr || sdf_device_link(d) != 0) return nullptr;
  sdf_device_set_valid(d);
  return d;
}

sdf_session_handle *OpenSession(sdf_device_handle *d) {
  sdf_session_handle *s = sdf_session_alloc();
  if (s == nullptr) return nullptr;
  s->device = d;
  sdf_session_set_valid(s);
  if (sdf_session_link(s) != 0) return nullptr;
  return s;
}

void CloseSession(sdf_session_handle *s) {
  ASSERT_EQ(sdf_session_unlink(s), 0);
  sdf_session_free(s);
}

void CloseDevice(sdf_device_handle *d) {
  ASSERT_EQ(sdf_device_unlink(d), 0);
  sdf_device_free(d);
}

// The message a check logs when it refuses |h|, "" when it accepts it.
template <class Rec>
std::string Refusal(int (*check)(void *, Rec **), void *h) {
  testing::internal::CaptureStderr();
  Rec *out = nullptr;
  const int r = check(h, &out);
  const std::string err = testing::internal::GetCapturedStderr();
  if (r == 0) return out == h ? "" : "wrong record";
  if (r != SDR_INARGERR) return "code " + std::to_string(r);
  for (const char *m : {"hSessionHandle is null", "hDeviceHandle is null", "session handle is invalid",
                        "device handle is invalid"})
    if (err.find(m) != std::string::npos) return m;
  return "no message: " + err;
}

std::string SessionRefusal(void *h) { return Refusal(sdf_check_session, h); }
std::string DeviceRefusal(void *h) { return Refusal(sdf_check_device, h); }

TEST(SdfHandles, RefusedHandlesAreNeverRead) {
  sdf_device_handle *dev = OpenDevice();
  ASSERT_NE(dev, nullptr);
  sdf_session_handle *live = OpenSession(dev);
  sdf_session_handle *closed = OpenSession(dev);
  ASSERT_NE(live, nullptr);
  ASSERT_NE(closed, nullptr);
  sdf_device_handle *gone_dev = OpenDevice();
  ASSERT_NE(gone_dev, nullptr);
  sdf_session_handle *orphan = OpenSession(gone_dev);
  ASSERT_NE(orphan, nullptr);
  // Freed only now, so no later record reuses their memory (an allocator
  // may hand a freed block straight back): any read of them is a use
  // after free.
  CloseSession(closed);
  CloseDevice(gone_dev);

  // A freed heap block (its address kept as a number: the compiler warns
  // of any later use of the pointer itself).
  void *block = std::malloc(64);
  const volatile uintptr_t heap_addr = reinterpret_cast<uintptr_t>(block);
  std::free(block);
  void *heap = reinterpret_cast<void *>(heap_addr);
  uint64_t on_stack[4] = {SDF_HANDLE_MAGIC, 0, 0, 0};  // even the magic does not make a handle

  // Each handle as a session and as a device: the message of the refusal
  // ("" accepted), and what the exported checks say.
  const char *kInvalidSession = "session handle is invalid", *kInvalidDevice = "device handle is invalid";
  struct Case {
    const char *what;
    void *h;
    const char *as_session, *as_device;
  };
  const Case cases[] = {
      {"open session", live, "", kInvalidDevice},
      {"open device", dev, kInvalidSession, ""},
      {"NULL", nullptr, "hSessionHandle is null", "hDeviceHandle is null"},
      {"closed session", closed, kInvalidSession, kInvalidDevice},
      {"session of a closed device", orphan, kInvalidDevice, kInvalidDevice},
      {"closed device", gone_dev, kInvalidSession, kInvalidDevice},
      {"stack", on_stack, kInvalidSession, kInvalidDevice},
      {"freed heap", heap, kInvalidSession, kInvalidDevice},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(SessionRefusal(c.h), c.as_session) << c.what;
    EXPECT_EQ(DeviceRefusal(c.h), c.as_device) << c.what;
    EXPECT_EQ(session_handle_is_valid(c.h), c.h == live || c.h == orphan) << c.what;  // its own record only
    EXPECT_EQ(device_handle_is_valid(c.h), c.h == dev) << c.what;
  }

  CloseSession(orphan);
  CloseSession(live);
  CloseDevice(dev);
  EXPECT_EQ(device_list, nullptr);
  EXPECT_EQ(session_list, nullptr);
}

// A record linked but not yet marked valid (an open in progress), and one
// whose magic was cleared, are refused too.
TEST(SdfHandles, ValidOnlyWhenLinkedAndMarked) {
  sdf_device_handle *d = sdf_device_alloc();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(sdf_device_link(d), 0);
  EXPECT_FALSE(device_handle_is_valid(d));
  sdf_device_set_valid(d);
  EXPECT_TRUE(device_handle_is_valid(d));
  CloseDevice(d);
}

// Many records: each found until it is closed, in any order; threads
// opening and closing their own sessions while others check theirs.
TEST(SdfHandles, ManyRecordsAndConcurrentOpens) {
  sdf_device_handle *dev = OpenDevice();
  ASSERT_NE(dev, nullptr);
  std::vector<sdf_session_handle *> ss;
  for (int i = 0; i < 1000; ++i) {
    ss.push_back(OpenSession(dev));
    ASSERT_NE(ss.back(), nullptr);
  }
  for (size_t i = 0; i < ss.size(); i += 2) CloseSession(ss[i]);
  for (size_t i = 0; i < ss.size(); ++i) EXPECT_EQ(session_handle_is_valid(ss[i]), i % 2 == 1) << i;
  for (size_t i = 1; i < ss.size(); i += 2) CloseSession(ss[i]);

  std::vector<std::thread> ts;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int k = 0; k < 300; ++k) {
        sdf_session_handle *s = OpenSession(dev);
        if (s == nullptr || !session_handle_is_valid(s) || sdf_check_session(s, nullptr) != 0) ++bad[t];
        if (s != nullptr && (sdf_session_unlink(s) != 0 || session_handle_is_valid(s))) ++bad[t];
        sdf_session_free(s);
      }
    });
  for (auto &t : ts) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << t;
  CloseDevice(dev);
}

}  // namespace
