// The broker client against a scripted daemon on the simulated machine's
// "/var/run/qlxd.sock": every reply shape, malformed replies, descriptor
// accounting and the VCCP request.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "device/broker_proto.h"
#include "qlx_broker.h"
#include "support/temp_root.h"

namespace {

using qlx::test::TempRoot;

// The count includes "." and ".." and the descriptor opendir itself holds, so it is too high by a
// constant. Only the difference between two counts means anything.
int CountFds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// Serves one connection: records the request, then runs |reply|.
class FakeDaemon {
 public:
  // Binding and listening finish in the constructor, before the thread starts, so a client may
  // connect as soon as the object exists; the backlog holds it until accept4 runs. bind refuses a
  // path that already exists, so a test that builds several daemons must unlink the socket file in
  // between.
  FakeDaemon(const TempRoot &root, std::function<void(int)> reply) : reply_(std::move(reply)) {
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::string p = root.Sys(QLXD_SOCKET_PATH);
    std::strcpy(a.sun_path, p.c_str());
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listen_, 4), 0);
    // The thread captures this and serves exactly one connection. A second client would be queued
    // by the backlog but never answered.
    thread_ = std::thread([this] {
      int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      uint8_t buf[QLXD_MAX_REQUEST];
      // The request is taken with one recv and stored before reply_ runs, so it is recorded even
      // when the reply is empty or malformed. If nothing arrives, request_ stays empty and the
      // reply still runs.
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n > 0) request_.assign(buf, buf + n);
      reply_(c);
      close(c);
    });
  }
  // The join waits until a connection has been accepted and served, so a test must connect once or
  // the destructor blocks. The listening socket is closed only after the thread has stopped using
  // it.
  ~FakeDaemon() {
    thread_.join();
    close(listen_);
  }
  // Joining first makes it legal to read request_, which the server thread writes without a lock.
  // The empty thread put in its place keeps thread_ joinable, because the destructor joins again
  // and joining a finished, already joined thread throws.
  std::vector<uint8_t> request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  int listen_;
  std::function<void(int)> reply_;
  std::thread thread_;
  std::vector<uint8_t> request_;
};

// Builds a reply from (type, value) elements.
struct Reply {
  // The buffer has its full size from the start and is zero-filled; off counts the bytes in use
  // and is the length the tests send.
  std::vector<uint8_t> buf = std::vector<uint8_t>(QLXD_DEVICE_REPLY_MAX);
  size_t off = 0;
  // With the defaults this appends a bare four-byte header. Descriptor elements are built that
  // way, since the descriptors themselves travel as ancillary data in the same order as their
  // elements.
  Reply &Add(uint16_t type, const void *v = nullptr, uint16_t len = 0) {
    EXPECT_EQ(qlx_add_tlv_to_buffer(buf.data(), &off, buf.size(), type, v, len), 0);
    return *this;
  }
  // len may be smaller than the eight bytes of the structure: a test passes 7 to get a well-formed
  // element whose value is too short to be a group info.
  Reply &Group(uint32_t id, uint32_t count, uint16_t len = 8) {
    qlxd_group_info g = {id, count};
    uint8_t raw[8] = {};
    std::memcpy(raw, &g, sizeof g);
    return Add(TLV_GROUP_INFO, raw, len);
  }
  // The structure is zeroed and at most size - 1 characters are copied, so the text ends in a NUL.
  // The 20 bytes are 16 of address text and 4 of group number.
  Reply &Device(const char *addr, int32_t gid) {
    qlxd_device_info d = {};
    std::strncpy(d.pci_addr, addr, sizeof d.pci_addr - 1);
    d.group_id = gid;
    return Add(TLV_DEVICE_INFO, &d, 20);
  }
};

// Opens |n| descriptors of distinct files the test can recognise by inode.
std::vector<int> OpenFds(const TempRoot &root, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    // Each descriptor gets a file of its own, hence an inode of its own; opening one file n times
    // would make them indistinguishable.
    std::string p = "/run/f" + std::to_string(i);
    root.WriteFile(p, "x");
    fds.push_back(open(root.Sys(p).c_str(), O_RDONLY | O_CLOEXEC));
  }
  return fds;
}

// Descriptor numbers change when they cross a socket, so identity is checked by inode. A
// descriptor that cannot be examined gives 0.
ino_t Ino(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

TEST(BrokerClient, NoDaemonLeavesRecordClear) {
  TempRoot root;
  qlx_client c;
  // The record starts as garbage, so the -1 and null values below can only come from
  // qlx_client_init, which must clear it even when the connection fails.
  std::memset(&c, 0x5A, sizeof c);
  EXPECT_EQ(qlx_client_init(QLXD_SOCKET_PATH, &c), -1);
  EXPECT_EQ(c.container_fd, -1);
  EXPECT_EQ(c.groups, nullptr);
  EXPECT_EQ(c.devices, nullptr);
  // Null arguments have their own code, -3, apart from the -1 of a daemon that cannot be reached.
  EXPECT_EQ(qlx_client_init(nullptr, &c), -3);
  EXPECT_EQ(qlx_client_init(QLXD_SOCKET_PATH, nullptr), -3);
}

TEST(BrokerClient, ReplyShapes) {
  TempRoot root;
  struct Case {
    const char *name;
    std::function<Reply()> build;
    int nfds;
    // The counts are those in the record after qlx_client_init; a failed parse must leave both at
    // 0, even if good elements came before the bad one.
    int want_rc, want_groups, want_devices;
    std::vector<int> want_group_devcount;  // per group
    std::vector<int> want_dev_group;       // per device
    bool want_container;
  };
  const std::vector<Case> cases = {
      {"two groups of one device",
       [] {
         // Five elements claim a descriptor (container, group, device, group, device), which
         // matches the five sent. Devices refer to groups by position in the record, so group
         // number 4 becomes index 1.
         return Reply().Add(TLV_CONTAINER_FD).Group(3, 1).Add(TLV_GROUP_FD).Device("0000:05:00.2", 3)
             .Add(TLV_DEVICE_FD).Group(4, 1).Add(TLV_GROUP_FD).Device("0000:06:00.2", 4).Add(TLV_DEVICE_FD);
       },
       5, 0, 2, 2, {1, 1}, {0, 1}, true},
      {"two devices of one group",
       [] {
         return Reply().Add(TLV_CONTAINER_FD).Group(3, 2).Add(TLV_GROUP_FD).Device("0000:05:00.2", 3)
             .Add(TLV_DEVICE_FD).Device("0000:05:00.3", 3).Add(TLV_DEVICE_FD);
       },
       4, 0, 1, 2, {2}, {0, 0}, true},
      {"kernel-driver mode: device descriptors only",
       [] { return Reply().Add(TLV_DEVICE_FD).Add(TLV_DEVICE_FD); }, 2, 0, 0, 0, {}, {}, false},
      {"short group info: its descriptor element is refused",
       [] {
         // Three descriptor elements share two descriptors. The result is still 0 because the
         // element after the refused group takes none, which leaves the second descriptor for
         // group 5.
         return Reply().Add(TLV_CONTAINER_FD).Group(3, 1, 7).Add(TLV_GROUP_FD).Group(5, 1).Add(TLV_GROUP_FD);
       },
       2, 0, 1, 0, {0}, {}, true},
      {"more descriptor elements than descriptors",
       [] { return Reply().Add(TLV_CONTAINER_FD).Group(3, 1).Add(TLV_GROUP_FD); }, 1, -3, 0, 0, {}, {}, false},
      {"more descriptors than elements",
       [] { return Reply().Add(TLV_CONTAINER_FD); }, 3, 0, 0, 0, {}, {}, true},
      {"element past the received bytes",
       [] {
         Reply r;
         r.Add(TLV_CONTAINER_FD).Group(3, 1).Add(TLV_GROUP_FD);
         uint8_t hdr[4] = {6, 0, 20, 0};  // device info header with its value cut off
         // The header announces 20 value bytes, but off grows by the 4 header bytes only, so the
         // reply ends at 24 bytes. The container and group read before it must be dropped and
         // their descriptors closed.
         std::memcpy(r.buf.data() + r.off, hdr, 4);
         r.off += 4;
         return r;
       },
       2, -3, 0, 0, {}, {}, false},
      {"unknown element is ignored",
       [] { return Reply().Add(99).Add(TLV_CONTAINER_FD); }, 1, 0, 0, 0, {}, {}, true},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    // Closing a Unix socket leaves its file behind, and the next daemon could not bind to it.
    unlink(root.Sys(QLXD_SOCKET_PATH).c_str());
    std::vector<int> fds = OpenFds(root, tc.nfds);
    std::vector<ino_t> inos;
    for (int fd : fds) inos.push_back(Ino(fd));
    Reply r = tc.build();
    // Counted after the test's own files are open and before the daemon exists, so the later
    // comparison covers the client's descriptors alone, including surplus ones it was sent but had
    // no element for.
    int before = CountFds();
    {
      // The lambda refers to r and fds, which outlive the daemon because it lives in the inner
      // block. Sending duplicates the descriptors, so the test still owns the originals and closes
      // them at the end of the loop.
      FakeDaemon d(root, [&](int s) { qlx_ipc_send_msg(s, r.buf.data(), r.off, fds.data(), tc.nfds); });
      qlx_client c;
      EXPECT_EQ(qlx_client_init(QLXD_SOCKET_PATH, &c), tc.want_rc);
      EXPECT_EQ(c.group_count, tc.want_groups);
      EXPECT_EQ(c.device_count, tc.want_devices);
      EXPECT_EQ(c.container_fd >= 0, tc.want_container);
      // The container element comes first among the descriptor elements of each such case, so it
      // must hold the first descriptor sent.
      if (tc.want_container) {
        EXPECT_EQ(Ino(c.container_fd), inos[0]);
      }
      for (int g = 0; g < c.group_count && g < static_cast<int>(tc.want_group_devcount.size()); ++g)
        EXPECT_EQ(c.groups[g].device_count, tc.want_group_devcount[static_cast<size_t>(g)]);
      for (int i = 0; i < c.device_count && i < static_cast<int>(tc.want_dev_group.size()); ++i)
        EXPECT_EQ(c.devices[i].group_index, tc.want_dev_group[static_cast<size_t>(i)]);
      // Each case that expects devices contains 0000:05:00.2 in group 3, so these lookups need no
      // expected values of their own.
      if (tc.want_devices > 0) {
        qlx_client_device *dv = qlx_find_device_by_pci_addr(&c, "0000:05:00.2");
        ASSERT_NE(dv, nullptr);
        EXPECT_EQ(qlx_find_group_by_id(&c, 3), &c.groups[dv->group_index]);
        EXPECT_EQ(qlx_find_group_by_id(&c, 42), nullptr);
      }
      qlx_client_cleanup(&c);
      // A second cleanup must find nothing left to close or free, and the record must stay usable
      // for lookups that find nothing.
      qlx_client_cleanup(&c);
      EXPECT_EQ(qlx_find_device_by_pci_addr(&c, "0000:05:00.2"), nullptr);
    }
    // Every descriptor the client received is closed again.
    EXPECT_EQ(CountFds(), before);
    for (int fd : fds) close(fd);
  }
}

TEST(BrokerClient, AddressTextIsCutAndTerminated) {
  TempRoot root;
  std::vector<int> fds = OpenFds(root, 3);
  Reply r;
  r.Add(TLV_CONTAINER_FD).Group(1, 1).Add(TLV_GROUP_FD);
  uint8_t di[20];
  std::memset(di, 'a', 16);  // no NUL inside the 16-byte text
  int32_t gid = 1;
  // The group number follows the 16 text bytes and equals the group announced above, so only the
  // address text is unusual here.
  std::memcpy(di + 16, &gid, 4);
  r.Add(TLV_DEVICE_INFO, di, 20).Add(TLV_DEVICE_FD);
  FakeDaemon d(root, [&](int s) { qlx_ipc_send_msg(s, r.buf.data(), r.off, fds.data(), 3); });
  qlx_client c;
  ASSERT_EQ(qlx_client_init(QLXD_SOCKET_PATH, &c), 0);
  ASSERT_EQ(c.device_count, 1);
  // All 16 bytes were 'a'; the last one has to give way to the NUL, which leaves 15 characters.
  EXPECT_EQ(std::strlen(c.devices[0].pci_addr), 15u);
  qlx_client_cleanup(&c);
  for (int fd : fds) close(fd);
}

TEST(BrokerClient, EmptyOrSilentDaemonIsAReceiveFailure) {
  TempRoot root;
  {
    FakeDaemon d(root, [](int) {});  // holds no device: closes without data
    qlx_client c;
    // The connection succeeds and then ends without data, so the code is -2 and not the -1 of a
    // missing daemon.
    EXPECT_EQ(qlx_client_init(QLXD_SOCKET_PATH, &c), -2);
    EXPECT_EQ(c.container_fd, -1);
  }
  unlink(root.Sys(QLXD_SOCKET_PATH).c_str());
  {
    // A daemon that accepts and never answers: the receive is bounded.
    FakeDaemon d(root, [](int) { sleep(6); });
    // The destructor joins the sleeping thread, so this block takes about six seconds however
    // early the client gives up.
    qlx_client c;
    EXPECT_EQ(qlx_client_init(QLXD_SOCKET_PATH, &c), -2);
  }
}

TEST(BrokerClient, RequestCarriesNames) {
  TempRoot root;
  FakeDaemon d(root, [](int) {});
  qlx_client c;
  const char *names[] = {"ab", "c"};
  // The daemon closes without answering, hence -2; the request was recorded before that and can
  // still be checked.
  EXPECT_EQ(qlx_client_send_cmd(QLXD_SOCKET_PATH, &c, GET_ALL_DEVICES, names, 2), -2);
  // Type and length are 16-bit little-endian. The first element has type 1, length 4 and the
  // command value 1; the second has type 7 and length 5, the names "ab" and "c" each with its NUL
  // (3 + 2).
  std::vector<uint8_t> want = {1, 0, 4, 0, 1, 0, 0, 0, 7, 0, 5, 0, 'a', 'b', 0, 'c', 0};
  EXPECT_EQ(d.request(), want);
}

TEST(BrokerVccp, StatusReplies) {
  TempRoot root;
  struct Case {
    const char *name;
    std::function<void(int)> reply;
    // A status other than 0, or a reply with no status at all, becomes -4. The daemon's own number
    // is not passed on, so a status of -3 cannot be mistaken for the client's -3 for malformed
    // data.
    int want;
  } cases[] = {
      {"status 0", [](int s) { send_result_response(s, 0, nullptr); }, 0},
      {"status -3 with reason", [](int s) { send_result_response(s, -3, "no room"); }, -4},
      {"no status element", [](int s) { send_error_response(s, "bad"); }, -4},
      {"no reply", [](int) {}, -2},
      {"truncated element",
       [](int s) {
         // The header promises four value bytes and only one follows.
         const uint8_t b[] = {0x0C, 0, 4, 0, 0};
         send(s, b, sizeof b, 0);
       },
       -3},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    unlink(root.Sys(QLXD_SOCKET_PATH).c_str());
    FakeDaemon d(root, tc.reply);
    EXPECT_EQ(qlx_send_vccp_create_command(QLXD_SOCKET_PATH, 2), tc.want);
  }
  // No daemon is listening any more, so a connection attempt would give -1; the -3 shows that the
  // arguments are checked first.
  EXPECT_EQ(qlx_send_vccp_create_command(nullptr, 2), -3);
  EXPECT_EQ(qlx_send_vccp_create_command(QLXD_SOCKET_PATH, 0), -3);
}

TEST(BrokerVccp, GroupNumberLimit) {
  TempRoot root;
  EXPECT_EQ(qlx_create_vccp_devices_via_daemon(1025), -1);  // refused before connecting
  FakeDaemon d(root, [](int s) { send_result_response(s, 0, nullptr); });
  EXPECT_EQ(qlx_create_vccp_devices_via_daemon(1024), 0);
  // Command value 3, then an element of type 8 holding the group number: the bytes 0, 4, 0, 0 are
  // 0x400, or 1024, in little-endian order.
  std::vector<uint8_t> want = {1, 0, 4, 0, 3, 0, 0, 0, 8, 0, 4, 0, 0, 4, 0, 0};
  EXPECT_EQ(d.request(), want);
}

}  // namespace
