// labels: sim;mp
// SDF_ImportKey against the simulated key-management service: 16, 24, 32
// and 10 bytes (the slot types, the SM4 twin of a 16-byte key, the value
// in the store equal to the caller's bytes), a single non-zero byte, the
// refusals before any command (33 bytes, all zero, missing arguments),
// and a failure of either request or of the whole batch leaving no slot
// and no handle. Oracles: the simulator's store dump and its trace.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_records.h"
#include "tests/sim/psp_support/psp_client.h"
#include "tests/sim/sdf_open_support.h"

namespace {

using qlx::test::SimMachine;
using namespace qlx::test::sdf;
using qlx::test::psp::Count;

// Imports keys through SDF_ImportKey and judges the result from two sides: the return code and
// handle the caller sees, and the simulator's store dump and command trace. WithSession opens a
// device and a session, runs a test's lambda and hands back an error text, where an empty string
// means success. The lambdas gather mismatches in that text, so one run can report several. Dump
// and Frames both go through Ctl, and a test that counts commands must take the count before the
// call and compare afterwards.
class SdfImportKey : public testing::Test {
 protected:
  SdfImportKey() : m_(SdfMachine(2300, false)) { WriteFile(m_, "/etc/qlx_config", GoodConfig()); }
  // A failed control command comes back as ordinary text, so it shows up in whatever the caller
  // compares or prints.
  std::string Ctl(const std::string &line) const {
    std::string r;
    if (m_.Ctl(line, &r) != 0) return "ctl failed: " + line;
    return r;
  }
  std::string Dump() const { return Ctl("psp km dump secrets"); }
  // The space after the number stops a longer one from matching: "sub=0x1102 " does not count
  // "sub=0x11020 ".
  size_t Frames(const std::string &sub) const { return Count(Ctl("psp km trace 1024"), "sub=" + sub + " "); }
  std::string WithSession(const std::function<std::string(void *s)> &fn) {
    return InChild([&]() -> std::string {
      void *d = nullptr, *s = nullptr;
      if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
      // An error from fn is returned at once, so the close is checked after a clean run and cannot
      // hide the first error.
      const std::string r = fn(s);
      if (!r.empty()) return r;
      return SDF_CloseDevice(d) != SDR_OK ? "close" : "";
    });
  }
  SimMachine m_;
};

TEST_F(SdfImportKey, LengthsGiveTypesAndTwins) {
  // type is the top byte of the key id. The 10-byte and 1-byte rows share 0x9F, and only the
  // 16-byte row expects a twin.
  struct Case {
    uint32_t len, type;
    bool twin;
  } cases[] = {{16, 0x84, true}, {24, 0x85, false}, {32, 0x86, false}, {10, 0x9F, false}, {1, 0x9F, false}};
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::string errors;
              for (const Case &c : cases) {
                const std::string at = std::to_string(c.len) + " bytes: ";
                std::vector<uint8_t> key(c.len);
                // The step 7 is odd, so no byte repeats within 32 positions even after wrapping
                // (the last is 0x31 + 217 = 266, stored as 0x0a). A shifted or cut value therefore
                // cannot compare equal.
                for (uint32_t i = 0; i < c.len; ++i) key[i] = static_cast<uint8_t>(0x31 + 7 * i);
                const size_t frames = Frames("0x1102");
                void *h = reinterpret_cast<void *>(1);
                if (SDF_ImportKey(s, key.data(), c.len, &h) != SDR_OK || h == nullptr) {
                  errors += at + "refused\n";
                  continue;
                }
                // The 16-byte row makes two store keys and still expects one more frame, because
                // both requests travel in one batch.
                if (Frames("0x1102") != frames + 1) errors += at + "not one command\n";
                const auto *k = static_cast<const sdf_key_handle *>(h);
                // For 24 bytes this wants 192 bits and an id of the form 0x85xxxxxx.
                if (k->bits != c.len * 8 || (k->key_id >> 24) != c.type) errors += at + "bits or type\n";
                const std::string dump = Dump();
                if (StoreMaterialHex(dump, k->key_id) != HexOf(key.data(), key.size())) errors += at + "value " + dump;
                // An sm4_key_id of 0 means no twin, so a missing twin and an unexpected one both
                // fail here.
                if (c.twin != (k->sm4_key_id != 0)) errors += at + "twin\n";
                // The twin is a separate store key of type 0x82 that must hold the same 16 bytes.
                if (c.twin && ((k->sm4_key_id >> 24) != 0x82 || StoreMaterialHex(dump, k->sm4_key_id) != HexOf(key.data(), 16)))
                  errors += at + "twin value " + dump;
                if (SDF_DestroyKey(s, h) != SDR_OK) errors += at + "destroy\n";
              }
              // The handles were destroyed one by one, so a count above 0 means a slot, such as a
              // twin's, outlived its handle.
              return errors + (SessionKeyCount(Dump()) == 0 ? "" : "slots left\n");
            }),
            "");
}

TEST_F(SdfImportKey, OneNonZeroByteIsAccepted) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              uint8_t key[16] = {};
              // The non-zero byte is the last one, so a zero check that stops early would refuse
              // this key.
              key[15] = 1;
              void *h = nullptr;
              if (SDF_ImportKey(s, key, sizeof key, &h) != SDR_OK) return "refused";
              return StoreMaterialHex(Dump(), static_cast<sdf_key_handle *>(h)->key_id) == HexOf(key, 16) ? "" : "value";
            }),
            "");
}

TEST_F(SdfImportKey, RefusedBeforeAnyCommand) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              // The buffer really has 33 bytes, so the over-long row passes readable memory and is
              // refused for its length alone.
              uint8_t key[33];
              std::memset(key, 0x5a, sizeof key);
              const uint8_t zero[16] = {};
              int bogus = 0;
              struct Case {
                const char *what;
                void *session;
                const uint8_t *key;
                uint32_t len;
                bool out;
                int rc;
              } cases[] = {
                  {"33 bytes", s, key, 33, true, SDR_INARGERR},   {"all zero", s, zero, 16, true, SDR_INARGERR},
                  {"no key", s, nullptr, 16, true, SDR_INARGERR}, {"length 0", s, key, 0, true, SDR_INARGERR},
                  {"no out", s, key, 16, false, SDR_OUTARGERR},   {"no session", nullptr, key, 16, true, SDR_INARGERR},
                  {"bad session", &bogus, key, 16, true, SDR_INARGERR},
              };
              std::string errors;
              // One count before the loop covers the whole table; no row may raise it.
              const size_t frames = Frames("0x1102");
              for (const Case &c : cases) {
                // The value 1 tells an output that was cleared from one that was not touched.
                void *h = reinterpret_cast<void *>(1);
                const int rc = SDF_ImportKey(c.session, const_cast<uint8_t *>(c.key), c.len, c.out ? &h : nullptr);
                if (rc != c.rc) errors += std::string(c.what) + ": " + std::to_string(rc) + "\n";
                if (c.out && h != nullptr) errors += std::string(c.what) + ": handle output not cleared\n";
              }
              if (Frames("0x1102") != frames) errors += "a command was sent\n";
              return errors;
            }),
            "");
}

TEST_F(SdfImportKey, FailuresLeaveNoSlotAndNoHandle) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::string errors;
              // The first or second request refused (37: wrong code), or the
              // whole frame failing.
              const char *injections[] = {"psp km rstatus 0x1102 1 0 37", "psp km rstatus 0x1102 1 1 37",
                                          "psp km status 0x1102 1 5"};
              // 16 bytes is the length that needs two requests, which gives the second injection
              // something to refuse.
              uint8_t key[16];
              std::memset(key, 0x42, sizeof key);
              for (const char *inj : injections) {
                // The failure has to be armed before the import it is meant for.
                Ctl(inj);
                void *h = reinterpret_cast<void *>(1);
                if (SDF_ImportKey(s, key, sizeof key, &h) == SDR_OK) errors += std::string(inj) + ": passed\n";
                if (h != nullptr) errors += std::string(inj) + ": a handle\n";
                // The session keeps its own list of handles, so a null output alone would not show
                // that nothing was linked in.
                if (sdf_key_handles_first(static_cast<sdf_session_handle *>(s)) != nullptr)
                  errors += std::string(inj) + ": a handle in the session\n";
                // When the second request is refused, the first may already have made its slot,
                // which must be gone too.
                if (SessionKeyCount(Dump()) != 0) errors += std::string(inj) + ": slots left " + Dump();
              }
              return errors;
            }),
            "");
}

}  // namespace
