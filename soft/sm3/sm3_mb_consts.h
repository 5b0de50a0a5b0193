/* sm3_mb_consts.h - round constants of the multi-lane SM3 kernels:
 * T_j <<< (j mod 32) for j = 0..63, as one word per round (the 512-bit
 * kernel adds them with an embedded broadcast) and as 32-byte rows of the
 * 48 distinct values (the 256-bit AVX2 kernel adds a row straight from
 * memory; rounds 48..63 reuse the rows of rounds 16..31). Reading them
 * from memory keeps the kernels from materialising each constant through
 * a general register. Internal linkage. */
#ifndef QLX_SOFT_SM3_MB_CONSTS_H
#define QLX_SOFT_SM3_MB_CONSTS_H

#include <array>
#include <cstdint>

namespace qlx::sm3 {
namespace {

constexpr uint32_t MbRoundConst(unsigned j) {
  uint32_t t = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
  unsigned n = j % 32;
  return n == 0 ? t : (t << n) | (t >> (32 - n));
}

struct alignas(64) MbConstWords {
  uint32_t k[64];
};
constexpr MbConstWords MakeWords() {
  MbConstWords t{};
  for (unsigned j = 0; j < 64; ++j) t.k[j] = MbRoundConst(j);
  return t;
}
alignas(64) constexpr MbConstWords kMbK = MakeWords();

struct alignas(32) MbConstRows {
  uint32_t k[48][8];
};
constexpr MbConstRows MakeRows() {
  MbConstRows t{};
  for (unsigned j = 0; j < 48; ++j)
    for (unsigned i = 0; i < 8; ++i) t.k[j][i] = MbRoundConst(j);
  return t;
}
alignas(32) constexpr MbConstRows kMbRows = MakeRows();

// Row of round j in kMbRows.
constexpr unsigned MbRow(unsigned j) { return j < 48 ? j : j - 32; }

}  // namespace
}  // namespace qlx::sm3

#endif
