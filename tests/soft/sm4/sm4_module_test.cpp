// avx_sm4_mod.o carries the vector multi-key functions, the single-stream
// vector modes, the kernels and the tweak routines, defined (not merely
// referenced).
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Reads the symbol table of a built object through nm and checks that the expected functions are
// defined there. A failed nm or an absent object yields an empty set, so the test asserts on that
// first and then reports each missing name separately.
std::set<std::string> defined_globals(const std::string &path) {
  std::set<std::string> out;
  std::string cmd = "nm -g --defined-only " + path + " 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char line[512];
  while (fgets(line, sizeof(line), p)) {
    char addr[64], type[8], name[400];
    // Field widths are one below the buffer sizes, leaving room for the terminator; lines without
    // three fields are skipped.
    if (sscanf(line, "%63s %7s %399s", addr, type, name) == 3) out.insert(name);
  }
  pclose(p);
  return out;
}

TEST(Sm4Module, HoldsTheVectorFunctions) {
  auto syms = defined_globals(std::string(QLX_BUILD_DIR) + "/avx_sm4_mod.o");
  ASSERT_FALSE(syms.empty()) << "avx_sm4_mod.o missing";
  for (const char *n :
       {"qlx_avx_sm4_ecb_encrypt_ops", "qlx_avx_sm4_cbc_encrypt_ops", "qlx_avx_sm4_ctr_crypt_ops",
        "qlx_avx_sm4_ofb_crypt_ops", "qlx_avx_sm4_cfb_decrypt_ops", "qlx_avx_sm4_ctr_crypt", "qlx_avx_sm4_xts_encrypt",
        "qlx_avx_sm4_set_key", "qlx_avx_sm4_encrypt", "sm4_gfni_avx512_crypt_blk32", "sm4_aesni_avx2_crypt16_ops",
        "sm4_aesni_avx_crypt8", "_gf128_mul_by_2", "qlx_sw_sm4_cipher_burst", "qlx_gcm_ghash_clmul"})
    EXPECT_TRUE(syms.count(n)) << n;
}

}  // namespace
