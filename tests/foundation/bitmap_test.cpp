// The bitmap helpers against a plain model (std::vector<bool>).
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "foundation/bitmap.h"

namespace {

// Applies the same random single-bit and range updates to a bitmap and to Model, then compares the
// search helpers with the model's bit-by-bit scans for several sizes, offsets and run lengths.
// Fixed cases pin down word boundaries and full maps, and a threaded case checks that updates to
// one shared word do not undo each other.
constexpr unsigned kBits = 320;  // five words

struct Model {
  std::vector<bool> bits = std::vector<bool>(kBits, false);
  // Returns |size| when nothing matches, and also when |off| is already at or past it, so offset
  // 400 does not index the 320 bits.
  uint64_t NextBit(uint64_t size, uint64_t off, bool want) const {
    for (uint64_t i = off; i < size; ++i)
      if (bits[i] == want) return i;
    return size;
  }
  // A run must end within |size|, so the last start tried is size - count, and size + 1 cannot be
  // mistaken for a match.
  uint64_t ZeroArea(uint64_t size, uint64_t start, unsigned count) const {
    for (uint64_t i = start; i + count <= size; ++i) {
      bool ok = true;
      for (uint64_t j = i; j < i + count && ok; ++j) ok = !bits[j];
      if (ok) return i;
    }
    return size + 1;  // "greater than size"
  }
};

TEST(Bitmap, RandomOperationsMatchTheModel) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    uint64_t map[kBits / 64] = {};
    Model m;
    for (int op = 0; op < 40; ++op) {
      unsigned a = rng() % kBits;
      // Ranges stay inside the map: for a = 319, n is 0 or 1. Empty ranges are tried too.
      int n = static_cast<int>(rng() % (kBits - a + 1));
      switch (rng() % 4) {
        case 0: qlx_set_bit(map, static_cast<int>(a)); m.bits[a] = true; break;
        case 1: qlx_clear_bit(map, static_cast<int>(a)); m.bits[a] = false; break;
        case 2:
          qlx_bitmap_set(map, a, n);
          for (int i = 0; i < n; ++i) m.bits[a + i] = true;
          break;
        case 3:
          qlx_bitmap_clear(map, a, n);
          for (int i = 0; i < n; ++i) m.bits[a + i] = false;
          break;
      }
    }
    for (unsigned i = 0; i < kBits; ++i) ASSERT_EQ(qlx_get_bit(map, static_cast<int>(i)), m.bits[i] ? 1 : 0);
    for (unsigned size : {0u, 1u, 63u, 64u, 65u, 200u, kBits}) {
      EXPECT_EQ(qlx_find_first_bit(map, size), m.NextBit(size, 0, true)) << size;
      EXPECT_EQ(qlx_find_first_zero_bit(map, size), m.NextBit(size, 0, false)) << size;
      for (uint64_t off : {0ull, 5ull, 63ull, 64ull, 130ull, 319ull, 400ull}) {
        EXPECT_EQ(qlx_find_next_bit(map, size, off), m.NextBit(size, off, true));
        EXPECT_EQ(qlx_find_next_zero_bit(map, size, off), m.NextBit(size, off, false));
        for (unsigned count : {1u, 3u, 64u, 70u}) {
          uint64_t got = qlx_bitmap_find_next_zero_area(map, size, off, count);
          uint64_t want = m.ZeroArea(size, off, count);
          // When no run fits, callers may rely only on a result above |size|, so the exact value
          // is not compared.
          if (want <= size) EXPECT_EQ(got, want) << size << " " << off << " " << count;
          else EXPECT_GT(got, size) << size << " " << off << " " << count;
        }
      }
    }
  }
}

TEST(Bitmap, DocumentedEdgeCases) {
  uint64_t full[16];
  std::fill(std::begin(full), std::end(full), ~uint64_t{0});
  EXPECT_EQ(qlx_find_first_zero_bit(full, 1024), 1024u);
  EXPECT_EQ(qlx_find_next_bit(full, 1024, 1024), 1024u);
  EXPECT_EQ(qlx_find_first_bit(full, 0), 0u);

  uint64_t m[2] = {};
  // Bits 60 to 67 cross a word boundary: four land at the top of m[0] and four at the bottom of
  // m[1].
  qlx_bitmap_set(m, 60, 8);
  EXPECT_EQ(m[0], 0xF000000000000000ull);
  EXPECT_EQ(m[1], 0xFull);
  qlx_bitmap_set(m, 0, 0);  // count 0 changes nothing
  EXPECT_EQ(m[0], 0xF000000000000000ull);

  uint64_t a[1] = {0x7};  // bits 0..2
  EXPECT_EQ(qlx_bitmap_find_next_zero_area(a, 16, 0, 4), 3u);
  uint64_t b[1] = {0x1FFF};  // bits 0..12
  // Bits 13 to 15 are clear, but a run of four would need bit 16, which lies outside the size.
  EXPECT_GT(qlx_bitmap_find_next_zero_area(b, 16, 0, 4), 16u);

  // A clear bit beyond |size| in the last word is not reported.
  uint64_t c[1] = {0xFF};
  EXPECT_EQ(qlx_find_first_zero_bit(c, 8), 8u);
}

TEST(Bitmap, ConcurrentSingleBitUpdatesAreNotLost) {
  uint64_t map[1] = {};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int r = 0; r < 2000; ++r) {
        // Thread t owns bits t, t + 8 up to t + 56, so all eight threads change the same word but
        // no common bit. A plain read-modify-write would lose some of these updates.
        for (int b = t; b < 64; b += 8) qlx_set_bit(map, b);
        for (int b = t; b < 64; b += 8) qlx_clear_bit(map, b);
      }
      for (int b = t; b < 64; b += 8) qlx_set_bit(map, b);
    });
  }
  for (auto &t : ts) t.join();
  EXPECT_EQ(map[0], ~uint64_t{0});
}

}  // namespace
