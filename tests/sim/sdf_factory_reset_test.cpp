// labels: sim;mp
// The factory reset against the simulated key store: a key of every type
// seeded, then which are left (the store dump) across the firmware builds
// and processor models that gate the key classes; configuration items 0
// and 1 back to 0; a changed system password back to the default one; a
// failure injected at each step and the reset repeated with the same
// password; the key copies of every session's handles wiped; the build
// gate; the self check. Oracles: the store dump and the firmware's
// configuration answers.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "psp/psp_config.h"
#include "qlx_sdf.h"
#include "qlx_zor_dev.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_settings.h"
#include "sdf/sdf_sysauth.h"
#include "tests/sim/sdf_key_support.h"

namespace {

using namespace qlx::test::sdf;

// 17 characters long. The wrong-password case further down passes that length as a literal, so the
// two must change together.
const std::string kNewSys = "changed-system-pw";
// The type is the top byte of a key id: type 0x82 is seeded as key 0x82000001.
constexpr uint8_t kTypes[] = {0x02, 0x0A, 0x0B, 0x1A, 0x1B, 0x1E, 0x82, 0x84,
                              0x85, 0x86, 0x87, 0x89, 0x8F, 0x90, 0x91, 0x9F};

// Only the firmware build and the processor model vary; the tests that use this keep the rest of
// the machine the same.
std::string Machine(uint32_t fw, int model) {
  return R"({"cpu": {"hypervisor": false, "family": 24, "model": )" + std::to_string(model) +
         R"(}, "psp": {"fw_build": )" + std::to_string(fw) + R"(, "offset_mode": true, "chip_id": "a1b2c3d4"}})";
}

// The key classes a reset clears on build |fw|, model |model|, with DMA
// heap pages of |page| bytes.
std::set<uint8_t> Cleared(uint32_t fw, int model, uint64_t page) {
  // These ten go on every build. Of the sixteen seeded types, five more depend on the gates below,
  // and 0x9F is in no set, so it must survive each reset.
  std::set<uint8_t> c{0x02, 0x0A, 0x0B, 0x1A, 0x1B, 0x82, 0x89, 0x84, 0x86, 0x90};
  // Both conditions are needed: build 2352 with model 4 clears the type, while build 2351 with
  // model 4 and build 2352 with model 3 keep it.
  if (model > 3 && fw >= 2352) c.insert(0x1E);
  // Applies up to build 2067, and only when the heap pages are not 2 MiB. This is why the test has
  // to learn the page size from the running library.
  if (fw <= 2067 && page != (2ull << 20)) c.insert({0x85, 0x87, 0x8F, 0x91});
  return c;
}

// The system password |from| changed to |to| (the firmware command).
int SetSys(void *, const std::string &from, const std::string &to) {
  zor_auth_info a, b;
  // The old and the new password are each turned into an authorisation, and the change is sent
  // only if both succeed. The first failing code is returned.
  int rc = sdf_sys_auth(Pw(from), static_cast<uint32_t>(from.size()), &a);
  if (rc == 0) rc = sdf_sys_auth(Pw(to), static_cast<uint32_t>(to.size()), &b);
  return rc == 0 ? zor_change_sysauth(0, &a, &b) : rc;
}

std::string ConfigItems(uint8_t want) {
  std::string e;
  for (uint32_t item : {0u, 1u}) {
    // The first byte starts as 0xEE, so an answer that writes nothing can't pass for 0. The first
    // query, with no buffer, asks for the length, which is checked against the buffer before the
    // second query fills it.
    uint8_t buf[64] = {0xEE};
    uint32_t len = 0;
    if (zor_device_config_show(item, nullptr, &len) != 0 || len == 0 || len > sizeof buf ||
        zor_device_config_show(item, buf, &len) != 0 || buf[0] != want)
      e += "item " + std::to_string(item) + " is not " + std::to_string(want) + "\n";
  }
  return e;
}

// Authorises with SysPw(), so it has to run before a test changes the system password. After a
// failure the remaining items are not sent.
int SetItems(uint8_t v) {
  zor_auth_info a;
  int rc = sdf_sys_auth(SysPw(), kSysLen, &a);
  for (uint32_t item : {0u, 1u})
    if (rc == 0) rc = zor_device_config_set(&a, item, &v, 1);
  return rc;
}

class SdfFactoryReset : public SdfKeyFixture, public testing::WithParamInterface<std::pair<uint32_t, int>> {
 protected:
  SdfFactoryReset() : SdfKeyFixture(Machine(GetParam().first, GetParam().second), "on") {}
  // Returns void because ASSERT_EQ requires it. The keys all have the same material; only the type
  // in the id differs.
  void SeedAll() {
    for (uint8_t t : kTypes) {
      char id[16];
      std::snprintf(id, sizeof id, "0x%02x000001", t);
      ASSERT_EQ(Ctl(std::string("psp km seed 0 ") + id + " 00112233445566778899aabbccddeeff 01020304"), "") << id;
    }
  }
};

TEST_P(SdfFactoryReset, ClearsTheGatedClasses) {
  const auto [fw, model] = GetParam();
  SeedAll();
  // The child reports the DMA heap's page size first (one line).
  std::string r = WithSession([&](void *s) -> std::string {
              const std::string page = std::to_string(g_psp_config->heap.page_size) + "\n";
              // The items are set to 1 first, so that reading 0 afterwards proves the reset
              // changed them.
              if (SetItems(1) != 0) return page + "set items";
              // With the password changed, the reset must accept the new one and bring the default
              // one back.
              if (SetSys(s, g_default_sys_password, kNewSys) != SDR_OK) return page + "change system password";
              if (int rc = VQSDF_DeviceFactoryReset(s, Pw(kNewSys), static_cast<uint32_t>(kNewSys.size()));
                  rc != SDR_OK)
                return page + "reset " + std::to_string(rc);
              std::string e = page + ConfigItems(0);
              // The default password is the system password again.
              if (SetSys(s, g_default_sys_password, kNewSys) != SDR_OK) e += "default password refused\n";
              // Undoes the change made just above to prove the default password works, so the
              // machine ends with the default again.
              if (SetSys(s, kNewSys, g_default_sys_password) != SDR_OK) e += "change back\n";
              if (VQSDF_SelfCheck(s) != SDR_OK) e += "self check\n";
              return e;
            });
  // Every return in the session starts with the page size line, early failures included, so it can
  // be split off first. "2097152\n" gives a page size of 2097152 and an empty rest, which means
  // success.
  const size_t nl = r.find('\n');
  ASSERT_NE(nl, std::string::npos) << r;
  const uint64_t page = std::stoull(r.substr(0, nl));
  EXPECT_EQ(r.substr(nl + 1), "");
  const std::string dump = Dump();
  const std::set<uint8_t> cleared = Cleared(fw, model, page);
  for (uint8_t t : kTypes) {
    char id[32];
    // Written without a leading zero, unlike the seeding id: type 0x0A is looked up as
    // "key=0xa000001 ". The space at the end stops a match on a longer id.
    std::snprintf(id, sizeof id, "key=0x%x000001 ", t);
    // Compares two truths, so it fails both when a key that should be cleared is left and when one
    // that should stay is gone.
    EXPECT_EQ(dump.find(id) == std::string::npos, cleared.count(t) != 0) << "type 0x" << std::hex << int{t};
  }
}

// The pairs stand on both sides of each gate: builds 2067 and 2068, builds 2351 and 2352, and
// models 4 and 3 on build 2352.
INSTANTIATE_TEST_SUITE_P(Gates, SdfFactoryReset,
                         testing::Values(std::make_pair(2067u, 4), std::make_pair(2068u, 4), std::make_pair(2351u, 4),
                                         std::make_pair(2352u, 4), std::make_pair(2352u, 3)));

class SdfFactoryResetSteps : public SdfKeyFixture {};

// A failure at each firmware step; the reset repeated with the same
// password then succeeds.
TEST_F(SdfFactoryResetSteps, RepeatAfterAFailedStep) {
  // The inject text is put into the control command, so the first step sends "psp km status 0x1106
  // 1 7".
  struct Step {
    const char *name, *inject;
  };
  const Step steps[] = {
      {"destroy all", "0x1106 1"},  {"item 0", "0x100b 1"},   {"item 1", "0x100b 2"},
      {"internal classes", "0x1106 2"}, {"application classes", "0x1106 3"}, {"system code", "0x1009 1"},
  };
  // The steps share one machine, so each has to end with the default password in force, or the
  // next step's change from it would fail.
  for (const Step &st : steps) {
    SCOPED_TRACE(st.name);
    EXPECT_EQ(WithSession([&](void *s) -> std::string {
                if (SetSys(s, g_default_sys_password, kNewSys) != SDR_OK) return "change system password";
                // Armed after the password change, so that it is the reset that meets the failure.
                if (Ctl(std::string("psp km status ") + st.inject + " 7") != "") return "inject";
                const uint32_t n = static_cast<uint32_t>(kNewSys.size());
                if (VQSDF_DeviceFactoryReset(s, Pw(kNewSys), n) == SDR_OK) return "failure not reported";
                // The same password again: a reset that failed part way must not yet have made the
                // new password invalid, or it could not be repeated.
                if (int rc = VQSDF_DeviceFactoryReset(s, Pw(kNewSys), n); rc != SDR_OK)
                  return "repeat " + std::to_string(rc);
                // Changing the default password to itself proves that it is accepted and leaves it
                // in force for the next step.
                return SetSys(s, g_default_sys_password, g_default_sys_password) == SDR_OK ? ""
                                                                                            : "default password refused";
              }),
              "");
  }
}

TEST_F(SdfFactoryResetSteps, ArgumentsAndHandleCopies) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              void *d2 = nullptr, *s2 = nullptr;
              // The second session belongs to a second device handle, so the wipe is shown to
              // reach beyond the session that asks for the reset.
              if (SDF_OpenDevice(&d2) != SDR_OK || SDF_OpenSession(d2, &s2) != SDR_OK) return "second session";
              sdf_set_key_cache(1);
              Bytes kek(16, 0x33);
              sdf_set_unified_kek_auth(0);
              if (VQSDF_ImportKEK(s, 3, nullptr, 0, kek.data(), 16, SysPw(), kSysLen) != SDR_OK) return "kek";
              void *h1 = nullptr, *h2 = nullptr;
              if (VQSDF_GetKEKHandle(s, 3, &h1) != SDR_OK || VQSDF_GetKEKHandle(s2, 3, &h2) != SDR_OK) return "handles";
              for (void *h : {h1, h2}) {
                auto *k = static_cast<sdf_key_handle *>(h);
                // The copies are filled by hand with non-zero bytes. Otherwise an empty cache
                // would pass the check below without any wipe.
                std::memset(k->cache, 0x33, 16);
                k->cache_len = 16;
              }
              // The reset stands last because the rows run in order: the refused calls and the
              // self check need the machine as it was. The wrong password may fail with any code,
              // so that row only compares success with 0.
              std::string e = CheckCases({
                  {"null password", VQSDF_DeviceFactoryReset(s, nullptr, 0), SDR_INARGERR},
                  {"null session", VQSDF_DeviceFactoryReset(nullptr, SysPw(), kSysLen), SDR_INARGERR},
                  {"wrong password", VQSDF_DeviceFactoryReset(s, Pw(kNewSys), 17) == SDR_OK, 0},
                  {"self check null session", VQSDF_SelfCheck(nullptr), SDR_INARGERR},
                  {"self check", VQSDF_SelfCheck(s), SDR_OK},
                  {"reset", VQSDF_DeviceFactoryReset(s, SysPw(), kSysLen), SDR_OK},
              });
              for (void *h : {h1, h2}) {
                const auto *k = static_cast<sdf_key_handle *>(h);
                // Both the length and the bytes are checked, since a length of 0 alone could leave
                // the key readable in memory.
                if (k->cache_len != 0 || Bytes(k->cache, k->cache + 16) != Bytes(16, 0)) e += "copy left\n";
              }
              // The handles stay open.
              if (SDF_DestroyKey(s, h1) != SDR_OK || SDF_DestroyKey(s2, h2) != SDR_OK) e += "handles gone\n";
              SDF_CloseDevice(d2);
              return e;
            }),
            "");
  // Index 3 of the imported KEK is key 0x02000003 in the store, and its material must be gone too.
  EXPECT_TRUE(Material(Dump(), 0x02000003).empty());
}

// The build gate, before any handle is looked at.
class SdfResetBuilds : public SdfKeyFixture, public testing::WithParamInterface<uint32_t> {
 protected:
  SdfResetBuilds() : SdfKeyFixture(GetParam()) {}
};

TEST_P(SdfResetBuilds, Gate) {
  // The rows fix the order of the checks. A null password gives SDR_INARGERR on both builds, so it
  // comes before the gate. A null session gives SDR_NOTSUPPORT on build 1936, so the gate comes
  // before the session.
  const bool on = GetParam() >= 1937;
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              return CheckCases({
                  {"null password first", VQSDF_DeviceFactoryReset(nullptr, nullptr, 0), SDR_INARGERR},
                  {"null session", VQSDF_DeviceFactoryReset(nullptr, SysPw(), kSysLen),
                   on ? SDR_INARGERR : SDR_NOTSUPPORT},
                  {"reset", VQSDF_DeviceFactoryReset(s, SysPw(), kSysLen), on ? SDR_OK : SDR_NOTSUPPORT},
              });
            }),
            "");
}

// The last build without the reset and the first one with it.
INSTANTIATE_TEST_SUITE_P(Builds, SdfResetBuilds, testing::Values(1936u, 1937u));

}  // namespace
