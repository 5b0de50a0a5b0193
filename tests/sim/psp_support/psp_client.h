// psp_client.h - hand-built PSP commands for the simulated PSP's tests.
//
// PageFile: one page file in the machine's hugepage directory, mapped
// shared, with its physical address from the pagemap (through the seam);
// the file goes with the machine root. PspBar: the PSP register BAR mapped
// through the seam (region kind PSP), with the mailbox protocol written out
// from the register layout, and the PSP driver's mutex page as the lock
// between clients. Nothing here uses the library's PSP transport.
#ifndef QLX_TESTS_SIM_PSP_SUPPORT_PSP_CLIENT_H
#define QLX_TESTS_SIM_PSP_SUPPORT_PSP_CLIENT_H

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/device.h"
#include "platform/path.h"
#include "platform/regs.h"
#include "sim/shared/factory_auth.h"
#include "support/sim_machine.h"

namespace qlx::test::psp {

using qlx::test::SimMachine;

inline constexpr uint32_t kCmdResp = 0x10580, kAddrLo = 0x105E0, kAddrHi = 0x105E4, kFeature = 0x105FC;
inline constexpr size_t kPage = 2 * 1024 * 1024;

inline uint64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// PageFile: |name| in /mnt/huge of the simulated machine.
class PageFile {
 public:
  explicit PageFile(const std::string &name, size_t len = kPage) : len_(len) {
    char real[4096];
    if (qlx_plat_path(("/mnt/huge/" + name).c_str(), real, sizeof real) < 0) throw std::runtime_error("path");
    fd_ = open(real, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(len)) != 0) throw std::runtime_error("page file");
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap page file");
    va_ = static_cast<uint8_t *>(p);
    (void)*static_cast<volatile uint8_t *>(va_);  // fault the page in (a read: others may share it)
    int pm = qlx_plat_dev_open("/proc/self/pagemap", O_RDONLY);
    uint64_t e = 0;
    if (pm < 0 || qlx_plat_dev_lseek(pm, static_cast<off_t>(reinterpret_cast<uintptr_t>(va_) / 4096 * 8), SEEK_SET) < 0 ||
        qlx_plat_dev_read(pm, &e, 8) != 8 || (e >> 63) == 0)
      throw std::runtime_error("pagemap");
    qlx_plat_dev_close(pm);
    pa_ = (e & ((1ULL << 55) - 1)) * 4096;
  }
  ~PageFile() {
    munmap(va_, len_);
    close(fd_);
  }
  uint8_t *va() const { return va_; }
  uint64_t pa() const { return pa_; }
  uint64_t Pa(const void *p) const { return pa_ + static_cast<uint64_t>(static_cast<const uint8_t *>(p) - va_); }

 private:
  size_t len_;
  int fd_ = -1;
  uint8_t *va_ = nullptr;
  uint64_t pa_ = 0;
};

// PspBar: the BAR through "/dev/vaqel_psp_resource2" (or |path|).
class PspBar {
 public:
  explicit PspBar(const char *path = "/dev/vaqel_psp_resource2") {
    fd_ = qlx_plat_dev_open(path, O_RDWR);
    if (fd_ < 0) throw std::runtime_error(std::string("open ") + path);
    void *p = qlx_plat_dev_mmap(nullptr, kBar, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap BAR");
    bar_ = static_cast<uint8_t *>(p);
  }
  ~PspBar() {
    qlx_plat_dev_munmap(bar_, kBar);
    qlx_plat_dev_close(fd_);
  }
  uint32_t Read(uint32_t off) const { return reg_read32(bar_ + off); }
  void Write(uint32_t off, uint32_t v) const { reg_write32(bar_ + off, v); }
  // Mailbox: one command; the 16-bit status, or -1 when no answer came
  // within |ms| (the caller holds the mailbox).
  int Mailbox(uint32_t id, uint64_t pa, uint8_t vid = 0, int ms = 20000) const {
    const uint64_t a = pa | static_cast<uint64_t>(vid) << 56;
    Write(kAddrLo, static_cast<uint32_t>(a));
    Write(kAddrHi, static_cast<uint32_t>(a >> 32));
    Write(kCmdResp, (id << 16) & 0x3FF0000);
    return WaitDone(ms);
  }
  // WaitDone: bit 31 of CMDRESP, then its status; -1 on time-out.
  int WaitDone(int ms) const {
    const uint64_t end = NowMs() + static_cast<uint64_t>(ms);
    for (;;) {
      uint32_t r = Read(kCmdResp);
      if (r & 0x80000000u) return static_cast<int>(r & 0xFFFF);
      if (NowMs() > end) return -1;
      sched_yield();
    }
  }

 private:
  static constexpr size_t kBar = 0x100000;
  int fd_ = -1;
  uint8_t *bar_ = nullptr;
};

// MutexPage: the PSP driver's mutex page; word 0 is the mailbox lock.
class MutexPage {
 public:
  MutexPage() {
    fd_ = qlx_plat_dev_open("/dev/vaqel_psp_config", O_RDWR);
    if (fd_ < 0 || qlx_plat_dev_ioctl(fd_, 0xC0084801ul, 0) != 0) throw std::runtime_error("psp config");
    void *p = qlx_plat_dev_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mutex page");
    word_ = static_cast<uint64_t *>(p);
  }
  ~MutexPage() {
    qlx_plat_dev_munmap(word_, 4096);
    qlx_plat_dev_close(fd_);
  }
  uint64_t *word() const { return word_; }
  bool Lock(int ms = 30000) const {
    const uint64_t end = NowMs() + static_cast<uint64_t>(ms);
    while (__atomic_exchange_n(word_, 1, __ATOMIC_ACQUIRE) != 0) {
      if (NowMs() > end) return false;
      sched_yield();
    }
    return true;
  }
  void Unlock() const { __atomic_store_n(word_, 0, __ATOMIC_RELEASE); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint64_t *word_ = nullptr;
};

// Ctl: one control line that must succeed; its reply.
inline std::string Ctl(const SimMachine &m, const std::string &line) {
  std::string r;
  EXPECT_EQ(m.Ctl(line, &r), 0) << line;
  return r;
}

// Count: occurrences of |what| in |text| (trace lines).
inline size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Key-management test command (sub-command 0) at |p|: size 4096, length 16,
// value |v| at 12; the firmware answers v + 1 there.
inline void KmTest(uint8_t *p, uint32_t v, uint32_t size = 4096) {
  const uint32_t h[4] = {size, 16, 0, v};
  std::memcpy(p, h, sizeof h);
}
inline uint32_t U32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// FactoryCode: the firmware's factory system code (the shared build
// setting) as the little-endian word the authorisation records carry.
inline uint32_t FactoryCode() {
  static constexpr uint8_t kCode[4] = {QLX_SDF_DEFAULT_AUTH};
  return U32(kCode);
}
inline uint16_t LoadU16(const uint8_t *p) {
  return __atomic_load_n(reinterpret_cast<const uint16_t *>(p), __ATOMIC_ACQUIRE);
}
inline void StoreU16(uint8_t *p, uint16_t v) {
  __atomic_store_n(reinterpret_cast<uint16_t *>(p), v, __ATOMIC_RELEASE);
}

}  // namespace qlx::test::psp

#endif
