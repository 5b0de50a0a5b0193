// VFIO container, group and device requests, the maker's module nodes and
// the kernel ccp nodes, as the kernel answers them.
#include <fcntl.h>
#include <linux/vfio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/server/device_host.h"
#include "sim/server/log.h"
#include "sim/server/server.h"

namespace qlx::sim {

// The records travel as the kernel lays them out.
static_assert(sizeof(vfio_group_status) == 8);
// GET_INFO accepts a record cut off right after iova_pgsizes, at 8 + 8 = 16 bytes, so only those
// bytes must have a fixed place; the struct itself may be longer.
static_assert(offsetof(vfio_iommu_type1_info, iova_pgsizes) == 8 && sizeof(vfio_iommu_type1_info) >= 16);
static_assert(sizeof(vfio_iommu_type1_dma_map) == 32 && offsetof(vfio_iommu_type1_dma_map, vaddr) == 8 &&
              offsetof(vfio_iommu_type1_dma_map, iova) == 16 && offsetof(vfio_iommu_type1_dma_map, size) == 24);
static_assert(offsetof(vfio_iommu_type1_dma_unmap, iova) == 8 && offsetof(vfio_iommu_type1_dma_unmap, size) == 16);
static_assert(offsetof(vfio_device_info, num_regions) == 8 && offsetof(vfio_device_info, num_irqs) == 12);
static_assert(sizeof(vfio_region_info) == 32 && offsetof(vfio_region_info, size) == 16 &&
              offsetof(vfio_region_info, offset) == 24);
static_assert(sizeof(vfio_irq_info) == 16 && offsetof(vfio_irq_info, count) == 12);
static_assert(sizeof(vfio_irq_set) == 20 && offsetof(vfio_irq_set, start) == 12 &&
              offsetof(vfio_irq_set, count) == 16);

namespace {

constexpr unsigned long kModuleIoctl = 0xC0204301;
// A device file offset carries the region index above bit 40 and the offset inside the region
// below it. Byte 0x1000 of region 2 is (2 << 40) + 0x1000 = 0x20000001000. GET_REGION_INFO hands
// out such offsets, and op_rw and op_mmap split them again, so all three must use the same shift.
constexpr uint64_t kRegionShift = 40;
// File offset of the co-processor driver's completion-notification request.
constexpr uint64_t kNotifyOffset = 85;
constexpr uint32_t kNumRegions = VFIO_PCI_NUM_REGIONS;

// Reads a request record that starts with the usual VFIO argsz. Both the bytes received and the
// argsz the caller claims must reach minsz, the end of the last field the handler needs. Bytes
// beyond the struct are ignored, so callers with a longer record still work.
template <typename T>
bool take(const uint8_t *in, const SimReq &req, T *rec, size_t minsz) {
  if (req.inlen < minsz) return false;
  // A record shorter than the struct leaves its tail at zero, so a handler never reads
  // indeterminate fields.
  std::memset(rec, 0, sizeof *rec);
  std::memcpy(rec, in, req.inlen < sizeof *rec ? req.inlen : sizeof *rec);
  return rec->argsz >= minsz;
}

// Builds the reply record with n bytes. Callers pass req.inlen, so a short request gets only the
// part of the struct it has room for, and bytes the resize adds beyond the struct are zero.
template <typename T>
void give(std::vector<uint8_t> *out, const T &rec, size_t n) {
  out->resize(n);
  std::memcpy(out->data(), &rec, n < sizeof rec ? n : sizeof rec);
}

}  // namespace

// Registers the description behind a descriptor that was just opened. Nothing here locks, so the
// caller must hold mu_, as node_of_fd and sweep demand. The descriptor passed in stays the
// caller's, since only a duplicate is kept.
int Server::op_open(const Conn &, const SimReq &req, int fd) {
  Node *n = node_of_fd(fd);
  if (n == nullptr) return 0;  // a plain file of the root
  if (n->kind == NodeKind::kCcpNode && ccp_open_fail_) return -EACCES;
  if (n->kind == NodeKind::kGroup) {
    Group *g = groups_[n->group].get();
    // The recorded owner may be a description whose last holder has already gone. Sweeping this
    // one node drops such an owner, so the second test refuses only a group that is still in use.
    if (g->owner != nullptr) sweep({n}, false);
    if (g->owner != nullptr) {
      SIM_LOG("%s is open already: EBUSY", n->sys.c_str());
      ++counters_["group_ebusy"];
      return -EBUSY;
    }
  }
  (void)req;
  // The duplicate refers to the same open file description, which is what later descriptors are
  // matched against. The minimum of 3 keeps it off the standard streams, and close-on-exec keeps
  // it from leaking into programs the server starts.
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return -errno;
  auto o = std::make_unique<Ofd>();
  o->fd = copy;
  o->node = n;
  // Every open of the container node gets a container of its own. It is shared because attached
  // groups hold it too, so it can outlive this record.
  if (n->kind == NodeKind::kContainer) o->container = std::make_shared<Container>();
  if (n->kind == NodeKind::kGroup) {
    o->group = groups_[n->group].get();
    // The raw back pointer stays valid after the move into ofds_, because the record lives on the
    // heap and only its unique_ptr moves.
    o->group->owner = o.get();
  }
  ofds_.push_back(std::move(o));
  return 0;
}

int Server::op_ioctl(const Conn &c, const SimReq &req, const uint8_t *in, std::vector<int> &fds,
                     SimRep *, std::vector<uint8_t> *out, std::vector<int> *ofds) {
  // fds[0] is the descriptor the ioctl was made on and must be present; later entries are
  // descriptors the request passes as arguments. The true argument lets a description not yet
  // known be added on first use.
  Ofd *o = find_ofd(fds[0], true);
  if (o == nullptr) return -ENOTTY;
  switch (o->node->kind) {
    case NodeKind::kContainer:
      return ioctl_container(c, o, req, in, out);
    case NodeKind::kGroup:
      return ioctl_group(o, req, in, fds, out, ofds);
    case NodeKind::kDevice:
    // A ccp node shares the device handler, which answers the VFIO requests for both kinds and the
    // node's own requests only for this one.
    case NodeKind::kCcpNode:
      return ioctl_device(o, req, in, fds, out);
    case NodeKind::kShare:
    case NodeKind::kNoiommu:
    case NodeKind::kMig:
      return ioctl_module(c, o, req, in, out);
    default:
      return -ENOTTY;
  }
}

// A container is used in a fixed order: a group joins, SET_IOMMU picks the type, then mappings are
// accepted. The info, map and unmap requests give EINVAL without a type 1 IOMMU, so a no-IOMMU
// container has none of them.
int Server::ioctl_container(const Conn &c, Ofd *o, const SimReq &req, const uint8_t *in,
                            std::vector<uint8_t> *out) {
  Container &ct = *o->container;
  switch (req.a) {
    case VFIO_GET_API_VERSION:
      return VFIO_API_VERSION;
    case VFIO_CHECK_EXTENSION:
      if (req.b == VFIO_TYPE1_IOMMU || req.b == VFIO_TYPE1v2_IOMMU) return 1;
      if (req.b == VFIO_NOIOMMU_IOMMU) return cfg_.noiommu ? 1 : 0;
      return 0;
    case VFIO_SET_IOMMU: {
      if (ct.groups.empty()) return -EINVAL;
      // The type can be chosen once. It returns to 0 only when the last group leaves through
      // UNSET_CONTAINER.
      if (ct.type != 0) return -EBUSY;
      bool want_noiommu = req.b == VFIO_NOIOMMU_IOMMU;
      if (!want_noiommu && req.b != VFIO_TYPE1_IOMMU && req.b != VFIO_TYPE1v2_IOMMU) return -EINVAL;
      if (want_noiommu && !cfg_.noiommu) return -EINVAL;
      // The groups must all match the requested mode, since one container has a single type for
      // all its devices.
      for (Group *g : ct.groups)
        if (g->noiommu != want_noiommu) return -EINVAL;
      ct.type = static_cast<int>(req.b);
      // The devices' DMA paths depend on the container type, so they are recomputed as soon as it
      // changes.
      update_routes();
      return 0;
    }
    case VFIO_IOMMU_GET_INFO: {
      vfio_iommu_type1_info info;
      if (!take(in, req, &info, offsetof(vfio_iommu_type1_info, iova_pgsizes) + 8)) return -EINVAL;
      if (ct.type != VFIO_TYPE1_IOMMU && ct.type != VFIO_TYPE1v2_IOMMU) return -EINVAL;
      info.flags = VFIO_IOMMU_INFO_PGSIZES;
      // Each set bit offers one page size: bits 12 and up are set, so 4 KiB and every larger power
      // of two.
      info.iova_pgsizes = ~0xfffULL;
      give(out, info, req.inlen);
      return 0;
    }
    case VFIO_IOMMU_MAP_DMA: {
      vfio_iommu_type1_dma_map m;
      if (!take(in, req, &m, sizeof m)) return -EINVAL;
      if (ct.type != VFIO_TYPE1_IOMMU && ct.type != VFIO_TYPE1v2_IOMMU) return -EINVAL;
      if ((m.flags & ~(VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE)) != 0) return -EINVAL;
      ++counters_["map_dma"];
      // vaddr is an address in the client's process, so the client's pid goes with the mapping.
      int rc = ct.dma.Map(c.pid, m.vaddr, m.iova, m.size);
      if (rc == -EEXIST) ++counters_["map_dma_eexist"];
      if (rc < 0)
        SIM_LOG("pid %d: MAP_DMA iova %#llx size %#llx: %d", static_cast<int>(c.pid),
                static_cast<unsigned long long>(m.iova), static_cast<unsigned long long>(m.size), rc);
      return rc;
    }
    case VFIO_IOMMU_UNMAP_DMA: {
      vfio_iommu_type1_dma_unmap u;
      if (!take(in, req, &u, offsetof(vfio_iommu_type1_dma_unmap, size) + 8)) return -EINVAL;
      if (ct.type != VFIO_TYPE1_IOMMU && ct.type != VFIO_TYPE1v2_IOMMU) return -EINVAL;
      ++counters_["unmap_dma"];
      uint64_t done = 0;
      int rc = ct.dma.Unmap(u.iova, u.size, &done);
      if (rc < 0) return rc;
      // The size field returns the number of bytes really unmapped, which may differ from what was
      // asked.
      u.size = done;
      give(out, u, req.inlen);
      return 0;
    }
    default:
      return -ENOTTY;
  }
}

// Handles membership and device lookup for a group. Membership is stored twice, as the group's
// shared pointer and as a raw pointer in the container's list, and both sides must change
// together, because SET_IOMMU walks the list while update_routes follows the pointer.
int Server::ioctl_group(Ofd *o, const SimReq &req, const uint8_t *in, std::vector<int> &fds,
                        std::vector<uint8_t> *out, std::vector<int> *ofds) {
  Group &g = *o->group;
  switch (req.a) {
    case VFIO_GROUP_GET_STATUS: {
      vfio_group_status st;
      if (!take(in, req, &st, sizeof st)) return -EINVAL;
      st.flags = VFIO_GROUP_FLAGS_VIABLE | (g.container ? VFIO_GROUP_FLAGS_CONTAINER_SET : 0);
      give(out, st, req.inlen);
      return 0;
    }
    case VFIO_GROUP_SET_CONTAINER: {
      // The container arrives as a second passed descriptor, because a descriptor number from the
      // client's process means nothing in the server.
      if (fds.size() < 2) return -EBADF;
      if (g.container) return -EINVAL;
      Ofd *co = find_ofd(fds[1], true);
      if (co == nullptr || !co->container) return -EINVAL;
      // A container with an IOMMU type takes only groups of the same kind.
      if (co->container->type != 0 && (co->container->type == VFIO_NOIOMMU_IOMMU) != g.noiommu)
        return -EPERM;
      g.container = co->container;
      co->container->groups.push_back(&g);
      // The container may already have a type, in which case joining it changes the DMA path of
      // this group's devices at once.
      update_routes();
      return 0;
    }
    case VFIO_GROUP_UNSET_CONTAINER: {
      if (!g.container) return -EINVAL;
      auto &v = g.container->groups;
      v.erase(std::remove(v.begin(), v.end(), &g), v.end());
      if (v.empty()) {
        // The last group leaves: the IOMMU and its mappings go with it.
        g.container->type = 0;
        g.container->dma.Clear();
      }
      // This comes last because it may free the container, and v refers to a list inside it.
      g.container.reset();
      update_routes();
      return 0;
    }
    case VFIO_GROUP_GET_DEVICE_FD: {
      if (!g.container || g.container->type == 0) return -EINVAL;
      // The name need not end in a zero byte; the length received bounds the scan.
      std::string name(reinterpret_cast<const char *>(in), strnlen(reinterpret_cast<const char *>(in), req.inlen));
      bool found = false;
      for (const std::string &n : g.names) found |= n == name;
      if (!found) return -ENODEV;
      std::string path = root_ + VfioDeviceFile(name);
      int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) return -ENODEV;
      // The device's description is registered before the descriptor goes out, so the client's
      // first request finds it known. On success fd is handed over through ofds and must not be
      // closed here.
      Ofd *d = find_ofd(fd, true);
      if (d == nullptr) {
        close(fd);
        return -ENODEV;
      }
      ofds->push_back(fd);
      return 0;
    }
    default:
      return -ENOTTY;
  }
}

// Two switches in a row: the first serves the VFIO requests on both node kinds, and whatever it
// does not know falls through to the second, which only ccp nodes reach.
int Server::ioctl_device(Ofd *o, const SimReq &req, const uint8_t *in, std::vector<int> &fds,
                         std::vector<uint8_t> *out) {
  SimDevice &d = *devices_[static_cast<size_t>(o->node->dev)];
  switch (req.a) {
    case VFIO_DEVICE_GET_INFO: {
      vfio_device_info info;
      // The minimum is 12 + 4 = 16 bytes. Later fields of a longer record go back as the caller
      // sent them, because only the three fields below are set.
      if (!take(in, req, &info, offsetof(vfio_device_info, num_irqs) + 4)) return -EINVAL;
      info.flags = VFIO_DEVICE_FLAGS_PCI | VFIO_DEVICE_FLAGS_RESET;
      info.num_regions = kNumRegions;
      info.num_irqs = VFIO_PCI_NUM_IRQS;
      give(out, info, req.inlen);
      return 0;
    }
    case VFIO_DEVICE_GET_REGION_INFO: {
      vfio_region_info ri;
      if (!take(in, req, &ri, sizeof ri)) return -EINVAL;
      if (ri.index >= kNumRegions) return -EINVAL;
      ri.argsz = sizeof ri;
      ri.cap_offset = 0;
      ri.offset = static_cast<uint64_t>(ri.index) << kRegionShift;
      ri.flags = 0;
      // A valid index without a region behind it is answered with size 0 and no flags, not with an
      // error, so a client can walk all indexes.
      ri.size = 0;
      if (ri.index == VFIO_PCI_CONFIG_REGION_INDEX) {
        ri.flags = VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE;
        ri.size = SimDevice::kConfigSize;
      } else if (const RegionSpec *s = d.region(ri.index)) {
        ri.flags = VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE |
                   (s->mmap ? VFIO_REGION_INFO_FLAG_MMAP : 0);
        ri.size = s->size;
      }
      give(out, ri, req.inlen);
      return 0;
    }
    case VFIO_DEVICE_GET_IRQ_INFO: {
      vfio_irq_info ii;
      if (!take(in, req, &ii, sizeof ii)) return -EINVAL;
      if (ii.index >= VFIO_PCI_NUM_IRQS) return -EINVAL;
      ii.flags = 0;
      // Interrupt kinds other than MSI-X and INTx keep a count of 0, which tells the client they
      // are absent.
      ii.count = 0;
      if (ii.index == VFIO_PCI_MSIX_IRQ_INDEX) {
        ii.flags = VFIO_IRQ_INFO_EVENTFD | VFIO_IRQ_INFO_NORESIZE;
        ii.count = SimDevice::kQueues;
      } else if (ii.index == VFIO_PCI_INTX_IRQ_INDEX) {
        ii.flags = VFIO_IRQ_INFO_EVENTFD | VFIO_IRQ_INFO_MASKABLE;
        ii.count = 1;
      }
      give(out, ii, req.inlen);
      return 0;
    }
    case VFIO_DEVICE_SET_IRQS: {
      vfio_irq_set hs;
      if (!take(in, req, &hs, sizeof hs)) return -EINVAL;
      if (hs.index != VFIO_PCI_MSIX_IRQ_INDEX) return -EINVAL;
      if ((hs.flags & VFIO_IRQ_SET_ACTION_TRIGGER) == 0) return -EINVAL;
      // Comparing count with the room left avoids a 32-bit wrap: start 0xffffffff plus count 2
      // would add up to 1 and pass. The first test keeps the subtraction from going below zero.
      if (hs.start > SimDevice::kQueues || hs.count > SimDevice::kQueues - hs.start) return -EINVAL;
      // Without data, a count of 0 detaches every queue's eventfd; any other count is accepted and
      // changes nothing.
      if (hs.flags & VFIO_IRQ_SET_DATA_NONE) {
        if (hs.count == 0)
          for (int q = 0; q < SimDevice::kQueues; ++q) d.SetIrq(q, -1);
        return 0;
      }
      if ((hs.flags & VFIO_IRQ_SET_DATA_EVENTFD) == 0) return -EINVAL;
      // One 32-bit value per vector follows the 20-byte header, so 3 vectors need at least 20 + 12
      // = 32 bytes.
      if (req.inlen < sizeof hs + hs.count * sizeof(int32_t)) return -EINVAL;
      // fds[0] is the device itself, so eventfds start at 1. A value's sign only says whether a
      // descriptor was passed: with start 0 and values 7, -1, 9, queue 0 gets fds[1], queue 1 is
      // detached and queue 2 gets fds[2].
      size_t next = 1;
      for (uint32_t i = 0; i < hs.count; ++i) {
        int32_t v;
        std::memcpy(&v, in + sizeof hs + i * sizeof v, sizeof v);
        int q = static_cast<int>(hs.start + i);
        if (v < 0) {
          d.SetIrq(q, -1);
        } else {
          if (next >= fds.size()) return -EBADF;
          d.SetIrq(q, fds[next]);
          // Clearing the slot marks the descriptor as taken, so whoever cleans up fds does not
          // close it under the device.
          fds[next++] = -1;  // kept by the device
        }
      }
      return 0;
    }
    case VFIO_DEVICE_RESET:
      if (!reset_clears_) return -EINVAL;
      d.model()->ResetQueues();
      ++counters_["reset"];
      return 0;
    default:
      break;
  }
  if (o->node->kind != NodeKind::kCcpNode) return -ENOTTY;
  const DevCfg &dc = d.cfg();
  switch (req.a) {
    case 0x3B84:
      if (req.b != 1) return -EINVAL;
      // With ccp_eagain_ at 2, two requests fail and the third goes through.
      if (ccp_eagain_ > 0) {
        --ccp_eagain_;
        return -EAGAIN;
      }
      // The mode is remembered by device index, not by description, so a query through another
      // open of the node sees it too.
      ccp_user_.insert(o->node->dev);
      return 0;
    case 0x3B85: {
      if (ccp_query_fail_) return -EIO;
      const int mode = (dc.ccp_user_mode || ccp_user_.count(o->node->dev) != 0) ? 1 : 0;
      out->resize(sizeof mode);
      std::memcpy(out->data(), &mode, sizeof mode);
      return 0;
    }
    case 0x3B86: {
      // The address is read as hexadecimal: 0000:41:00.1 gives domain 0, bus 0x41, device 0,
      // function 1. The reply packs the domain into 4 bytes in host order and the rest into one
      // byte each, so a NUMA node of -1 goes out as 0xff.
      unsigned dom = 0, bus = 0, dev = 0, fn = 0;
      std::sscanf(dc.bdf.c_str(), "%x:%x:%x.%x", &dom, &bus, &dev, &fn);
      uint8_t b[8];
      uint32_t dom32 = dom;
      std::memcpy(b, &dom32, 4);
      b[4] = static_cast<uint8_t>(bus);
      b[5] = static_cast<uint8_t>(dev);
      b[6] = static_cast<uint8_t>(fn);
      b[7] = static_cast<uint8_t>(dc.numa_node);
      out->assign(b, b + 8);
      return 0;
    }
    case 0x3B87: {
      uint8_t b[12];
      std::memcpy(b, &dc.cls, 4);
      std::memcpy(b + 4, &dc.vendor, 2);
      std::memcpy(b + 6, &dc.device, 2);
      std::memcpy(b + 8, &dc.subsystem_vendor, 2);
      std::memcpy(b + 10, &dc.subsystem_device, 2);
      out->assign(b, b + 12);
      return 0;
    }
    default:
      return -ENOTTY;
  }
}

// The 32-byte argument has the command in byte 0 and three 64-bit values at 8, 16 and 24. The same
// command number means different things on each node kind. The argument is copied so that a
// command can write its results into it.
int Server::ioctl_module(const Conn &c, Ofd *o, const SimReq &req, const uint8_t *in,
                         std::vector<uint8_t> *out) {
  if (req.a != kModuleIoctl || req.inlen != 32) return -ENOTTY;
  uint8_t arg[32];
  std::memcpy(arg, in, 32);
  uint64_t v1, v2, v3;
  std::memcpy(&v1, arg + 8, 8);
  std::memcpy(&v2, arg + 16, 8);
  std::memcpy(&v3, arg + 24, 8);
  int rc = -EINVAL;
  switch (o->node->kind) {
    case NodeKind::kShare:
      if (arg[0] == 1) {
        // Mappings belong to the open description that made them. A window
        // still held by a description whose last holder just ended (its
        // release not noticed yet) is looked at once before refusing.
        bool shared = false;
        rc = shared_iommu_->MapOwned(o, c.pid, v1, v2, v3, &shared);
        if (rc == -EEXIST) {
          std::vector<Node *> share_nodes;
          for (auto &[path, n] : nodes_)
            if (n->kind == NodeKind::kShare) share_nodes.push_back(n.get());
          // Only a shorter list means that a description was released, so the mapping is tried
          // again, once, just in that case.
          const size_t before = ofds_.size();
          sweep(share_nodes, false);
          bool held = false;  // the caller's own description cannot have gone, but make sure
          for (auto &h : ofds_) held = held || h.get() == o;
          if (!held) return -EBADF;
          if (ofds_.size() != before) rc = shared_iommu_->MapOwned(o, c.pid, v1, v2, v3, &shared);
        }
        if (rc == 0) ++counters_[shared ? "shared_map_shared" : "shared_map"];
      } else if (arg[0] == 2) {
        // Only the calling description's references go; other processes'
        // mappings stay.
        counters_["shared_dropped"] += shared_iommu_->DropOwner(o);
        rc = 0;
      } else if (arg[0] == 6) {
        // At most 15 characters are copied into 16 cleared bytes, so the version string always
        // ends in a zero byte.
        std::memset(arg + 8, 0, 16);
        std::memcpy(arg + 8, cfg_.module_version.data(),
                    cfg_.module_version.size() < 15 ? cfg_.module_version.size() : 15);
        rc = 0;
      }
      break;
    case NodeKind::kNoiommu:
      if (arg[0] == 1) {
        rc = 0;  // write-back: nothing to change in memory the server already shares
      } else if (arg[0] == 2) {
        std::memcpy(arg + 8, &cfg_.sme_mask, 8);
        rc = 0;
      }
      break;
    case NodeKind::kMig:
      if (arg[0] == 1) {
        // The remainder applies to the counter alone: with a first index of 100 the results run
        // from 100 to 1123 and then start again at 100. The index is returned both in the argument
        // and as the ioctl's result.
        uint32_t idx = cfg_.mig_first_index + next_mig_idx_++ % 1024;
        std::memset(arg + 8, 0, 8);
        std::memcpy(arg + 8, &idx, 4);
        rc = static_cast<int>(idx);
      }
      break;
    default:
      break;
  }
  // The argument goes back only on success, and a success may be a positive number.
  if (rc >= 0) out->assign(arg, arg + 32);
  return rc;
}

// A write of a hugepage count applies at once: the free counts a program
// reads right after it already follow.
void Server::AfterPlainWrite(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink adds no terminator, so one byte of the buffer is held back for it.
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return;
  target[n] = '\0';
  static constexpr char kNr[] = "/nr_hugepages";
  const size_t len = static_cast<size_t>(n);
  // Compares the end of the path, so the counts of every page size and NUMA directory match; the
  // strict length test keeps the subtraction in range.
  if (len > sizeof kNr - 1 && std::strcmp(target + len - (sizeof kNr - 1), kNr) == 0) SyncHugepages(root_, cfg_);
}

// Positioned I/O takes one of two ways: files without a simulated device use the caller's
// descriptor directly, while device and ccp nodes are served from the config space or region
// memory. The result is a byte count or a negative errno.
int Server::op_rw(const Conn &c, Ofd *o, const SimReq &req, const uint8_t *in, int fd, std::vector<uint8_t> *out) {
  bool write = req.op == kOpPwrite;
  bool dev = o && (o->node->kind == NodeKind::kDevice || o->node->kind == NodeKind::kCcpNode);
  if (!dev) {
    // Any other file: plain positioned I/O on the caller's descriptor.
    if (o && o->node->kind != NodeKind::kOther) return -EINVAL;
    ssize_t r;
    if (write) {
      r = pwrite(fd, in, req.inlen, static_cast<off_t>(req.a));
      if (r > 0) AfterPlainWrite(fd);
    } else {
      // A read is capped by the room the client has for the reply, then trimmed below to what was
      // really read.
      out->resize(req.b < req.outmax ? req.b : req.outmax);
      r = pread(fd, out->data(), out->size(), static_cast<off_t>(req.a));
      out->resize(r > 0 ? static_cast<size_t>(r) : 0);
    }
    return r < 0 ? -errno : static_cast<int>(r);
  }
  SimDevice &d = *devices_[static_cast<size_t>(o->node->dev)];
  // Offset 0x70000000010 splits into index 7, the config space, and offset 0x10 in it.
  uint32_t idx = static_cast<uint32_t>(req.a >> kRegionShift);
  uint64_t off = req.a & ((1ULL << kRegionShift) - 1);
  size_t len = write ? req.inlen : (req.b < req.outmax ? req.b : req.outmax);
  // Tested before the region index is used, since offset 85 would otherwise count as byte 85 of
  // region 0. Only writes are special; a read there takes the normal way.
  if (write && req.a == kNotifyOffset) {
    // The driver's completion-notification request: the queue number as a
    // u64. Recorded by the model in the register-write trace.
    uint64_t queue = 0;
    if (len != sizeof queue) return -EINVAL;
    std::memcpy(&queue, in, sizeof queue);
    const int rc = d.model()->Notify(static_cast<uint32_t>(c.pid), queue);
    return rc < 0 ? rc : static_cast<int>(sizeof queue);
  }
  if (idx == VFIO_PCI_CONFIG_REGION_INDEX) {
    if (write) return d.ConfigWrite(off, in, len);
    out->resize(len);
    int n = d.ConfigRead(off, out->data(), len);
    out->resize(static_cast<size_t>(n));
    return n;
  }
  const RegionSpec *s = d.region(idx);
  if (s == nullptr) return -EINVAL;
  // Access at or past the end transfers nothing, like reading at the end of a file, and one that
  // crosses the end is shortened: in a 0x1000-byte region, 8 bytes at 0xffc become 4. This test
  // must come first, or the subtraction below would wrap.
  if (off >= s->size) return 0;
  if (len > s->size - off) len = s->size - off;
  uint8_t *p = d.region_ptr(idx) + off;
  if (write) {
    std::memcpy(p, in, len);
    return static_cast<int>(len);
  }
  out->assign(p, p + len);
  return static_cast<int>(len);
}

// Tells the client how to carry out a mapping. kMapPlain passes no descriptor, kMapFile passes one
// file and its offset, and kMapRegion passes the region's file and the control page's, in that
// order.
int Server::op_mmap(Ofd *o, const SimReq &req, SimRep *rep, std::vector<int> *ofds) {
  rep->v[0] = kMapPlain;
  if (o == nullptr || o->node->kind == NodeKind::kOther) return 0;
  if (o->node->kind == NodeKind::kMig) {
    // The offset and length must end within 0x2000 bytes; the second test catches a sum that wraps
    // past 64 bits.
    if (req.a + req.b > 0x2000 || req.a + req.b < req.a) return -EINVAL;
    int fd = open((root_ + "/run/qlxsim/mig_page").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -errno;
    ofds->push_back(fd);
    rep->v[0] = kMapFile;
    rep->v[1] = req.a;
    return 0;
  }
  const bool resource = o->node->kind == NodeKind::kResource;
  if (o->node->kind != NodeKind::kDevice && o->node->kind != NodeKind::kCcpNode && !resource) return -ENODEV;
  SimDevice &d = *devices_[static_cast<size_t>(o->node->dev)];
  // A sysfs resource file maps its BAR from offset 0.
  uint32_t idx = resource ? static_cast<uint32_t>(o->node->region) : static_cast<uint32_t>(req.a >> kRegionShift);
  uint64_t off = resource ? req.a : req.a & ((1ULL << kRegionShift) - 1);
  const RegionSpec *s = d.region(idx);
  if (s == nullptr || !s->mmap || off % 4096 != 0 || off >= s->size || req.b > s->size - off)
    return -EINVAL;
  int rfd = d.OpenRegion(idx);
  int cfd = d.OpenCtl();
  if (rfd < 0 || cfd < 0) {
    // errno is saved before the cleanup because close can overwrite it. Whichever of the two
    // descriptors did open is closed, so a failure leaks nothing.
    int e = errno;
    if (rfd >= 0) close(rfd);
    if (cfd >= 0) close(cfd);
    return -e;
  }
  ofds->push_back(rfd);
  ofds->push_back(cfd);
  rep->v[0] = kMapRegion;
  rep->v[1] = off;
  rep->v[2] = idx;
  rep->v[3] = static_cast<uint64_t>(d.index());
  rep->v[4] = d.ctl_size();
  return 0;
}

// Recomputes every device's DMA path from the current groups and containers, so it can be called
// after any change and must be called after each change of a container's type or membership. A
// vfio-pci device without a typed container reaches physical memory if the machine runs without an
// IOMMU, and otherwise nothing.
void Server::update_routes() {
  for (auto &dp : devices_) {
    SimDevice &d = *dp;
    const DevCfg &c = d.cfg();
    if (c.driver == "vfio-pci") {
      // find is used because indexing the map would create an empty group entry for an unknown
      // number.
      auto it = groups_.find(c.group);
      std::shared_ptr<Container> ct = it != groups_.end() ? it->second->container : nullptr;
      if (ct && ct->type == VFIO_NOIOMMU_IOMMU) d.SetRoute(DmaRoute::kPhys, nullptr);
      else if (ct && ct->type != 0) d.SetRoute(DmaRoute::kContainer, ct);
      else d.SetRoute(cfg_.noiommu ? DmaRoute::kPhys : DmaRoute::kNone, nullptr);
    } else if (c.driver == "qlx" || c.driver == "ccp") {
      d.SetRoute(DmaRoute::kShared, nullptr);
    } else {
      d.SetRoute(DmaRoute::kPhys, nullptr);
    }
  }
}

}  // namespace qlx::sim
