// Element encoding, the daemon's short replies and the descriptor array, as
// bytes on a socket pair.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/broker_proto.h"
#include "qlx_broker.h"

namespace {

// Taking int lets one list mix numbers and characters without narrowing errors; each value is cut
// to its low byte.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// One non-blocking read is enough because the sender is this same thread and its bytes are queued
// when the send returns. No data, a closed peer and an error all give an empty vector. Messages
// left unread would run together with the next one, so the tests drain the socket after each send.
std::vector<uint8_t> RecvAll(int s) {
  std::vector<uint8_t> out(4096);
  ssize_t n = recv(s, out.data(), out.size(), MSG_DONTWAIT);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

TEST(BrokerTlv, AppendFitsExactlyAndRefusesOneByteMore) {
  uint8_t buf[12] = {};
  size_t off = 0;
  const uint8_t v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Four header bytes and eight value bytes fill the twelve-byte buffer exactly.
  ASSERT_EQ(qlx_add_tlv_to_buffer(buf, &off, sizeof buf, TLV_GROUP_INFO, v, 8), 0);
  EXPECT_EQ(off, 12u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), Bytes({5, 0, 8, 0}));
  uint8_t before[12];
  std::memcpy(before, buf, sizeof buf);
  // From offset 4 the element would end at 4 + 4 + 5 = 13, one byte past the buffer. A refusal
  // must leave both the offset and the bytes unchanged, so a caller can go on with what it has.
  off = 4;
  EXPECT_EQ(qlx_add_tlv_to_buffer(buf, &off, sizeof buf, TLV_GROUP_INFO, v, 5), -1);
  EXPECT_EQ(off, 4u);
  EXPECT_EQ(std::memcmp(before, buf, sizeof buf), 0);
  // A zero-length element takes four bytes and never reads its value.
  off = 8;
  ASSERT_EQ(qlx_add_tlv_to_buffer(buf, &off, sizeof buf, TLV_DEVICE_FD, nullptr, 0), 0);
  EXPECT_EQ(off, 12u);
  EXPECT_EQ(std::vector<uint8_t>(buf + 8, buf + 12), Bytes({4, 0, 0, 0}));
}

TEST(BrokerTlv, SmallestVfioDeviceReplyPicture) {
  uint8_t buf[QLXD_DEVICE_REPLY_MAX];
  size_t off = 0;
  qlxd_group_info gi = {7, 1};
  qlxd_device_info di = {};
  std::strcpy(di.pci_addr, "0000:05:00.2");
  di.group_id = 7;
  ASSERT_EQ(qlx_add_tlv_to_buffer(buf, &off, sizeof buf, TLV_CONTAINER_FD, nullptr, 0), 0);
  ASSERT_EQ(qlx_add_tlv_to_buffer(buf, &off, sizeof buf, TLV_GROUP_INFO, &gi, 8), 0);
  ASSERT_EQ(qlx_add_tlv_to_buffer(buf, &off, sizeof buf, TLV_GROUP_FD, nullptr, 0), 0);
  ASSERT_EQ(qlx_add_tlv_to_buffer(buf, &off, sizeof buf, TLV_DEVICE_INFO, &di, 20), 0);
  ASSERT_EQ(qlx_add_tlv_to_buffer(buf, &off, sizeof buf, TLV_DEVICE_FD, nullptr, 0), 0);
  // 4 for the container, 12 for the group info, 4 for the group, 24 for the device info and 4 for
  // the device.
  ASSERT_EQ(off, 48u);
  std::vector<uint8_t> want = Bytes({2, 0, 0, 0, 5, 0, 8, 0, 7, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0,
                                     6, 0, 20, 0});
  for (char ch : std::string("0000:05:00.2")) want.push_back(static_cast<uint8_t>(ch));
  // The address has 12 characters, so four zero bytes complete its 16-byte field.
  want.resize(want.size() + 4, 0);  // NUL padding to 16 bytes
  // The first four bytes are group number 7, the end of the device info; the last four are the
  // header of the device descriptor element.
  for (int b : {7, 0, 0, 0, 4, 0, 0, 0}) want.push_back(static_cast<uint8_t>(b));
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + off), want);
}

TEST(BrokerReplies, StatusAndErrorReplyBytes) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Failure with a reason: the exact 42-byte picture.
  ASSERT_EQ(send_result_response(sv[0], -3, "Failed to create VCCP devices"), 0);
  // The status -3 is 0xFFFFFFFD, low byte first. The reason length 0x1E is 30: 29 characters and
  // the NUL. Together that is 8 + 4 + 30 = 42 bytes.
  std::vector<uint8_t> want = Bytes({0x0C, 0, 4, 0, 0xFD, 0xFF, 0xFF, 0xFF, 0x0B, 0, 0x1E, 0});
  for (char ch : std::string("Failed to create VCCP devices")) want.push_back(static_cast<uint8_t>(ch));
  want.push_back(0);
  EXPECT_EQ(RecvAll(sv[1]), want);
  // Success with a reason, and failure without one: the status element only.
  ASSERT_EQ(send_result_response(sv[0], 0, "ignored"), 0);
  EXPECT_EQ(RecvAll(sv[1]), Bytes({0x0C, 0, 4, 0, 0, 0, 0, 0}));
  ASSERT_EQ(send_result_response(sv[0], -3, nullptr), 0);
  EXPECT_EQ(RecvAll(sv[1]), Bytes({0x0C, 0, 4, 0, 0xFD, 0xFF, 0xFF, 0xFF}));
  // The reason counts its NUL.
  send_error_response(sv[0], "abc");
  EXPECT_EQ(RecvAll(sv[1]), Bytes({0x0B, 0, 4, 0, 'a', 'b', 'c', 0}));
  // A reason that cannot fit the 1024-byte reply sends nothing.
  EXPECT_EQ(send_result_response(sv[0], -3, std::string(1012, 'x').c_str()), -1);
  EXPECT_TRUE(RecvAll(sv[1]).empty());
  // The longest reason that fits: 8 for the status element, 4 for the reason header, 1011
  // characters and the NUL make 1024. One character more gave -1 above, and not even the status
  // element was sent.
  EXPECT_EQ(send_result_response(sv[0], -3, std::string(1011, 'x').c_str()), 0);
  EXPECT_EQ(RecvAll(sv[1]).size(), 1024u);
  // A peer that went away is a plain -1, not a signal.
  close(sv[1]);
  // Writing to a closed stream socket raises SIGPIPE by default, which would end the whole test
  // program here.
  EXPECT_EQ(send_result_response(sv[0], 0, nullptr), -1);
  close(sv[0]);
}

TEST(BrokerReplies, DescriptorsKeepInodeIdentityAndNothingLeaks) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int fds[3];
  for (int &fd : fds) fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  fds[1] = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const uint8_t data[4] = {2, 0, 0, 0};
  ASSERT_EQ(qlx_ipc_send_msg(sv[0], data, sizeof data, fds, 3), 0);
  uint8_t buf[16];
  // There is room for eight descriptors although three are sent, so a surplus one would show in
  // cmsg_len. The alignment is needed because the buffer is read through struct cmsghdr.
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
  struct iovec iov = {buf, sizeof buf};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // The result counts only the four data bytes, never the control data.
  ASSERT_EQ(recvmsg(sv[1], &msg, MSG_CMSG_CLOEXEC), 4);
  struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->cmsg_len, CMSG_LEN(sizeof(int) * 3));
  int got[3];
  // Copied rather than read through an int pointer, since CMSG_DATA is not guaranteed to be
  // aligned for int.
  std::memcpy(got, CMSG_DATA(c), sizeof got);
  for (int i = 0; i < 3; ++i) {
    struct stat a, b;
    ASSERT_EQ(fstat(fds[i], &a), 0);
    ASSERT_EQ(fstat(got[i], &b), 0);
    // An inode number is unique only within its device, so both are compared. The descriptor
    // numbers must differ because the originals are still open in this same process.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_dev, b.st_dev);
    EXPECT_NE(fds[i], got[i]);
    close(got[i]);
    close(fds[i]);
  }
  // Data without descriptors when count is 0 or the pointer NULL.
  ASSERT_EQ(qlx_ipc_send_msg(sv[0], data, sizeof data, fds, 0), 0);
  ASSERT_EQ(qlx_ipc_send_msg(sv[0], data, sizeof data, nullptr, 3), 0);
  // recvmsg overwrote this with the length it received, so the full size is set again before the
  // header is reused.
  msg.msg_controllen = sizeof control;
  iov.iov_len = sizeof buf;
  // Two sends of four bytes arrive as eight in one read, because a stream keeps no message
  // boundaries.
  ASSERT_EQ(recvmsg(sv[1], &msg, 0), 8);
  EXPECT_EQ(msg.msg_controllen, 0u);
  // Nothing at all puts nothing on the stream.
  ASSERT_EQ(qlx_ipc_send_msg(sv[0], nullptr, 0, nullptr, 0), 0);
  EXPECT_TRUE(RecvAll(sv[1]).empty());
  close(sv[0]);
  close(sv[1]);
}

TEST(BrokerTlv, ErrorStrings) {
  const struct {
    int code;
    const char *text;
  } cases[] = {{0, "Success"},
               {-1, "Failed to connect to QLX daemon"},
               {-2, "Failed to receive data from QLX daemon"},
               {-3, "Invalid data received from QLX daemon"},
               {-4, "Failed to create vccp"},
               {1, "Unknown error"},
               {-5, "Unknown error"}};
  // The table has a code on each side of the known range 0 to -4, so both 1 and -5 must fall back
  // to the unknown text.
  for (const auto &c : cases) EXPECT_STREQ(qlx_get_error_string(c.code), c.text) << c.code;
}

TEST(BrokerTlv, ReaderRefusesElementsPastTheEnd) {
  // A bare four-byte header followed by an element with two value bytes, ten bytes in all. The
  // reader returns 1 for an element, 0 when the offset is exactly at the end and -1 when an
  // element runs past it.
  const uint8_t ok[] = {4, 0, 0, 0, 5, 0, 2, 0, 9, 9};
  size_t off = 0;
  qlx_tlv_view e;
  EXPECT_EQ(qlx_tlv_next(ok, sizeof ok, &off, &e), 1);
  EXPECT_EQ(e.type, TLV_DEVICE_FD);
  EXPECT_EQ(qlx_tlv_next(ok, sizeof ok, &off, &e), 1);
  EXPECT_EQ(e.length, 2);
  EXPECT_EQ(qlx_tlv_next(ok, sizeof ok, &off, &e), 0);
  off = 0;
  EXPECT_EQ(qlx_tlv_next(ok, 9, &off, &e), 1);
  // With nine bytes the second element claims two value bytes and has one.
  EXPECT_EQ(qlx_tlv_next(ok, 9, &off, &e), -1);
  off = 0;
  // Three bytes cannot hold even a header.
  EXPECT_EQ(qlx_tlv_next(ok, 3, &off, &e), -1);
}

}  // namespace
