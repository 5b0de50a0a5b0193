/* interpose_defs.c - an application's own functions and data that happen
 * to carry names libqlx.so exports. The program is linked with its symbols
 * exported (-rdynamic), so if the library's references to these names went
 * through the dynamic symbol table they would land here. Each records that
 * it was reached; Table is garbage. Kept apart from the library's headers,
 * whose declarations these deliberately do not match. */
#include <stdint.h>
#include <string.h>

int app_challenge_calls = 0;
int app_mem_init_calls = 0;

void challenge(void *c, const void *mu, const void *w1) {
  (void)mu;
  (void)w1;
  ++app_challenge_calls;
  memset(c, 0, 1024); /* one polynomial */
}

int mem_init(uint64_t size) {
  (void)size;
  ++app_mem_init_calls;
  return -1;
}

uint64_t Table[64] = {1, 2, 3, 4, 5, 6, 7, 8};
