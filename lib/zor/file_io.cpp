// file_io.cpp - reading and writing whole buffers through stdio.
#include <errno.h>

#include "qlx_zor.h"

extern "C" {

int readx(FILE *f, void *buf, uint64_t len) {
  auto *p = static_cast<uint8_t *>(buf);
  while (len > 0) {
    const size_t n = fread(p, 1, len, f);
    p += n;
    len -= n;
    if (len == 0) break;
    if (ferror(f) && errno == EINTR) {
      clearerr(f);
      continue;
    }
    return -1;
  }
  return 0;
}

int writex(FILE *f, const void *buf, uint64_t len) {
  const auto *p = static_cast<const uint8_t *>(buf);
  while (len > 0) {
    const size_t n = fwrite(p, 1, len, f);
    p += n;
    len -= n;
    if (len == 0) break;
    if (ferror(f) && errno == EINTR) {
      clearerr(f);
      continue;
    }
    return -1;
  }
  return 0;
}

}  // extern "C"
