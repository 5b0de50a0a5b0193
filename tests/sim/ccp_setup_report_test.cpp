// labels: sim;mp
// Device records after set-up on simulated machines: queue discovery from
// the queue-mask register, LSB regions (a queue without regions), the
// algorithm-support flags, the device report with holes, devices per NUMA
// node, removal (unknown instances, the last device), and the DMA areas as
// the device sees them. Oracles: register values read through the
// simulator's control line, the simulator's own view of DMA memory, and
// values worked out by hand from the machine description.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "foundation/iova.h"
#include "support/multiproc.h"
#include "platform/fixed_addr.h"
#include "tests/sim/ccp_setup_support.h"

namespace {

using namespace qlx::test;

// Gives two lower-case digits per byte and no separators, because DeviceSees compares the result
// as text with the simulator's reply. An empty input gives an empty string.
std::string Hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// What the device reads at |iova| equals what we wrote at |va|.
std::string DeviceSees(const SimMachine &m, uint64_t va, uint64_t iova, const char *what) {
  uint8_t pat[16];
  // The page number is mixed into the pattern, so bytes left by a check on another page do not
  // normally pass for this one. Ring 1 starts 0x40 pages after ring 0, so its sixteen bytes are
  // each 0x40 higher, modulo 256.
  for (int i = 0; i < 16; ++i) pat[i] = static_cast<uint8_t>(0xA0 + i + (va >> 12));
  // The address must already be mapped writable in this process. The sixteen bytes are overwritten
  // and not restored, so call this only while nothing is queued in the area.
  std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(va)), pat, sizeof pat);
  std::string reply;
  char line[96];
  // The read is issued as device 0, so |iova| has to be an address of that device's regions.
  snprintf(line, sizeof line, "dma 0 read 0x%llx 16", static_cast<unsigned long long>(iova));
  if (m.Ctl(line, &reply) != 0) return std::string(what) + ": device cannot read";
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == ' ')) reply.pop_back();
  if (reply != Hex(pat, sizeof pat)) return std::string(what) + ": device reads " + reply;
  return "";
}

// This needs a process in which set-up has never run. The other tests here start devices only
// inside RunInChild and leave the parent's tables alone.
TEST(CcpSetupReport, NothingBeforeSetUp) {
  EXPECT_EQ(ccp_get_numa_ccp_num(0), -1);
  EXPECT_EQ(ccp_get_devs_info(), nullptr);
  EXPECT_EQ(qlx_get_ccp_device_info(nullptr, 3), -1);
  qlx_ccp_device_info recs[3];
  // Filling with 0xFF makes the present checks meaningful: a zero can only come from the call
  // having written each of the three records.
  std::memset(recs, 0xFF, sizeof recs);
  EXPECT_EQ(qlx_get_ccp_device_info(recs, 3), 0);
  for (const auto &r : recs) EXPECT_EQ(r.present, 0);
  EXPECT_EQ(ccp_remove_device(nullptr), -1);
}

// One register setting and the records it must lead to. The vectors are indexed by queue slot, not
// by hardware queue id, and must all have as many entries as |ids|. An lsb of -1 means the queue
// has no region of its own.
struct QueueCase {
  const char *name;
  uint32_t queue_mask;
  uint32_t priv0, priv1;
  std::vector<uint64_t> ids;
  std::vector<int32_t> lsb;
  std::vector<uint64_t> lsbmask;
  std::vector<std::vector<int32_t>> slots;  // pt, cipher, hash, spare per slot
};

// Five-bit groups of six regions; |q_bits| set in each group.
uint32_t Groups(uint32_t q_bits, int groups) {
  // Bit 5 * g + q stands for queue q in region g. Groups(0x1F, 6) is 0x3FFFFFFF and Groups(0x0F,
  // 6) is 0x1EF7BDEF, which drops queue 4 everywhere. More than six groups would run past bit 31.
  uint32_t w = 0;
  for (int g = 0; g < groups; ++g) w |= q_bits << (5 * g);
  return w;
}

TEST(CcpSetupReport, QueueDiscoveryAndLsbRegions) {
  // Region 0 is set in the masks yet missing from every expected lsbmask, hence 0xFE. In the first
  // case a queue's slots start at 16 times its region: region 5 gives 80, then 81, 83 and 85. In
  // the second, one queue with an empty mask is enough to take the private region from all five,
  // and only slot 0 gets non-zero shared places.
  const QueueCase cases[] = {
      {"queues 0, 2 and 4 present", 0x15, Groups(0x1F, 6), Groups(0x1F, 2), {0, 2, 4}, {5, 6, 7},
       {0xFE, 0xFE, 0xFE}, {{80, 81, 83, 85}, {96, 97, 99, 101}, {112, 113, 115, 117}}},
      {"last queue reaches no region: all shared", 0x1F, Groups(0x0F, 6), Groups(0x0F, 2), {0, 1, 2, 3, 4},
       {-1, -1, -1, -1, -1}, {0xFE, 0xFE, 0xFE, 0xFE, 0},
       {{0, 1, 3, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
  };
  for (const QueueCase &c : cases) {
    SCOPED_TRACE(c.name);
    // First-generation id on version 5: no full programming, so the masks
    // set here are what set-up finds.
    SimMachine m(Machine({Fn{"0000:05:00.2", 7, 5, "0x14b8"}}));
    // These writes must come before the child starts, since the bus scan reads the masks once
    // while it builds the queue records.
    SetReg(m, 0, 0x000, c.queue_mask);
    SetReg(m, 0, 0x020, c.priv0);
    SetReg(m, 0, 0x024, c.priv1);
    std::string err = RunInChild([&]() -> std::string {
      std::string e = StartDevices();
      if (!e.empty()) return e;
      const ccp_device *d = ccp_devs->devs[0];
      // One record per set bit: mask 0x15 is 10101 in binary and gives three queues.
      if (d->q_count != static_cast<int>(c.ids.size())) return "q_count " + std::to_string(d->q_count);
      for (size_t s = 0; s < c.ids.size(); ++s) {
        const ccp_cmd_queue &q = d->queues[s];
        const std::string at = " of slot " + std::to_string(s);
        if (q.id != c.ids[s]) return "id" + at;
        // Rings are packed by slot. With mask 0x15, hardware queue 4 sits in slot 2, so its ring
        // is at 0x80000 and not at 0x100000.
        if (q.ring_iova != s * 0x40000ull) return "ring" + at;
        if (q.lsb != c.lsb[s]) return "lsb" + at + " = " + std::to_string(q.lsb);
        if (q.lsbmask != c.lsbmask[s]) return "lsbmask" + at;
        const int32_t got[4] = {q.lsb_pt_slot, q.lsb_cipher_slot, q.lsb_hash_slot, q.lsb_spare_slot};
        for (int k = 0; k < 4; ++k)
          if (got[k] != c.slots[s][k]) return "slot " + std::to_string(k) + at + " = " + std::to_string(got[k]);
        // User slices: the region divided evenly, halves of each slice.
        const uint64_t per = d->usr_region_size / c.ids.size();
        // The division is by the queues found, not by five, and its remainder belongs to no slice.
        // Half sizes are taken from the already rounded slice.
        if (q.usr_half_size != per / 2 || q.usr_va != d->usr_region_va + s * per) return "user slice" + at;
      }
      // The public masks were copied from the private ones.
      bool pub0 = false, pub1 = false;
      // Filtering on the child's own pid keeps out register writes made by any other process.
      for (const RegWrite &w : Trace(m, 0, static_cast<unsigned>(getpid()))) {
        pub0 = pub0 || (w.off == 0x018 && w.val == c.priv0);
        pub1 = pub1 || (w.off == 0x01C && w.val == c.priv1);
      }
      if (!pub0 || !pub1) return "public masks";
      Detach();
      return "";
    });
    EXPECT_EQ(err, "");
  }
}

TEST(CcpSetupReport, ReportFlagsRemovalAndDeviceView) {
  // All four functions are on NUMA node 0, the default of Fn, which is why node 1 must report no
  // device further down.
  SimMachine m(Machine({Fn{"0000:05:00.2", 7, 5, "0x14bc"}, Fn{"0000:06:00.2", 8, 5, "0x14bc"},
                        Fn{"0000:07:00.2", 9, 6, "0x14b8"}, Fn{"0000:08:00.2", 10, 6, "0x14b8"}}));
  std::string err = RunInChild([&]() -> std::string {
    std::string e = StartDevices();
    if (!e.empty()) return e;
    if (ccp_devs->dev_count != 4 || ccp_devs->pci_q_count != 4 || ccp_devs->mdev_q_count != 0) return "counts";
    // Mode 2 is what a machine with IOMMU groups gives. The no-IOMMU test below expects 1, and 0
    // is the value after the last removal here.
    if (get_ccp_vfio_mode_type() != 2) return "mode";
    // Algorithm flags of the first device's version register.
    const uint32_t ver = Reg(m, 0, 0x100), f2 = Reg(m, 0, 0x104);
    // The comparison is a memcmp over eleven 32-bit words, so the order here has to follow the
    // layout of ccp_crypto_alg_info. The sources are not in bit order: word 5 comes from bit 14,
    // word 6 from a three-bit field of register 0x104, and words 7 to 10 return to bits 10 to 13.
    const int32_t want_alg[11] = {2,
                                  static_cast<int32_t>((ver >> 6) & 1),
                                  static_cast<int32_t>((ver >> 7) & 1),
                                  static_cast<int32_t>((ver >> 8) & 1),
                                  static_cast<int32_t>((ver >> 9) & 1),
                                  static_cast<int32_t>((ver >> 14) & 1),
                                  ((f2 >> 6) & 7) != 0 ? 1 : 0,
                                  static_cast<int32_t>((ver >> 10) & 1),
                                  static_cast<int32_t>((ver >> 11) & 1),
                                  static_cast<int32_t>((ver >> 12) & 1),
                                  static_cast<int32_t>((ver >> 13) & 1)};
    const ccp_crypto_alg_info *alg = ccp_get_crypto_alg_info();
    if (alg == nullptr || std::memcmp(alg, want_alg, sizeof want_alg) != 0) return "algorithm flags";
    // Queue layer and burst area, then what the device sees.
    if (ccp_pool_init() != 0) return "pool";
    if (ccp_dma_mapping() != 0) return "dma mapping";
    const ccp_device *d0 = ccp_devs->devs[0];
    // The addresses used here lie past the start of their areas, so a mapping that is right only
    // for the first byte would still be caught.
    e = DeviceSees(m, d0->queues[1].ring_va, d0->queues[1].ring_iova, "ring");
    if (e.empty()) e = DeviceSees(m, d0->queues[2].usr_va + 64, d0->queues[2].usr_iova + 64, "user slice");
    if (e.empty())
      e = DeviceSees(m, reinterpret_cast<uintptr_t>(dma_burst_mem) + 4096, dma_burst_mem_iova + 4096, "burst");
    if (!e.empty()) return e;
    if (d0->usr_region_iova != iova_offset) return "user region address";
    // Unknown instances change nothing.
    qlx_driver_instance fake = {};
    fake.magic = QLX_DRIVER_INSTANCE_MAGIC;
    // The magic is right but the device pointer is not in the table. The next attempt turns this
    // round, with a real device pointer and a wrong magic. Either mismatch alone must lead to -1.
    fake.ccp_dev = reinterpret_cast<ccp_device *>(&fake);
    if (ccp_remove_device(&fake) != -1) return "fake device removed";
    fake.magic = 1;
    fake.ccp_dev = ccp_devs->devs[1];
    if (ccp_remove_device(&fake) != -1) return "wrong magic accepted";
    if (ccp_devs->dev_count != 4 || ccp_devs->devs[1] == nullptr) return "table changed";
    // Take devices 1 and 2 away: holes in the report.
    for (int i : {1, 2})
      if (ccp_remove_device(pci_device_table.dev[i]->driver) != 0) return "remove " + std::to_string(i);
    // Removal lowers the device counts but leaves pci_q_count at 4. Table positions are not closed
    // up, so the last device keeps index 3.
    if (ccp_devs->dev_count != 2 || ccp_devs->q_dev_count != 2 || ccp_devs->pci_q_count != 4) return "counts after";
    if (ccp_get_numa_ccp_num(0) != 2 || ccp_get_numa_ccp_num(1) != 0) return "numa count";
    qlx_ccp_device_info recs[50];
    // The fill value makes every |present| non-zero beforehand, so the loop below also proves that
    // all fifty records were written, including those beyond the table.
    std::memset(recs, 0xEE, sizeof recs);
    const int rc = qlx_get_ccp_device_info(recs, 50);
    // The return value is the length of the last address written, nine characters here, and not a
    // number of devices.
    if (rc != static_cast<int>(strlen("0:08:00.2"))) return "result " + std::to_string(rc);
    for (int i = 0; i < 50; ++i)
      if (recs[i].present != (i == 0 || i == 3 ? 1 : 0)) return "present " + std::to_string(i);
    // The PCI domain is printed without padding, so "0000:" in the machine description becomes
    // "0:".
    if (std::string(recs[0].bdf) != "0:05:00.2" || std::string(recs[3].bdf) != "0:08:00.2") return "bdf";
    const qlx_ccp_device_info &r3 = recs[3];
    if (r3.dev_index != 3 || r3.q_count != 5 || r3.busy_queues != 0) return "record 3";
    if (r3.version_hi != static_cast<uint16_t>(Reg(m, 3, 0x100) >> 19)) return "version_hi";
    if (r3.cmd_timeout != Reg(m, 3, 0x010)) return "cmd_timeout";
    if (r3.lsb_slots_used != 35) return "lsb slots " + std::to_string(r3.lsb_slots_used);
    // The expected flags were worked out from device 0's registers, although record 3 describes a
    // version 6 device.
    if (std::memcmp(r3.alg_info, want_alg, sizeof want_alg) != 0) return "alg copy";
    for (uint32_t q = 0; q < 5; ++q) {
      // Queue q has its registers at 0x1000 * (q + 1), so queue 4 is at 0x5000. A DMA word of
      // 0x50C07 would split into source 5, code 3 and descriptor 7.
      const uint32_t b = 0x1000 * (q + 1), st = Reg(m, 3, b + 0x100), dma = Reg(m, 3, b + 0x108);
      const qlx_ccp_queue_info &qi = r3.queues[q];
      if (qi.status != ((st >> 7) & 7) || qi.dma_err_src != ((dma >> 16) & 7) ||
          qi.dma_err_code != ((dma >> 10) & 0x3F) || qi.dma_err_desc != (dma & 0x3FF) ||
          qi.dma_read_status != Reg(m, 3, b + 0x10C) || qi.dma_write_status != Reg(m, 3, b + 0x110))
        return "queue words " + std::to_string(q);
    }
    // The last removal resets the mode, the table and the queue table.
    pci_remove(0);
    if (ccp_devs != nullptr || ccp_get_devs_info() != nullptr) return "table left";
    if (get_ccp_vfio_mode_type() != 0) return "mode not reset";
    if (ccp_vq_span != 0 || ccp_get_numa_ccp_num(0) != -1) return "span";
    for (int v = 0; v < CCP_MAX_VQ; ++v)
      if (ccp_vq_table[v] != nullptr) return "vq table";
    mem_destroy(0);
    qlx_close(0);
    return "";
  });
  EXPECT_EQ(err, "");
}

// Probes a single page by trying to map it. A successful probe is unmapped again, so the address
// stays free for a later set-up.
bool Mapped(uint64_t va) {
  void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(va));
  void *p = mmap(want, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return true;
  munmap(p, 4096);
  // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a hint and may map
  // elsewhere, which also means the page was in use.
  return p != want;
}

TEST(CcpSetupReport, FailedSetUpLeavesNothingBehind) {
  SimMachine m(Machine({Fn{"0000:05:00.2", 7, 5, "0x14bc"}}));
  const uint32_t version = Reg(m, 0, 0x100);
  // Only the low six bits are replaced; the rest of the register keeps its value. The original
  // word was saved first so that the child can put it back for the second attempt.
  SetReg(m, 0, 0x100, (version & ~0x3Fu) | 7u);  // a version without an actions table
  std::string err = RunInChild([&]() -> std::string {
    // Attach is called on its own rather than through StartDevices, because here the scan itself
    // is expected to fail.
    if (!Attach().empty()) return "attach";
    if (pci_scan() == 0) return "set-up of an unknown version succeeded";
    if (ccp_devs != nullptr) return "empty table left";
    if (Mapped(QLX_VA_CMD_DMA) || Mapped(QLX_VA_USER_DMA)) return "fixed mapping left";
    if (!Trace(m, 0, static_cast<unsigned>(getpid())).empty()) return "registers written";
    std::string reply;
    char line[64];
    snprintf(line, sizeof line, "dma 0 read 0x%llx 16", static_cast<unsigned long long>(iova_offset));
    // Success of the read is the error case: the device must no longer reach the address where the
    // user region would begin.
    if (m.Ctl(line, &reply) == 0) return "user region still device-visible";
    // The same process starts again once the device is sound.
    SetReg(m, 0, 0x100, version);
    if (pci_scan() != 0 || ccp_devs == nullptr || ccp_devs->devs[0] == nullptr) return "second attempt";
    // Number 0 shows that the failed attempt did not use up a device number.
    if (ccp_devs->devs[0]->dev_num != 0) return "device number";
    Detach();
    return "";
  });
  EXPECT_EQ(err, "");
}

TEST(CcpSetupReport, NoIommuHugepageRegions) {
  // The description is written out because Machine() has no way to state no-IOMMU mode or huge
  // page pools.
  SimMachine m(R"({"cpu": {"hypervisor": false}, "vfio": {"present": true, "noiommu": true},
    "hugepages": [{"size_kb": 2048, "total": 512, "dir": "/mnt/huge"},
                  {"size_kb": 1048576, "total": 0, "dir": "/mnt/huge_1GB"}],
    "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5, "numa_node": 0}]})");
  std::string err = RunInChild([&]() -> std::string {
    std::string e = StartDevices();
    if (!e.empty()) return e;
    if (get_ccp_vfio_mode_type() != 1) return "mode";
    const ccp_device *d = ccp_devs->devs[0];
    if (ccp_devs->dma_size != 0 || ccp_devs->shm_fd != -1) return "common area made in mode 1";
    if (d->cmd_region_va != QLX_VA_CMD_DMA || d->usr_region_va != QLX_VA_USER_DMA) return "addresses";
    // Each region is 0x200000 bytes, exactly one of the 2048 kB pages offered above.
    if (d->cmd_region_size != 0x200000 || d->usr_region_size != 0x200000) return "sizes";
    if (d->cmd_region_fd < 0 || d->usr_region_fd < 0) return "descriptors";
    for (const char *f : {"/mnt/huge/qlx-dma-cmd-05-0002", "/mnt/huge/qlx-dma-usr-05-0002"})
      if (access(m.Sys(f).c_str(), F_OK) != 0) return std::string("missing ") + f;
    // A ring of 0x40000 bytes with 8192 entries has 32 bytes per entry, so this looks at the
    // second entry.
    e = DeviceSees(m, d->queues[0].ring_va + 32, d->queues[0].ring_iova + 32, "ring");
    if (e.empty()) e = DeviceSees(m, d->queues[4].usr_va, d->queues[4].usr_iova, "user slice");
    if (!e.empty()) return e;
    Detach();
    // Unlike mode 2, which falls back to 0 with the last device, mode 1 survives Detach.
    if (get_ccp_vfio_mode_type() != 1) return "mode 1 is kept at removal";
    return "";
  });
  EXPECT_EQ(err, "");
}

}  // namespace
