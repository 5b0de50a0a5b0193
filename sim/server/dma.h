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

struct DmaMapping {
  uint64_t iova = 0;
  uint64_t size = 0;
  uint8_t *ptr = nullptr;  // server mapping, or null for remote memory
  pid_t pid = 0;           // remote memory: the owner process
  uint64_t vaddr = 0;      // remote memory: the owner's address
};

class DmaTable {
 public:
  ~DmaTable();
  // Map: 0, -EEXIST on overlap, -EINVAL for a bad range, -EFAULT when the
  // range is not mapped in |pid|.
  int Map(pid_t pid, uint64_t vaddr, uint64_t iova, uint64_t size);
  // Unmap: removes the mappings inside [iova, iova+size); a mapping cut in
  // two answers -EINVAL. |*unmapped| := bytes removed.
  int Unmap(uint64_t iova, uint64_t size, uint64_t *unmapped);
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
};

// InstallDmaFaultGuard makes a SIGBUS inside a DMA copy (a backing file
// shrunk under the server) fail that copy instead of killing the server.
// Call once, before serving.
void InstallDmaFaultGuard();

// ResolveBacking finds the memory object behind [vaddr, vaddr+size) in
// |pid| and maps it into the server (MAP_SHARED). Returns the server address
// or null (errno: EFAULT unmapped, ENOTSUP private memory).
uint8_t *ResolveBacking(pid_t pid, uint64_t vaddr, uint64_t size);

}  // namespace qlx::sim

#endif
