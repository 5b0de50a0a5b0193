/* ctru_tree.h - constant tables of the radix-2 splitting trees behind the
 * two transforms, generated at compile time from the roots of unity.
 *
 * A tree of nlev levels splits a polynomial modulo y^n - g^E0 (n = 2^nlev)
 * into n residues modulo y - g^e. Node i (breadth first, children 2i+1 and
 * 2i+2) splits y^(2d) - g^E into y^d - g^(E/2) (lower half of its block) and
 * y^d - g^(E/2+half) = y^d + g^(E/2) (upper half), half being the exponent
 * of -1. Leaf j ends at position j of the block with exponent leaf[j]. */
#ifndef QLX_SOFT_PK_CTRU_TREE_H
#define QLX_SOFT_PK_CTRU_TREE_H

#include <cstdint>

#include "soft/pk/ctru/ctru_internal.h"

namespace qlx::ctru {

template <int NLEV>
struct Tree {
  static constexpr int kNodes = (1 << NLEV) - 1;
  uint32_t m = 0;               /* modulus */
  uint32_t inv2 = 0;            /* 1/2 mod m */
  uint32_t s[kNodes] = {};      /* g^(E/2) of each node */
  uint32_t sinv2[kNodes] = {};  /* 1/(2 g^(E/2)) of each node */
  uint32_t leaf[1 << NLEV] = {};/* exponent of each leaf */
};

template <int NLEV>
constexpr Tree<NLEV> make_tree(uint32_t m, uint32_t g, uint32_t half, uint32_t e0) {
  Tree<NLEV> t{};
  t.m = m;
  t.inv2 = (m + 1) / 2;
  uint32_t e[2 * Tree<NLEV>::kNodes + 1] = {};
  e[0] = e0;
  for (int i = 0; i < Tree<NLEV>::kNodes; ++i) {
    const uint32_t h = e[i] / 2;
    t.s[i] = modpow(g, h, m);
    t.sinv2[i] = static_cast<uint32_t>(static_cast<uint64_t>(modpow(t.s[i], m - 2, m)) * t.inv2 % m);
    e[2 * i + 1] = h;
    e[2 * i + 2] = h + half;
  }
  for (int j = 0; j < (1 << NLEV); ++j) t.leaf[j] = e[Tree<NLEV>::kNodes + j] % (2 * half);
  return t;
}

/* tree_forward / tree_inverse: exact residues in [0, M) in place; M is the
 * tree's modulus, a compile-time constant so the reductions need no
 * division instruction. */
template <uint32_t M, int NLEV>
void tree_forward(const Tree<NLEV> &t, uint32_t *w) {
  constexpr int n = 1 << NLEV;
  for (int lev = 0; lev < NLEV; ++lev) {
    const int len = n >> (lev + 1);
    for (int b = 0; b < (1 << lev); ++b) {
      const uint64_t s = t.s[(1 << lev) - 1 + b];
      uint32_t *x = w + 2 * len * b;
      for (int j = 0; j < len; ++j) {
        const uint32_t u = x[j];
        const uint32_t v = static_cast<uint32_t>(x[j + len] * s % M);
        x[j] = (u + v) % M;
        x[j + len] = (u + M - v) % M;
      }
    }
  }
}

template <uint32_t M, int NLEV>
void tree_inverse(const Tree<NLEV> &t, uint32_t *w) {
  constexpr int n = 1 << NLEV;
  for (int lev = NLEV - 1; lev >= 0; --lev) {
    const int len = n >> (lev + 1);
    for (int b = 0; b < (1 << lev); ++b) {
      const uint64_t si = t.sinv2[(1 << lev) - 1 + b];
      uint32_t *x = w + 2 * len * b;
      for (int j = 0; j < len; ++j) {
        const uint32_t u = x[j];
        const uint32_t v = x[j + len];
        x[j] = static_cast<uint32_t>(static_cast<uint64_t>(u + v) * t.inv2 % M);
        x[j + len] = static_cast<uint32_t>(static_cast<uint64_t>(u + M - v) * si % M);
      }
    }
  }
}

}  // namespace qlx::ctru

#endif
