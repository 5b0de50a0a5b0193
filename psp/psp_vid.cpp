// psp_vid.cpp - the container's virtual key-manager instance id (VID).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "foundation/log.h"
#include "platform/path.h"
#include "psp/psp_guest.h"

namespace {

// Bit 16: known; bits 0-15: the VID. Relaxed: every first caller computes
// the same value from the same sources.
uint32_t g_vid_word = 0;
constexpr uint32_t kKnown = 1u << 16;

// ReadEnviron: the whole of "/proc/1/environ" (malloc'd, NUL-terminated
// twice), or null when it cannot be read completely.
char *ReadEnviron(size_t *len) {
  size_t cap = 1024;
  char *buf = static_cast<char *>(malloc(cap));
  if (buf == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "malloc failed: %s\n", strerror(errno));
    return nullptr;
  }
  const int fd = qlx_plat_open("/proc/1/environ", O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_DEBUG, "open /proc/1/environ failed: %s\n", strerror(errno));
    free(buf);
    return nullptr;
  }
  size_t n = 0;
  for (;;) {
    if (cap - n < 2) {
      char *bigger = static_cast<char *>(realloc(buf, cap * 2));
      if (bigger == nullptr) {
        QLX_LOG(QLX_LOG_DEBUG, "realloc failed: %s\n", strerror(errno));
        free(buf);
        close(fd);
        return nullptr;
      }
      buf = bigger;
      cap *= 2;
    }
    const ssize_t r = read(fd, buf + n, cap - n - 2);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {  // a read error: the file counts as unreadable
      QLX_LOG(QLX_LOG_DEBUG, "read /proc/1/environ failed: %s\n", strerror(errno));
      free(buf);
      close(fd);
      return nullptr;
    }
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }
  close(fd);
  buf[n] = '\0';
  buf[n + 1] = '\0';
  *len = n;
  return buf;
}

// A value that is not a plain decimal number, from either source, is
// refused: the VID then reads as kRefused, above 255, which the transport
// refuses (never cut to 16 or 8 bits into another instance's id).
constexpr uint16_t kRefused = 0xFFFF;

// ParseVid: |s| as a plain decimal number (digits only), saturated at
// kRefused; kRefused for anything else.
uint16_t ParseVid(const char *s) {
  if (*s == '\0') return kRefused;
  uint64_t v = 0;
  for (const char *p = s; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return kRefused;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > kRefused) v = kRefused;
  }
  return static_cast<uint16_t>(v);
}

uint16_t FromEnviron(const char *buf, size_t len) {
  for (size_t at = 0; at < len && buf[at] != '\0'; at += strlen(buf + at) + 1) {
    if (strncmp(buf + at, "ZOR_VID=", 8) != 0) continue;
    const uint16_t v = ParseVid(buf + at + 8);
    if (v > 0xFF) QLX_LOG(QLX_LOG_ERR, "invalid ZOR_VID in /proc/1/environ: %s\n", buf + at + 8);
    QLX_LOG(QLX_LOG_DEBUG, "get vid %u from proc\n", v);
    return v;
  }
  return 0;
}

uint16_t FromOwnEnv() {
  const char *v = getenv("ZOR_VID");
  if (v == nullptr) return 0;
  const uint16_t vid = ParseVid(v);
  if (vid > 0xFF) QLX_LOG(QLX_LOG_ERR, "invalid environment variables ZOR_VID : %s\n", v);
  QLX_LOG(QLX_LOG_DEBUG, "get vid %u from local environment\n", vid);
  return vid;
}

}  // namespace

extern "C" {

uint16_t try_get_vid_env_by_container(void) {
  const uint32_t w = __atomic_load_n(&g_vid_word, __ATOMIC_RELAXED);
  if (w & kKnown) return static_cast<uint16_t>(w);
  size_t len = 0;
  char *env = ReadEnviron(&len);
  uint16_t vid;
  if (env != nullptr) {
    vid = FromEnviron(env, len);
    free(env);
  } else {
    vid = FromOwnEnv();
  }
  __atomic_store_n(&g_vid_word, kKnown | vid, __ATOMIC_RELAXED);
  return vid;
}

void psp_vid_forget(void) { __atomic_store_n(&g_vid_word, 0, __ATOMIC_RELAXED); }

}  // extern "C"
