// The instruction check behind the maker's CPUID bits: a leaf that claims
// the SM3/SM4 instructions on a CPU where they trap (another maker's CPU
// answering the leaf) gives "absent" and no crash; a leaf that says no
// never runs them; with the simulated machine's emulator they are present.
// Each row runs in a forked child (the emulator loads once per process).
// The SIGILL action in place before the check is in place after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/cpu.h"
#include "platform/insn_probe.h"
#include "qlx_sm4.h"
#include "soft/sm3/sm3_internal.h"
#include "soft/sm4/internal.h"
#include "support/temp_root.h"

namespace {

// Exit status of |body| in a child: 0 pass, 1 fail; a signal shows as 128+.
int InChild(const std::function<bool()> &body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void *SigillAction() {
  struct sigaction cur = {};
  sigaction(SIGILL, nullptr, &cur);
  return (cur.sa_flags & SA_SIGINFO) ? reinterpret_cast<void *>(cur.sa_sigaction)
                                     : reinterpret_cast<void *>(cur.sa_handler);
}

TEST(InsnProbe, LeafClaimsAreCheckedByRunningTheInstructions) {
  struct Row {
    const char *what;
    const char *machine;
    int leaf;     // what CPUID says for SM3 and SM4
    int present;  // what the SM3 and SM4 code conclude
    bool emulator;
  } rows[] = {
      {"leaf says yes, instructions trap", R"({"cpu":{"maker_sm3":true,"maker_sm4":true,"maker_leaf_only":true}})", 1,
       0, false},
      {"leaf says no", R"({"cpu":{"maker_sm3":false,"maker_sm4":false}})", 0, 0, false},
      {"emulator present", R"({"cpu":{"maker_sm3":true,"maker_sm4":true}})", 1, 1, true},
  };
  for (const Row &r : rows) {
    int st = InChild([&] {
      qlx::test::TempRoot root(r.machine);
      qlx::sm4::reset_probes_for_test();
      bool ok = qlx_plat_cpu_has(QLX_CPU_MAKER_SM3) == r.leaf && qlx_plat_cpu_has(QLX_CPU_MAKER_SM4) == r.leaf;
      ok = ok && (qlx_plat_cpu_emulator_loaded() != 0) == r.emulator;
      void *before = SigillAction();
      ok = ok && qlx::sm4::cpu_has_sm4_instructions() == r.present;
      ok = ok && qlx::sm3::CpuHasSm3Instructions() == r.present;
      ok = ok && SigillAction() == before;
      // The SM4 front end then works on the path it chose.
      const uint8_t key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                               0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
      const uint8_t ct[16] = {0x68, 0x1e, 0xdf, 0x34, 0xd2, 0x06, 0x96, 0x5e,
                              0x86, 0xb3, 0xe9, 0x4f, 0x53, 0x6e, 0x42, 0x46};
      QLX_SM4_CIPHER_CTX c{};
      uint8_t out[16];
      ok = ok && qlx_sw_sm4_cipher_init(&c, key, QLX_CRYPTO_CIPHER_SM4_ECB, 1) == 0;
      ok = ok && static_cast<sm4_key_t *>(c.sw_ctx)->qlx_cis_support == r.present;
      ok = ok && qlx_sw_sm4_cipher_do_cipher(&c, out, nullptr, key, 16) == 0 && memcmp(out, ct, 16) == 0;
      qlx_sw_sm4_cipher_cleanup(&c);
      return ok;
    });
    EXPECT_EQ(0, st) << r.what;
  }
}

int Ud2(void *) {
  __asm__ volatile("ud2");
  return 1;
}
int Returns7(void *) { return 7; }

// The runner alone: a trap gives 0, a check that returns gives its result,
// and the earlier SIGILL action is back afterwards (so a genuine illegal
// instruction later still ends the process).
TEST(InsnProbe, RunnerCatchesTrapsAndRestoresTheAction) {
  EXPECT_EQ(0, InChild([] {
              void *before = SigillAction();
              return qlx_plat_run_catching_sigill(Ud2, nullptr) == 0 &&
                     qlx_plat_run_catching_sigill(Returns7, nullptr) == 7 &&
                     qlx_plat_run_catching_sigill(Ud2, nullptr) == 0 && SigillAction() == before;
            }));
  EXPECT_EQ(128 + SIGILL, InChild([] {
              (void)qlx_plat_run_catching_sigill(Ud2, nullptr);
              __asm__ volatile("ud2");
              return true;
            }));
}

}  // namespace
