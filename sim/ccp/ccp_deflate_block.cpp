// ccp_deflate_block.cpp - one raw deflate block (see ccp_deflate_block.h).
#include "sim/ccp/ccp_deflate_block.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qlx::sim::ccp {
namespace {

// Turns one input buffer into a single deflate block in two passes. Tokenize walks the input,
// recording literals and matches and summing what they cost in fixed Huffman codes.
// EncodeDeflateBlock weighs that sum against the size of a stored block and writes the shorter
// form through Bits, which packs codes into bytes. The token list and hash tables are thread_local
// and set up afresh by each call, so no match history passes from one block to the next.
constexpr size_t kWindow = 32768;
constexpr size_t kMinMatch = 3, kMaxMatch = 258;
// Bounds the work per position on repetitive input; a longer match deeper in the chain is missed,
// which costs size but not correctness.
constexpr int kChainMax = 24;
constexpr unsigned kHashBits = 15;

// Row c gives the smallest length of symbol 257 + c, and kLenExtra the width of the offset sent
// after it. Length 20 falls in row 12 (base 19, 2 extra bits): symbol 269, then offset 1.
constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                    33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                    1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A token: a literal byte (bit 31 clear) or a match, bit 31 | length << 16
// | distance.
constexpr uint32_t kMatch = 1u << 31;

// Code index of a match length (3..258) and of a distance (1..32768).
unsigned LenCode(unsigned len) {
  unsigned c = 0;
  while (c + 1 < 29 && kLenBase[c + 1] <= len) ++c;
  return c;
}
unsigned DistCode(unsigned dist) {
  unsigned c = 0;
  while (c + 1 < 30 && kDistBase[c + 1] <= dist) ++c;
  return c;
}

// Fixed literal/length code of symbol |s|: (code, bits), code MSB first.
void FixedLitLen(unsigned s, uint32_t *code, unsigned *bits) {
  if (s < 144) *code = 0x30 + s, *bits = 8;
  else if (s < 256) *code = 0x190 + (s - 144), *bits = 9;
  else if (s < 280) *code = s - 256, *bits = 7;
  else *code = 0xC0 + (s - 280), *bits = 8;
}

// Huffman codes go out most significant bit first, but Put fills from the least significant bit,
// so codes are mirrored first. Literal 65 has code 0x71 (01110001) and is put as 0x8E (10001110).
uint32_t Reverse(uint32_t v, unsigned bits) {
  uint32_t r = 0;
  for (unsigned i = 0; i < bits; ++i) r |= ((v >> i) & 1u) << (bits - 1 - i);
  return r;
}

// LSB-first bit writer over a byte vector.
class Bits {
 public:
  // Starting n_ at w over an empty accumulator leaves the low w bits zero, while total_ still
  // starts at 0 and so counts block bits only.
  Bits(std::vector<uint8_t> *out, unsigned w) : out_(out), n_(w) { out_->clear(); }
  void Put(uint32_t v, unsigned bits) {  // bits <= 24
    // v must have no bits set above its width, or they would be ORed into the next field.
    acc_ |= static_cast<uint64_t>(v) << n_;
    n_ += bits;
    total_ += bits;
    while (n_ >= 8) {
      out_->push_back(static_cast<uint8_t>(acc_));
      acc_ >>= 8;
      n_ -= 8;
    }
  }
  void PutHuff(uint32_t code, unsigned bits) { Put(Reverse(code, bits), bits); }
  void AlignByte() {
    if (n_ % 8 != 0) Put(0, 8 - n_ % 8);
  }
  uint64_t Finish() {
    if (n_ > 0) out_->push_back(static_cast<uint8_t>(acc_));
    return total_;
  }

 private:
  std::vector<uint8_t> *out_;
  uint64_t acc_ = 0;
  unsigned n_;
  uint64_t total_ = 0;
};

uint32_t Hash3(const uint8_t *p) {
  const uint32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
  return (v * 2654435761u) >> (32 - kHashBits);
}

// Greedy LZ77 with a hash chain; tokens into |tok|, returns the fixed-code
// bit count of the tokens (end code included, block header not).
uint64_t Tokenize(const uint8_t *in, size_t len, std::vector<uint32_t> *tok) {
  thread_local std::vector<int32_t> head, prev;
  // Positions left from an earlier input would point into the wrong buffer, so head is refilled.
  // prev needs no clearing: its slots are reached only through positions inserted in this call.
  head.assign(size_t{1} << kHashBits, -1);
  prev.resize(kWindow);
  tok->clear();
  uint64_t bits = 7;  // end-of-block code
  auto insert = [&](size_t i) {
    if (i + kMinMatch > len) return;
    const uint32_t h = Hash3(in + i);
    prev[i % kWindow] = head[h];
    head[h] = static_cast<int32_t>(i);
  };
  for (size_t i = 0; i < len;) {
    size_t best = 0, dist = 0;
    if (i + kMinMatch <= len) {
      const size_t limit = std::min(kMaxMatch, len - i);
      int32_t cand = head[Hash3(in + i)];
      for (int n = 0; cand >= 0 && n < kChainMax; ++n) {
        const size_t c = static_cast<size_t>(cand);
        if (i - c > kWindow - 1) break;
        // The candidate may run past i and overlap the text being matched: "aaaaaa" becomes one
        // literal and a match of length 5 at distance 1.
        size_t l = 0;
        while (l < limit && in[c + l] == in[i + l]) ++l;
        // The chain runs from newest to oldest, so the strict comparison keeps the nearest of
        // equally long matches, which never needs more distance bits.
        if (l > best) best = l, dist = i - c;
        if (l == limit) break;
        const int32_t nx = prev[c % kWindow];
        if (nx >= cand) break;  // the slot was reused by a newer position
        cand = nx;
      }
    }
    if (best >= kMinMatch) {
      tok->push_back(kMatch | static_cast<uint32_t>(best) << 16 | static_cast<uint32_t>(dist));
      const unsigned lc = LenCode(static_cast<unsigned>(best)), dc = DistCode(static_cast<unsigned>(dist));
      // Must agree with what EncodeDeflateBlock emits, since the choice of block form rests on it.
      // Length 5 at distance 1 costs 7 + 0 + 5 + 0 = 12 bits.
      bits += (257 + lc < 280 ? 7 : 8) + kLenExtra[lc] + 5 + kDistExtra[dc];
      for (size_t k = 0; k < best; ++k) insert(i + k);
      i += best;
    } else {
      tok->push_back(in[i]);
      bits += in[i] < 144 ? 8 : 9;
      insert(i);
      ++i;
    }
  }
  return bits;
}

}  // namespace

uint64_t EncodeDeflateBlock(const uint8_t *in, size_t len, unsigned w, bool final,
                            std::vector<uint8_t> *out) {
  w &= 7u;
  thread_local std::vector<uint32_t> tok;
  const uint64_t fixed_bits = 3 + Tokenize(in, len, &tok);
  // Bits from the end of the 3-bit header to the next byte boundary: w = 5 needs 0, w = 6 needs 7.
  const uint64_t pad = (8 - (w + 3) % 8) % 8;
  const uint64_t stored_bits = 3 + pad + 32 + 8 * static_cast<uint64_t>(len);
  out->reserve(static_cast<size_t>((w + std::max(fixed_bits, stored_bits) + 7) / 8));
  Bits b(out, w);
  // A tie goes to the fixed form. Empty input at w = 0 costs 10 bits fixed against 40 stored.
  if (len <= kStoredMax && stored_bits < fixed_bits) {
    b.Put(final ? 1u : 0u, 1);
    b.Put(0, 2);
    b.AlignByte();
    b.Put(static_cast<uint32_t>(len), 16);
    b.Put(static_cast<uint32_t>(len) ^ 0xFFFFu, 16);
    // The data are whole bytes now: append them directly.
    out->insert(out->end(), in, in + len);
    // The length fields end on a byte boundary, so Finish has nothing to flush after the data. It
    // counts only bits that went through Put, hence the added data bits.
    return b.Finish() + 8 * static_cast<uint64_t>(len);
  }
  b.Put(final ? 1u : 0u, 1);
  b.Put(1, 2);  // BTYPE 01, fixed Huffman
  uint32_t code = 0;
  unsigned nbits = 0;
  for (uint32_t t : tok) {
    if ((t & kMatch) == 0) {
      FixedLitLen(t, &code, &nbits);
      b.PutHuff(code, nbits);
      continue;
    }
    const unsigned l = (t >> 16) & 0x1FFu, d = t & 0xFFFFu;
    const unsigned lc = LenCode(l), dc = DistCode(d);
    FixedLitLen(257 + lc, &code, &nbits);
    b.PutHuff(code, nbits);
    // Extra bits are plain numbers, sent least significant bit first, so they skip the reversal
    // that codes get.
    if (kLenExtra[lc]) b.Put(l - kLenBase[lc], kLenExtra[lc]);
    b.PutHuff(dc, 5);
    if (kDistExtra[dc]) b.Put(d - kDistBase[dc], kDistExtra[dc]);
  }
  FixedLitLen(256, &code, &nbits);
  b.PutHuff(code, nbits);
  return b.Finish();
}

}  // namespace qlx::sim::ccp
