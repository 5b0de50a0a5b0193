#include "sim/server/dma.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "sim/server/log.h"

namespace qlx::sim {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kPhysBase = 0x100000000ULL;  // first page file's physical base
constexpr uint64_t kPhysStride = 0x40000000ULL; // 1 GiB per page file

struct Vma {
  uint64_t start, end, offset;
  bool shared;
  std::string path;
};

std::vector<Vma> read_maps(pid_t pid) {
  std::vector<Vma> out;
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(f, line)) {
    Vma v{};
    char perms[8] = {};
    unsigned long long s, e, off;
    int pos = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s%n", &s, &e, perms, &off, &pos) < 4) continue;
    v.start = s;
    v.end = e;
    v.offset = off;
    v.shared = perms[3] == 's';
    std::string rest = line.substr(static_cast<size_t>(pos));
    size_t p = rest.find_first_not_of(' ');
    v.path = p == std::string::npos ? "" : rest.substr(p);
    out.push_back(v);
  }
  return out;
}

// Opening /proc/PID/map_files needs CAP_CHECKPOINT_RESTORE or CAP_SYS_ADMIN,
// and another user's maps and memory files need more (ptrace rights, file
// access): a server without them can map no process's memory for its
// devices.
std::string need_privilege() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "qlxsim";
  return "the simulated devices reach the memory a process maps for DMA through /proc/PID/map_files, "
         "which needs qlxsim to run as root, or as the clients' own user with the capability "
         "CAP_CHECKPOINT_RESTORE (or CAP_SYS_ADMIN); DMA mappings fail with EPERM until then. "
         "Run qlxsim as root, or give it the capability: sudo setcap cap_checkpoint_restore+ep " + path;
}

// explain_denied logs, once per server, why mappings are refused.
void explain_denied(const std::string &what, int e) {
  static std::once_flag once;
  std::call_once(once, [&] {
    SIM_LOG("cannot open %s (%s): %s", what.c_str(), std::strerror(e), need_privilege().c_str());
  });
}

bool denied(int e) { return e == EPERM || e == EACCES; }

// A file behind a mapping can shrink under the server (a client truncates
// its page file): touching the lost pages raises SIGBUS. Copies run with a
// per-thread recovery point, so such an access is a DMA fault.
// volatile: the stores around the copy must not be merged away.
thread_local sigjmp_buf *volatile t_recover = nullptr;

void on_sigbus(int sig, siginfo_t *, void *) {
  if (t_recover != nullptr) siglongjmp(*t_recover, 1);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Loads or stores one naturally aligned word of |p| as a single access;
// an unaligned side goes through memcpy (it is the server's own buffer).
template <typename T>
T load_word(const void *p) {
  if (reinterpret_cast<uintptr_t>(p) % sizeof(T) == 0) return __atomic_load_n(static_cast<const T *>(p), __ATOMIC_ACQUIRE);
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void store_word(void *p, T v) {
  if (reinterpret_cast<uintptr_t>(p) % sizeof(T) == 0) return __atomic_store_n(static_cast<T *>(p), v, __ATOMIC_RELEASE);
  std::memcpy(p, &v, sizeof v);
}

// copy_words: a copy of 2, 4 or 8 bytes is one access on each side, as a
// device writes a naturally aligned word in one bus transaction. memcpy
// may split it (glibc stores a 2-byte copy as a word and then its low byte
// again), and a client that rewrites the word in between, such as a PSP
// ring poller marking its status slot collected, would find a mix of both
// values there afterwards.
void copy_words(void *dst, const void *src, size_t n) {
  switch (n) {
    case 2: return store_word(dst, load_word<uint16_t>(src));
    case 4: return store_word(dst, load_word<uint32_t>(src));
    case 8: return store_word(dst, load_word<uint64_t>(src));
    default: std::memcpy(dst, src, n);
  }
}

bool guarded_copy(void *dst, const void *src, size_t n) {
  sigjmp_buf jb;
  if (sigsetjmp(jb, 0) != 0) {
    t_recover = nullptr;
    return false;
  }
  t_recover = &jb;
  copy_words(dst, src, n);
  t_recover = nullptr;
  return true;
}

}  // namespace

void InstallDmaFaultGuard() {
  struct sigaction sa {};
  sa.sa_sigaction = on_sigbus;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, nullptr);
}

std::string DmaAccessProblem() {
  // Probe with a file-backed mapping of the server itself (anonymous
  // private mappings have no entry there).
  for (const Vma &v : read_maps(getpid())) {
    if (v.path.empty() || v.path[0] != '/') continue;
    char mf[128];
    std::snprintf(mf, sizeof mf, "/proc/self/map_files/%" PRIx64 "-%" PRIx64, v.start, v.end);
    int fd = open(mf, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      return "";
    }
    if (!denied(errno)) continue;
    return std::string("cannot open /proc/PID/map_files (") + std::strerror(errno) + "): " + need_privilege();
  }
  return "";
}

uint8_t *ResolveBacking(pid_t pid, uint64_t vaddr, uint64_t size,
                        std::vector<BackingPiece> *pieces) {
  if (pieces) pieces->clear();
  const std::string maps_path = "/proc/" + std::to_string(pid) + "/maps";
  // Another user's process: its maps are readable only with ptrace rights.
  int mfd = open(maps_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (mfd < 0 && denied(errno)) {
    explain_denied(maps_path, errno);
    errno = EPERM;
    return nullptr;
  }
  if (mfd >= 0) close(mfd);
  std::vector<Vma> maps = read_maps(pid);
  void *res = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (res == MAP_FAILED) return nullptr;
  auto *base = static_cast<uint8_t *>(res);
  uint64_t at = vaddr;
  const uint64_t end = vaddr + size;
  int err = 0;
  while (at < end && err == 0) {
    const Vma *v = nullptr;
    for (const Vma &m : maps)
      if (m.start <= at && at < m.end) v = &m;
    if (v == nullptr) {
      err = EFAULT;
      break;
    }
    if (!v->shared) {
      err = ENOTSUP;
      break;
    }
    uint64_t chunk = (v->end < end ? v->end : end) - at;
    char mf[128];
    std::snprintf(mf, sizeof mf, "/proc/%d/map_files/%" PRIx64 "-%" PRIx64, static_cast<int>(pid),
                  v->start, v->end);
    int fd = open(mf, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      err = EFAULT;
      if (denied(errno)) {
        explain_denied(mf, errno);
        err = EPERM;
      }
      break;
    }
    const uint64_t off = v->offset + (at - v->start);
    struct stat st;
    if (pieces && fstat(fd, &st) == 0) {
      // Adjacent stretches of one object read as one piece, however the
      // process's mappings happen to be split.
      BackingPiece *last = pieces->empty() ? nullptr : &pieces->back();
      if (last && last->dev == st.st_dev && last->ino == st.st_ino && last->offset + last->len == off)
        last->len += chunk;
      else
        pieces->push_back(BackingPiece{st.st_dev, st.st_ino, off, chunk});
    }
    void *p = mmap(base + (at - vaddr), chunk, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                   static_cast<off_t>(off));
    close(fd);
    if (p == MAP_FAILED) err = EFAULT;
    at += chunk;
  }
  if (err != 0) {
    munmap(res, size);
    if (pieces) pieces->clear();
    errno = err;
    return nullptr;
  }
  return base;
}

DmaTable::~DmaTable() { Clear(); }

int DmaTable::Map(pid_t pid, uint64_t vaddr, uint64_t iova, uint64_t size) {
  if (size == 0 || (size | iova | vaddr) % kPage != 0 || iova + size < iova) return -EINVAL;
  {
    std::shared_lock lk(mu_);
    auto it = maps_.lower_bound(iova + size);
    if (it != maps_.begin()) {
      --it;
      if (it->second.iova + it->second.size > iova) return -EEXIST;
    }
  }
  DmaMapping m{iova, size, nullptr, 0, 0, {}, {}};
  m.ptr = ResolveBacking(pid, vaddr, size);
  if (m.ptr == nullptr) {
    if (errno != ENOTSUP) return errno == EPERM ? -EPERM : -EFAULT;
    m.pid = pid;  // private memory: reached in the owner while it lives
    m.vaddr = vaddr;
  }
  std::unique_lock lk(mu_);
  auto it = maps_.lower_bound(iova + size);
  if (it != maps_.begin()) {
    --it;
    if (it->second.iova + it->second.size > iova) {
      if (m.ptr) munmap(m.ptr, size);
      return -EEXIST;
    }
  }
  maps_[iova] = m;
  return 0;
}

int DmaTable::Unmap(uint64_t iova, uint64_t size, uint64_t *unmapped) {
  *unmapped = 0;
  if (size == 0 || iova + size < iova) return -EINVAL;
  std::unique_lock lk(mu_);
  const uint64_t end = iova + size;
  // A mapping that straddles either end of the range cannot be cut.
  for (auto &[k, m] : maps_) {
    bool overlaps = m.iova < end && m.iova + m.size > iova;
    bool inside = m.iova >= iova && m.iova + m.size <= end;
    if (overlaps && !inside) return -EINVAL;
  }
  for (auto it = maps_.lower_bound(iova); it != maps_.end() && it->first < end;) {
    if (it->second.ptr) munmap(it->second.ptr, it->second.size);
    *unmapped += it->second.size;
    it = maps_.erase(it);
  }
  return 0;
}

int DmaTable::MapOwned(const void *owner, pid_t pid, uint64_t vaddr, uint64_t iova, uint64_t size,
                       bool *shared) {
  *shared = false;
  if (owner == nullptr || size == 0 || (size | iova | vaddr) % kPage != 0 || iova + size < iova)
    return -EINVAL;
  // An overlap other than an identical range fails before any work.
  auto overlap = [&]() -> DmaMapping * {
    auto it = maps_.lower_bound(iova + size);
    if (it == maps_.begin()) return nullptr;
    --it;
    return it->second.iova + it->second.size > iova ? &it->second : nullptr;
  };
  {
    std::shared_lock lk(mu_);
    DmaMapping *o = overlap();
    if (o && (o->iova != iova || o->size != size || o->owners.empty())) return -EEXIST;
  }
  DmaMapping m{iova, size, nullptr, 0, 0, {}, {}};
  m.ptr = ResolveBacking(pid, vaddr, size, &m.backing);
  if (m.ptr == nullptr) {
    if (errno != ENOTSUP) return errno == EPERM ? -EPERM : -EFAULT;
    m.pid = pid;  // private memory: only the same process's same address is the same memory
    m.vaddr = vaddr;
  }
  std::unique_lock lk(mu_);
  DmaMapping *o = overlap();
  if (o != nullptr) {
    const bool same = o->iova == iova && o->size == size && !o->owners.empty() &&
                      (m.ptr ? o->ptr != nullptr && o->backing == m.backing
                             : o->ptr == nullptr && o->pid == m.pid && o->vaddr == m.vaddr);
    if (m.ptr) munmap(m.ptr, size);
    if (!same) return -EEXIST;
    ++o->owners[owner];
    *shared = true;
    return 0;
  }
  m.owners[owner] = 1;
  maps_[iova] = std::move(m);
  return 0;
}

size_t DmaTable::DropOwner(const void *owner) {
  std::unique_lock lk(mu_);
  size_t gone = 0;
  for (auto it = maps_.begin(); it != maps_.end();) {
    DmaMapping &m = it->second;
    if (m.owners.erase(owner) == 0 || !m.owners.empty()) {
      ++it;
      continue;
    }
    if (m.ptr) munmap(m.ptr, m.size);  // shared memory: the data already sits in the object
    it = maps_.erase(it);
    ++gone;
  }
  return gone;
}

void DmaTable::Clear() {
  std::unique_lock lk(mu_);
  for (auto &[k, m] : maps_)
    if (m.ptr) munmap(m.ptr, m.size);
  maps_.clear();
}

size_t DmaTable::Count() {
  std::shared_lock lk(mu_);
  return maps_.size();
}

bool DmaTable::Access(uint64_t addr, void *buf, size_t len, bool write) {
  std::shared_lock lk(mu_);
  auto *p = static_cast<uint8_t *>(buf);
  // Check the whole range first, so a fault copies nothing.
  for (int pass = 0; pass < 2; ++pass) {
    uint64_t at = addr;
    size_t left = len;
    while (left > 0) {
      auto it = maps_.upper_bound(at);
      if (it == maps_.begin()) return false;
      --it;
      const DmaMapping &m = it->second;
      if (at >= m.iova + m.size) return false;
      size_t n = static_cast<size_t>(m.iova + m.size - at);
      if (n > left) n = left;
      if (pass == 1) {
        uint8_t *q = p + (at - addr);
        if (m.ptr) {
          bool ok = write ? guarded_copy(m.ptr + (at - m.iova), q, n)
                          : guarded_copy(q, m.ptr + (at - m.iova), n);
          if (!ok) return false;
        } else {
          iovec local{q, n};
          iovec remote{reinterpret_cast<void *>(m.vaddr + (at - m.iova)), n};
          ssize_t r = write ? process_vm_writev(m.pid, &local, 1, &remote, 1, 0)
                            : process_vm_readv(m.pid, &local, 1, &remote, 1, 0);
          if (r != static_cast<ssize_t>(n)) return false;
        }
      }
      at += n;
      left -= n;
    }
  }
  return true;
}

PhysMem::~PhysMem() {
  for (File &f : files_)
    if (f.ptr) munmap(f.ptr, f.size);
}

void PhysMem::Forget() {
  std::lock_guard<std::mutex> lk(mu_);
  for (File &f : files_)
    if (f.ptr) munmap(f.ptr, f.size);
  files_.clear();
}

bool PhysMem::remap(File *f) {
  int fd = open(f->path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && st.st_ino == f->ino && st.st_dev == f->dev;
  uint64_t size = ok ? (static_cast<uint64_t>(st.st_size) + kPage - 1) / kPage * kPage : 0;
  if (size > kPhysStride) size = kPhysStride;
  if (ok && size != f->size) {
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (f->ptr) munmap(f->ptr, f->size);
    f->ptr = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
    f->size = p == MAP_FAILED ? 0 : size;
  }
  close(fd);
  return ok;
}

PhysMem::File *PhysMem::file_for(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return nullptr;
  for (File &f : files_)
    if (f.ino == st.st_ino && f.dev == st.st_dev) return &f;
  File f{path, st.st_dev, st.st_ino, kPhysBase + kPhysStride * files_.size(), 0, nullptr};
  files_.push_back(f);
  remap(&files_.back());
  return &files_.back();
}

bool PhysMem::in_dirs(const std::string &path) const {
  if (path.find(" (deleted)") != std::string::npos) return false;
  for (const std::string &d : dirs_)
    if (path.size() > d.size() && path.compare(0, d.size(), d) == 0 && path[d.size()] == '/' &&
        path.find('/', d.size() + 1) == std::string::npos)
      return true;
  return false;
}

void PhysMem::PagemapEntries(pid_t pid, uint64_t first, uint64_t n, uint64_t *out) {
  std::vector<Vma> maps = read_maps(pid);
  std::lock_guard<std::mutex> lk(mu_);
  for (uint64_t i = 0; i < n; ++i) {
    out[i] = 0;
    uint64_t va = (first + i) * kPage;
    for (const Vma &v : maps) {
      if (va < v.start || va >= v.end) continue;
      if (!in_dirs(v.path)) break;
      File *f = file_for(v.path);
      if (f == nullptr) break;
      uint64_t off = v.offset + (va - v.start);
      if (off >= kPhysStride) break;
      out[i] = (1ULL << 63) | (1ULL << 61) | ((f->base + off) / kPage);
      break;
    }
  }
}

void PhysMem::SetDevMem(const std::string &path, uint64_t start, uint64_t size, uint64_t file_at) {
  std::lock_guard<std::mutex> lk(mu_);
  devmem_ = path;
  devmem_start_ = start;
  devmem_size_ = size;
  devmem_file_at_ = file_at;
}

bool PhysMem::Access(uint64_t addr, void *buf, size_t len, bool write) {
  std::lock_guard<std::mutex> lk(mu_);
  if (devmem_size_ != 0 && addr - devmem_start_ < devmem_size_) {
    if (len > devmem_size_ - (addr - devmem_start_)) return false;
    addr = addr - devmem_start_ + devmem_file_at_;  // the file's offset
    const int fd = open(devmem_.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok;
    const uint64_t page = addr & ~(kPage - 1);
    if (len <= 8 && addr + len <= page + kPage) {
      // A word goes through a mapping as one access (see copy_words): the
      // kernel's file copy may move it byte by byte.
      void *m = mmap(nullptr, kPage, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd,
                     static_cast<off_t>(page));
      ok = m != MAP_FAILED;
      if (ok) {
        auto *at = static_cast<uint8_t *>(m) + (addr - page);
        ok = write ? guarded_copy(at, buf, len) : guarded_copy(buf, at, len);
        munmap(m, kPage);
      }
    } else {
      const ssize_t n = write ? pwrite(fd, buf, len, static_cast<off_t>(addr)) : pread(fd, buf, len, static_cast<off_t>(addr));
      ok = n == static_cast<ssize_t>(len);
    }
    close(fd);
    return ok;
  }
  for (File &f : files_) {
    if (addr < f.base || addr - f.base >= kPhysStride) continue;
    uint64_t off = addr - f.base;
    if (off + len > f.size) remap(&f);
    if (f.ptr == nullptr || off + len > f.size) return false;
    return write ? guarded_copy(f.ptr + off, buf, len) : guarded_copy(buf, f.ptr + off, len);
  }
  return false;
}

}  // namespace qlx::sim
