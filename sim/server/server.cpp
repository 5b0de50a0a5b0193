/*
 * Serves a simulated machine to client processes over a Unix socket. Start() builds the nodes,
 * devices and threads, Run() gives each accepted connection its own thread, and each request is
 * matched through its attached descriptor to a node and to a tracked open description. The server
 * keeps a duplicate of every description it tracks, so it learns of a client's last close by
 * looking through /proc, at once on a close notice or from the background reaper. Nodes, groups
 * and descriptions are guarded by mu_; connections, the reaper's wakeup and the fault list have
 * locks of their own.
 */
#include "sim/server/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "sim/server/device_host.h"
#include "sim/server/log.h"

namespace qlx::sim {
namespace {

// Zero means both descriptors share one open file description, as after dup, fork or passing over
// a socket. Two separate opens of one file compare unequal, and an error (-1) also counts as not
// the same.
int kcmp_file(pid_t pid1, pid_t pid2, int fd1, int fd2) {
  return static_cast<int>(syscall(SYS_kcmp, pid1, pid2, KCMP_FILE, fd1, fd2));
}

// Sends header, payload and descriptors as one message, so the client gets them together or not at
// all. |fds| must not hold more than kMaxFds entries, the size of the control buffer.
bool send_reply(int sock, const SimRep &rep, const std::vector<uint8_t> &out,
                const std::vector<int> &fds) {
  iovec iov[2] = {{const_cast<SimRep *>(&rep), sizeof rep},
                  {const_cast<uint8_t *>(out.data()), out.size()}};
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = out.empty() ? 1 : 2;
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * kMaxFds)];
  if (!fds.empty()) {
    mh.msg_control = cbuf;
    mh.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr *cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t w;
  do {
    // MSG_NOSIGNAL turns a vanished client into an error return; a SIGPIPE would by default end
    // the whole server.
    w = sendmsg(sock, &mh, MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  return w >= 0;
}

}  // namespace

Server::Server(std::string root, MachineCfg cfg) : root_(std::move(root)), cfg_(std::move(cfg)) {}

// Takes the parts down in order of use: first the threads that make requests or sweep, then the
// devices, last the descriptions. Connection threads are detached and cannot be joined, so the
// live count is polled, 200 times 10 ms or about two seconds at most.
Server::~Server() {
  Shutdown();
  if (reaper_.joinable()) reaper_.join();
  if (hotplug_) hotplug_->Stop();
  // Wait (bounded) for connection threads to leave before tearing down.
  for (int i = 0; i < 200 && live_conns_.load(std::memory_order_acquire) > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (auto &d : devices_) d->Stop();
  stop_psp();
  if (listen_fd_ >= 0) close(listen_fd_);
  std::lock_guard<std::mutex> lk(mu_);
  for (auto &o : ofds_) close(o->fd);
  ofds_.clear();
  devices_.clear();
}

// On false |err| holds the reason and the destructor cleans up what was already built. The file
// trees come first, because registering a node reads its file's inode.
bool Server::Start(std::string *err) {
  if (!BuildTrees(root_, cfg_, err)) return false;
  InstallDmaFaultGuard();
  shared_iommu_ = std::make_shared<DmaTable>();
  std::vector<std::string> dirs;
  for (const HugeCfg &h : cfg_.hugepages) dirs.push_back(root_ + h.dir);
  phys_ = std::make_unique<PhysMem>(dirs);
  // The reserved range is named in the machine's own (in a guest,
  // guest-physical) addresses; devices reach it by host-physical ones.
  if (cfg_.reserved_size != 0)
    phys_->SetDevMem(root_ + "/dev/mem", cfg_.reserved_start - cfg_.guest_phys_offset, cfg_.reserved_size,
                     cfg_.reserved_start);
  // Groups and device nodes.
  auto add_node = [&](NodeKind k, const std::string &sys, int group, int dev) {
    // -1 for |group| or |dev| means the node belongs to none.
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->sys = sys;
    n->real = root_ + sys;
    n->group = group;
    n->dev = dev;
    struct stat st;
    if (stat(n->real.c_str(), &st) == 0) {
      n->st_dev = st.st_dev;
      n->st_ino = st.st_ino;
    }
    nodes_[n->real] = std::move(n);
  };
  if (cfg_.vfio) add_node(NodeKind::kContainer, "/dev/vfio/vfio", -1, -1);
  if (cfg_.module) {
    add_node(NodeKind::kShare, "/dev/qlx_share", -1, -1);
    add_node(NodeKind::kShare, "/dev/ccp_share", -1, -1);
    add_node(NodeKind::kNoiommu, "/dev/qlx_noiommu", -1, -1);
    if (cfg_.module_mig) add_node(NodeKind::kMig, "/dev/qlx_mig", -1, -1);
    std::string mig = root_ + "/run/qlxsim/mig_page";
    int fd = open(mig.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, 0x2000) != 0) {
      *err = "cannot create " + mig;
      if (fd >= 0) close(fd);
      return false;
    }
    close(fd);
  }
  // The first member creates the group and its node, and later members join it. The flag given by
  // that first member settles the name: group 5 becomes /dev/vfio/5 or /dev/vfio/noiommu-5.
  auto group = [&](int num, bool noiommu) -> Group * {
    auto &g = groups_[num];
    if (!g) {
      g = std::make_unique<Group>();
      g->num = num;
      g->noiommu = noiommu;
      std::string sys = noiommu ? "/dev/vfio/noiommu-" + std::to_string(num) : "/dev/vfio/" + std::to_string(num);
      add_node(NodeKind::kGroup, sys, num, -1);
    }
    return g.get();
  };
  // Nodes refer to a device by its position in devices_, so the index must advance exactly when a
  // device is appended.
  int index = 0;
  for (const DevCfg &d : cfg_.devices) {
    auto dev = std::make_unique<SimDevice>(this, index, d, cfg_.guest, cfg_.executor_spin_us);
    if (!dev->Init(root_, err)) return false;
    if (d.driver == "vfio-pci") {
      group(d.group, cfg_.noiommu)->names.push_back(d.bdf);
      add_node(NodeKind::kDevice, VfioDeviceFile(d.bdf), -1, index);
      // sysfs "resource<N>" of every mappable BAR (mapped directly in
      // no-IOMMU mode by processes that did not set the device up).
      for (const RegionSpec &s : dev->regions()) {
        if (!s.mmap) continue;
        std::string sys = "/sys/bus/pci/devices/" + d.bdf + "/resource" + std::to_string(s.index);
        int fd = open((root_ + sys).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(s.size)) != 0) {
          *err = "cannot create " + root_ + sys;
          if (fd >= 0) close(fd);
          return false;
        }
        close(fd);
        add_node(NodeKind::kResource, sys, -1, index);
        // The region number is not among add_node's parameters, so it is set on the entry just
        // made.
        nodes_[root_ + sys]->region = static_cast<int>(s.index);
      }
    }
    if (d.driver == "ccp") add_node(NodeKind::kCcpNode, "/dev/ccp" + std::to_string(d.ccp_node), -1, index);
    // A mediated device has its own group and node, but the node carries the index of its parent
    // device.
    for (const MdevCfg &m : d.mdevs) {
      group(m.group, false)->names.push_back(m.uuid);
      add_node(NodeKind::kDevice, VfioDeviceFile(m.uuid), -1, index);
    }
    devices_.push_back(std::move(dev));
    ++index;
  }
  if (!start_psp(err)) return false;
  update_routes();
  // The socket.
  std::string sock = root_ + "/sim.sock";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The terminating zero must fit too, hence >=: a sun_path of 108 bytes takes at most 107
  // characters.
  if (sock.size() >= sizeof sa.sun_path) {
    *err = "socket path too long: " + sock;
    return false;
  }
  std::memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
  // A socket file left by an earlier run would make bind() fail.
  unlink(sock.c_str());
  // SEQPACKET keeps message boundaries, on which serve() relies when it takes one recvmsg() as one
  // request.
  listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
      listen(listen_fd_, 128) != 0) {
    *err = "cannot listen on " + sock + ": " + std::strerror(errno);
    return false;
  }
  chmod(sock.c_str(), 0600);
  std::vector<std::string> bdfs;
  for (const DevCfg &d : cfg_.devices) bdfs.push_back(d.bdf);
  hotplug_ = std::make_unique<PciHotplug>(root_, bdfs);
  if (!hotplug_->Start()) {
    *err = "cannot watch the PCI remove and rescan files";
    return false;
  }
  // Started last, so that it never sweeps while the node table is still being filled.
  reaper_ = std::thread([this] { reaper(); });
  SIM_LOG("serving %s: %zu devices", root_.c_str(), devices_.size());
  return true;
}

// May be called repeatedly and from several threads; only the first call stops the listener and
// removes the socket file. It joins nothing, because the reaper calls it too and cannot join
// itself.
void Server::Shutdown() {
  bool was = stop_.exchange(true);
  if (!was && listen_fd_ >= 0) {
    shutdown(listen_fd_, SHUT_RDWR);
    unlink((root_ + "/sim.sock").c_str());
  }
  {
    std::lock_guard<std::mutex> lk(conn_mu_);
    // Only shut down, not closed: the descriptor belongs to its connection thread, which closes
    // it.
    for (int fd : conn_fds_) shutdown(fd, SHUT_RDWR);  // wakes their threads
  }
  std::lock_guard<std::mutex> lk(reap_mu_);
  reap_cv_.notify_all();
}

void Server::Run() {
  while (!stop_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout bounds how long a stop request can go unnoticed.
    int r = poll(&p, 1, 200);
    if (r <= 0) continue;
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // The kernel supplies the peer's pid, so it does not depend on what the client says in its
    // requests.
    ucred cr{};
    socklen_t len = sizeof cr;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) {
      close(c);
      continue;
    }
    // Counted here and not in the new thread, so the destructor cannot see zero while a thread is
    // about to begin.
    live_conns_.fetch_add(1, std::memory_order_acq_rel);
    {
      std::lock_guard<std::mutex> lk(conn_mu_);
      conn_fds_.insert(c);
      conn_pids_.insert(cr.pid);
    }
    // Shutdown() sets the flag before it walks conn_fds_. If that walk ran before the insert
    // above, it missed this connection, and this second look catches it.
    if (stop_.load()) shutdown(c, SHUT_RDWR);
    std::thread([this, c, pid = cr.pid] { serve(Conn{c, pid}); }).detach();
  }
  // listen_fd_ is closed by the destructor: Shutdown() may still read it.
}

// Runs one connection until the client leaves or the server stops. Each message received gets one
// reply, malformed ones included. Descriptors that came with a request are closed after it, so a
// handler that wants to keep one must duplicate it.
void Server::serve(Conn c) {
  std::vector<uint8_t> buf(sizeof(SimReq) + kMaxPayload);
  while (!stop_.load()) {
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * kMaxFds)];
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    ssize_t r = recvmsg(c.fd, &mh, MSG_CMSG_CLOEXEC);
    if (r < 0 && errno == EINTR) continue;
    std::vector<int> fds;
    for (cmsghdr *cm = CMSG_FIRSTHDR(&mh); r > 0 && cm; cm = CMSG_NXTHDR(&mh, cm)) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
      // The control length covers header and data: two descriptors carry 8 data bytes, giving n =
      // 2.
      size_t n = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < n; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
        fds.push_back(fd);
      }
    }
    if (r <= 0) break;  // the client went away
    SimRep rep{};
    std::vector<uint8_t> out;
    std::vector<int> ofds;
    SimReq req;
    if (static_cast<size_t>(r) < sizeof req) {
      SIM_LOG("pid %d: short request (%zd bytes) refused", static_cast<int>(c.pid), r);
      rep.rc = -EINVAL;
    } else {
      std::memcpy(&req, buf.data(), sizeof req);
      // The path is used as a C string later, and the client may have filled the whole array.
      req.path[sizeof req.path - 1] = '\0';
      // The stated payload length must equal what arrived after the header, so handlers can take
      // inlen as the bound of |in|.
      if (req.magic != kProtoMagic || req.inlen != static_cast<size_t>(r) - sizeof req) {
        SIM_LOG("pid %d: malformed request (magic %#x, length %u of %zd) refused",
                static_cast<int>(c.pid), req.magic, req.inlen, r);
        rep.rc = -EINVAL;
      } else {
        rep.rc = dispatch(c, req, buf.data() + sizeof req, fds, &rep, &out, &ofds);
      }
    }
    if (out.size() > kMaxPayload) out.resize(kMaxPayload);
    rep.outlen = static_cast<uint32_t>(out.size());
    rep.nfds = static_cast<int32_t>(ofds.size());
    bool sent = send_reply(c.fd, rep, out, ofds);
    // The kernel took its own references when the message was sent, so closing these leaves the
    // client's copies working.
    for (int fd : ofds) close(fd);
    for (int fd : fds)
      if (fd >= 0) close(fd);
    if (!sent) break;
  }
  {
    std::lock_guard<std::mutex> lk(conn_mu_);
    // Erasing and closing happen under one lock. Otherwise Shutdown() could find a number here
    // that the kernel had already given to another file.
    conn_fds_.erase(c.fd);
    // Erasing by iterator removes a single entry.
    if (auto it = conn_pids_.find(c.pid); it != conn_pids_.end()) conn_pids_.erase(it);
    close(c.fd);
  }
  // Its descriptors may be gone now (exit, kill -9): look soon.
  sweep_soon_.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lk(reap_mu_);
    reap_cv_.notify_all();
  }
  // Must stay the last step: once the count is zero the destructor may go on and free the members
  // used above.
  live_conns_.fetch_sub(1, std::memory_order_acq_rel);
}

// Ping, hypercall and pagemap requests are answered without mu_; everything after the lock is
// serialised. The configured ioctl delay is slept before the lock is taken, so that one slow ioctl
// does not hold up other clients.
int Server::dispatch(const Conn &c, const SimReq &req, const uint8_t *in, std::vector<int> &fds,
                     SimRep *rep, std::vector<uint8_t> *out, std::vector<int> *ofds) {
  if (req.op == kOpPing) return 0;
  if (req.op == kOpHypercall) return psp_hypercall(c, req, in, rep);
  if (req.op == kOpPagemap) {
    uint64_t n = req.b;
    // An entry takes 8 bytes, so an outmax of 4096 allows at most 512 entries.
    if (n > req.outmax / 8) n = req.outmax / 8;
    std::vector<uint64_t> e(n);
    // In a pagemap entry bit 63 marks a present page and the low bits hold its frame number, so
    // the offset is added in pages: 0x40000000 bytes become 0x40000 frames. Entries without the
    // bit stay as they are.
    phys_->PagemapEntries(c.pid, req.a, n, e.data());
    // A guest sees its own physical addresses: the host's plus an offset.
    for (uint64_t &v : e)
      if ((v >> 63) != 0) v += cfg_.guest_phys_offset / 4096;
    out->resize(n * 8);
    if (n) std::memcpy(out->data(), e.data(), n * 8);
    return 0;
  }
  if (req.op == kOpIoctl) {
    int ms = ioctl_delay_ms_.load(std::memory_order_relaxed);
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (req.op == kOpCtl) {
    std::string line(reinterpret_cast<const char *>(in), req.inlen);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\0')) line.pop_back();
    std::string reply;
    int rc = control(line, &reply);
    out->assign(reply.begin(), reply.end());
    return rc;
  }
  if (req.op == kOpClosed) {
    auto it = nodes_.find(root_ + req.path);
    // The client reports the close itself, so a single scan that finds no holder is enough to
    // release.
    if (it != nodes_.end()) sweep({it->second.get()}, false);
    return 0;
  }
  // The remaining operations learn their node from the first attached descriptor.
  if (fds.empty()) return -EBADF;
  switch (req.op) {
    case kOpOpen: {
      ++counters_["open"];
      Node *n = node_of_fd(fds[0]);
      if (psp_ && n != nullptr &&
          (n->kind == NodeKind::kPspConfig || n->kind == NodeKind::kPspBar || n->kind == NodeKind::kSev)) {
        if (int e = psp_->NodeFails("open")) return -e;  // a failing driver open (knob)
      }
      return op_open(c, req, fds[0]);
    }
    case kOpIoctl: {
      ++counters_["ioctl"];
      Ofd *o = find_ofd(fds[0], true);
      if (o != nullptr && is_psp_node(o)) return psp_ioctl(o, req, in, out);
      return op_ioctl(c, req, in, fds, rep, out, ofds);
    }
    case kOpPread:
    case kOpPwrite:
      return op_rw(c, find_ofd(fds[0], true), req, in, fds[0], out);
    case kOpMmap: {
      Ofd *o = find_ofd(fds[0], true);
      if (o != nullptr && is_psp_node(o)) return psp_mmap(o, req, rep, ofds);
      return op_mmap(o, req, rep, ofds);
    }
    default:
      return -EINVAL;
  }
}

// Matches by device and inode number, since a received descriptor comes without the name it was
// opened under.
Node *Server::node_of_fd(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return nullptr;
  for (auto &[path, n] : nodes_)
    if (n->st_ino == st.st_ino && n->st_dev == st.st_dev && n->st_ino != 0) return n.get();
  return nullptr;
}

// Finds the tracked description behind |fd|; with |add| an unknown one is registered. Null means
// that the file is no known node, that the description is unknown and not to be added, that its
// group is taken, or that duplicating failed. Called with mu_ held.
Ofd *Server::find_ofd(int fd, bool add) {
  Node *n = node_of_fd(fd);
  if (n == nullptr) return nullptr;
  pid_t self = getpid();
  for (auto &o : ofds_)
    if (o->node == n && kcmp_file(self, self, o->fd, fd) == 0) return o.get();
  if (!add) return nullptr;
  if (n->kind == NodeKind::kGroup) {
    Group *g = groups_[n->group].get();
    // One open description at a time may own a group; release_ofd() frees it for the next.
    if (g->owner != nullptr) return nullptr;  // a second description of a busy group
  }
  // The caller's descriptor is closed after the request, so a duplicate is kept to compare later
  // ones against. The lower bound 3 keeps it off the standard streams.
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return nullptr;
  auto o = std::make_unique<Ofd>();
  o->fd = copy;
  o->node = n;
  // Container state belongs to the open description, so two opens of the container node are
  // independent.
  if (n->kind == NodeKind::kContainer) o->container = std::make_shared<Container>();
  if (n->kind == NodeKind::kGroup) {
    o->group = groups_[n->group].get();
    o->group->owner = o.get();
  }
  ofds_.push_back(std::move(o));
  return ofds_.back().get();
}

// Undoes what the description stood for and forgets it; |o| is destroyed here and must not be used
// afterwards. Called with mu_ held.
void Server::release_ofd(Ofd *o) {
  if (o->container) {
    // The groups outlive this container, so their references to it are dropped first.
    for (Group *g : o->container->groups) g->container.reset();
    o->container->groups.clear();
    o->container->type = 0;
    o->container->dma.Clear();
    ++counters_["container_released"];
  }
  if (o->node->kind == NodeKind::kShare) {
    // The module node's last close: the mappings it made lose their reference.
    counters_["shared_dropped"] += shared_iommu_->DropOwner(o);
  }
  if (o->group) {
    Group *g = o->group;
    if (g->container) {
      // |v| lies inside the container, and the reset below may drop the last reference to it, so
      // the list is edited first.
      auto &v = g->container->groups;
      v.erase(std::remove(v.begin(), v.end(), g), v.end());
      g->container.reset();
    }
    g->owner = nullptr;
  }
  close(o->fd);
  for (auto it = ofds_.begin(); it != ofds_.end(); ++it)
    if (it->get() == o) {
      ofds_.erase(it);
      break;
    }
  // Only now, when the description is off the list, are the routes worked out again.
  update_routes();
}

// Releases the tracked descriptions of |nodes| that no other process holds. Link targets in /proc
// are a cheap first filter by path; kcmp then decides whether a match is the same description or
// just another open of that file. Called with mu_ held.
void Server::sweep(const std::vector<Node *> &nodes, bool periodic) {
  std::set<const Node *> want(nodes.begin(), nodes.end());
  std::vector<Ofd *> cands;
  for (auto &o : ofds_)
    if (want.count(o->node)) cands.push_back(o.get());
  // With nothing tracked the costly walk through /proc is skipped.
  if (cands.empty()) return;
  std::set<std::string> paths;
  for (const Node *n : want) paths.insert(n->real);
  // Every (pid, fd) of another process that names one of the node files.
  // Only the machine's own process family is read when it is known: on a
  // busy host a walk over every process's descriptors, made under mu_ at
  // each close, would stall every client of this machine.
  std::vector<std::pair<pid_t, int>> holders;
  std::vector<std::string> holder_paths;
  pid_t self = getpid();
  auto scan = [&](pid_t pid) {
    // The server's own duplicates would make every description look held.
    if (pid <= 0 || pid == self) return;
    std::string fddir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *fdd = opendir(fddir.c_str());
    // The process may have exited since it was listed.
    if (fdd == nullptr) return;
    while (dirent *f = readdir(fdd)) {
      if (f->d_name[0] == '.') continue;
      char target[4096];
      ssize_t n = readlink((fddir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      // readlink() does not terminate its result.
      target[n] = '\0';
      if (paths.count(target) == 0) continue;
      holders.emplace_back(pid, std::atoi(f->d_name));
      holder_paths.emplace_back(target);
    }
    closedir(fdd);
  };
  std::vector<pid_t> fam;
  if (family(&fam)) {
    for (pid_t pid : fam) scan(pid);
  } else {
    DIR *proc = opendir("/proc");
    // Without a listing nothing can be shown to be unheld, so nothing is released.
    if (proc == nullptr) return;
    while (dirent *e = readdir(proc)) {
      char *end;
      long pid = std::strtol(e->d_name, &end, 10);
      // Only names that are numbers throughout are processes.
      if (*end == '\0') scan(static_cast<pid_t>(pid));
    }
    closedir(proc);
  }
  for (Ofd *o : cands) {
    bool alive = false;
    for (size_t i = 0; i < holders.size() && !alive; ++i)
      alive = holder_paths[i] == o->node->real &&
              kcmp_file(self, holders[i].first, o->fd, holders[i].second) == 0;
    if (alive) {
      // A sighting restarts the count, so only misses in a row add up.
      o->misses = 0;
      continue;
    }
    // A description in flight inside a socket message is held by no
    // process for a moment: periodic checks want two misses in a row.
    if (periodic && ++o->misses < 2) continue;
    // |cands| is a separate list of pointers, so erasing from ofds_ does not disturb this loop.
    release_ofd(o);
  }
}

// Collects the owner, the connected clients and all their descendants found by following the
// children lists. Clients are starting points of their own because they need not descend from the
// owner. On false the caller falls back to scanning every process.
bool Server::family(std::vector<pid_t> *pids) {
  if (owner_ <= 0) return false;
  std::vector<pid_t> todo{owner_};
  {
    // Taken while sweep()'s caller holds mu_, so code holding conn_mu_ must never ask for mu_.
    std::lock_guard<std::mutex> lk(conn_mu_);
    todo.insert(todo.end(), conn_pids_.begin(), conn_pids_.end());
  }
  std::set<pid_t> seen;
  bool owner_read = false;
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    // A pid can turn up both as a client and as someone's child; it is expanded once.
    if (pid <= 0 || !seen.insert(pid).second) continue;
    // Children are listed by the thread that forked them.
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(tasks.c_str());
    if (d == nullptr) continue;
    while (dirent *t = readdir(d)) {
      if (t->d_name[0] == '.') continue;
      FILE *f = std::fopen((tasks + "/" + t->d_name + "/children").c_str(), "r");
      if (f == nullptr) continue;
      // One readable list of the owner's is the proof that the kernel offers these files at all.
      if (pid == owner_) owner_read = true;
      for (long child; std::fscanf(f, "%ld", &child) == 1;) todo.push_back(static_cast<pid_t>(child));
      std::fclose(f);
    }
    closedir(d);
  }
  // Without the children lists (a kernel without them) the family is unknown.
  if (!owner_read) return false;
  pids->assign(seen.begin(), seen.end());
  return true;
}

// Wakes every 500 ms, or sooner when notified, to sweep, check that the machine still has an
// owner, and bring the huge page files up to date.
void Server::reaper() {
  std::unique_lock<std::mutex> lk(reap_mu_);
  while (!stop_.load()) {
    reap_cv_.wait_for(lk, std::chrono::milliseconds(500));
    if (stop_.load()) break;
    bool soon = sweep_soon_.exchange(false, std::memory_order_acq_rel);
    // Released before the work, because Shutdown() below takes this same lock, and so does each
    // connection thread on its way out.
    lk.unlock();
    // A background scan races with the clients: a process may fork and then
    // close its copy while /proc is being read, so the description sits in a
    // process the scan's listing predates. Background sweeps therefore
    // release only what two scans in a row found unheld; after a client
    // went away the second scan follows shortly instead of a period later.
    for (int pass = 0; pass < (soon ? 2 : 1); ++pass) {
      // Slept before mu_ is taken, so clients are served between the two passes.
      if (soon) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard<std::mutex> g(mu_);
      std::vector<Node *> all;
      for (auto &[p, n] : nodes_) all.push_back(n.get());
      sweep(all, true);
    }
    if (orphaned()) {
      SIM_LOG("owner process or root gone: stopping");
      Shutdown();
      break;
    }
    SyncHugepages(root_, cfg_);
    lk.lock();
  }
}

// True when machine.json is gone, or when a known owner has exited or is a zombie. Other stat()
// errors do not count as gone.
bool Server::orphaned() {
  struct stat st;
  if (stat((root_ + "/machine.json").c_str(), &st) != 0 && errno == ENOENT) return true;
  if (owner_ <= 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(owner_));
  FILE *f = std::fopen(path, "r");
  if (f == nullptr) return true;
  char buf[512];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The process name stands in parentheses and may itself contain ")" or spaces, so the last one
  // is sought. In "12 (a) b) Z 1" p[1] is the space after it and p[2] the state, Z.
  const char *p = std::strrchr(buf, ')');
  return p == nullptr || p[1] == '\0' || p[2] == 'Z' || p[2] == 'X';
}

// Ranges are half-open. With a fault on 0x1000 to 0x2000, 8 bytes at 0xff8 end at 0x1000 and pass,
// while 16 bytes there overlap and fail. The atomic flag spares the lock while no fault is set.
bool Server::Faulted(uint64_t addr, size_t len) {
  if (!any_faults_.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lk(fault_mu_);
  for (auto &[s, e] : dma_faults_)
    if (addr < e && addr + len > s) return true;
  return false;
}

bool Server::SharedAccess(uint64_t addr, void *buf, size_t len, bool write) {
  return shared_iommu_->Access(addr, buf, len, write);
}

bool Server::PhysAccess(uint64_t addr, void *buf, size_t len, bool write) {
  // The mask is cleared before the comparison, as a set high bit would carry a low address past
  // it. With an offset of 0x40000000, address 0x40001000 reaches 0x1000 and 0x3000 is refused.
  addr &= ~cfg_.sme_mask;
  if (addr < cfg_.guest_phys_offset) return false;  // guest-physical below the host's memory
  return phys_->Access(addr - cfg_.guest_phys_offset, buf, len, write);
}

}  // namespace qlx::sim
