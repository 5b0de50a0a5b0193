// labels: sim
// The device-broker daemon on other machines: kernel ccp nodes with
// reserved top nodes, several functions and groups, and a machine without
// co-processors. Oracles: the simulated machine's nodes and answers, and the
// raw reply bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/vfio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device/broker_proto.h"
#include "device/qlxd_internal.h"
#include "platform/device.h"
#include "qlx_broker.h"
#include "qlx_daemon.h"
#include "device/qlxd_reply.h"
#include "support/sim_machine.h"

namespace {

using qlx::test::SimMachine;

// Each test builds a simulated machine from a JSON device list, forks a daemon against it and
// checks what comes back over the Unix socket. Requests go either through the client calls or
// through hand-built TLV bytes, where element order and descriptor counts can be compared. The
// machine is declared before the daemon, so scope exit ends the daemon first. Group files created
// on request are read back from the machine root.
bool Exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

std::string ReadFile(const std::string &p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The daemon as the qlxd program starts it; the test reaps it (subreaper).
struct Daemon {
  // Stays -1 when the start fails, so a test must check it before going on.
  pid_t pid = -1;
  explicit Daemon(const SimMachine &m) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Empties the stdio buffers so the child does not inherit pending output and print it again.
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) _exit(qlx_daemon_create(0) == 0 ? 0 : 3);
    int st = 0;
    // Only the short-lived child is reaped here; the daemon it leaves behind is reparented to this
    // process because of the subreaper setting.
    if (waitpid(child, &st, 0) != child || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return;
    // Waits at most 2000 steps of 10 ms, 20 s in all.
    for (int i = 0; i < 2000 && !Exists(m.Sys(QLXD_SOCKET_PATH)); ++i) usleep(10000);
    if (Exists(m.Sys(QLXD_SOCKET_PATH))) pid = static_cast<pid_t>(std::stol(ReadFile(m.Sys(QLXD_PID_PATH))));
  }
  // Needs a started daemon, since kill() with -1 would signal every process it may reach. A daemon
  // that dies from a signal gives -1, not an exit status.
  int Stop() {
    kill(pid, SIGTERM);
    int st = 0;
    pid_t p = waitpid(pid, &st, 0);
    // Keeps the destructor from signalling a process number that has already been reaped.
    pid = -1;
    return p > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  ~Daemon() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};


// The command element goes first, then the pairs in the given order. A failed assertion leaves
// only this helper: the caller runs on with whatever the reply holds, n being -1 if nothing was
// received.
void Exchange(const SimMachine &m, int cmd, const std::vector<std::pair<uint16_t, std::string>> &more, Reply *r) {
  std::vector<uint8_t> b(2048);
  size_t off = 0;
  int32_t c = cmd;
  qlx_add_tlv_to_buffer(b.data(), &off, b.size(), TLV_COMMAND, &c, 4);
  for (auto &[t, v] : more)
    qlx_add_tlv_to_buffer(b.data(), &off, b.size(), t, v.data(), static_cast<uint16_t>(v.size()));
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string p = m.Sys(QLXD_SOCKET_PATH);
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  timeval tv = {10, 0};
  // Bounds the receive to 10 s, so a silent daemon fails the test instead of hanging it.
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(send(s, b.data(), off, MSG_NOSIGNAL), static_cast<ssize_t>(off));
  RecvReply(s, r);
  close(s);
}

// Lists element types in wire order, stopping at the first element that cannot be read.
std::vector<uint16_t> Types(const Reply &r) {
  std::vector<uint16_t> t;
  size_t off = 0;
  qlx_tlv_view e;
  while (qlx_tlv_next(r.data.data(), r.data.size(), &off, &e) == 1) t.push_back(e.type);
  return t;
}

// Reads the text up to its NUL, so the terminator has to be part of the element.
std::string Reason(const Reply &r) {
  size_t off = 0;
  qlx_tlv_view e;
  while (qlx_tlv_next(r.data.data(), r.data.size(), &off, &e) == 1)
    if (e.type == TLV_ERROR_REASON) return std::string(reinterpret_cast<const char *>(e.value));
  return "";
}

TEST(QlxdModes, KernelNodesReserveFromTheTop) {
  // Nodes 0, 1, 2 and 5 with two reserved: 5 and 2 stay unopened.
  SimMachine m(R"({"cpu": {"hypervisor": false}, "devices": [
      {"bdf": "0000:05:00.2", "driver": "ccp", "ccp_node": 0, "version": 5},
      {"bdf": "0000:06:00.2", "driver": "ccp", "ccp_node": 1, "version": 5},
      {"bdf": "0000:07:00.2", "driver": "ccp", "ccp_node": 2, "version": 5},
      {"bdf": "0000:08:00.2", "driver": "ccp", "ccp_node": 5, "version": 5}]})");
  {
    std::ofstream f(m.Sys("/etc/qlx_config"));
    f << R"({"ccp_reserved": 2})";
  }
  chmod(m.Sys("/etc/qlx_config").c_str(), 0600);
  Daemon d(m);
  ASSERT_GT(d.pid, 0);
  Reply all;
  Exchange(m, GET_ALL_DEVICES, {}, &all);
  // Nodes 0 and 1 remain, one descriptor each, with no container or group elements.
  EXPECT_EQ(Types(all), (std::vector<uint16_t>{TLV_DEVICE_FD, TLV_DEVICE_FD}));
  EXPECT_EQ(all.fds.size(), 2u);
  ASSERT_EQ(qlx_send_vccp_create_command(QLXD_SOCKET_PATH, 1), 0);
  EXPECT_EQ(ReadFile(m.Sys("/dev/qlx/vccp0_0")), "c 0 0\n");
  EXPECT_EQ(ReadFile(m.Sys("/dev/qlx/vccp0_1")), "c 0 1\n");
  EXPECT_FALSE(Exists(m.Sys("/dev/qlx/vccp0_2")));
  Reply ok, wrong_kind;
  // The content is sent without the newline that ends the file.
  Exchange(m, VALIDATE_VCCP, {{TLV_VCCP_PATH, "/dev/qlx/vccp0_1"}, {TLV_VCCP_CONTENT, "c 0 1"}}, &ok);
  EXPECT_EQ(Types(ok), (std::vector<uint16_t>{TLV_DEVICE_FD}));
  EXPECT_EQ(ok.fds.size(), 1u);
  Exchange(m, VALIDATE_VCCP, {{TLV_VCCP_PATH, "/dev/qlx/vccp0_1"}, {TLV_VCCP_CONTENT, "v 0 1"}}, &wrong_kind);
  EXPECT_EQ(Reason(wrong_kind), "VCCP content mismatch for '/dev/qlx/vccp0_1'. Expected: 'c 0 1', Got: 'v 0 1'");
  EXPECT_EQ(d.Stop(), 0);
}

TEST(QlxdModes, OneFunctionPerGroupInSortedOrder) {
  // The second function of group 7 cannot open the group again: left out.
  SimMachine m(R"({"cpu": {"hypervisor": false}, "devices": [
      {"bdf": "0000:06:00.2", "iommu_group": 9, "version": 5},
      {"bdf": "0000:05:00.3", "iommu_group": 7, "version": 5},
      {"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5}]})");
  Daemon d(m);
  ASSERT_GT(d.pid, 0);
  qlx_client c;
  ASSERT_EQ(qlx_client_init(QLXD_SOCKET_PATH, &c), 0);
  ASSERT_EQ(c.device_count, 2);
  // Sorting puts 05:00.2 before 05:00.3, so it takes group 7 although the JSON lists it last.
  EXPECT_STREQ(c.devices[0].pci_addr, "0000:05:00.2");
  EXPECT_STREQ(c.devices[1].pci_addr, "0000:06:00.2");
  ASSERT_EQ(c.group_count, 2);
  EXPECT_EQ(c.groups[0].group_id, 7);
  EXPECT_EQ(c.groups[1].group_id, 9);
  for (int i = 0; i < 2; ++i) {
    vfio_device_info info{};
    // VFIO reads argsz to learn how large the caller's structure is.
    info.argsz = sizeof info;
    EXPECT_EQ(qlx_plat_dev_ioctl(c.devices[i].device_fd, VFIO_DEVICE_GET_INFO, &info), 0);
  }
  qlx_client_cleanup(&c);
  ASSERT_EQ(qlx_send_vccp_create_command(QLXD_SOCKET_PATH, 1), 0);
  // The suffix _1 is the device's position in the sorted list, not its PCI function, which is 2.
  EXPECT_EQ(ReadFile(m.Sys("/dev/qlx/vccp0_1")), "v 0 9 0000:06:00.2\n");
  Reply r;
  Exchange(m, VALIDATE_VCCP, {{TLV_VCCP_PATH, "/dev/qlx/vccp0_1"}, {TLV_VCCP_CONTENT, "v 0 9 0000:06:00.2"}}, &r);
  EXPECT_EQ(Types(r), (std::vector<uint16_t>{TLV_CONTAINER_FD, TLV_GROUP_INFO, TLV_GROUP_FD, TLV_DEVICE_INFO,
                                             TLV_DEVICE_FD}));
  // Five elements but three descriptors: container, group and device. The two info elements carry
  // plain data.
  EXPECT_EQ(r.fds.size(), 3u);
  EXPECT_EQ(d.Stop(), 0);
}

TEST(QlxdModes, NoCoprocessorStillServes) {
  SimMachine m(R"({"cpu": {"hypervisor": false}, "devices": []})");
  Daemon d(m);
  ASSERT_GT(d.pid, 0);
  qlx_client c;
  EXPECT_EQ(qlx_client_init(QLXD_SOCKET_PATH, &c), QLXD_ERR_RECEIVE);  // empty reply
  // Succeeds without creating files, yet still uses up groups 0 and 1.
  EXPECT_EQ(qlx_send_vccp_create_command(QLXD_SOCKET_PATH, 2), 0);
  EXPECT_FALSE(Exists(m.Sys("/dev/qlx/vccp0_0")));
  Reply r;
  // Little-endian 0x03fe is 3 * 256 + 254. The explicit length 4 keeps the zero bytes, which would
  // otherwise end the string.
  Exchange(m, CREATE_VCCP_DEVICES, {{TLV_VCCP_GROUP_NUM, std::string("\xfe\x03\x00\x00", 4)}}, &r);  // 1022
  EXPECT_EQ(Types(r), (std::vector<uint16_t>{TLV_RESULT_STATUS}));  // groups 2..1023 fit
  // A 4-byte element header plus the 4-byte status.
  EXPECT_EQ(r.n, 8);
  // Lowest byte of the status; a refusal with -3 would show 253 here.
  EXPECT_EQ(r.data[4], 0);
  EXPECT_EQ(d.Stop(), 0);
}

}  // namespace
