// The PSP inside the server: its backing files, the PSP driver's nodes
// ("/dev/vaqel_psp_config", "/dev/vaqel_psp_resource2", the master
// function's sysfs resource2), "/dev/sev", the hypercall and the
// "psp ..." control lines.
#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "sim/psp/km/km_service.h"
#include "sim/psp/psp_hw.h"
#include "sim/psp/psp_model.h"
#include "sim/server/log.h"
#include "sim/server/server.h"

namespace qlx::sim {
namespace {

constexpr unsigned long kIoctlMutexEnable = 0xC0084801;
constexpr unsigned long kIoctlPin = 0xC0084804;
constexpr unsigned long kIoctlBarSize = 0xC0085201;
constexpr unsigned long kIoctlSev = 0xC0105300;
constexpr size_t kMutexPage = 4096;

std::string PspDir(const std::string &root) { return root + "/run/qlxsim/psp"; }

// Returns a shared mapping of a fresh file of |size| bytes, or null on failure. O_TRUNC followed
// by ftruncate makes the content zero at each call, and the mapping stays valid after the
// descriptor is closed.
uint8_t *MapShared(const std::string &path, size_t size) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  void *p = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(size)) == 0) p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

// Decodes two digits per byte: "0a1f" gives 0x0a, 0x1f. An odd last digit is dropped, and
// std::stoul throws when a pair does not begin with a hex digit.
std::vector<uint8_t> FromHex(const std::string &h) {
  std::vector<uint8_t> v(h.size() / 2);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(std::stoul(h.substr(2 * i, 2), nullptr, 16));
  return v;
}

}  // namespace

// Maps the files, opens the key store, registers the nodes and starts the device last, once all it
// uses is in place. Without a PSP in the configuration psp_ stays null, which the other methods
// test for. After a failure, what was mapped so far is left for stop_psp().
bool Server::start_psp(std::string *err) {
  const PspCfg &pc = cfg_.psp;
  if (!pc.present) return true;
  std::error_code ec;
  std::filesystem::create_directories(PspDir(root_), ec);
  psp_bar_ = MapShared(PspDir(root_) + "/bar", psp::kBarSize);
  psp_ctl_ = MapShared(PspDir(root_) + "/ctl", QLX_PSP_CTL_SIZE);
  psp_mutex_ = MapShared(PspDir(root_) + "/mutex_page", kMutexPage);
  if (psp_bar_ == nullptr || psp_ctl_ == nullptr || psp_mutex_ == nullptr) {
    *err = "cannot create the PSP's files under " + PspDir(root_);
    return false;
  }
  psp::PspDeviceConfig mc;
  mc.bar = psp_bar_;
  mc.ctl = static_cast<qlx_psp_ctl_page *>(psp_ctl_);
  // Injected fault ranges are checked before memory is touched, so a faulted access neither reads
  // nor writes. The lambda holds |this|, so the device must be gone before the server's memory
  // model is.
  mc.phys = [this](uint64_t addr, void *buf, size_t len, bool write) {
    return !Faulted(addr, len) && phys_->Access(addr, buf, len, write);
  };
  mc.spin_us = cfg_.executor_spin_us;
  psp::PspSettings &s = mc.settings;
  s.fw_build = pc.fw_build;
  s.offset_mode = pc.offset_mode;
  s.sme = pc.sme;
  s.null_fw = pc.null_fw;
  s.cert = pc.cert;
  s.guest = cfg_.guest;
  s.guest_offset = cfg_.guest_phys_offset;
  // With no IKEK configured a random one is drawn at each start.
  if (pc.ikek.empty()) {
    if (RAND_bytes(s.ikek.data(), static_cast<int>(s.ikek.size())) != 1) {
      *err = "no random bytes for the PSP's IKEK";
      return false;
    }
  } else {
    std::vector<uint8_t> k = FromHex(pc.ikek);
    std::memcpy(s.ikek.data(), k.data(), s.ikek.size());
    // Wipes the decoded copy of the key before the vector gives its memory back to the heap.
    OPENSSL_cleanse(k.data(), k.size());
  }
  // With no chip id configured, the hash of the root path serves as one: 64 bytes, the same at
  // every start under the same root and different between roots.
  if (pc.chip_id.empty()) {
    s.chip_id.resize(SHA512_DIGEST_LENGTH);
    const std::string seed = "qlxsim chip id " + root_;
    SHA512(reinterpret_cast<const unsigned char *>(seed.data()), seed.size(), s.chip_id.data());
  } else {
    s.chip_id = FromHex(pc.chip_id);
  }
  // The key-management service: its store persists in the machine root.
  psp::km::KmConfig kc;
  kc.dir = root_ + "/var/lib/qlxsim/psp";
  // Copied from |mc| here, because |mc| is moved into the device further down.
  kc.phys = mc.phys;
  kc.fw_build = s.fw_build;
  // The serial is the start of the chip id, at most 16 bytes: the 64-byte hash gives 16, a
  // configured id of 8 bytes gives 8.
  kc.serial.assign(s.chip_id.begin(), s.chip_id.begin() + static_cast<long>(std::min<size_t>(16, s.chip_id.size())));
  auto km = std::make_unique<psp::km::KmFirmware>(std::move(kc));
  if (!km->Open(err)) return false;
  psp_ = std::make_unique<psp::PspDevice>(std::move(mc));
  psp_->SetKmService(std::move(km));
  // Records the file's device and inode numbers, by which node_of_fd() later recognises a client's
  // descriptor. The file must therefore exist before this is called.
  auto add = [&](NodeKind k, const std::string &sys) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->sys = sys;
    n->real = root_ + sys;
    struct stat st;
    if (stat(n->real.c_str(), &st) == 0) {
      n->st_dev = st.st_dev;
      n->st_ino = st.st_ino;
    }
    nodes_[n->real] = std::move(n);
  };
  if (cfg_.guest) {  // no PSP device in a guest: hypercalls only
    psp_->Start();
    return true;
  }
  if (pc.nodes) {
    add(NodeKind::kPspConfig, "/dev/vaqel_psp_config");
    add(NodeKind::kPspBar, "/dev/vaqel_psp_resource2");
  }
  if (pc.sev) add(NodeKind::kSev, "/dev/sev");
  // The master function's resource2 is the live BAR: a plain file of that
  // name stands for it, as the device node does.
  const std::string res2 = std::string("/sys/bus/pci/devices/") + kPspFunctions[kPspMaster].bdf + "/resource2";
  // Created and sized before add(), so that its inode can be recorded.
  int fd = open((root_ + res2).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, psp::kBarSize) != 0) {
    *err = "cannot create " + root_ + res2;
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  add(NodeKind::kPspBar, res2);
  psp_->Start();
  return true;
}

// The device holds pointers into the mapped BAR and control page, so it is stopped and destroyed
// before they are unmapped. The null checks and resets let this run after a partial start, or
// twice.
void Server::stop_psp() {
  if (psp_) psp_->Stop();
  psp_.reset();
  if (psp_bar_) munmap(psp_bar_, psp::kBarSize);
  if (psp_ctl_) munmap(psp_ctl_, QLX_PSP_CTL_SIZE);
  if (psp_mutex_) munmap(psp_mutex_, kMutexPage);
  psp_bar_ = psp_mutex_ = nullptr;
  psp_ctl_ = nullptr;
}

bool Server::is_psp_node(const Ofd *o) const {
  const NodeKind k = o->node->kind;
  return k == NodeKind::kPspConfig || k == NodeKind::kPspBar || k == NodeKind::kSev;
}

// Returns 0 or a negative errno. A nonzero result of NodeFails() is negated and returned in place
// of carrying out the command.
int Server::psp_ioctl(Ofd *o, const SimReq &req, const uint8_t *in, std::vector<uint8_t> *out) {
  if (!psp_) return -ENOTTY;
  ++counters_["psp_ioctl"];
  switch (o->node->kind) {
    case NodeKind::kPspConfig:
      if (req.a == kIoctlMutexEnable) {
        if (int e = psp_->NodeFails("enable")) return -e;
        return 0;
      }
      if (req.a == kIoctlPin) {
        // The argument is the page's address in the caller: recorded,
        // never followed.
        if (int e = psp_->NodeFails("pin")) return -e;
        psp_->RecordPin(req.b);
        return 0;
      }
      return -ENOTTY;
    case NodeKind::kPspBar: {
      // The sysfs resource2 file has the same node kind but does not take this ioctl, so the path
      // tells the two apart.
      if (req.a != kIoctlBarSize || o->node->sys != "/dev/vaqel_psp_resource2") return -ENOTTY;
      if (int e = psp_->NodeFails("barsize")) return -e;
      const uint64_t size = psp::kBarSize;
      out->resize(8);
      std::memcpy(out->data(), &size, 8);
      return 0;
    }
    case NodeKind::kSev: {
      // The 16-byte block has the command at offset 0, the caller's data address at 4 and the
      // error word at 12.
      if (req.a != kIoctlSev || req.inlen < 16) return -ENOTTY;
      uint8_t blk[16];
      std::memcpy(blk, in, 16);
      uint32_t cmd, error = 0;
      std::memcpy(&cmd, blk, 4);
      if (int e = psp_->NodeFails("sev")) {
        std::memset(blk + 12, 0, 4);  // the driver failed before the firmware saw it
        out->assign(blk, blk + 16);
        return -e;
      }
      // The data address (offset 4) is the caller's: never followed.
      int rc = psp_->SevCommand(cmd, &error);
      std::memcpy(blk + 12, &error, 4);
      // The block goes back even when rc reports a failure, since the error word is what explains
      // it.
      out->assign(blk, blk + 16);
      return rc;
    }
    default:
      return -ENOTTY;
  }
}

// Maps nothing itself: it puts open descriptors into |ofds| and the mapping's description into
// |rep|, and the client does the mapping. serve() closes the server's copies after the reply.
int Server::psp_mmap(Ofd *o, const SimReq &req, SimRep *rep, std::vector<int> *ofds) {
  if (!psp_) return -ENODEV;
  if (o->node->kind == NodeKind::kPspConfig) {
    if (req.a != 0 || req.b > kMutexPage) return -EINVAL;
    int fd = open((PspDir(root_) + "/mutex_page").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -errno;
    ofds->push_back(fd);
    rep->v[0] = kMapFile;
    rep->v[1] = 0;
    return 0;
  }
  if (o->node->kind != NodeKind::kPspBar) return -ENODEV;
  // The offset is known to be below the BAR's size before it is subtracted, so the difference
  // cannot wrap, and no sum of offset and length is formed that could overflow. At offset 4096 the
  // longest length allowed is kBarSize - 4096.
  if (req.a % 4096 != 0 || req.a >= psp::kBarSize || req.b > psp::kBarSize - req.a) return -EINVAL;
  int bfd = open((PspDir(root_) + "/bar").c_str(), O_RDWR | O_CLOEXEC);
  int cfd = open((PspDir(root_) + "/ctl").c_str(), O_RDWR | O_CLOEXEC);
  if (bfd < 0 || cfd < 0) {
    // Saved first, because close() may overwrite errno.
    int e = errno;
    if (bfd >= 0) close(bfd);
    if (cfd >= 0) close(cfd);
    return -e;
  }
  // The order counts: the BAR's descriptor first, the control page's second.
  ofds->push_back(bfd);
  ofds->push_back(cfd);
  rep->v[0] = kMapPspRegion;
  rep->v[1] = req.a;
  rep->v[2] = 2;  // BAR 2
  rep->v[3] = 0;  // the one PSP
  rep->v[4] = QLX_PSP_CTL_SIZE;
  return 0;
}

int Server::psp_hypercall(const Conn &c, const SimReq &req, const uint8_t *in, SimRep *rep) {
  rep->v[0] = ~uint64_t{0};  // a hypervisor without the call
  // Exactly four 64-bit arguments, 32 bytes, are accepted.
  if (req.inlen != 4 * sizeof(uint64_t)) return -EINVAL;
  uint64_t a[4];
  std::memcpy(a, in, sizeof a);
  if (psp_) rep->v[0] = psp_->Hypercall(c.pid, req.a, a);
  return 0;
}

// Handles the "mutex" lines here and passes the rest to the device model.
int Server::psp_control(const std::string &line, std::string *reply) {
  if (!psp_) return -ENODEV;
  std::istringstream in(line);
  std::string cmd, how;
  in >> cmd >> how;
  if (cmd == "mutex") {
    // A holder of the driver's mutex page (a process outside the library).
    uint64_t v;
    if (how == "hold") v = 1;
    else if (how == "release") v = 0;
    else return -EINVAL;
    // Clients map this same file, so the store reaches them as shared memory and has to be atomic.
    __atomic_store_n(reinterpret_cast<uint64_t *>(psp_mutex_), v, __ATOMIC_SEQ_CST);
    return 0;
  }
  // Leading spaces are cut, so " km reboot" from Reboot() arrives as "km reboot".
  size_t p = line.find_first_not_of(' ');
  return psp_->Control(p == std::string::npos ? "" : line.substr(p), reply);
}

}  // namespace qlx::sim
