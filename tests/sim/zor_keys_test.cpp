// labels: sim;mp
// Key generation, refresh, information and usage, and the authorisation
// commands, against the simulated key-management service; every case
// brings the PSP layer up in a forked child. Oracles: the simulator's
// command trace, its key store (key-information answers) and the audit log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/path.h"
#include "psp/psp_config.h"
#include "psp/psp_init.h"
#include "qlx_config.h"
#include "qlx_zor_dev.h"
#include "support/multiproc.h"
#include "support/psp_attach.h"
#include "support/sim_machine.h"
#include "tests/sim/psp_support/psp_client.h"
#include "tests/sim/psp_support/zor_child.h"

namespace {

using qlx::test::RunInChild;
using qlx::test::SimMachine;
using namespace qlx::test::psp;

// Since: the trace lines after the first |from| ones.
std::string Since(const SimMachine &m, size_t from) {
  // Lines are counted from 0, so a |from| of 3 drops the first three and keeps the fourth onwards;
  // a |from| at or past the end gives an empty string.
  std::istringstream in(Ctl(m, "psp trace 4096"));
  std::string out;
  size_t i = 0;
  for (std::string l; std::getline(in, l); ++i)
    if (i >= from) out += l + "\n";
  return out;
}
// Taken before a step and handed to Since after it, so that a check sees that step's commands
// alone. Both ask for the same trace, which keeps the count usable as an index.
size_t TraceLen(const SimMachine &m) { return TraceLines(Ctl(m, "psp trace 4096"), "seq=").size(); }

std::string Sys(const char *path) {
  char p[PATH_MAX];
  // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
  // function that returns a string.
  EXPECT_EQ(qlx_plat_path(path, p, sizeof p), 0);
  return p;
}

zor_auth_info Auth(uint32_t type, uint32_t code) {
  zor_auth_info a = {};
  a.type = type;
  // The code is stored in the host's byte order: on a little-endian host 0x11223344 becomes the
  // bytes 44 33 22 11.
  memcpy(a.code, &code, 4);
  return a;
}

// The status starts at 0, so a 0 found after a call does not prove by itself that the record was
// handled; the cases also look at the call's result or ask for the key.
zor_key_gen_req GenReq(uint32_t type, uint32_t index, uint32_t code = 0x11223344) {
  zor_key_gen_req r = {};
  r.key_id = ZOR_KEY_ID(type, index);
  r.auth = Auth(ZOR_AUTH_OWN, code);
  return r;
}

// SetSysauth: changes the factory system code to 0x01020304, which saves a
// root-key image.
std::string SetSysauth() {
  // An empty string means success, as in the lambdas given to UpInChild, so a case can pass this
  // function directly. The factory code is accepted just once per machine, since this call
  // replaces it.
  const zor_auth_info factory = Auth(ZOR_AUTH_SYSTEM, FactoryCode()), sys = Auth(ZOR_AUTH_SYSTEM, 0x01020304);
  return zor_change_sysauth(0, &factory, &sys) == 0 ? "" : "sysauth";
}

// Present: bit 0 of the key-information state of |id|, or -1.
int Present(uint32_t id) {
  zor_key_info_req q = {0, 0, id, 0};
  // A failed query gives -1 and so stays apart from an absent key (0). Callers compare with
  // exactly 0 or 1, and either comparison fails on -1.
  if (zor_key_info_get(&q, 1) != 0) return -1;
  return static_cast<int>(q.state & 1);
}

TEST(ZorKeys, KeyBufferIdPerMode) {
  for (bool offset : {true, false}) {
    // A new machine for each mode starts with an empty trace, so exactly one 0x1000 command is
    // expected per round.
    SimMachine m(ZorMachine(2200, offset));
    EXPECT_EQ(UpInChild([] { return std::string(); }), "");
    const auto l = TraceLines(Ctl(m, "psp trace 64"), "sub=0x1000 ");
    ASSERT_EQ(l.size(), 1u) << offset;
    EXPECT_NE(l[0].find(offset ? "id=0x122 " : "id=0x120 "), std::string::npos) << l[0];
  }
}

TEST(ZorKeys, RsaBatchGoesOneByOneAndStopsAtAFailure) {
  // After the bring-up: the first record (1), the image save after it (its
  // size query and the save, 2 and 3), then the RSA record (4).
  SimMachine m(ZorMachine(2300));
  // The child is forked, so this address is valid there too and the machine need not be copied
  // into the lambda.
  const SimMachine *mp = &m;
  EXPECT_EQ(UpInChild([mp] {
              // The RSA record sits between two ordinary ones, so the case shows both what was
              // done before the failure and what was left undone after it.
              zor_key_gen_req r[3] = {GenReq(ZOR_KT_APP_SM4, 1), GenReq(ZOR_KT_ISK_RSA_2048_SIGN, 1),
                                      GenReq(ZOR_KT_APP_SM4, 2)};
              // Set inside the child, after the bring-up, so that the bring-up's own commands do
              // not use up the count of 4. The injected status 5 comes back from the call as -5.
              if (mp->Ctl("psp status 0x128 4 5") != 0) return std::string("knob");
              if (int x = zor_key_gen(r, 3); x != -5) return "result " + std::to_string(x);
              // GenReq left this status at 0, so the check only shows that nothing was written to
              // it. That the record was never sent is shown by the key query for index 2 below.
              if (r[2].status != 0) return std::string("third touched");
              if (Present(ZOR_KEY_ID(ZOR_KT_APP_SM4, 1)) != 1) return std::string("first missing");
              if (Present(ZOR_KEY_ID(ZOR_KT_APP_SM4, 2)) != 0) return std::string("third sent");
              // One RSA record alone is one command like any other.
              zor_key_gen_req one = GenReq(ZOR_KT_ISK_RSA_2048_ENCRYPT, 2);
              if (int x = zor_key_gen(&one, 1); x != 0 || one.status != 0) return "rsa alone " + std::to_string(x);
              // Refresh sends the flags word as 0.
              zor_key_gen_req ref = GenReq(ZOR_KT_APP_SM4, 1);
              // Starts non-zero so that the 0 found afterwards must have been written by the call.
              ref.flags = 0xFFFF;
              if (int x = zor_key_refresh(&ref, 1); x != 0 || ref.flags != 0) return "refresh " + std::to_string(x);
              return std::string();
            }),
            "");
  // The expected two lines leave no room for the RSA record that was made to fail, nor for the
  // refresh.
  const std::string t = Ctl(m, "psp trace 256");
  for (const auto &l : TraceLines(t, "sub=0x1003 ")) EXPECT_NE(l.find("status=0"), std::string::npos) << l;
  EXPECT_EQ(TraceLines(t, "sub=0x1003 ").size(), 2u) << t;  // the first record and the RSA one alone
}

TEST(ZorKeys, InfoOf128RecordsUsageAndCountChecks) {
  SimMachine m(ZorMachine(2300));
  EXPECT_EQ(UpInChild([] {
              // One record more than the limit, so the call with 129 still points at real memory.
              // The 7s around the key id would expose a state that the call never filled in, since
              // the loop below expects 0.
              std::vector<zor_key_info_req> q(129);
              for (uint32_t i = 0; i < 129; ++i) q[i] = {7, 7, ZOR_KEY_ID(ZOR_KT_APP_SM4, i + 1), 7};
              // Three refusals with their own results: -2 for a null pointer, -13 for a count of 0
              // and -6 for a count above 128.
              if (zor_key_info_get(nullptr, 1) != -2 || zor_key_info_get(q.data(), 0) != -13 ||
                  zor_key_info_get(q.data(), 129) != -6)
                return std::string("checks");
              if (zor_key_info_get(q.data(), 128) != 0) return std::string("128");
              for (uint32_t i = 0; i < 128; ++i)
                if (q[i].state != 0 || q[i].key_id != ZOR_KEY_ID(ZOR_KT_APP_SM4, i + 1)) return "record " + std::to_string(i);
              zor_key_usage u;
              if (zor_get_key_usage(nullptr) != -2 || zor_get_key_usage(&u) != 0) return std::string("usage");
              zor_key_gen_req g[129] = {};
              const zor_auth_info sys = Auth(ZOR_AUTH_SYSTEM, 1);
              // Zeroed records are enough here, as each call is to be refused for its pointer or
              // its count. The internal variant has two pointers, and a null in either gives -2.
              if (zor_key_gen(nullptr, 1) != -2 || zor_key_gen(g, 0) != -13 || zor_key_gen(g, 129) != -6 ||
                  zor_internal_key_gen(nullptr, g, 1) != -2 || zor_key_refresh(g, 129) != -6 ||
                  zor_internal_key_gen(&sys, nullptr, 1) != -2)
                return std::string("gen checks");
              return std::string();
            }),
            "");
  const auto l = TraceLines(Ctl(m, "psp trace 64"), "sub=0x1002 ");
  ASSERT_FALSE(l.empty());
  // The last line is the one to read, because a bring-up can send this command as well, as the
  // firmware upgrade case shows.
  EXPECT_NE(l.back().find("size=4096 "), std::string::npos) << l.back();
}

TEST(ZorAuth, RoleSaveAndBufferSizes) {
  SimMachine m(ZorMachine(2300));
  {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the child is forked.
    std::ofstream(Sys(QLX_CONFIG_PATH)) << R"({"optimize_nc": "off"})" << "\n";
  }
  EXPECT_EQ(UpInChild([] {
              const zor_auth_info factory = Auth(ZOR_AUTH_SYSTEM, FactoryCode()), sys = Auth(ZOR_AUTH_SYSTEM, 0x0a0b0c0d);
              // The refused calls must leave the factory code in force, because the successful
              // change after them still presents it as the old one.
              if (zor_change_sysauth(2, &factory, &sys) != -14) return std::string("role 2");
              if (zor_change_sysauth(0, nullptr, &sys) != -2 || zor_change_sysauth(0, &factory, nullptr) != -2)
                return std::string("null auth");
              if (int x = zor_change_sysauth(0, &factory, &sys); x != 0) return "sysauth " + std::to_string(x);
              // An internal key under the system authorisation (audit line).
              zor_key_gen_req kek = GenReq(ZOR_KT_KEK, 7);
              // Has to follow the change above: it presents the new system code, not the factory
              // one.
              if (int x = zor_internal_key_gen(&sys, &kek, 1); x != 0 || kek.status != 0)
                return "kek " + std::to_string(x) + " " + std::to_string(kek.status);
              // Keys 3 and 4 get GenReq's default code 0x11223344. They outlive this child in the
              // simulated service, and the next child changes them from that code.
              zor_key_gen_req app[2] = {GenReq(ZOR_KT_APP_SM4, 3), GenReq(ZOR_KT_APP_SM4, 4)};
              if (zor_key_gen(app, 2) != 0) return std::string("app keys");
              return std::string();
            }),
            "");
  const std::string log = [&] {
    std::ifstream f(Sys("/var/log/qlx/zor.log"));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }();
  EXPECT_NE(log.find("Error: Failed To Request Key Manager Role"), std::string::npos) << log;
  EXPECT_NE(log.find("Succ : Successfully Request Key Manager Role"), std::string::npos) << log;
  EXPECT_NE(log.find("Operation: Generate KEK For Index: 7, Using System Authorization"), std::string::npos) << log;
  // Taken after the first child, so that its own commands, image saves included, do not count
  // against the next one.
  size_t mark = TraceLen(m);
  // Application keys alone save nothing; one KEK among them saves.
  EXPECT_EQ(UpInChild([] {
              zor_keyauth_change_req a[2] = {};
              for (int i = 0; i < 2; ++i) {
                a[i].key_id = ZOR_KEY_ID(ZOR_KT_APP_SM4, 3 + i);
                a[i].old_auth = Auth(ZOR_AUTH_OWN, 0x11223344);
                a[i].new_auth = Auth(ZOR_AUTH_OWN, 0x55667788);
              }
              if (int x = zor_change_keyauth(a, 2); x != 0 || a[0].status != 0 || a[1].status != 0)
                return "app " + std::to_string(x);
              return std::string();
            }),
            "");
  EXPECT_TRUE(TraceLines(Since(m, mark), "sub=0x1007 ").empty()) << Since(m, mark);
  mark = TraceLen(m);
  EXPECT_EQ(UpInChild([] {
              // Key 3 goes back from 0x55667788, set by the previous child, to 0x11223344, while
              // KEK 7 leaves its default code. The order matters for the checks below, which
              // present 0x11223344 for key 3.
              zor_keyauth_change_req a[2] = {};
              a[0].key_id = ZOR_KEY_ID(ZOR_KT_APP_SM4, 3);
              a[0].old_auth = Auth(ZOR_AUTH_OWN, 0x55667788);
              a[0].new_auth = Auth(ZOR_AUTH_OWN, 0x11223344);
              a[1].key_id = ZOR_KEY_ID(ZOR_KT_KEK, 7);
              a[1].old_auth = Auth(ZOR_AUTH_OWN, 0x11223344);
              a[1].new_auth = Auth(ZOR_AUTH_OWN, 0x55667788);
              if (int x = zor_change_keyauth(a, 2); x != 0 || a[0].status != 0 || a[1].status != 0)
                return "kek " + std::to_string(x) + " " + std::to_string(a[1].status);
              // Checks: 128 records and 2 records; a wrong code is a per-key status.
              std::vector<zor_key_auth_req> c(128);
              for (auto &r : c) r = {0, ZOR_KEY_ID(ZOR_KT_APP_SM4, 3), Auth(ZOR_AUTH_OWN, 0x11223344)};
              // One wrong code among 128 records: the call as a whole still returns 0, and only
              // the status of record 1 tells of the mismatch.
              c[1].auth = Auth(ZOR_AUTH_OWN, 1);
              if (zor_check_keyauth_batch(c.data(), 128) != 0 || c[0].status != 0 || c[1].status == 0)
                return std::string("check 128");
              if (zor_check_keyauth_batch(c.data(), 2) != 0 || zor_check_keyauth_batch(nullptr, 1) != -2 ||
                  zor_check_keyauth_batch(c.data(), 0) != -13)
                return std::string("check 2");
              return std::string();
            }),
            "");
  const std::string t = Since(m, mark);
  EXPECT_FALSE(TraceLines(t, "sub=0x1007 ").empty()) << t;
  const auto checks = TraceLines(t, "sub=0x1127 ");
  // Two lines for four calls: the null pointer and the count of 0 are refused before a command is
  // sent. The lines keep the call order, 128 records first and then 2, and the indexing below
  // relies on there being two.
  ASSERT_EQ(checks.size(), 2u) << t;
  EXPECT_NE(checks[0].find("size=5648 "), std::string::npos) << checks[0];
  EXPECT_NE(checks[1].find("size=4096 "), std::string::npos) << checks[1];
}

TEST(ZorKeys, GeneratedKeysComeBackAfterARebootThroughTheImage) {
  SimMachine m(ZorMachine(2300));
  EXPECT_EQ(UpInChild([] {
              const zor_auth_info factory = Auth(ZOR_AUTH_SYSTEM, FactoryCode()), sys = Auth(ZOR_AUTH_SYSTEM, 0x01020304);
              // The system code must be changed first, since the KEK is then generated under the
              // new one.
              if (zor_change_sysauth(0, &factory, &sys) != 0) return std::string("sysauth");
              zor_key_gen_req kek = GenReq(ZOR_KT_KEK, 5);
              if (zor_internal_key_gen(&sys, &kek, 1) != 0 || kek.status != 0) return std::string("kek");
              return std::string(Present(ZOR_KEY_ID(ZOR_KT_KEK, 5)) == 1 ? "" : "not present");
            }),
            "");
  Ctl(m, "psp km reboot");
  // A reboot empties /run and the hugepage mount: the markers are gone.
  std::filesystem::remove(Sys(PSP_INITED_PATH));
  {
    // Zeroed, and read one byte short, so the path is always terminated. If the file cannot be
    // read, the first byte stays 0 and nothing is removed.
    char first[PSP_PATH_LEN] = {};
    std::ifstream f(Sys(PSP_CONFIG_PATH), std::ios::binary);
    // Adds the offsets of the nested structures to reach the path of the first page entry in the
    // binary configuration file.
    f.seekg(offsetof(psp_config, heap) + offsetof(psp_heap, pages) + offsetof(psp_page, path));
    f.read(first, sizeof first - 1);
    if (first[0] == '/') std::filesystem::remove(Sys(first));
  }
  // Shows that the key is really gone after the reboot; without this step the next check could
  // pass on a key that had never been lost. The two calls differ in the second argument.
  EXPECT_EQ(UpInChild([] { return std::string(Present(ZOR_KEY_ID(ZOR_KT_KEK, 5)) == 0 ? "" : "kept by the reboot"); },
                    0),
            "");
  EXPECT_EQ(UpInChild([] { return std::string(Present(ZOR_KEY_ID(ZOR_KT_KEK, 5)) == 1 ? "" : "not reloaded"); }), "");
}

TEST(ZorKeys, FirmwareUpgradedBetweenProcesses) {
  SimMachine m(ZorMachine(2200));
  EXPECT_EQ(UpInChild(SetSysauth), "");  // the root-key image exists from here on
  const std::string first = Ctl(m, "psp trace 4096");
  EXPECT_EQ(TraceLines(first, "sub=0x1000 ").size(), 1u);
  Ctl(m, "psp fwbuild 2300");
  size_t mark = TraceLen(m);
  // The first process recorded 2200, so a 2300 here means that the stored configuration was
  // brought up to date by this one.
  EXPECT_EQ(UpInChild([] { return std::string(g_psp_config->fw_version == 2300 ? "" : "build not raised"); }), "");
  std::string t = Since(m, mark);
  EXPECT_EQ(TraceLines(t, "sub=0x1000 ").size(), 1u) << t;  // the buffer announced again
  const auto info = TraceLines(t, "sub=0x1002 ");
  EXPECT_EQ(info.size(), 1u) << t;  // the one key-information query across 2250
  EXPECT_EQ(TraceLines(t, "sub=0x1006 ").size(), 1u) << t;  // the image reloaded
  // The next process finds nothing new.
  mark = TraceLen(m);
  EXPECT_EQ(UpInChild([] { return std::string(); }), "");
  t = Since(m, mark);
  for (const char *sub : {"sub=0x1000 ", "sub=0x1002 ", "sub=0x1006 "}) EXPECT_TRUE(TraceLines(t, sub).empty()) << t;
}

// In a container the root-key image is loaded by the first process whose
// marker creation succeeds; later ones of the container skip it.
TEST(ZorKeys, ContainerMarkerLoadsTheImageOnce) {
  SimMachine m(ZorMachine(2300));
  EXPECT_EQ(UpInChild(SetSysauth), "");  // the root-key image exists from here on
  std::filesystem::create_directories(Sys("/proc/1"));
  {
    std::ofstream f(Sys("/proc/1/environ"), std::ios::binary);
    // The entries are separated by zero bytes. The array holds 21 bytes; writing sizeof env - 1 =
    // 20 keeps the zero after the last entry and drops the literal's own terminator.
    const char env[] = "PATH=/bin\0ZOR_VID=3\0";
    f.write(env, sizeof env - 1);
  }
  // The container's own image file (its contents are the firmware's to judge).
  std::ofstream(Sys(ZOR_ROOTKEY_CONTAINER), std::ios::binary) << std::string(64, 'x');
  for (int round = 0; round < 2; ++round) {
    // Taken anew in each round, so the load of round 0 is not counted again in round 1, where none
    // is expected.
    const size_t mark = TraceLen(m);
    EXPECT_EQ(UpInChild([] { return std::string(); }), "") << round;
    EXPECT_EQ(TraceLines(Since(m, mark), "sub=0x1006 ").size(), round == 0 ? 1u : 0u) << round << Since(m, mark);
  }
  // The marker stays after the children have exited, which is what lets round 1 skip the load.
  EXPECT_TRUE(std::filesystem::exists(Sys(PSP_ROOTKEY_LOADED_PATH)));
}

}  // namespace
