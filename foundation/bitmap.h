/* bitmap.h - bitmaps over arrays of 64-bit words.
 *
 * Bit n is bit n % 64 (least significant first) of word n / 64. None of
 * these allocates or checks the array's bounds: callers pass sizes and bits
 * within their arrays (a negative bit is ignored).
 *
 * Concurrency: qlx_set_bit / qlx_clear_bit are atomic read-modify-writes
 * (sequentially consistent) and qlx_get_bit an atomic (relaxed) load, so
 * threads and processes never lose each other's single-bit updates. The
 * range and search routines are plain and need the caller's exclusion when
 * the map changes under them.
 *
 * Searches return an index below |size| when found and |size| otherwise
 * (also for size 0 and for an offset at or beyond size).
 * qlx_bitmap_find_next_zero_area returns the first index i >= start with
 * bits i .. i+count-1 clear and i+count <= size; when no run fits, a value
 * greater than size. */
#ifndef QLX_FOUNDATION_BITMAP_H
#define QLX_FOUNDATION_BITMAP_H

#include <stdint.h>

#include "qlx_export.h"

#define QLX_BITS_PER_WORD 64

QLX_BEGIN_DECLS

QLX_EXPORT void qlx_set_bit(uint64_t *map, int bit);
QLX_EXPORT void qlx_clear_bit(uint64_t *map, int bit);
QLX_EXPORT int qlx_get_bit(const uint64_t *map, int bit);
QLX_EXPORT void qlx_bitmap_set(uint64_t *map, unsigned start, int count);
QLX_EXPORT void qlx_bitmap_clear(uint64_t *map, unsigned start, int count);
QLX_EXPORT unsigned qlx_find_first_zero_bit(const uint64_t *map, unsigned size);
QLX_EXPORT unsigned qlx_find_first_bit(const uint64_t *map, unsigned size);
QLX_EXPORT uint64_t qlx_find_next_bit(const uint64_t *map, uint64_t size, uint64_t offset);
QLX_EXPORT uint64_t qlx_find_next_zero_bit(const uint64_t *map, uint64_t size, uint64_t offset);
QLX_EXPORT uint64_t qlx_bitmap_find_next_zero_area(const uint64_t *map, uint64_t size,
                                                   uint64_t start, unsigned count);

QLX_END_DECLS

#endif
