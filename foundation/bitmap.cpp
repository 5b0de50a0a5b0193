// Bitmap helpers over 64-bit words.
#include "foundation/bitmap.h"

namespace {

// Typed as 64-bit so that shifts up to 63 are defined; a plain int 1 could not reach the upper
// half of a word.
constexpr uint64_t kOne = 1;

inline uint64_t Mask(uint64_t bit) { return kOne << (bit % QLX_BITS_PER_WORD); }

// The relaxed load keeps each word untorn but orders nothing else, so a search spanning several
// words is no snapshot of the map.
inline uint64_t LoadWord(const uint64_t *map, uint64_t w) {
  return __atomic_load_n(&map[w], __ATOMIC_RELAXED);
}

// First index >= offset below size whose bit equals |want| (inverting the
// words turns a zero search into a one search); size when none.
uint64_t FindNext(const uint64_t *map, uint64_t size, uint64_t offset, bool want) {
  if (offset >= size) return size;
  uint64_t flip = want ? 0 : ~uint64_t{0};
  uint64_t w = offset / QLX_BITS_PER_WORD;
  // Only the first word needs bits below the offset dropped: offset 70 starts in word 1 and masks
  // out its low 6 bits, 64 to 69. The mask comes after the flip, or the inversion would turn the
  // dropped bits back on.
  uint64_t word = (LoadWord(map, w) ^ flip) & (~uint64_t{0} << (offset % QLX_BITS_PER_WORD));
  const uint64_t last = (size - 1) / QLX_BITS_PER_WORD;
  for (;;) {
    if (word != 0) {
      uint64_t idx = w * QLX_BITS_PER_WORD + static_cast<uint64_t>(__builtin_ctzll(word));
      // The last word may hold bits beyond size. With size 70, a hit at bit 74 counts as not found
      // and gives 70.
      return idx < size ? idx : size;
    }
    if (++w > last) return size;
    word = LoadWord(map, w) ^ flip;
  }
}

// Plain read-modify-write of bits start .. start+count-1.
void Range(uint64_t *map, unsigned start, int count, bool set) {
  if (count <= 0) return;
  uint64_t bit = start;
  uint64_t end = bit + static_cast<uint64_t>(count);
  while (bit < end) {
    uint64_t w = bit / QLX_BITS_PER_WORD;
    uint64_t lo = bit % QLX_BITS_PER_WORD;
    uint64_t n = QLX_BITS_PER_WORD - lo;
    if (n > end - bit) n = end - bit;
    // A full word is handled apart because shifting a 64-bit value by 64 is undefined. Start 60
    // with count 10 takes two passes: 4 bits shifted up by 60, then 6 bits at the bottom of the
    // next word.
    uint64_t m = (n == QLX_BITS_PER_WORD ? ~uint64_t{0} : ((kOne << n) - 1)) << lo;
    if (set) map[w] |= m;
    else map[w] &= ~m;
    bit += n;
  }
}

}  // namespace

extern "C" {

void qlx_set_bit(uint64_t *map, int bit) {
  if (bit < 0) return;
  __atomic_fetch_or(&map[static_cast<unsigned>(bit) / QLX_BITS_PER_WORD],
                    Mask(static_cast<unsigned>(bit)), __ATOMIC_SEQ_CST);
}

void qlx_clear_bit(uint64_t *map, int bit) {
  if (bit < 0) return;
  __atomic_fetch_and(&map[static_cast<unsigned>(bit) / QLX_BITS_PER_WORD],
                     ~Mask(static_cast<unsigned>(bit)), __ATOMIC_SEQ_CST);
}

int qlx_get_bit(const uint64_t *map, int bit) {
  if (bit < 0) return 0;
  uint64_t b = static_cast<unsigned>(bit);
  return (LoadWord(map, b / QLX_BITS_PER_WORD) & Mask(b)) != 0;
}

void qlx_bitmap_set(uint64_t *map, unsigned start, int count) { Range(map, start, count, true); }

void qlx_bitmap_clear(uint64_t *map, unsigned start, int count) { Range(map, start, count, false); }

unsigned qlx_find_first_zero_bit(const uint64_t *map, unsigned size) {
  return static_cast<unsigned>(FindNext(map, size, 0, false));
}

unsigned qlx_find_first_bit(const uint64_t *map, unsigned size) {
  return static_cast<unsigned>(FindNext(map, size, 0, true));
}

uint64_t qlx_find_next_bit(const uint64_t *map, uint64_t size, uint64_t offset) {
  return FindNext(map, size, offset, true);
}

uint64_t qlx_find_next_zero_bit(const uint64_t *map, uint64_t size, uint64_t offset) {
  return FindNext(map, size, offset, false);
}

uint64_t qlx_bitmap_find_next_zero_area(const uint64_t *map, uint64_t size, uint64_t start,
                                        unsigned count) {
  for (;;) {
    uint64_t i = qlx_find_next_zero_bit(map, size, start);
    uint64_t end = i + count;
    // Also ends the search when no zero bit is left: i is then size, so any non-zero count pushes
    // end past it.
    if (end > size) return end;
    uint64_t j = qlx_find_next_bit(map, end, i);
    if (j >= end) return i;
    // Any run starting at i to j would contain the set bit j, so the search skips past it. With
    // bits 0 and 3 set and count 4, i is 1, j is 3 and the next try starts at 4.
    start = j + 1;
  }
}

}  // extern "C"
