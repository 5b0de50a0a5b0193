// labels: sim;mp
// Device set-up through the bus layer on simulated machines: the register
// writes of the initialiser (full and partial programming, versions 5 and
// 6, bare metal and guest), queue records, LSB regions and algorithm flags.
// Oracles: the simulator's register-write trace and register reads, and
// the expected sequences written out here by hand.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/multiproc.h"
#include "platform/fixed_addr.h"
#include "tests/sim/ccp_setup_support.h"

namespace {

using namespace qlx::test;

// The expected writes of one initialiser on device index 0 (command region
// at device address 0, so queue slot s's ring is at s * 0x40000).
std::vector<std::pair<uint32_t, uint32_t>> Expected(int version, bool full, uint32_t priv0, uint32_t priv1,
                                                    uint32_t priv6) {
  std::vector<std::pair<uint32_t, uint32_t>> w;
  constexpr uint32_t kAny = 0xFFFFFFFFu;  // value not checked (TRNG words)
  if (full) {
    w.push_back({0x6008, 0x12D57});
    w.push_back({0x6000, 3});
    for (int i = 0; i < 16; ++i) w.push_back({0x6010, kAny});
    w.push_back({0x000, 0x1F});
    w.push_back({0x004, 0x5B6D});
    w.push_back({0x010, 0});
    w.push_back({0x020, 0x3FFFFFFF});
    w.push_back({0x024, 0x3FF});
    w.push_back({0x603C, 0x108823});
    if (version == 6)
      for (uint32_t r = 0x038; r <= 0x044; r += 4) w.push_back({r, 0xFFFF});
    priv0 = 0x3FFFFFFF;
    priv1 = 0x3FF;
  }
  w.push_back({0x008, 0});
  w.push_back({0x018, priv0});
  w.push_back({0x01C, priv1});
  if (version == 6) w.push_back({0x030, priv6});
  for (uint32_t q = 0; q < 5; ++q) {
    const uint32_t b = 0x1000 * (q + 1), ring = q * 0x40000;
    w.push_back({b + 0x0, 0});
    w.push_back({b + 0xC, 0});
    w.push_back({b + 0x10, 7});
    w.push_back({b + 0x4, ring});
    w.push_back({b + 0x8, ring});
    w.push_back({b + 0x0, 0x61});  // ring of 8192 entries (12 << 3), run
  }
  for (uint32_t q = 0; q < 5; ++q) w.push_back({0x1000 * (q + 1) + 0xC, 3});
  return w;
}

std::string Compare(const std::vector<RegWrite> &got, const std::vector<std::pair<uint32_t, uint32_t>> &want) {
  if (got.size() != want.size())
    return "writes: " + std::to_string(got.size()) + " want " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].off != want[i].first || (want[i].second != 0xFFFFFFFFu && got[i].val != want[i].second)) {
      char b[128];
      snprintf(b, sizeof b, "write %zu: off 0x%x val 0x%x, want off 0x%x val 0x%x", i, got[i].off, got[i].val,
               want[i].first, want[i].second);
      return b;
    }
  }
  return "";
}

struct ProgCase {
  const char *name;
  int version;
  const char *device;
  bool guest;
  bool full;
};

TEST(CcpSetupRegs, InitialiserWritesTheProgrammingSequence) {
  const ProgCase cases[] = {
      {"v5 first-generation id: partial", 5, "0x14b8", false, false},
      {"v5 row-5 id: full", 5, "0x14bc", false, true},
      {"v5 row-7 id: full", 5, "0x14be", false, true},
      {"v6 queue mask bit 5 clear: full", 6, "0x14b8", false, true},
      {"v5 guest row-5 id: full", 5, "0x14bc", true, true},
      {"v6 guest", 6, "0x14b9", true, true},
  };
  for (const ProgCase &c : cases) {
    SCOPED_TRACE(c.name);
    Fn f{"0000:05:00.2", 7, c.version, c.device};
    SimMachine m(Machine({f}, c.guest));
    const uint32_t priv0 = Reg(m, 0, 0x020), priv1 = Reg(m, 0, 0x024), priv6 = Reg(m, 0, 0x034);
    std::string err = RunInChild([&]() -> std::string {
      std::string e = StartDevices();
      if (!e.empty()) return e;
      if (ccp_devs == nullptr || ccp_devs->dev_count != 1 || ccp_devs->q_dev_count != 1) return "device table";
      // The rings' common area: owner and group only, close-on-exec.
      struct stat st;
      if (stat(m.Sys("/dev/shm/qccp-dma-mem").c_str(), &st) != 0) return "no common area object";
      if ((st.st_mode & 07777) != 0660 || st.st_gid != getegid()) return "common area mode/group";
      if (st.st_size != 0x6000000) return "common area size";
      if ((fcntl(ccp_devs->shm_fd, F_GETFD) & FD_CLOEXEC) == 0) return "common area descriptor inherited by exec";
      const ccp_device *d = ccp_devs->devs[0];
      if (d->q_count != 5) return "q_count " + std::to_string(d->q_count);
      e = Compare(Trace(m, 0, static_cast<unsigned>(getpid())),
                  Expected(c.version, c.full, priv0, c.version == 6 ? priv1 : priv1, priv6));
      if (!e.empty()) return e;
      for (int s = 0; s < 5; ++s) {
        const ccp_cmd_queue &q = d->queues[s];
        if (q.id != static_cast<uint64_t>(s) || q.qsize != 0x40000 || q.ring_mask != 0x1FFF) return "queue fields";
        if (q.ring_iova != static_cast<uint64_t>(s) * 0x40000 || q.tail != s * 0x40000u) return "ring address";
        if (q.qcontrol != 0x60) return "qcontrol";
        if (q.ring_va != QLX_VA_CMD_DMA + s * 0x40000ull) return "ring va";
      }
      Detach();
      return "";
    });
    EXPECT_EQ(err, "");
  }
}

}  // namespace
