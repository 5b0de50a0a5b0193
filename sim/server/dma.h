// dma.h - device-visible memory of the simulated machine.
//
// DmaTable: one IOVA space (a VFIO container's, or the kernel module's
// shared IOMMU range). At map time the range is resolved to the memory
// object behind it in the calling process (/proc/PID/map_files) and mapped
// into the server, so the mapping outlives the process that made it, as
// pinned pages do. Memory that has no shareable object behind it (private
// anonymous memory) is reached with process_vm_readv/writev while that
// process lives.
//
// Owned mappings (the module's shared range): each mapping carries
// references per owner (an open file description of a module node). A
// request identical to an existing owned mapping (same IOVA, same length,
// same memory object and offsets behind it) adds a reference instead of
// failing; DropOwner removes an owner's references, and a mapping goes
// with its last reference. A container's mappings have no owners: the
// whole table goes with the container.
//
// PhysMem: the machine's physical memory, made of the page files in the
// hugetlbfs directory. Each file gets a fixed physical base the first time
// it is seen; the pagemap answers and physical DMA use the same layout.
#ifndef QLX_SIM_SERVER_DMA_H
#define QLX_SIM_SERVER_DMA_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace qlx::sim {

// BackingPiece: one stretch of the memory object behind a mapping.
struct BackingPiece {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t offset = 0;  // in the object
  uint64_t len = 0;
  bool operator==(const BackingPiece &o) const {
    return dev == o.dev && ino == o.ino && offset == o.offset && len == o.len;
  }
};

struct DmaMapping {
  uint64_t iova = 0;
  uint64_t size = 0;
  uint8_t *ptr = nullptr;  // server mapping, or null for remote memory
  pid_t pid = 0;           // remote memory: the owner process
  uint64_t vaddr = 0;      // remote memory: the owner's address
  std::vector<BackingPiece> backing;        // server mapping: what is behind it
  std::map<const void *, uint64_t> owners;  // owned mapping: references per owner
};

class DmaTable {
 public:
  ~DmaTable();
  // Map: 0, -EEXIST on overlap, -EINVAL for a bad range, -EFAULT when the
  // range is not mapped in |pid|, -EPERM when the server may not reach
  // |pid|'s memory (see DmaAccessProblem; the reason is logged once).
  int Map(pid_t pid, uint64_t vaddr, uint64_t iova, uint64_t size);
  // Unmap: removes the mappings inside [iova, iova+size); a mapping cut in
  // two answers -EINVAL. |*unmapped| := bytes removed.
  int Unmap(uint64_t iova, uint64_t size, uint64_t *unmapped);
  // MapOwned: Map for |owner| (not null). An identical owned mapping gains
  // a reference (*shared := true) and answers 0; any other overlap -EEXIST.
  int MapOwned(const void *owner, pid_t pid, uint64_t vaddr, uint64_t iova, uint64_t size,
               bool *shared);
  // DropOwner removes every reference of |owner|; returns the number of
  // mappings that went with their last reference.
  size_t DropOwner(const void *owner);
  void Clear();
  size_t Count();
  // Access copies |len| bytes; false (nothing copied) when any byte is not
  // mapped.
  bool Access(uint64_t addr, void *buf, size_t len, bool write);

 private:
  std::shared_mutex mu_;
  std::map<uint64_t, DmaMapping> maps_;  // keyed by iova
};

class PhysMem {
 public:
  explicit PhysMem(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {}
  ~PhysMem();
  // PagemapEntries fills |out| with the entries of pages [first, first+n) of
  // process |pid|.
  void PagemapEntries(pid_t pid, uint64_t first, uint64_t n, uint64_t *out);
  bool Access(uint64_t addr, void *buf, size_t len, bool write);
  // Forget drops every page file: the next file seen takes the first
  // physical base again (a reboot).
  void Forget();
  // SetDevMem: host-physical addresses [start, start + size) are the bytes
  // of |path| (the machine's /dev/mem file) from offset |file_at| on. The
  // file is the guest's view in a guest (offsets are guest-physical), so
  // there |file_at| is |start| plus the guest's physical offset.
  void SetDevMem(const std::string &path, uint64_t start, uint64_t size, uint64_t file_at);

 private:
  struct File {
    std::string path;
    dev_t dev;
    ino_t ino;
    uint64_t base;
    uint64_t size;     // bytes mapped in the server
    uint8_t *ptr;
  };
  // file_for finds or adds the page file |path|; the caller holds mu_.
  File *file_for(const std::string &path);
  bool remap(File *f);

  bool in_dirs(const std::string &path) const;
  std::vector<std::string> dirs_;  // real paths of the hugetlbfs directories
  std::mutex mu_;
  std::vector<File> files_;
  std::string devmem_;
  uint64_t devmem_start_ = 0, devmem_size_ = 0, devmem_file_at_ = 0;
};

// InstallDmaFaultGuard makes a SIGBUS inside a DMA copy (a backing file
// shrunk under the server) fail that copy instead of killing the server.
// Call once, before serving.
void InstallDmaFaultGuard();

// DmaAccessProblem: the explanation to show when this server is refused
// /proc/PID/map_files (it lacks root, CAP_CHECKPOINT_RESTORE and
// CAP_SYS_ADMIN); "" when it may open them or the probe finds nothing to try.
std::string DmaAccessProblem();

// ResolveBacking finds the memory object behind [vaddr, vaddr+size) in
// |pid| and maps it into the server (MAP_SHARED). Returns the server address
// or null (errno: EFAULT unmapped, ENOTSUP private memory, EPERM the server
// may not reach |pid|'s memory). When |pieces|
// is given it receives the objects and offsets behind the range, in order.
uint8_t *ResolveBacking(pid_t pid, uint64_t vaddr, uint64_t size,
                        std::vector<BackingPiece> *pieces = nullptr);

}  // namespace qlx::sim

#endif
