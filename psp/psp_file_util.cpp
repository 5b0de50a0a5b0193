// psp_file_util.cpp - reading sizes and numbers from system files (through
// the platform seam's paths).
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "foundation/log.h"
#include "platform/path.h"
#include "psp/psp_backing.h"

namespace {

// The stream takes over the descriptor, so the caller's fclose closes both; only when fdopen fails
// is it closed here.
FILE *OpenRead(const char *path) {
  const int fd = qlx_plat_open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, "r");
  if (f == nullptr) close(fd);
  return f;
}

}  // namespace

extern "C" {

// Base 0 accepts decimal, 0x hex and leading-0 octal. 0 means unusable text as well as a real
// zero. Text after the suffix letter is ignored: "2048 kB" gives 2048 * 1024 = 2097152.
uint64_t parse_size(const char *text) {
  if (text == nullptr) return 0;
  while (isspace(static_cast<unsigned char>(*text))) ++text;
  // strtoull would accept the sign and turn "-1" into UINT64_MAX.
  if (*text == '-') return 0;
  char *end = nullptr;
  errno = 0;
  uint64_t v = strtoull(text, &end, 0);
  if (errno != 0 || end == text) return 0;
  if (*end == ' ') ++end;
  uint64_t mul = 1;
  switch (*end) {
    case 'K': case 'k': mul = 1ULL << 10; break;
    case 'M': case 'm': mul = 1ULL << 20; break;
    case 'G': case 'g': mul = 1ULL << 30; break;
    default: break;
  }
  return v * mul;  // unsigned: a size too large for 64 bits wraps, never traps
}

// Returns 1 at the first line containing the text, 0 when none does or the file can't be opened.
int read_file_match(const char *path, const char *text) {
  FILE *f = OpenRead(path);
  if (f == nullptr) return 0;
  char line[1024];
  int found = 0;
  while (!found && fgets(line, sizeof line, f) != nullptr) found = strstr(line, text) != nullptr;
  fclose(f);
  return found;
}

// Strict: the first line must be a number ended directly by a newline, so "4096 kB" gives -1. On
// failure *out is left untouched.
int read_file_u64(const char *path, uint64_t *out) {
  FILE *f = OpenRead(path);
  if (f == nullptr) return -1;
  char line[8192];
  const bool got = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!got || line[0] == '\0' || line[0] == '\n') return -1;
  char *end = nullptr;
  errno = 0;
  const unsigned long v = strtoul(line, &end, 0);
  if (errno != 0 || end == line || *end != '\n') return -1;
  *out = v;
  return 0;
}

int read_file_to_num(const char *path) {
  const int fd = qlx_plat_open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "open %s failed with %s\n", path, strerror(errno));
    return -1;
  }
  // One byte beyond the read limit, for the terminator.
  char buf[257];
  const ssize_t n = read(fd, buf, 256);
  // Saved because close may overwrite errno before it is logged.
  const int e = errno;
  close(fd);
  if (n < 0) {
    QLX_LOG(QLX_LOG_ERR, "read %s failed with %s\n", path, strerror(e));
    return -1;
  }
  buf[n] = '\0';
  const long v = strtol(buf, nullptr, 10);
  // Clamped, since a plain cast of a 64-bit long would drop the high bits.
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int>(v);
}

}  // extern "C"
