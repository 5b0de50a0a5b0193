/*
 * Serves pagemap reads from the simulator's server while the descriptor stays a real one, whose
 * file offset acts as the read cursor. A mutex-guarded table remembers which descriptors were
 * opened here, so an entry has to be forgotten before its descriptor is closed.
 */
#include "platform/dev_pagemap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "platform/sim_client.h"

namespace qlx::plat {
namespace {

constexpr int kSlots = 64;
// Inode and device are kept beside the number, so a number later reused for another file does not
// pass as a pagemap.
struct Entry {
  int fd;
  ino_t ino;
  dev_t dev;
};
Entry g_open[kSlots];
int g_count = 0;
std::mutex g_mu;

}  // namespace

int PagemapOpen(int flags) {
  int fd = open("/proc/self/pagemap", (flags & ~O_ACCMODE) | O_RDONLY);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_count == kSlots) {
    close(fd);
    errno = EMFILE;
    return -1;
  }
  g_open[g_count++] = {fd, st.st_ino, st.st_dev};
  return fd;
}

bool PagemapIs(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  std::lock_guard<std::mutex> lk(g_mu);
  for (int i = 0; i < g_count; ++i)
    if (g_open[i].fd == fd && g_open[i].ino == st.st_ino && g_open[i].dev == st.st_dev) return true;
  return false;
}

void PagemapForget(int fd) {
  std::lock_guard<std::mutex> lk(g_mu);
  for (int i = 0; i < g_count; ++i) {
    if (g_open[i].fd != fd) continue;
    g_open[i] = g_open[--g_count];
    return;
  }
}

ssize_t PagemapRead(int fd, void *buf, size_t len) {
  off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return -1;
  // Offset and length must cover whole 8-byte entries: offset 4096 with length 16 asks for entries
  // 512 and 513.
  if ((pos % 8) != 0 || (len % 8) != 0) {
    errno = EINVAL;
    return -1;
  }
  if (len > qlx::sim::kMaxPayload) len = qlx::sim::kMaxPayload & ~size_t{7};
  qlx::sim::SimReq req{};
  req.op = qlx::sim::kOpPagemap;
  req.a = static_cast<uint64_t>(pos) / 8;
  req.b = len / 8;
  req.outmax = static_cast<uint32_t>(len);
  qlx::sim::SimRep rep{};
  int rc = SimCall(&req, nullptr, nullptr, 0, &rep, buf, nullptr, nullptr);
  if (rc < 0) {
    errno = -rc;
    return -1;
  }
  if (rep.rc < 0) {
    errno = -rep.rc;
    return -1;
  }
  // Moves the cursor by the bytes delivered, as a real read would.
  lseek(fd, pos + static_cast<off_t>(rep.outlen), SEEK_SET);
  return rep.outlen;
}

}  // namespace qlx::plat
