// file_io.cpp - reading and writing whole buffers through stdio.
#include <errno.h>

#include "qlx_zor.h"

namespace {

// Whole: moves |len| bytes with |step| (fread or fwrite), going on after an
// interrupted call; 0, or -1 at end of file or on any other error.
template <class Buf, class Step>
int Whole(FILE *f, Buf *p, uint64_t len, Step step) {
  while (len > 0) {
    const size_t n = step(p, 1, len, f);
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

}  // namespace

extern "C" {

int readx(FILE *f, void *buf, uint64_t len) { return Whole(f, static_cast<uint8_t *>(buf), len, fread); }

int writex(FILE *f, const void *buf, uint64_t len) {
  return Whole(f, static_cast<const uint8_t *>(buf), len, fwrite);
}

}  // extern "C"
