// qlxd_reply.h - receiving one broker-daemon reply in tests: its bytes and
// the descriptors passed with it (closed when the record goes).
#ifndef QLX_TESTS_DEVICE_QLXD_REPLY_H
#define QLX_TESTS_DEVICE_QLXD_REPLY_H

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

struct Reply {
  ssize_t n = -1;
  std::vector<uint8_t> data;
  std::vector<int> fds;
  ~Reply() {
    for (int fd : fds) close(fd);
  }
};

// RecvReply: one recvmsg on |s| into |r| (data and SCM_RIGHTS descriptors).
inline void RecvReply(int s, Reply *r) {
  r->data.resize(4096);
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * 16)];
  iovec iov = {r->data.data(), r->data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof ctl;
  r->n = recvmsg(s, &msg, MSG_CMSG_CLOEXEC);
  if (r->n < 0) msg.msg_controllen = 0;
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < k; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      r->fds.push_back(fd);
    }
  }
  r->data.resize(r->n > 0 ? static_cast<size_t>(r->n) : 0);
}

#endif
