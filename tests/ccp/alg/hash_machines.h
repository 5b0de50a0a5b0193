// hash_machines.h - simulated machines with one co-processor of a chosen
// version, reached through vfio-pci (queue mode only), the kernel ccp
// driver or the maker's module with mediated devices (slot mode for short
// runs, queue mode otherwise; both map DMA memory through the module), and
// helpers
// for the SM3/SHA-2 driver tests: OpenSSL digests, message feeds and the
// simulator's descriptor trace.
#ifndef QLX_TESTS_CCP_ALG_HASH_MACHINES_H
#define QLX_TESTS_CCP_ALG_HASH_MACHINES_H

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ccp/ccp_dev.h"
#include "support/sim_machine.h"

namespace qlx::test::hash {

enum class Kind { kVfio, kKernel, kMdev };

inline std::string OneDeviceMachine(Kind kind, int version) {
  char j[512];
  if (kind == Kind::kVfio)
    std::snprintf(j, sizeof j,
                  R"({"cpu": {"hypervisor": false}, "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": %d}]})",
                  version);
  else if (kind == Kind::kKernel)
    std::snprintf(j, sizeof j,
                  R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [)"
                  R"({"bdf": "0000:05:00.2", "driver": "ccp", "ccp_node": 0, "version": %d, "device": "0x14b9"}]})",
                  version);
  else
    std::snprintf(j, sizeof j,
                  R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [)"
                  R"({"bdf": "0000:05:00.2", "driver": "qlx", "version": %d, "device": "0x14bc", "mdevs": [)"
                  R"({"uuid": "83b8f4f2-0000-0000-0000-000000000001", "iommu_group": 20, "idx": 0, "use": 0}]}]})",
                  version);
  return j;
}

inline std::string KindName(Kind k) {
  return k == Kind::kVfio ? "vfio" : k == Kind::kKernel ? "kernel" : "mdev";
}

inline std::vector<uint8_t> Random(size_t n) {
  std::vector<uint8_t> v(n);
  if (n) RAND_bytes(v.data(), static_cast<int>(n));
  return v;
}

inline std::vector<uint8_t> Digest(const EVP_MD *md, const uint8_t *p, size_t n) {
  std::vector<uint8_t> out(static_cast<size_t>(EVP_MD_size(md)));
  unsigned len = 0;
  EVP_Digest(p, n, out.data(), &len, md, nullptr);
  return out;
}

// Feeds: how a message is cut into updates. 0: whole, 1: bytewise, other:
// pieces of that size; kSplit4097: 4096 then 1 alternately.
constexpr size_t kSplit4097 = ~size_t{0};
inline void Feed(const std::vector<uint8_t> &m, size_t how, const std::function<int(const uint8_t *, size_t)> &upd,
                 int *bad) {
  size_t off = 0, turn = 0;
  while (off < m.size()) {
    size_t n = how == 0 ? m.size() : how == kSplit4097 ? (turn++ % 2 == 0 ? 4096 : 1) : how;
    if (n > m.size() - off) n = m.size() - off;
    if (upd(m.data() + off, n) != 0) ++*bad;
    off += n;
  }
}

// One traced descriptor.
struct Traced {
  unsigned engine = 0, fn = 0, len = 0, lsb = 0;
  unsigned long long src = 0, dst = 0;
  unsigned src_mem = 0, dst_mem = 0;
  bool init = false, eom = false, notify = false;
};

// The last |n| descriptors the device ran, oldest first.
inline std::vector<Traced> Trace(const SimMachine &m, int dev, int n) {
  std::string reply;
  std::vector<Traced> out;
  if (m.Ctl("ccp " + std::to_string(dev) + " trace desc " + std::to_string(n), &reply) != 0) return out;
  std::istringstream in(reply);
  std::string line;
  while (std::getline(in, line)) {
    Traced t;
    size_t at = line.find("eng=");
    if (at == std::string::npos) continue;
    unsigned long long key = 0;
    unsigned key_mem = 0;
    if (std::sscanf(line.c_str() + at, "eng=%u fn=0x%x len=%u src=0x%llx/%u dst=0x%llx/%u key=0x%llx/%u lsb=%u",
                    &t.engine, &t.fn, &t.len, &t.src, &t.src_mem, &t.dst, &t.dst_mem, &key, &key_mem, &t.lsb) != 10)
      continue;
    t.init = line.find(" init") != std::string::npos;
    t.eom = line.find(" eom") != std::string::npos;
    t.notify = line.find(" notify") != std::string::npos;
    out.push_back(t);
  }
  return out;
}

inline void ClearTrace(const SimMachine &m, int dev) { m.Ctl("ccp " + std::to_string(dev) + " trace clear"); }

// Which part of a queue slice a device address lies in: 1 a queue's own
// DMA area (first half), 2 the vq DMA slot area (second half), 0 neither.
inline int AreaOf(uint64_t iova) {
  for (int v = 0; v < CCP_MAX_VQ; ++v) {
    const ccp_cmd_queue *q = ccp_vq_queue(v);
    if (q == nullptr) continue;
    if (iova >= q->usr_iova && iova < q->usr_iova + q->usr_half_size) return 1;
    if (iova >= q->usr_iova + q->usr_half_size && iova < q->usr_iova + 2 * q->usr_half_size) return 2;
  }
  return 0;
}

// The process virtual address of a device address in some queue slice.
inline const uint8_t *VaOf(uint64_t iova) {
  for (int v = 0; v < CCP_MAX_VQ; ++v) {
    const ccp_cmd_queue *q = ccp_vq_queue(v);
    if (q != nullptr && iova >= q->usr_iova && iova < q->usr_iova + 2 * q->usr_half_size)
      return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(q->usr_va + (iova - q->usr_iova)));
  }
  return nullptr;
}

}  // namespace qlx::test::hash

#endif
