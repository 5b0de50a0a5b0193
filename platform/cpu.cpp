#include "platform/cpu.h"

#include <cpuid.h>
#include <dlfcn.h>
#include <immintrin.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/cpu_bits.h"
#include "platform/machine_profile.h"

#ifndef QLX_EMU_DEFAULT_PATH
#define QLX_EMU_DEFAULT_PATH "libqlxemu.so"
#endif

namespace {

using qlx::plat::MachineProfile;

using qlx::plat::FeatureBit;
constexpr const FeatureBit (&kBits)[QLX_CPU_FEATURE_COUNT] = qlx::plat::kFeatureBits;

void RealCpuid(uint32_t leaf, uint32_t sub, uint32_t r[4]) {
  __cpuid_count(leaf, sub, r[0], r[1], r[2], r[3]);
}

// Encodes display family/model/stepping into CPUID.1:EAX.
uint32_t EncodeSignature(uint32_t eax, const MachineProfile &p) {
  if (p.stepping >= 0) eax = (eax & ~0xFu) | (static_cast<uint32_t>(p.stepping) & 0xF);
  if (p.family >= 0) {
    uint32_t fam = static_cast<uint32_t>(p.family);
    uint32_t base = fam >= 0xF ? 0xF : fam;
    uint32_t ext = fam >= 0xF ? fam - 0xF : 0;
    eax = (eax & ~(0xFu << 8) & ~(0xFFu << 20)) | (base << 8) | ((ext & 0xFF) << 20);
  }
  if (p.model >= 0) {
    uint32_t m = static_cast<uint32_t>(p.model);
    eax = (eax & ~(0xFu << 4) & ~(0xFu << 16)) | ((m & 0xF) << 4) | (((m >> 4) & 0xF) << 16);
  }
  return eax;
}

void ApplyMask(uint32_t leaf, uint32_t r[4], uint64_t mask) {
  for (int f = 0; f < QLX_CPU_FEATURE_COUNT; ++f) {
    if (!(mask >> f & 1) || kBits[f].leaf != leaf || kBits[f].reg == 0) continue;
    r[kBits[f].reg] &= ~(1u << kBits[f].bit);
  }
}

std::atomic<int> g_emu_loaded{0};

void SimCpuid(const MachineProfile &p, uint32_t leaf, uint32_t sub, uint32_t r[4]) {
  // The maker's instructions exist on a simulated machine only while the
  // emulator that executes them is installed; without it they read absent
  // rather than letting a kernel die on an illegal instruction.
  // A "leaf only" profile answers the leaf without the emulator: the
  // instructions then trap, as on another maker's CPU.
  const bool emu = g_emu_loaded.load(std::memory_order_acquire) != 0 || p.maker_leaf_only;
  if (leaf == QLX_CPU_MAKER_LEAF_BASE) {
    r[0] = emu && (p.maker_sm3 || p.maker_sm4) ? QLX_CPU_MAKER_LEAF : 0;
    r[1] = r[2] = r[3] = 0;
    return;
  }
  if (leaf == QLX_CPU_MAKER_LEAF) {
    r[0] = r[1] = r[2] = r[3] = 0;
    if (sub == 0 && emu) {
      if (p.maker_sm3) r[3] |= 1u << QLX_CPU_MAKER_SM3_EDX_BIT;
      if (p.maker_sm4) r[3] |= 1u << QLX_CPU_MAKER_SM4_EDX_BIT;
    }
    return;
  }
  if (p.sme_set && (leaf == 0x80000000u || leaf == 0x8000001Fu)) {
    RealCpuid(leaf, sub, r);
    if (leaf == 0x80000000u && r[0] < 0x8000001Fu) r[0] = 0x8000001Fu;
    if (leaf == 0x8000001Fu) r[0] = p.sme ? (r[0] | 1u) : (r[0] & ~1u);
    return;
  }
  RealCpuid(leaf, sub, r);
  uint64_t mask = p.feature_mask;
  if (!p.rdrand) mask |= 1ULL << QLX_CPU_RDRAND;
  if (leaf == 1) {
    r[0] = EncodeSignature(r[0], p);
    if (p.hypervisor_set) r[2] = p.hypervisor ? (r[2] | 1u << 31) : (r[2] & ~(1u << 31));
  }
  ApplyMask(leaf, r, mask);
}

std::once_flag g_emu_once;

// Loads the simulated machine's instruction emulator when the profile has
// instructions this host lacks.
void LoadEmulator() {
  const char *path = secure_getenv("QLX_SIM_EMULATOR");
  if (path == nullptr || path[0] == '\0') path = QLX_EMU_DEFAULT_PATH;
  void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    std::fprintf(stderr, "qlx: cannot load the instruction emulator %s: %s\n", path, dlerror());
    return;
  }
  auto install = reinterpret_cast<int (*)(void)>(dlsym(h, "qlxemu_install"));
  if (install == nullptr || install() != 0) {
    std::fprintf(stderr, "qlx: instruction emulator %s did not install\n", path);
    return;
  }
  // The key-management instructions execute only when the profile has
  // them; their self-test flags come from the profile too.
  const MachineProfile *p = qlx::plat::Profile();
  if (p != nullptr && p->maker_ulv) {
    auto enable = reinterpret_cast<int (*)(unsigned)>(dlsym(h, "qlxemu_ulv_enable"));
    const unsigned flags = (p->ulv_zf ? 1u : 0u) | (p->ulv_cf ? 2u : 0u);
    if (enable == nullptr || enable(flags) != 0)
      std::fprintf(stderr, "qlx: instruction emulator %s cannot run the key-management instructions\n", path);
  }
  g_emu_loaded.store(1, std::memory_order_release);
}

bool WantsEmulator(const MachineProfile &p) {
  return ((p.maker_sm3 || p.maker_sm4) && !p.maker_leaf_only) || p.maker_ulv;
}

const MachineProfile *SimProfile() {
  const MachineProfile *p = qlx::plat::Profile();
  if (p != nullptr && WantsEmulator(*p)) std::call_once(g_emu_once, LoadEmulator);
  return p;
}

std::mutex g_rd_mu;
std::vector<uint64_t> g_rd_words;
size_t g_rd_pos = 0;
size_t g_rd_fail = 0;
std::atomic<bool> g_rd_scripted{false};

__attribute__((target("rdrnd"))) int RealRdrand(uint64_t *out) {
  unsigned long long v;
  if (_rdrand64_step(&v) == 0) return 0;
  *out = v;
  return 1;
}

__attribute__((target("rdrnd"))) int RealRdrand32(uint32_t *out) {
  unsigned int v;
  if (_rdrand32_step(&v) == 0) return 0;
  *out = v;
  return 1;
}

// Scripted draws (tests): -1 when no script answers this draw, else 0
// (a scripted failure) or 1 with the script's next word in *out.
int ScriptedDraw(uint64_t *out) {
  if (!g_rd_scripted.load(std::memory_order_acquire)) return -1;
  std::lock_guard<std::mutex> lk(g_rd_mu);
  if (g_rd_fail > 0) {
    --g_rd_fail;
    return 0;
  }
  if (g_rd_pos < g_rd_words.size()) {
    *out = g_rd_words[g_rd_pos++];
    return 1;
  }
  return -1;
}

// The instruction is there: a simulated machine's profile is asked on every
// draw; the real processor's bit cannot change, so it is probed once per
// process (CPUID traps to the hypervisor in a guest and would dominate each
// draw).
bool RdrandPresent() {
  if (SimProfile() != nullptr) return qlx_plat_cpu_has(QLX_CPU_RDRAND) != 0;
  static std::atomic<int> real_has{-1};  // relaxed: a racing probe stores the same value
  int has = real_has.load(std::memory_order_relaxed);
  if (has < 0) {
    uint32_t r[4];
    RealCpuid(1, 0, r);
    has = static_cast<int>((r[2] >> 30) & 1);
    real_has.store(has, std::memory_order_relaxed);
  }
  return has != 0;
}

}  // namespace

extern "C" void qlx_plat_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t r[4]) {
  const MachineProfile *p = SimProfile();
  if (p != nullptr) {
    SimCpuid(*p, leaf, subleaf, r);
  } else {
    RealCpuid(leaf, subleaf, r);
  }
}

extern "C" uint64_t qlx_plat_xgetbv(uint32_t index) {
  uint32_t r[4];
  RealCpuid(1, 0, r);
  if (!(r[2] & (1u << 27))) return 0;
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
  uint64_t v = (static_cast<uint64_t>(hi) << 32) | lo;
  const MachineProfile *p = SimProfile();
  if (p != nullptr && index == 0) {
    if (p->feature_mask >> QLX_CPU_OS_ZMM & 1) v &= ~0xE0ULL;
    if (p->feature_mask >> QLX_CPU_OS_YMM & 1) v &= ~0xE4ULL;
  }
  return v;
}

extern "C" int qlx_plat_cpu_has(qlx_cpu_feature f) {
  if (f < 0 || f >= QLX_CPU_FEATURE_COUNT) return 0;
  uint32_t r[4];
  if (f == QLX_CPU_OS_YMM || f == QLX_CPU_OS_ZMM) {
    uint64_t x = qlx_plat_xgetbv(0);
    return f == QLX_CPU_OS_YMM ? (x & 0x6) == 0x6 : (x & 0xE6) == 0xE6;
  }
  const FeatureBit &b = kBits[f];
  if (b.leaf >= QLX_CPU_MAKER_LEAF_BASE) {
    qlx_plat_cpuid(QLX_CPU_MAKER_LEAF_BASE, 0, r);
    if (r[0] < b.leaf) return 0;
  } else {
    qlx_plat_cpuid(0, 0, r);
    if (r[0] < b.leaf) return 0;
  }
  qlx_plat_cpuid(b.leaf, 0, r);
  return (r[b.reg] >> b.bit) & 1;
}

extern "C" const char *qlx_plat_cpu_feature_name(qlx_cpu_feature f) {
  if (f < 0 || f >= QLX_CPU_FEATURE_COUNT) return "";
  return kBits[f].name;
}

// The answer cannot change while the machine stays the same, and on a
// real guest each CPUID traps to the hypervisor (microseconds, on every
// operation's migration check): kept as (generation << 1 | bit), asked
// again only after a test switched machines.
extern "C" int qlx_plat_is_guest(void) {
  static std::atomic<uint64_t> cached{0};  // generation 0 never matches
  const uint64_t gen = qlx::plat::ProfileGeneration();
  const uint64_t c = cached.load(std::memory_order_relaxed);
  if ((c >> 1) == gen) return static_cast<int>(c & 1);
  uint32_t r[4];
  qlx_plat_cpuid(1, 0, r);
  const uint64_t bit = (r[2] >> 31) & 1;
  cached.store(gen << 1 | bit, std::memory_order_relaxed);
  return static_cast<int>(bit);
}

extern "C" int qlx_plat_rdrand64(uint64_t *out) {
  const int scripted = ScriptedDraw(out);
  if (scripted >= 0) return scripted;
  if (!RdrandPresent()) return 0;
  return RealRdrand(out);
}

extern "C" int qlx_plat_rdrand32(uint32_t *out) {
  uint64_t w = 0;
  const int scripted = ScriptedDraw(&w);
  if (scripted >= 0) {
    if (scripted == 1) *out = static_cast<uint32_t>(w);
    return scripted;
  }
  if (!RdrandPresent()) return 0;
  return RealRdrand32(out);
}

extern "C" void qlx_plat_rdrand_script(const uint64_t *words, size_t n, size_t nfail) {
  std::lock_guard<std::mutex> lk(g_rd_mu);
  g_rd_words.assign(words, words + (words ? n : 0));
  g_rd_pos = 0;
  g_rd_fail = nfail;
  g_rd_scripted.store(n > 0 || nfail > 0, std::memory_order_release);
}

extern "C" int qlx_plat_cpu_emulator_loaded(void) {
  SimProfile();
  return g_emu_loaded.load(std::memory_order_acquire);
}
