/* ctru_codec.cpp - message bits, the E8 (extended Hamming [8,4,4]) code and
 * its coset decoder, and the 10-bit ciphertext packing. */
#include <cstring>

#include "soft/pk/ctru/ctru_internal.h"

namespace qlx::ctru {

// Bits come out lowest first, one per byte: 0x05 gives 1,0,1,0,0,0,0,0. bits needs room for 8 *
// len entries.
void ctru_bytes_to_bits(const uint8_t *in, size_t len, uint8_t *bits, size_t *nbits) {
  for (size_t i = 0; i < len; ++i)
    for (int j = 0; j < 8; ++j) bits[8 * i + j] = static_cast<uint8_t>((in[i] >> j) & 1);
  *nbits = 8 * len;
}

// nbits should be a multiple of 4, because the loop encodes whole groups only while ncoeffs is
// computed from the full count.
void ctru_e8_encode(const uint8_t *bits, size_t nbits, int16_t *coeffs, size_t *ncoeffs) {
  constexpr int16_t one = 1729; /* (q + 1) / 2 */
  for (size_t i = 0; i + 4 <= nbits; i += 4) {
    const int m0 = bits[i] & 1, m1 = bits[i + 1] & 1, m2 = bits[i + 2] & 1, m3 = bits[i + 3] & 1;
    // The codeword is four pairs (a, a ^ m3) with a = m0, m0^m1, m1^m2, m2, whose XOR is always 0.
    // Bits 1,0,1,1 give 1,0,1,0,1,0,1,0.
    const int c[8] = {m0, m0 ^ m3, m0 ^ m1, m0 ^ m1 ^ m3, m1 ^ m2, m1 ^ m2 ^ m3, m2, m2 ^ m3};
    for (int k = 0; k < 8; ++k) coeffs[2 * i + k] = static_cast<int16_t>(c[k] * one);
  }
  *ncoeffs = 2 * nbits;
}

// Finds the nearest word whose pairs are (0,0) or (h,h) with an even number of the latter, the m3
// = 0 half of the code. bits receives the four pair values, not the message bits, and dist the
// squared distance.
void ctru_e8_decode_coset(int32_t h, const int16_t *block, uint8_t bits[4], int32_t *dist) {
  int32_t total = 0;
  int32_t best_cost = 0;
  int best = 0;
  int parity = 0;
  for (int j = 0; j < 4; ++j) {
    const int32_t x = block[2 * j];
    const int32_t y = block[2 * j + 1];
    const int32_t d0 = x * x + y * y;
    // Moves toward the nearer of +h and -h, so both signs count as a set bit.
    const int32_t xs = x < 0 ? x + h : x - h;
    const int32_t ys = y < 0 ? y + h : y - h;
    const int32_t d1 = xs * xs + ys * ys;
    // A tie selects 1. With h = 100 the pair (60, 70) has d0 = 8500 and d1 = 2500, so the bit is 1
    // and flipping it would cost 6000.
    const int bit = d1 <= d0 ? 1 : 0;
    const int32_t chosen = bit ? d1 : d0;
    const int32_t cost = (bit ? d0 : d1) - chosen;
    bits[j] = static_cast<uint8_t>(bit);
    parity ^= bit;
    total += chosen;
    if (j == 0 || cost < best_cost) {
      best_cost = cost;
      best = j;
    }
  }
  // Odd parity is no codeword. Flipping any single pair repairs it, so the cheapest flip gives the
  // nearest one, and adding its cost keeps the distance exact.
  if (parity) {
    bits[best] ^= 1;
    total += best_cost;
  }
  *dist = total;
}

// Always reads 768 values and writes 960 bytes; count affects only the reported length. Values
// must lie in 0..1023, or their upper bits reach the neighbouring field.
void ctru_encode_ciphertext(const int16_t *t, size_t count, uint8_t *out, size_t *len) {
  /* rows of 192: row r holds t[4i + r] */
  int16_t rows[4 * 192];
  for (int i = 0; i < 192; ++i)
    for (int r = 0; r < 4; ++r) rows[192 * r + i] = t[4 * i + r];
  uint8_t tmp[960];
  _sub_ciphertext_encode_case_11_asm(rows, 192, tmp);
  // Undoes the byte-plane order, so that each group's five bytes become adjacent: group 17 (b = 1,
  // j = 1) goes from tmp[81 + 16k] to out[85 + k].
  for (int b = 0; b < 12; ++b)
    for (int j = 0; j < 16; ++j)
      for (int k = 0; k < 5; ++k) out[5 * (16 * b + j) + k] = tmp[80 * b + 16 * k + j];
  *len = count * 10 / 8;
}

// Unpacks four values from five little-endian bytes: 01 08 30 00 01 gives 1, 2, 3, 4.
void ctru_decode_ciphertext(const uint8_t *in, int16_t *t) {
  for (int k = 0; k < 192; ++k) {
    const uint8_t *b = in + 5 * k;
    t[4 * k + 0] = static_cast<int16_t>((b[0] | (b[1] << 8)) & 0x3FF);
    t[4 * k + 1] = static_cast<int16_t>(((b[1] >> 2) | (b[2] << 6)) & 0x3FF);
    t[4 * k + 2] = static_cast<int16_t>(((b[2] >> 4) | (b[3] << 4)) & 0x3FF);
    t[4 * k + 3] = static_cast<int16_t>(((b[3] >> 6) | (b[4] << 2)) & 0x3FF);
  }
}

}  // namespace qlx::ctru

extern "C" void _sub_ciphertext_encode_case_11_asm(const int16_t *rows, size_t m, uint8_t *out) {
  for (size_t i = 0; i < m; ++i) {
    /* bits above the tenth are not masked: they spill into the next field */
    const uint64_t v = static_cast<uint64_t>(static_cast<uint16_t>(rows[i])) |
                       static_cast<uint64_t>(static_cast<uint16_t>(rows[m + i])) << 10 |
                       static_cast<uint64_t>(static_cast<uint16_t>(rows[2 * m + i])) << 20 |
                       static_cast<uint64_t>(static_cast<uint16_t>(rows[3 * m + i])) << 30;
    const size_t b = i / 16, j = i % 16;
    // Each run of 16 groups fills 80 bytes as five planes: first all lowest bytes, then all second
    // bytes, and so on.
    for (int k = 0; k < 5; ++k) out[80 * b + 16 * k + j] = static_cast<uint8_t>(v >> (8 * k));
  }
}
