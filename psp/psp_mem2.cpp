// psp_mem2.cpp - reserved physical memory behind a guest's normal heap:
// the last "Reserved" range of /proc/iomem, set aside by a memmap= boot
// argument, mapped from /dev/mem in 2 MiB pages.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "foundation/log.h"
#include "platform/device.h"
#include "platform/path.h"
#include "psp/psp_backing.h"

namespace {

// Checks, maps and tests the reserved range that backs the heap in mem2 mode. The range read from
// /proc/iomem is compared with the memmap= arguments of /proc/cmdline, then mapped page by page at
// the virtual addresses already set in the page records. The memory test comes after mapping and
// wipes what the range held. A successful mapping leaves its descriptor in local_hugepage_fds.
constexpr uint64_t kPattern = 0x7F7F7F7F7F7F7F7FULL;

}  // namespace

extern "C" {

uint32_t is_mem2_mode(void) {
  // mem2_mode is read only when ver_inited is above 3; with no record or a lower value the answer
  // is 0, which psp_memory_init takes as hugepages.
  if (g_psp_config == nullptr || g_psp_config->ver_inited <= 3) return 0;
  return __atomic_load_n(&g_psp_config->mem2_mode, __ATOMIC_ACQUIRE);
}

int find_last_reserved_range(uint64_t *start, uint64_t *end) {
  const int fd = qlx_plat_open("/proc/iomem", O_RDONLY | O_CLOEXEC, 0);
  FILE *f = fd < 0 ? nullptr : fdopen(fd, "r");
  if (f == nullptr) {
    if (fd >= 0) close(fd);
    QLX_LOG(QLX_LOG_ERR, "%s: Error opening /proc/iomem\n", __func__);
    return -1;
  }
  char line[512];
  int rc = -1;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strstr(line, "Reserved") == nullptr) continue;
    unsigned long s = 0, e = 0;
    if (sscanf(line, "%lx-%lx : Reserved", &s, &e) != 2) continue;
    *start = s;
    *end = e;
    // The end in /proc/iomem is inclusive, hence e + 1: 100000000-13fffffff ends on the 2 MiB
    // boundary 0x140000000.
    if (s % PSP_PIECE_SIZE == 0 && (e + 1) % PSP_PIECE_SIZE == 0) rc = 0;
  }
  fclose(f);
  return rc;
}

int check_memmap_valid(const char *token, uint64_t start, uint64_t end) {
  if (strncmp(token, "memmap=", 7) != 0) {
    QLX_LOG(QLX_LOG_ERR, "memmap_arg: %s invalid\n", token);
    return -1;
  }
  std::string rest(token + 7);
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t comma = rest.find(',', pos);
    std::string piece = rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? rest.size() + 1 : comma + 1;
    while (!piece.empty() && piece.back() == '\n') piece.pop_back();
    // Each comma-separated piece reads size$base. The search starts at index 1, so a piece with an
    // empty size is skipped.
    const size_t dollar = piece.size() > 1 ? piece.find('$', 1) : std::string::npos;
    if (dollar == std::string::npos) continue;
    const std::string size = piece.substr(0, dollar), base = piece.substr(dollar + 1);
    QLX_LOG(QLX_LOG_DEBUG, "valid reserved memory: <start:%lx - end:%lx> , <base:%s - size:%s>\n",
            static_cast<unsigned long>(start), static_cast<unsigned long>(end), base.c_str(), size.c_str());
    // For the range 0x100000000-0x13fffffff the base must come to 0x100000000 and the size to
    // 0x40000000.
    if (parse_size(base.c_str()) == start && parse_size(size.c_str()) == end + 1 - start) return 0;
  }
  return -1;
}

int check_mem2_memory_config_valid(void) {
  const int fd = qlx_plat_open("/proc/cmdline", O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "%s: Error opening /proc/cmdline: %s\n", __func__, strerror(errno));
    return -1;
  }
  uint64_t start = 0, end = 0;
  int rc = find_last_reserved_range(&start, &end);
  if (rc != 0) {
    close(fd);
    return rc;
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) {
      QLX_LOG(QLX_LOG_ERR, "%s: Error reading file\n", __func__);
      close(fd);
      return -1;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  rc = -1;
  size_t pos = 0;
  while (rc != 0 && pos < text.size()) {
    const size_t sp = text.find_first_of(" \t\n", pos);
    const std::string tok = text.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
    pos = sp == std::string::npos ? text.size() : sp + 1;
    // The prefix test also keeps check_memmap_valid from logging an error for every unrelated boot
    // argument.
    if (tok.rfind("memmap=", 0) == 0 && check_memmap_valid(tok.c_str(), start, end) == 0) rc = 0;
  }
  return rc;
}

int map_mem2_memory(psp_page *first, int n, uint64_t base, uint64_t length) {
  const int fd = qlx_plat_dev_open("/dev/mem", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "open %s failed with %s\n", "/dev/mem", strerror(errno));
    return -1;
  }
  // A zero base means that the physical address already stored in the first record is used.
  if (base == 0) base = first[0].pa;
  for (int i = 0; i < n; ++i) {
    psp_page *p = &first[i];
    const uint64_t off = base + static_cast<uint64_t>(i) * length;
    void *want = reinterpret_cast<void *>(p->va);
    void *m = mmap(want, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE | MAP_POPULATE, fd,
                   static_cast<off_t>(off));
    // An occupied address is accepted when psp_mapped_here confirms it for this descriptor and
    // length; then only the record is filled.
    if (m == MAP_FAILED && errno == EEXIST && psp_mapped_here(p->va, length, fd)) {
      p->len = length;
      p->pa = off;
      continue;
    }
    // A kernel that doesn't know MAP_FIXED_NOREPLACE treats the address as a hint and may map
    // elsewhere, so the result is compared too. errno is saved before munmap can change it.
    if (m != want) {
      const int e = m == MAP_FAILED ? errno : EEXIST;
      if (m != MAP_FAILED) munmap(m, length);
      QLX_LOG(QLX_LOG_ERR, "mmap %s failed with %s\n", "/dev/mem", strerror(e));
      for (int j = 0; j < i; ++j) munmap(reinterpret_cast<void *>(first[j].va), length);
      qlx_plat_dev_close(fd);
      return -1;
    }
    p->len = length;
    p->pa = off;
  }
  // The descriptor is kept under the first page's index, and one held there before is closed.
  // Closing a descriptor doesn't undo its mappings.
  int &slot = local_hugepage_fds[first[0].index];
  if (slot > 0) close(slot);
  slot = fd;
  return 0;
}

int valid_mem2_memory(void *address, uint64_t length) {
  QLX_LOG(QLX_LOG_DEBUG, "ready to write to mem2 memory\n");
  auto *w = static_cast<volatile uint64_t *>(address);
  // The volatile access makes the compiler keep each read-back. The first mismatch ends the test,
  // leaving the pattern in the words already written.
  for (uint64_t i = 0; i < length / 8; ++i) {
    w[i] = kPattern;
    if (w[i] != kPattern) return -1;
  }
  QLX_LOG(QLX_LOG_DEBUG, "valid mem2 memory complete\n");
  memset(address, 0, length);
  return 0;
}

}  // extern "C"
