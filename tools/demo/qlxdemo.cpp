// qlxdemo - exercises what the library offers so far, on this machine or on
// the simulated machine named by QLX_SIM_ROOT, and prints what it did.
// Exit status 0 when every step that could run succeeded.
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/cpu.h"
#include "platform/sim_root.h"
#include "platform/topology.h"
#include "qlx_sm_defs.h"
#include "qlx_version.h"

// Runs a fixed series of steps: a machine report, software checks of SM3, SM4, SM2 and two
// post-quantum schemes, then two co-processor steps when a simulated root is set. Pass or fail
// results go through Check, which prints a line and counts failures in g_failures; main turns that
// count into the closing message and exit status. Steps share nothing else, so a failed one does
// not stop those after it. Each software step zeroes a context on its own stack, chains its calls
// with && so that the first failure skips the rest, and then runs the cleanup call regardless.
int qlx_demo_passthrough(void);
int qlx_demo_ccp(void);

namespace {

// Raised only by Check and never reset, so a single failure anywhere is enough to make main return
// 1.
int g_failures = 0;

void Hex(const char *label, const uint8_t *p, size_t n) {
  std::printf("  %s", label);
  for (size_t i = 0; i < n; ++i) std::printf("%02x", p[i]);
  std::printf("\n");
}

void Check(const char *what, bool ok) {
  std::printf("  %-44s %s\n", what, ok ? "ok" : "FAILED");
  if (!ok) ++g_failures;
}

void Machine() {
  const char *root = qlx_plat_sim_root();
  char ver[QLX_VERSION_LONG_LEN + 1] = {};
  qlx_get_version(ver);
  std::printf("libqlx %s\n", ver);
  std::printf("machine: %s (%s)\n", root ? root : "this host", qlx_plat_is_guest() ? "guest" : "bare metal");
  // The node call gives a highest index, so adding 1 turns it into a count: a highest node of 0
  // prints as 1.
  std::printf("cpus online: %d, numa nodes: %d\ncpu features:", qlx_plat_online_cpus(),
              qlx_plat_numa_max_node() + 1);
  // Walks the enumeration by number, which relies on its values running from 0 to
  // QLX_CPU_FEATURE_COUNT - 1 without gaps.
  for (int f = 0; f < QLX_CPU_FEATURE_COUNT; ++f)
    if (qlx_plat_cpu_has(static_cast<qlx_cpu_feature>(f)))
      std::printf(" %s", qlx_plat_cpu_feature_name(static_cast<qlx_cpu_feature>(f)));
  std::printf("\n");
}

void Sm3() {
  std::printf("SM3 (software):\n");
  static const uint8_t kAbc[32] = {0x66, 0xc7, 0xf0, 0xf4, 0x62, 0xee, 0xed, 0xd9, 0xd1, 0xf2, 0xd4,
                                   0x6b, 0xdc, 0x10, 0xe4, 0xe2, 0x41, 0x67, 0xc4, 0x87, 0x5c, 0xf2,
                                   0xf7, 0xa2, 0x29, 0x7d, 0xa0, 0x2b, 0x8f, 0x4b, 0xa8, 0xe0};
  QLX_SM3_DIGEST_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  uint8_t md[32] = {};
  bool ok = qlx_sw_sm3_digest_init(&ctx) == 0 && qlx_sw_sm3_digest_update(&ctx, "abc", 3) == 0 &&
            qlx_sw_sm3_digest_final(&ctx, md) == 0;
  qlx_sw_sm3_digest_cleanup(&ctx);
  Hex("SM3(\"abc\") = ", md, 32);
  Check("matches the standard's example", ok && std::memcmp(md, kAbc, 32) == 0);
}

void Sm4() {
  std::printf("SM4 (software):\n");
  static const uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                   0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  static const uint8_t kCt[16] = {0x68, 0x1e, 0xdf, 0x34, 0xd2, 0x06, 0x96, 0x5e,
                                  0x86, 0xb3, 0xe9, 0x4f, 0x53, 0x6e, 0x42, 0x46};
  QLX_SM4_CIPHER_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  uint8_t out[16] = {}, iv[16] = {};
  // kKey serves as both key and plaintext, so one 16-byte block is encrypted under itself. ECB
  // uses no IV; the zeroed iv only fills the parameter. Init must return 0, whereas the cipher
  // call succeeds on any value that is not negative.
  bool ok = qlx_sw_sm4_cipher_init(&ctx, kKey, QLX_CRYPTO_CIPHER_SM4_ECB, 1) == 0 &&
            qlx_sw_sm4_cipher_do_cipher(&ctx, out, iv, kKey, 16) >= 0;
  qlx_sw_sm4_cipher_cleanup(&ctx);
  Hex("SM4-ECB(example) = ", out, 16);
  Check("matches the standard's example", ok && std::memcmp(out, kCt, 16) == 0);
}

void Sm2() {
  std::printf("SM2 (software):\n");
  QLX_SM2_AKCIPHER_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  // The pair is written straight into the context's own key fields, so it has to be generated
  // before the context is initialised.
  bool ok = qlx_sw_sm2_gen_keypair(ctx.d_key, 32, ctx.e_key, 64) == 0 && qlx_sw_sm2_akcipher_init(&ctx) == 0;
  uint8_t e[32], sig[64];
  std::memset(e, 0x5a, sizeof e);
  // Goes in as the buffer's capacity and is passed by address to sign; the value left there is
  // what verify receives.
  size_t siglen = sizeof sig;
  ok = ok && qlx_sw_sm2_akcipher_sign(&ctx, e, 32, sig, &siglen) == 0;
  Check("key pair, sign, verify", ok && qlx_sw_sm2_akcipher_verify(&ctx, e, 32, sig, siglen) == 0);
  // Flips one bit of one byte, so the signature keeps its length and differs only in content.
  sig[5] ^= 1;
  // Only -1 counts as a refusal; acceptance or any other error code is reported as FAILED.
  Check("altered signature refused", qlx_sw_sm2_akcipher_verify(&ctx, e, 32, sig, siglen) == -1);
  const char msg[] = "encrypted by libqlx";
  uint8_t ct[256], back[64];
  size_t ctlen = sizeof ct, backlen = sizeof back;
  bool enc = qlx_sw_sm2_akcipher_encrypt(&ctx, reinterpret_cast<const uint8_t *>(msg), sizeof msg, ct, &ctlen) == 0 &&
             qlx_sw_sm2_akcipher_decrypt(&ctx, ct, ctlen, back, &backlen) == 0;
  // sizeof msg counts the terminating zero, so 20 bytes must come back, not 19.
  Check("encrypt, decrypt", enc && backlen == sizeof msg && std::memcmp(back, msg, sizeof msg) == 0);
  qlx_sw_sm2_akcipher_cleanup(&ctx);
}

void PostQuantum() {
  std::printf("Post-quantum (software):\n");
  std::vector<uint8_t> sk(3376), pk(1312), sig(2445);
  // Each length starts as a buffer capacity; after key generation and signing, the updated values
  // are the ones given to set_key and verify.
  uint64_t sklen = sk.size(), pklen = pk.size(), siglen = sig.size();
  AIGIS_PKEY_CTX a;
  std::memset(&a, 0, sizeof a);
  const uint8_t m[] = "libqlx";
  // The parameters 0 and 2 must be the same in key generation and init, as the context then takes
  // that key pair.
  bool ok = qlx_sw_aigis_akcipher_gen_keypair(0, 2, sk.data(), &sklen, pk.data(), &pklen) == 0 &&
            qlx_sw_aigis_akcipher_init(&a, 0, 2) == 0 &&
            qlx_sw_aigis_akcipher_set_key(&a, sk.data(), sklen, pk.data(), pklen) == 0 &&
            qlx_sw_aigis_akcipher_sign(&a, m, sizeof m, sig.data(), &siglen) == 0 &&
            qlx_sw_aigis_akcipher_verify(&a, m, sizeof m, sig.data(), siglen) == 0;
  qlx_sw_aigis_akcipher_cleanup(&a);
  Check("Aigis key pair, sign, verify", ok);

  uint8_t csk[384], cpk[1152], msg[48], ct[960], back[48];
  size_t csklen = sizeof csk, cpklen = sizeof cpk, ctlen = sizeof ct, backlen = sizeof back;
  std::memset(msg, 0xa5, sizeof msg);
  CTRU_PKEY_CTX c;
  std::memset(&c, 0, sizeof c);
  ok = qlx_sw_ctru_gen_keypair(768, csk, &csklen, cpk, &cpklen) == 0 && qlx_sw_ctru_akcipher_init(&c, 768) == 0 &&
       qlx_sw_ctru_set_key(&c, csk, csklen, cpk, cpklen) == 0 &&
       qlx_sw_ctru_akcipher_encrypt(&c, msg, sizeof msg, ct, &ctlen) == 0 &&
       qlx_sw_ctru_akcipher_decrypt(&c, ct, ctlen, back, &backlen) == 0;
  qlx_sw_ctru_akcipher_cleanup(&c);
  Check("CTRU-768 key pair, encrypt, decrypt", ok && backlen == 48 && std::memcmp(back, msg, 48) == 0);
}

}  // namespace

int main() {
  Machine();
  Sm3();
  Sm4();
  Sm2();
  PostQuantum();
  // Without a simulated root both steps are skipped and not counted as failures, so a real host
  // can still exit with 0.
  if (qlx_plat_sim_root() != nullptr) {
    std::printf("Co-processor (simulated machine):\n");
    Check("pass-through copy through a hardware queue", qlx_demo_passthrough() == 0);
    std::printf("Co-processor through the library's start-up:\n");
    Check("start-up, device report, copies, tear-down", qlx_demo_ccp() == 0);
  }
  std::printf("%s\n", g_failures == 0 ? "demo: all steps succeeded" : "demo: some steps FAILED");
  return g_failures == 0 ? 0 : 1;
}
