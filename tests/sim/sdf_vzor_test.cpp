// labels: sim;mp
// VQSDF_VZOR*: virtual key-manager instances through an SDF session,
// against the simulated key-management service. Oracles: the firmware's
// store dump (instances with mode and label) and its command trace.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "qlx_vzor.h"
#include "tests/sim/sdf_identity_support.h"

namespace {

using namespace qlx::test::sdf;

constexpr uint32_t kCreate = 0x900, kDestroy = 0x901, kUsage = 0x902, kAllUsage = 0x903;

class SdfVzor : public testing::Test {
 protected:
  size_t SentAll() const { return m_.Sent(kCreate) + m_.Sent(kDestroy) + m_.Sent(kUsage) + m_.Sent(kAllUsage); }
  bool HasInstance(const std::string &line) const { return m_.Dump().find(line + "\n") != std::string::npos; }
  SdfVendorMachine m_;
};

// Labels: 64 characters pass (the instance keeps 63), 65 are refused before
// anything is sent, an unterminated 64-byte label is read no further than
// its 64 bytes, and a NULL label takes any length.
TEST_F(SdfVzor, LabelsAndModes) {
  EXPECT_EQ(m_.InSession([&](void *s) -> std::string {
              std::string r;
              const std::string l64(64, 'L');
              // 64 label bytes, then bytes that are not the label, no NUL.
              std::vector<uint8_t> raw(96, 'Z');
              std::memset(raw.data(), 'U', 64);
              uint16_t vid = 0;
              const size_t before = SentAll();
              std::string log = Captured([&] {
                r += Check(VQSDF_VZORCreate(s, 0, nullptr, reinterpret_cast<uint8_t *>(raw.data()), 65, &vid) ==
                               SDR_INARGERR,
                           "65 accepted");
              });
              r += Check(Has(log, "pucLabel 65 is beyond of 64"), "65 message: " + log);
              r += Check(SentAll() == before && vid == 0, "65 sent something");

              r += Check(VQSDF_VZORCreate(s, 0, nullptr, (uint8_t *)l64.c_str(), 64, &vid) == SDR_OK, "64");
              r += Check(HasInstance("instance vid=" + std::to_string(vid) + " mode=0 label=" + l64.substr(0, 63)),
                         "64 label: " + m_.Dump());
              r += Check(VQSDF_VZORCreate(s, 0x101, nullptr, raw.data(), 64, &vid) == SDR_OK, "unterminated");
              r += Check(HasInstance("instance vid=" + std::to_string(vid) + " mode=1 label=" + std::string(63, 'U')),
                         "unterminated label / mode 0x101: " + m_.Dump());
              r += Check(VQSDF_VZORCreate(s, 1, nullptr, (uint8_t *)"short", 64, &vid) == SDR_OK, "short");
              r += Check(HasInstance("instance vid=" + std::to_string(vid) + " mode=1 label=short"), "short label");
              r += Check(VQSDF_VZORCreate(s, 0, nullptr, nullptr, 1000, &vid) == SDR_OK, "NULL label, length 1000");
              const uint16_t last = vid;
              log = Captured([&] { r += Check(VQSDF_VZORCreate(s, 2, nullptr, nullptr, 0, &vid) == SDR_EXT_MODE, "mode 2"); });
              r += Check(Has(log, "invalid vzor mode: 2") && Has(log, "vzor_create failed"), "mode 2 log: " + log);
              r += Check(vid == last, "a failed create gave a VID");
              r += Check(VQSDF_VZORCreate(s, 0, nullptr, nullptr, 0, nullptr) == SDR_INARGERR, "NULL VID out");
              return r;
            }),
            "");
}

// All usage: a NULL buffer gives the size (count x 328 + 8), exactly that
// size fills the buffer, one byte less is SDR_EXT_SIZE with the buffer
// untouched; one instance's usage and its destruction.
TEST_F(SdfVzor, UsageAndDestroy) {
  EXPECT_EQ(m_.InSession([&](void *s) -> std::string {
              std::string r;
              uint16_t a = 0, b = 0;
              r += Check(VQSDF_VZORCreate(s, 0, nullptr, nullptr, 0, &a) == SDR_OK, "create a");
              r += Check(VQSDF_VZORCreate(s, 1, nullptr, nullptr, 0, &b) == SDR_OK, "create b");
              uint32_t len = 0;
              r += Check(VQSDF_VZORGetAllKeyUsage(s, nullptr, &len) == SDR_OK, "size query");
              r += Check(len == 2 * VZOR_ALL_USAGE_REC + VZOR_ALL_USAGE_HEAD, "size " + std::to_string(len));
              std::vector<uint8_t> buf(len, 0xEE);
              uint32_t small = len - 1;
              r += Check(VQSDF_VZORGetAllKeyUsage(s, buf.data(), &small) == SDR_EXT_SIZE, "short buffer");
              r += Check(buf == std::vector<uint8_t>(len, 0xEE), "short buffer written");
              uint32_t exact = len;
              r += Check(VQSDF_VZORGetAllKeyUsage(s, buf.data(), &exact) == SDR_OK && exact == len, "exact");
              uint16_t count = 0;
              std::memcpy(&count, buf.data() + 2, 2);
              r += Check(count == 2, "count " + std::to_string(count));
              std::vector<uint8_t> one(VZOR_KEY_USAGE_LEN, 0xEE);
              r += Check(VQSDF_VZORGetKeyUsageByVid(s, a, one.data()) == SDR_OK, "usage by vid");
              r += Check(one != std::vector<uint8_t>(VZOR_KEY_USAGE_LEN, 0xEE), "usage not written");
              r += Check(VQSDF_VZORGetKeyUsageByVid(s, a, nullptr) == SDR_INARGERR, "NULL usage record");
              r += Check(VQSDF_VZORGetAllKeyUsage(s, nullptr, nullptr) == SDR_INARGERR, "NULL length");
              r += Check(VQSDF_VZORDestroy(s, b) == SDR_OK, "destroy");
              r += Check(!Has(m_.Dump(), "instance vid=" + std::to_string(b) + " "), "b still there");
              r += Check(Has(m_.Dump(), "instance vid=" + std::to_string(a) + " "), "a gone");
              return r;
            }),
            "");
}

// Bad handles: NULL, a record that only looks like a session (its first
// word is the handle magic), a device given as a session: SDR_INARGERR
// from every call and nothing sent.
TEST_F(SdfVzor, BadSessionSendsNothing) {
  EXPECT_EQ(m_.InSession([&](void *s) -> std::string {
              std::string r;
              void *device = static_cast<void **>(s)[1];
              uint64_t fake[64] = {0xA3B5C7D9E2F1A8B6ull};
              fake[1] = reinterpret_cast<uint64_t>(device);
              const size_t before = SentAll();
              for (void *h : {static_cast<void *>(nullptr), static_cast<void *>(fake), device}) {
                uint16_t vid = 0;
                uint32_t len = 0;
                uint8_t usage[VZOR_KEY_USAGE_LEN];
                const std::string log = Captured([&] {
                  r += Check(VQSDF_VZORCreate(h, 0, nullptr, nullptr, 0, &vid) == SDR_INARGERR, "create");
                  r += Check(VQSDF_VZORDestroy(h, 1) == SDR_INARGERR, "destroy");
                  r += Check(VQSDF_VZORGetKeyUsageByVid(h, 1, usage) == SDR_INARGERR, "usage");
                  r += Check(VQSDF_VZORGetAllKeyUsage(h, nullptr, &len) == SDR_INARGERR, "all usage");
                });
                r += Check(Has(log, h == nullptr ? "hSessionHandle is null" : "session handle is invalid"), log);
              }
              r += Check(SentAll() == before, "sent");
              return r;
            }),
            "");
}

}  // namespace
