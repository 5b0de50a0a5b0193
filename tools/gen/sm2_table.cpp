// sm2_table.cpp - build-time generator of the software SM2 fixed-base table.
//
// Usage: qlx_gen_sm2_table <output.cpp> (-h or --help: the usage line on
// standard output, nothing written; any other option: usage, exit 1)
// Writes a C++ file defining the exported data object Table: 20 windows x
// 4096 entries x 8 limbs. Entry d-1 of window w is the affine point
// (d * 2^(13w)) * G, x then y, each in Montgomery form (v * 2^256 mod p) as
// four little-endian 64-bit limbs. The points are computed with OpenSSL's
// EC arithmetic on the SM2 curve (EC_POINT_mul for each window's base,
// EC_POINT_add for the multiples), independent of the library's own
// kernels. Exit status 0 on success, 1 on any failure (message on stderr).
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kWindows = 20;
constexpr int kEntries = 4096;

bool Fail(const char *what) {
  std::fprintf(stderr, "qlx_gen_sm2_table: %s failed\n", what);
  return false;
}

// Limbs of the Montgomery form of v modulo p.
bool MontLimbs(const BIGNUM *v, const BIGNUM *p, BN_CTX *ctx, unsigned long long out[4]) {
  BIGNUM *m = BN_new();
  if (m == nullptr || !BN_mod_lshift(m, v, 256, p, ctx)) {
    BN_free(m);
    return Fail("BN_mod_lshift");
  }
  unsigned char be[32];
  if (BN_bn2binpad(m, be, 32) != 32) {
    BN_free(m);
    return Fail("BN_bn2binpad");
  }
  BN_free(m);
  for (int i = 0; i < 4; ++i) {
    unsigned long long w = 0;
    for (int j = 0; j < 8; ++j) w = (w << 8) | be[(3 - i) * 8 + j];
    out[i] = w;
  }
  return true;
}

bool Generate(std::vector<unsigned long long> &tab) {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX *ctx = BN_CTX_new();
  BIGNUM *p = BN_new(), *x = BN_new(), *y = BN_new(), *e = BN_new();
  EC_POINT *base = g ? EC_POINT_new(g) : nullptr;
  std::vector<EC_POINT *> pts(kEntries, nullptr);
  bool ok = g && ctx && p && x && y && e && base;
  if (ok) ok = EC_GROUP_get_curve(g, p, nullptr, nullptr, ctx) == 1;
  for (auto &pt : pts) {
    if (ok) ok = (pt = EC_POINT_new(g)) != nullptr;
  }
  for (int w = 0; ok && w < kWindows; ++w) {
    // base = 2^(13w) * G
    ok = BN_set_word(e, 1) && BN_lshift(e, e, 13 * w) &&
         EC_POINT_mul(g, base, e, nullptr, nullptr, ctx) == 1;
    if (!ok) return Fail("EC_POINT_mul");
    ok = EC_POINT_copy(pts[0], base) == 1;
    for (int d = 1; ok && d < kEntries; ++d) {
      ok = EC_POINT_add(g, pts[d], pts[d - 1], base, ctx) == 1;
    }
    if (ok) ok = EC_POINTs_make_affine(g, kEntries, pts.data(), ctx) == 1;
    for (int d = 0; ok && d < kEntries; ++d) {
      ok = EC_POINT_get_affine_coordinates(g, pts[d], x, y, ctx) == 1;
      unsigned long long *ent = &tab[8 * (static_cast<size_t>(kEntries) * w + d)];
      if (ok) ok = MontLimbs(x, p, ctx, ent) && MontLimbs(y, p, ctx, ent + 4);
    }
  }
  for (auto *pt : pts) EC_POINT_free(pt);
  EC_POINT_free(base);
  BN_free(p);
  BN_free(x);
  BN_free(y);
  BN_free(e);
  BN_CTX_free(ctx);
  EC_GROUP_free(g);
  return ok ? true : Fail("table generation");
}

}  // namespace

int main(int argc, char **argv) {
  static const char kUsage[] = "usage: qlx_gen_sm2_table <output.cpp>\n";
  // An option is never taken for the output file's name.
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
    std::fputs(kUsage, stderr);
    return 1;
  }
  std::vector<unsigned long long> tab(8ull * kEntries * kWindows);
  if (!Generate(tab)) return 1;
  FILE *f = std::fopen(argv[1], "w");
  if (f == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(f,
               "/* Generated at build time by qlx_gen_sm2_table: fixed-base multiples of\n"
               " * the SM2 base point (layout in qlx_sm2.h). Do not edit. */\n"
               "#include <stdint.h>\n"
               "extern \"C\" {\n"
               "__attribute__((visibility(\"default\"), aligned(64)))\n"
               "extern const uint64_t Table[%zu];\n"
               "const uint64_t Table[%zu] = {\n",
               tab.size(), tab.size());
  for (size_t i = 0; i < tab.size(); i += 4) {
    std::fprintf(f, "0x%016llx,0x%016llx,0x%016llx,0x%016llx,\n", tab[i], tab[i + 1], tab[i + 2],
                 tab[i + 3]);
  }
  std::fprintf(f, "};\n}\n");
  if (std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
