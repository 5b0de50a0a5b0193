// labels: sim;mp
// Device information, its learning of the command mode, configuration
// show and set, and the debug control word against the simulated
// key-management service; each case brings the PSP layer up in a forked
// child. The simulator's command trace is the oracle of what was sent.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "psp/psp_config.h"
#include "psp/psp_init.h"
#include "psp/psp_lock.h"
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

// Runs device queries, configuration calls and the debug control in a forked child with the PSP
// layer up, then reads from the parent which commands the simulator traced. A body returns an
// empty string on success or a short text naming the failed step, which EXPECT_EQ prints in the
// parent. The machine is built before the fork, so its trace can be read after the child has
// ended. Inside the child, g_psp_config holds the learned command mode and the firmware version,
// and two cases overwrite it to set up a state.
std::string UpInChild0(const std::function<std::string()> &fn) { return UpInChild(fn, 0); }

TEST(ZorDeviceInfo, Answer17To0x128LearnsLegacyThen0x120Only) {
  SimMachine m(ZorMachine(2300, false));
  EXPECT_EQ(UpInChild0([] {
              // The mode is already known before the body asks anything, so it was learned while
              // the layer came up.
              if (!cmd_mode_is_inited() || cmd_is_offset_mode()) return std::string("mode not legacy");
              zor_device_info info;
              if (zor_device_info_get(&info) != 0 || info.fw_build != 2300) return std::string("query");
              return std::string(zor_self_check() == 0 ? "" : "self check");
            }),
            "");
  const std::string t = Ctl(m, "psp trace 64");
  // The refused 0x128 is traced without a sub-command (the service never
  // read the frame), then every query goes as 0x120.
  const auto refused = TraceLines(t, "id=0x128 ");
  // Exactly one refusal shows that the learned mode is kept and that later queries do not try
  // 0x128 again.
  ASSERT_EQ(refused.size(), 1u) << t;
  EXPECT_NE(refused[0].find("status=17"), std::string::npos);
  const auto l = TraceLines(t, "sub=0x1001 ");
  ASSERT_EQ(l.size(), 3u) << t;
  for (const auto &x : l) EXPECT_NE(x.find("id=0x120 "), std::string::npos) << x;
}

TEST(ZorDeviceInfo, AnotherFailureLeavesTheModeUnlearned) {
  SimMachine m(ZorMachine(2300));
  // The child arms the knob itself through this pointer, once the layer is up; armed earlier, the
  // failure could hit a query made during bring-up.
  const SimMachine *mp = &m;
  EXPECT_EQ(UpInChild0([mp] {
              g_psp_config->cmd_mode = 0;  // as before the first query
              if (mp->Ctl("psp status 0x128 1 5") != 0) return std::string("knob");
              zor_device_info info;
              if (zor_device_info_get(&info) != -5) return std::string("first");
              if (cmd_mode_is_inited()) return std::string("learned from a failure");
              if (zor_device_info_get(&info) != 0) return std::string("second");
              return std::string(cmd_mode_is_inited() && cmd_is_offset_mode() ? "" : "not offset");
            }),
            "");
  const auto l = TraceLines(Ctl(m, "psp trace 64"), "sub=0x1001 ");
  ASSERT_GE(l.size(), 2u);
  for (const auto &x : l) EXPECT_EQ(x.find("id=0x120 "), std::string::npos) << x;  // never retried as legacy
}

TEST(ZorDeviceConfig, ShowSetAndDebugTables) {
  SimMachine m(ZorMachine(2251));
  const auto trace = [&] { return Ctl(m, "psp trace 256"); };
  EXPECT_EQ(UpInChild0([] {
              uint8_t buf[128];
              uint32_t n = 0;
              // Each row gives the item, whether a buffer is passed, the length going in, the
              // expected result and the length expected afterwards. Item 2 with no buffer turns 7
              // into 64, a size query; with a buffer, 63 is one short and gives -5 with the length
              // unchanged. Item 5 cuts 100 down to 4.
              const struct {
                uint32_t item;
                bool buf;
                uint32_t len;
                int rc;
                uint32_t out;
              } show[] = {{2, false, 7, 0, 64}, {9, false, 7, -14, 7}, {2, true, 63, -5, 63}, {0, true, 0, -5, 0},
                          {0, true, 1, 0, 1},   {4, true, 68, 0, 68},  {5, true, 100, 0, 4},  {0x103, true, 1, 0, 1}};
              for (const auto &c : show) {
                n = c.len;
                const int r = zor_device_config_show(c.item, c.buf ? buf : nullptr, &n);
                if (r != c.rc || n != c.out)
                  return "show " + std::to_string(c.item) + ": " + std::to_string(r) + " n " + std::to_string(n);
              }
              if (zor_device_config_show(0, buf, nullptr) != -2) return std::string("null length");
              // Item 4 succeeded with 68 bytes in the table at 2251, so only the lowered version
              // can cause this refusal; it is put back for the calls that follow.
              g_psp_config->fw_version = 2250;
              n = 68;
              if (zor_device_config_show(4, buf, &n) != -1) return std::string("item 4 at 2250");
              g_psp_config->fw_version = 2251;
              zor_auth_info sys = {0x101, {1, 2, 3, 4}, {}};
              const uint8_t data[80] = {};
              // Missing arguments and a zero length give -2, unsuitable lengths -13. The data
              // array has 80 bytes, so even the 65-byte rows stay inside it.
              const struct {
                const zor_auth_info *auth;
                const void *data;
                uint32_t item, len;
                int rc;
              } set[] = {{nullptr, data, 0, 1, -2}, {&sys, nullptr, 0, 1, -2}, {&sys, data, 0, 0, -2},
                         {&sys, data, 2, 63, -13},  {&sys, data, 0, 65, -13},  {&sys, data, 0x102, 65, -13}};
              for (const auto &c : set)
                if (int r = zor_device_config_set(c.auth, c.item, c.data, c.len); r != c.rc)
                  return "set " + std::to_string(c.item) + "/" + std::to_string(c.len) + ": " + std::to_string(r);
              // Sent (the service refuses the unset system code).
              if (zor_device_config_set(&sys, 0, data, 1) >= 0) return std::string("set sent");
              const uint32_t w = 7;
              if (zor_ctrl_debug(1, nullptr) != -2) return std::string("debug null");
              if (zor_ctrl_debug(1, &w) != 0) return std::string("debug");
              uint8_t big[ZOR_DEVICE_INFO2_LEN];
              if (zor_device_info_get2(nullptr) != -2 || zor_device_info_get2(big) != 0) return std::string("info2");
              uint32_t fw = 0;
              // The build number sits at byte offset 4 of the raw answer; memcpy reads it whatever
              // the alignment of the byte array.
              memcpy(&fw, big + 4, 4);
              return std::string(fw == 2251 ? "" : "info2 build");
            }),
            "");
  const std::string t = trace();
  EXPECT_EQ(TraceLines(t, "sub=0x100c ").size(), 4u);  // the four shows that reached the service
  EXPECT_EQ(TraceLines(t, "sub=0x100b ").size(), 1u);  // only the valid set
  // The space after 0x1 ends the match; without it 0x1001, 0x100b and 0x100c would count too.
  const auto dbg = TraceLines(t, "sub=0x1 ");
  ASSERT_EQ(dbg.size(), 1u);
  EXPECT_NE(dbg[0].find("id=0x120 "), std::string::npos);  // debug control is 0x120 in offset mode too
}

}  // namespace
