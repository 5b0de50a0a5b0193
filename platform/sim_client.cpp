/*
 * Carries requests to the simulated machine's server over one Unix sequenced-packet socket per
 * process, opened on the first call and kept for later ones. SimCall holds the connection's mutex
 * for the whole exchange, so the reply it reads belongs to the request it has just sent. send_msg
 * puts header, payload and descriptors into a single message, and recv_msg takes the reply apart
 * the same way. A failed exchange closes the socket, so no late reply can be taken for the answer
 * to a later request.
 */
#include "platform/sim_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/sim_root.h"

namespace qlx::plat {
namespace {

using qlx::sim::SimRep;
using qlx::sim::SimReq;

// fd and pid are set together under mu. pid names the process that opened fd and stays 0 until the
// first connection, which is how SimCall tells a forked child from a fresh process.
struct Conn {
  std::mutex mu;
  int fd = -1;
  pid_t pid = 0;
};

Conn &conn() {
  static Conn *c = new Conn;  // never destroyed: usable from exit handlers
  return *c;
}

// connect_locked opens the process's connection; the caller holds mu.
int connect_locked(Conn &c) {
  const char *root = qlx_plat_sim_root();
  // A refused root still yields its text from qlx_plat_sim_root, so the NULL test alone would let
  // a refused process try to connect.
  if (root == nullptr || qlx_plat_sim_refused()) return -ENOTCONN;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  int n = std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s/sim.sock", root);
  // With the 108-byte sun_path of Linux, a root of up to 98 characters fits: 98 + 9 for
  // "/sim.sock" + the final NUL = 108.
  if (n < 0 || static_cast<size_t>(n) >= sizeof sa.sun_path) return -ENAMETOOLONG;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    int e = errno;
    close(fd);
    return -e;
  }
  c.fd = fd;
  c.pid = getpid();
  return 0;
}

int send_msg(int sock, const SimReq *req, const void *in, const int *fds, int nfds) {
  iovec iov[2] = {{const_cast<SimReq *>(req), sizeof *req},
                  {const_cast<void *>(in), req->inlen}};
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = req->inlen ? 2 : 1;
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * qlx::sim::kMaxFds)];
  if (nfds > 0) {
    mh.msg_control = cbuf;
    mh.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
    cmsghdr *cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
    std::memcpy(CMSG_DATA(cm), fds, sizeof(int) * nfds);
  }
  ssize_t w;
  do {
    // MSG_NOSIGNAL turns a vanished server into EPIPE, which SimCall can retry, instead of a
    // SIGPIPE. A packet socket sends the message whole or not at all, so there is no partial send
    // to continue.
    w = sendmsg(sock, &mh, MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  return w < 0 ? -errno : 0;
}

int recv_msg(int sock, SimRep *rep, void *out, size_t outmax, int *rfds, int *nrfds) {
  static thread_local char buf[sizeof(SimRep) + qlx::sim::kMaxPayload];
  iovec iov{buf, sizeof buf};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * qlx::sim::kMaxFds)];
  mh.msg_control = cbuf;
  mh.msg_controllen = sizeof cbuf;
  ssize_t r;
  do {
    r = recvmsg(sock, &mh, MSG_CMSG_CLOEXEC);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -errno;
  int got = 0;
  for (cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
    if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
    int n = static_cast<int>((cm->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    int tmp[qlx::sim::kMaxFds];
    std::memcpy(tmp, CMSG_DATA(cm), sizeof(int) * static_cast<size_t>(n));
    // The kernel has already installed these descriptors in this process, so those the caller has
    // no room for are closed here or they would leak.
    for (int i = 0; i < n; ++i) {
      if (rfds && nrfds && got < *nrfds) rfds[got++] = tmp[i];
      else close(tmp[i]);
    }
  }
  if (nrfds) *nrfds = got;
  // End of file and a reply shorter than its header both become ECONNRESET, which makes SimCall
  // reconnect.
  if (r == 0 || static_cast<size_t>(r) < sizeof(SimRep)) {
    for (int i = 0; i < got; ++i) close(rfds[i]);
    if (nrfds) *nrfds = 0;
    return -ECONNRESET;
  }
  std::memcpy(rep, buf, sizeof *rep);
  size_t n = static_cast<size_t>(r) - sizeof(SimRep);
  // The smallest of three sizes wins: with 100 bytes received, outlen 80 and outmax 64, 64 bytes
  // are copied and rep->outlen becomes 64.
  if (n > rep->outlen) n = rep->outlen;
  if (n > outmax) n = outmax;
  if (n && out) std::memcpy(out, buf + sizeof(SimRep), n);
  rep->outlen = static_cast<uint32_t>(n);
  return 0;
}

}  // namespace

int SimCall(SimReq *req, const void *in, const int *fds, int nfds, SimRep *rep, void *out,
            int *rfds, int *nrfds) {
  // Checked before anything is sent, because send_msg copies the descriptors into a buffer sized
  // for kMaxFds.
  if (nfds > qlx::sim::kMaxFds || req->inlen > qlx::sim::kMaxPayload) return -E2BIG;
  Conn &c = conn();
  if (c.pid != 0 && c.pid != getpid()) {
    // A forked child: the mutex may have been held by a thread that does not
    // exist here, and the socket is the parent's. Start afresh.
    new (&c.mu) std::mutex;
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    c.pid = 0;
  }
  std::lock_guard<std::mutex> lk(c.mu);
  req->magic = qlx::sim::kProtoMagic;
  req->nfds = nfds;
  int rc = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (c.fd < 0) {
      rc = connect_locked(c);
      if (rc < 0) return rc;
    }
    rc = send_msg(c.fd, req, in, fds, nfds);
    if (rc == 0) rc = recv_msg(c.fd, rep, out, req->outmax, rfds, nrfds);
    if (rc == 0) return 0;
    // The server went away (restart): drop the connection and try once more.
    close(c.fd);
    c.fd = -1;
    if (nrfds) *nrfds = 0;
    if (rc != -EPIPE && rc != -ECONNRESET && rc != -ENOTCONN) break;
  }
  return rc;
}

int SimCallFd(uint32_t op, int fd, uint64_t a, uint64_t b, SimRep *rep) {
  SimReq req{};
  req.op = op;
  req.a = a;
  req.b = b;
  int fds[1] = {fd};
  return SimCall(&req, nullptr, fds, fd >= 0 ? 1 : 0, rep, nullptr, nullptr, nullptr);
}

}  // namespace qlx::plat
