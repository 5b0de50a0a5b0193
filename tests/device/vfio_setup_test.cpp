// labels: sim
// VFIO container, group and device set-up and removal against the
// simulated machine, with a crypto-level driver row of the test's own;
// the device broker's part is played by a fake daemon on the machine's
// socket. Oracles: the simulator (group open once, counters, backing
// files) and the process's descriptor table.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/vfio.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "device/pci_dev.h"
#include "platform/device.h"
#include "qlx_broker.h"
#include "support/sim_machine.h"

namespace {

using qlx::test::SimMachine;

// Runs vfio_setup_device and vfio_remove_device with a driver table whose crypto row records its
// calls in the globals below, then compares driver and container state, descriptor counts, group
// availability and simulator counters with what they should be. The fixture installs the table and
// clears the globals before a test and withdraws the table afterwards. qlx_vfio_container belongs
// to the whole process, so a test has to remove the devices it set up, or the next one starts with
// a container and groups in use. The broker tests add a socket under the machine's root that
// answers, or leaves waiting, the request made during set-up.
int g_setup_result = 0;
int g_setups = 0, g_removes = 0;
qlx_driver_instance *g_inst = nullptr;

// Receives the instance that vfio_setup_device has built, which by then must carry its magic and
// an open device descriptor. Returning g_setup_result lets a test make this last step refuse,
// which exercises the undoing of everything done before it.
int TestSetup(void *p) {
  auto *inst = static_cast<qlx_driver_instance *>(p);
  EXPECT_EQ(inst->magic, QLX_DRIVER_INSTANCE_MAGIC);
  EXPECT_GE(inst->device_fd, 0);
  ++g_setups;
  g_inst = inst;
  return g_setup_result;
}
// The magic is checked again here because the instance must still be intact while the crypto
// driver lets go of it; clearing or freeing it earlier would fail this expectation.
int TestRemove(void *p) {
  EXPECT_EQ(static_cast<qlx_driver_instance *>(p)->magic, QLX_DRIVER_INSTANCE_MAGIC);
  ++g_removes;
  return 0;
}

// The row of null pointers ends the table, since qlx_pci_driver_table_set gets a pointer and no
// length.
const ccp_driver_row kRows[] = {
    {"vfio-pci", vfio_setup_device, vfio_remove_device},
    {"ccp-crypto", TestSetup, TestRemove},
    {nullptr, nullptr, nullptr},
};
// Without a crypto row there is no driver to hand the instance to, and set-up has to fail with -1
// although the device itself is usable.
const ccp_driver_row kRowsNoCrypto[] = {
    {"vfio-pci", vfio_setup_device, vfio_remove_device},
    {nullptr, nullptr, nullptr},
};

// The count includes "." and ".." and the descriptor opendir holds while reading. These extras are
// the same in each call, so compare two counts and don't read a single one as the number of open
// files.
int CountFds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// Clearing the record leaves the driver pointer and the region addresses null, which the tests
// rely on when they check that a refused set-up left nothing in it. The descriptor is set to -1
// because 0 would be a valid one.
qlx_pci_device Record(const char *name) {
  qlx_pci_device d;
  memset(&d, 0, sizeof d);
  d.magic = QLX_PCI_DEVICE_MAGIC;
  snprintf(d.name, sizeof d.name, "%s", name);
  d.fd = -1;
  return d;
}

// The group node opens again only when every descriptor of it is closed.
bool GroupFree(int group) {
  // The probe closes its descriptor at once; kept open, it would itself make the following set-up
  // fail to open the group.
  int fd = qlx_plat_dev_open(("/dev/vfio/" + std::to_string(group)).c_str(), O_RDWR);
  if (fd < 0) return false;
  qlx_plat_dev_close(fd);
  return true;
}

class VfioSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    g_setup_result = 0;
    g_setups = g_removes = 0;
    g_inst = nullptr;
    qlx_pci_driver_table_set(kRows);
  }
  // Passing null withdraws the test's rows, so that TestSetup and TestRemove are not reached
  // through the table once the test is over.
  void TearDown() override { qlx_pci_driver_table_set(nullptr); }
};

TEST_F(VfioSetup, SetUpAndRemoveOneDeviceDirectly) {
  SimMachine m;
  ASSERT_TRUE(GroupFree(7));  // the seam's connection to the machine is up
  // Taken after GroupFree, since the first call through the seam opens a connection that stays.
  // Counted earlier, that descriptor would look like a leak at the end of the test.
  int fds0 = CountFds();
  qlx_pci_device d = Record("0000:05:00.2");
  ASSERT_EQ(vfio_setup_device(&d), 0);  // no daemon: direct container
  EXPECT_EQ(vfio_daemon_mode, 0);
  EXPECT_GE(qlx_vfio_container.container_fd, 0);
  EXPECT_EQ(qlx_vfio_container.active_groups, 1);
  ASSERT_NE(d.driver, nullptr);
  EXPECT_EQ(g_inst, d.driver);
  EXPECT_EQ(d.driver->pci, &d);
  // Instance and record hold the same descriptor number, not a duplicate, so one close ends both.
  EXPECT_EQ(d.driver->device_fd, d.fd);
  ASSERT_NE(d.driver->group, nullptr);
  EXPECT_EQ(d.driver->group->group_num, 7);
  EXPECT_EQ(d.driver->group->device_count, 1);
  EXPECT_NE(d.mem_resource[2].addr, nullptr);
  EXPECT_FALSE(GroupFree(7));
  EXPECT_EQ(vfio_remove_device(&d), 0);
  EXPECT_EQ(g_removes, 1);
  EXPECT_EQ(d.driver, nullptr);
  EXPECT_EQ(d.mem_resource[2].addr, nullptr);
  // Removing the last device of the last group also closes the container, and -1 marks it as not
  // open.
  EXPECT_EQ(qlx_vfio_container.container_fd, -1);
  EXPECT_EQ(qlx_vfio_container.active_groups, 0);
  EXPECT_TRUE(GroupFree(7));
  EXPECT_EQ(CountFds(), fds0);
  EXPECT_EQ(vfio_remove_device(&d), 0);  // no instance: nothing happens
}

TEST_F(VfioSetup, RefusalsLeaveNothingBehind) {
  SimMachine m;
  ASSERT_TRUE(GroupFree(7));
  int fds0 = CountFds();
  struct Case {
    const char *what;
    const ccp_driver_row *rows;
    int result;
    int want;
  } cases[] = {
      {"crypto driver refuses", kRows, -5, -5},
      {"no crypto driver row", kRowsNoCrypto, 0, -1},
  };
  // Both cases fail late, so set-up has regions, device, group and container to give back. The
  // crypto driver's own result comes through unchanged (-5), while a missing row gives -1.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    qlx_pci_driver_table_set(c.rows);
    g_setup_result = c.result;
    qlx_pci_device d = Record("0000:05:00.2");
    EXPECT_EQ(vfio_setup_device(&d), c.want);
    EXPECT_EQ(d.driver, nullptr);
    for (const qlx_pci_region &r : d.mem_resource) EXPECT_EQ(r.addr, nullptr);
    EXPECT_EQ(qlx_vfio_container.container_fd, -1);
    EXPECT_EQ(qlx_vfio_container.active_groups, 0);
    EXPECT_TRUE(GroupFree(7));
    EXPECT_EQ(CountFds(), fds0);
  }
  // The loop ends with kRowsNoCrypto and would make the good set-up further down fail, so the full
  // table and a zero result are put back first.
  qlx_pci_driver_table_set(kRows);
  g_setup_result = 0;
  qlx_pci_device bad = Record("0000:05:00.2");
  bad.magic = 0;
  EXPECT_EQ(vfio_setup_device(&bad), -1);
  EXPECT_EQ(vfio_setup_device(nullptr), -1);
  qlx_pci_device missing = Record("0000:09:00.0");  // no such function: no group link
  EXPECT_EQ(vfio_setup_device(&missing), -1);
  EXPECT_EQ(qlx_vfio_container.active_groups, 0);
  // The container opened for it stays for the next set-up; a good device
  // then releases it with its group.
  qlx_pci_device d = Record("0000:05:00.2");
  ASSERT_EQ(vfio_setup_device(&d), 0);
  EXPECT_EQ(vfio_remove_device(&d), 0);
  EXPECT_EQ(qlx_vfio_container.container_fd, -1);
  EXPECT_EQ(CountFds(), fds0);
}

TEST_F(VfioSetup, TwoDevicesOfOneGroupShareTheSlot) {
  SimMachine m(R"({"cpu": {"hypervisor": false}, "devices": [
      {"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5},
      {"bdf": "0000:05:00.3", "iommu_group": 7, "version": 5}]})");
  qlx_pci_device a = Record("0000:05:00.2"), b = Record("0000:05:00.3");
  ASSERT_EQ(vfio_setup_device(&a), 0);
  // Read after the first set-up, so that a higher count below could come only from setting up the
  // second device.
  unsigned long long opens = m.Counter("open");
  ASSERT_EQ(vfio_setup_device(&b), 0);
  EXPECT_EQ(m.Counter("open"), opens);  // the group file is not opened again
  EXPECT_EQ(a.driver->group, b.driver->group);
  EXPECT_EQ(a.driver->group->device_count, 2);
  EXPECT_EQ(qlx_vfio_container.active_groups, 1);
  // Removing the first device takes the slot's device_count from 2 to 1. The group and the
  // container stay open for the second, and its removal is what closes them.
  EXPECT_EQ(vfio_remove_device(&a), 0);
  EXPECT_EQ(qlx_vfio_container.active_groups, 1);
  EXPECT_GE(qlx_vfio_container.container_fd, 0);
  EXPECT_EQ(b.driver->group->device_count, 1);
  EXPECT_EQ(vfio_remove_device(&b), 0);
  EXPECT_EQ(qlx_vfio_container.container_fd, -1);
  EXPECT_TRUE(GroupFree(7));
}

TEST_F(VfioSetup, ContainerDmaMapping) {
  SimMachine m;
  const size_t len = 2 << 20;
  void *a = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  void *b = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(a, MAP_FAILED);
  ASSERT_NE(b, MAP_FAILED);
  // Mapping needs an open container, which the first set-up creates; before that the call fails.
  EXPECT_EQ(vfio_container_dma_map(a, 0, len), -1);  // no container
  qlx_pci_device d = Record("0000:05:00.2");
  ASSERT_EQ(vfio_setup_device(&d), 0);
  EXPECT_EQ(vfio_container_dma_map(nullptr, 0, len), -1);
  EXPECT_EQ(vfio_container_dma_map(a, 0, 0), -1);
  // The common area at device address 0: already mapped is success.
  EXPECT_EQ(vfio_container_dma_map(a, 0, len), 0);
  // The simulator refuses the repeated mapping and counts it in map_dma_eexist, yet the call
  // returns 0. Code that maps the common area a second time therefore sees no error.
  EXPECT_EQ(vfio_container_dma_map(a, 0, len), 0);
  EXPECT_EQ(m.Counter("map_dma_eexist"), 1u);
  // Inside the own window a mapping left behind is replaced, once: the
  // device then reads the new memory.
  const uint64_t iova = 0x100000000ULL;
  EXPECT_EQ(vfio_container_dma_map(a, iova, len), 0);
  // The first buffer is still zero-filled, so finding 5c5c5c5c in the device's read below proves
  // that the address now leads to the second buffer. The single unmap_dma count shows one removal
  // followed by a new mapping.
  memset(b, 0x5C, 16);
  EXPECT_EQ(vfio_container_dma_map(b, iova, len), 0);
  EXPECT_EQ(m.Counter("unmap_dma"), 1u);
  std::string reply;
  ASSERT_EQ(m.Ctl("dma 0 read 0x100000000 4", &reply), 0);
  EXPECT_NE(reply.find("5c5c5c5c"), std::string::npos) << reply;
  // Device address 0 is never unmapped through this call.
  EXPECT_EQ(vfio_container_dma_unmap(0, len), -1);
  EXPECT_EQ(vfio_container_dma_unmap(iova, len), 0);
  EXPECT_EQ(vfio_remove_device(&d), 0);
  EXPECT_EQ(vfio_container_dma_unmap(iova, len), -1);  // no group left
  // The buffers are released only after the device is gone, so the memory stays valid for as long
  // as the device could reach it.
  munmap(a, len);
  munmap(b, len);
}

// A listening socket at the broker's path; |serve| answers one connection.
class FakeBroker {
 public:
  // Binding and listening are finished before the constructor returns, so a client may connect
  // before the thread reaches accept4. With an empty |serve| no thread is started, and a
  // connection stays queued for Pending to find.
  FakeBroker(const SimMachine &m, std::function<void(int)> serve) {
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::string p = m.Sys(QLXD_SOCKET_PATH);
    mkdir(m.Sys("/var/run").c_str(), 0755);
    snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listen_, 4), 0);
    if (serve) {
      thread_ = std::thread([this, serve] {
        int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        uint8_t buf[QLXD_MAX_REQUEST];
        (void)!recv(c, buf, sizeof buf, 0);
        serve(c);
        close(c);
      });
    }
  }
  // True when a connection waits that nobody accepted.
  bool Pending() {
    // Non-blocking mode makes accept4 return at once when the queue is empty, instead of waiting
    // for a client. The other flags are read first and kept.
    fcntl(listen_, F_SETFL, fcntl(listen_, F_GETFL) | O_NONBLOCK);
    int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    close(c);
    return true;
  }
  // The thread uses listen_, so it is joined before the socket closes. It waits in accept4 until a
  // client comes, so a test that passes |serve| has to make a connection or this join does not
  // return.
  ~FakeBroker() {
    if (thread_.joinable()) thread_.join();
    close(listen_);
  }

 private:
  int listen_ = -1;
  std::thread thread_;
};

struct Raw {
  int container = -1, group = -1, device = -1;
  // Closes from the device back to the container, the reverse of opening; members still at -1 were
  // not opened and are skipped.
  ~Raw() {
    for (int fd : {device, group, container})
      if (fd >= 0) qlx_plat_dev_close(fd);
  }
};

TEST_F(VfioSetup, BrokerDescriptorsAreUsedAndCleanedOnLastRemove) {
  SimMachine m(R"({"cpu": {"hypervisor": false}, "devices": [
      {"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5},
      {"bdf": "0000:06:00.2", "iommu_group": 8, "version": 5}]})");
  Raw raw;  // what the daemon holds
  raw.container = qlx_plat_dev_open("/dev/vfio/vfio", O_RDWR);
  raw.group = qlx_plat_dev_open("/dev/vfio/7", O_RDWR);
  ASSERT_EQ(qlx_plat_dev_ioctl(raw.group, VFIO_GROUP_SET_CONTAINER, &raw.container), 0);
  ASSERT_EQ(qlx_plat_dev_ioctl(raw.container, VFIO_SET_IOMMU, static_cast<unsigned long>(VFIO_TYPE1_IOMMU)), 0);
  raw.device = qlx_plat_dev_ioctl(raw.group, VFIO_GROUP_GET_DEVICE_FD, "0000:05:00.2");
  ASSERT_GE(raw.device, 0);
  // Counted with the daemon's three descriptors already open, as they remain open until the test
  // ends. Client and fake daemon share this process, so received copies show up in the count too.
  int fds0 = CountFds();
  {
    // The inner scope destroys the broker, and with it the listening socket, before the final
    // count.
    FakeBroker broker(m, [&](int s) {
      std::vector<uint8_t> buf(QLXD_DEVICE_REPLY_MAX);
      size_t off = 0;
      qlxd_group_info g = {7, 1};
      qlxd_device_info di = {};
      snprintf(di.pci_addr, sizeof di.pci_addr, "0000:05:00.2");
      di.group_id = 7;
      // A descriptor entry has no bytes of its own: the descriptors travel beside the message, and
      // the array {container, group, device} follows the order of the three _FD entries. Changing
      // one order without the other would pair them wrongly.
      qlx_add_tlv_to_buffer(buf.data(), &off, buf.size(), TLV_CONTAINER_FD, nullptr, 0);
      qlx_add_tlv_to_buffer(buf.data(), &off, buf.size(), TLV_GROUP_INFO, &g, 8);
      qlx_add_tlv_to_buffer(buf.data(), &off, buf.size(), TLV_GROUP_FD, nullptr, 0);
      qlx_add_tlv_to_buffer(buf.data(), &off, buf.size(), TLV_DEVICE_INFO, &di, 20);
      qlx_add_tlv_to_buffer(buf.data(), &off, buf.size(), TLV_DEVICE_FD, nullptr, 0);
      int fds[3] = {raw.container, raw.group, raw.device};
      qlx_ipc_send_msg(s, buf.data(), off, fds, 3);
    });
    qlx_pci_device d = Record("0000:05:00.2");
    ASSERT_EQ(vfio_setup_device(&d), 0);
    EXPECT_EQ(vfio_daemon_mode, 1);
    // Equal numbers here and in the next two checks show that set-up uses the received descriptors
    // directly and opened none of its own.
    EXPECT_EQ(qlx_vfio_container.container_fd, vfio_daemon_client.container_fd);
    EXPECT_EQ(d.fd, vfio_daemon_client.devices[0].device_fd);
    EXPECT_EQ(d.driver->group->group_fd, vfio_daemon_client.groups[0].group_fd);
    EXPECT_NE(d.mem_resource[2].addr, nullptr);
    // A device the daemon does not hold fails; no fallback to opening it.
    qlx_pci_device other = Record("0000:06:00.2");
    EXPECT_EQ(vfio_setup_device(&other), -1);
    EXPECT_TRUE(GroupFree(8));
    EXPECT_EQ(vfio_daemon_mode, 1);
    EXPECT_EQ(vfio_remove_device(&d), 0);
    EXPECT_EQ(vfio_daemon_mode, 0);
    EXPECT_EQ(qlx_vfio_container.container_fd, -1);
    EXPECT_EQ(vfio_daemon_client.devices, nullptr);
  }
  EXPECT_EQ(CountFds(), fds0);  // every received descriptor was closed
}

TEST_F(VfioSetup, GuestNeverAsksTheBroker) {
  SimMachine m(R"({"cpu": {"hypervisor": true},
    "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5}]})");
  FakeBroker broker(m, nullptr);
  qlx_pci_device d = Record("0000:05:00.2");
  ASSERT_EQ(vfio_setup_device(&d), 0);
  EXPECT_EQ(vfio_daemon_mode, 0);
  EXPECT_FALSE(broker.Pending());
  EXPECT_EQ(vfio_remove_device(&d), 0);
}

TEST_F(VfioSetup, SilentBrokerFallsBackToDirect) {
  SimMachine m;
  FakeBroker broker(m, [](int) {});  // closes without a reply
  qlx_pci_device d = Record("0000:05:00.2");
  ASSERT_EQ(vfio_setup_device(&d), 0);
  EXPECT_EQ(vfio_daemon_mode, 0);
  EXPECT_EQ(vfio_remove_device(&d), 0);
  EXPECT_TRUE(GroupFree(7));
}

}  // namespace
