/* dma_copy_app.c - a C program linked with the DMA copy routine's objects,
 * the log site and the module support objects only (what a driver module
 * object takes along; no libqlx.so, no C++ run-time library). Exit 0 when
 * qlx_dma_memcpy copies like memcpy for a spread of lengths and offsets. */
#include <stdio.h>
#include <string.h>

#include "foundation/dma_copy.h"

int main(void) {
  static unsigned char src[8192], dst[8192], want[8192];
  for (size_t i = 0; i < sizeof src; ++i) src[i] = (unsigned char)(i * 37u + 11u);
  const size_t lens[] = {0, 1, 15, 16, 17, 63, 64, 65, 255, 256, 1000, 4096, 4097, 8000};
  for (size_t l = 0; l < sizeof lens / sizeof lens[0]; ++l) {
    for (size_t off = 0; off < 8; ++off) {
      memset(dst, 0x5A, sizeof dst);
      memset(want, 0x5A, sizeof want);
      memcpy(want + off, src + 3, lens[l]);
      if (qlx_dma_memcpy(dst + off, src + 3, lens[l]) != dst + off || memcmp(dst, want, sizeof dst) != 0) {
        fprintf(stderr, "qlx_dma_memcpy: wrong copy of %zu bytes at offset %zu\n", lens[l], off);
        return 1;
      }
    }
  }
  printf("variant %d\n", (int)qlx_dma_copy_chosen());
  return 0;
}
