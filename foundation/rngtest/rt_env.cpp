// The battery's environment: per-length constants, the shifted copies and
// the one pass over a sample that collects the counts of the frequency,
// block-frequency, poker, runs, longest-run and forward cumulative-sums
// tests.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "foundation/rngtest/rt_env.h"
#include "foundation/rngtest/rt_internal.h"

namespace {

// Holds the record the tests share and fills it in two stages. rt_env_init derives the constants
// for one length and allocates the copy buffers; rt_scan_sample then clears the per-sample tail,
// rebuilds the copies when n is a multiple of 64, and walks the bytes once using per-byte tables.
// A scan needs a successful init first, because it checks nbytes against the record. The sample is
// kept by pointer, so the caller's buffer must outlive the tests that read it.
rt_test_env g_env;

constexpr double kLongRunProbLong[7] = {0.086632, 0.208201, 0.248419, 0.193913,
                                        0.121458, 0.068011, 0.073366};
constexpr double kLongRunProbShort[6] = {0.1174, 0.243, 0.2494, 0.1752, 0.1027, 0.1124};
constexpr double kLcProb[7] = {0.010417, 0.03125, 0.125, 0.5, 0.25, 0.0625, 0.020833};

bool IsLong(uint32_t n) { return n == RT_BITS_MILLION || n == RT_BITS_MEBI; }

// Runs-distribution classes: the largest i >= 1 with (n + 3 - i) / 2^(i+2)
// >= 5; 0 when i = 1 already fails, -1 when (n + 3) / 4 < 5.
int32_t RunsClasses(uint32_t n) {
  const double nn = n;
  if ((nn + 3) / 4 < 5) return -1;
  int32_t k = 0;
  // For n = 20,000, i = 9 gives 19,994 / 2,048 = 9.8 and passes, while i = 10 gives 19,993 / 4,096
  // = 4.9 and stops the loop, so the result is 9.
  for (int32_t i = 1; i < 62; ++i) {
    if ((nn + 3 - i) / std::ldexp(1.0, i + 2) < 5) break;
    k = i;
  }
  return k;
}

// rt_env_init_for_lc: the 64 page-aligned shifted-copy buffers.
bool rt_env_init_for_lc(rt_test_env *env) {
  const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
  // aligned_alloc wants a size that is a multiple of the alignment. With 4,096-byte pages, 125,000
  // bytes round up to 126,976.
  const size_t size = (env->nbytes + page - 1) / page * page;
  for (auto &buf : env->shifted) {
    buf = static_cast<uint8_t *>(std::aligned_alloc(page, size));
    // Buffers obtained before the failure stay in the record; rt_env_init frees them.
    if (buf == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "out of memory\n");
      return false;
    }
    std::memset(buf, 0, size);
  }
  return true;
}

void FreeCopies(rt_test_env *env) {
  for (auto &buf : env->shifted) {
    std::free(buf);
    buf = nullptr;
  }
}

// ReverseBitsInBytes: each byte of w with its bit order reversed.
uint64_t ReverseBitsInBytes(uint64_t w) {
  // Swaps neighbouring bits, then pairs, then nibbles: 0x01 becomes 0x02, 0x08 and finally 0x80.
  w = ((w >> 1) & 0x5555555555555555ULL) | ((w & 0x5555555555555555ULL) << 1);
  w = ((w >> 2) & 0x3333333333333333ULL) | ((w & 0x3333333333333333ULL) << 2);
  return ((w >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((w & 0x0F0F0F0F0F0F0F0FULL) << 4);
}

void StoreBE(uint8_t *p, uint64_t w) {
  w = __builtin_bswap64(w);
  std::memcpy(p, &w, 8);
}

}  // namespace

extern "C" {

// Each macro level puts two more bits in front, adding 0, 1, 1 or 2 ones for 00, 01, 10 and 11;
// entry 255 is 2 + 2 + 2 + 2 = 8.
const uint8_t g_byte_one_count[256] = {
#define QLX_B2(n) n, n + 1, n + 1, n + 2
#define QLX_B4(n) QLX_B2(n), QLX_B2(n + 1), QLX_B2(n + 1), QLX_B2(n + 2)
#define QLX_B6(n) QLX_B4(n), QLX_B4(n + 1), QLX_B4(n + 1), QLX_B4(n + 2)
    QLX_B6(0), QLX_B6(1), QLX_B6(1), QLX_B6(2)
#undef QLX_B6
#undef QLX_B4
#undef QLX_B2
};

rt_test_env *get_rt_inst(void) { return &g_env; }

void rt_env_fini(void) { FreeCopies(&g_env); }

int rt_env_init(unsigned n) {
  rt_test_env *env = &g_env;
  // Must come before the memset, which would otherwise wipe the only pointers to the old buffers
  // and leak them.
  FreeCopies(env);
  std::memset(env, 0, sizeof *env);
  if (n != RT_BITS_SHORT && !IsLong(n)) {
    QLX_LOG(QLX_LOG_ERR, "unsupported sequence length %u\n", n);
    return 0;
  }
  env->n = n;
  env->nbytes = n / 8;
  env->sqrt_n = std::sqrt(static_cast<double>(n));
  env->sqrt_2n = std::sqrt(static_cast<double>(2 * n));
  env->rd_k = RunsClasses(n);
  if (IsLong(n)) {
    // The integer division counts complete blocks only: 1,048,576 bits give 104, the same number
    // rt_scan_sample measures.
    for (int i = 0; i < 7; ++i) env->lr_expected[i] = (n / 10000) * kLongRunProbLong[i];
  } else {
    // The seventh entry keeps the 0 from the memset, and ChiSquare skips classes with no positive
    // expectation.
    for (int i = 0; i < 6; ++i) env->lr_expected[i] = (n / 128) * kLongRunProbShort[i];
  }
  env->matrix_count = n / 1024;
  env->rank_expected[0] = env->matrix_count * 0.2888;
  env->rank_expected[1] = env->matrix_count * 0.5776;
  env->rank_expected[2] = env->matrix_count * 0.1336;
  env->lc_offset[0] = -250.0;
  env->lc_offset[1] = -500.0;
  if (!rt_env_init_for_lc(env)) {
    QLX_LOG(QLX_LOG_ERR, "rt_env_init_for_lc fail\n");
    FreeCopies(env);
    return 0;
  }
  for (int i = 0; i < 7; ++i) {
    env->lc_expected_500[i] = (n / 500) * kLcProb[i];
    env->lc_expected_1000[i] = (n / 1000) * kLcProb[i];
  }
  env->univ_L = 7;
  env->univ_blocks = static_cast<int32_t>(n / 7);
  env->univ_Q = 1280;
  // The first univ_Q blocks are set aside; 20,000 bits give 2,857 - 1,280 = 1,577.
  env->univ_K = env->univ_blocks - env->univ_Q;
  env->univ_c = 0.5857142857142856 +
                8.571428571428571 * std::pow(static_cast<double>(env->univ_K), -0.42857142857142855) / 15;
  env->univ_scale = env->univ_c * std::sqrt(6.25 / env->univ_K);
  env->dft_threshold = std::sqrt(2.995732274 * n);
  env->dft_scale = std::sqrt(0.095 * n / 3.8);
  env->dft_n0 = 0.95 * n / 2;
  return 1;
}

void rt_build_shifted_copies(rt_test_env *env, const uint8_t *sample, unsigned nbytes) {
  if (env == nullptr || sample == nullptr || nbytes != env->nbytes || nbytes % 8 != 0 ||
      env->shifted[0] == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "no shifted copies for %u bytes\n", nbytes);
    return;
  }
  const uint64_t words = nbytes / 8;
  // W(j), copy 0's word j: the 64 bits s[n - 64 - 64j ..] with the earliest
  // in bit 0. Copy k's word j is W(j) << k with the top k bits of W(j + 1)
  // (the bits before) brought in below.
  auto w_at = [&](uint64_t j) -> uint64_t {
    // Past the start of the sample the words read as 0, which supplies the zeros shifted in before
    // s[0].
    if (j >= words) return 0;
    uint64_t raw;
    std::memcpy(&raw, sample + nbytes - 8 * (j + 1), 8);
    return ReverseBitsInBytes(raw);  // little-endian load: earliest byte lowest
  };
  uint64_t cur = w_at(0);
  for (uint64_t j = 0; j < words; ++j) {
    const uint64_t prev = w_at(j + 1);
    StoreBE(env->shifted[0] + 8 * j, cur);
    // Copy 0 is stored separately because k = 0 would make the right shift 64, which is undefined
    // for a 64-bit value.
    for (unsigned k = 1; k < RT_SHIFTED_COPIES; ++k)
      StoreBE(env->shifted[k] + 8 * j, (cur << k) | (prev >> (64 - k)));
    cur = prev;
  }
}

void rt_scan_sample(rt_test_env *env, const uint8_t *sample, unsigned nbytes) {
  if (env == nullptr) return;
  // Clears everything from sample to the end of the struct, so per-sample fields must stay behind
  // sample in the declaration. It runs before the checks, so a refused sample leaves a null
  // pointer and zero counts instead of the previous results.
  std::memset(&env->sample, 0, sizeof *env - offsetof(rt_test_env, sample));
  if (sample == nullptr || nbytes != env->nbytes || env->n == 0) {
    QLX_LOG(QLX_LOG_ERR, "sample of %u bytes for a %u-byte environment\n", nbytes, env->nbytes);
    return;
  }
  // 20,000 leaves a remainder of 32 here, so the short length gets no copies.
  if (env->n % 64 == 0 && env->shifted[0] != nullptr) rt_build_shifted_copies(env, sample, nbytes);
  env->sample = sample;

  const bool is_long = IsLong(env->n);
  const unsigned bf_bytes = is_long ? 1250 : 125;  // blocks of 10,000 or 1,000 bits
  const unsigned lr_bytes = is_long ? 1250 : 16;   // blocks of 10,000 or 128 bits
  const unsigned lr_blocks = std::min<unsigned>(nbytes / lr_bytes, RT_LONGEST_RUN_BLOCKS_MAX);
  const unsigned bf_end = nbytes / bf_bytes * bf_bytes;
  const unsigned lr_end = lr_blocks * lr_bytes;

  int32_t ones = 0, s = 0, hi = 0, lo = 0, changes = 0;
  int32_t bf_ones = 0, run = 0, best = 0;
  double bf_sum = 0.0;
  // This way the first bit never counts as a change; the 1 added to runs at the end accounts for
  // the first run.
  unsigned prev_last = sample[0] >> 7;  // the first bit continues a run of its own value
  for (unsigned i = 0; i < nbytes; ++i) {
    const unsigned v = sample[i];
    const qlx::rt::ByteWalk &w = qlx::rt::kByteWalk[v];
    ++env->pat8[v];
    // max_pre and min_pre are relative to the start of the byte, so both extremes must be updated
    // before s moves on.
    hi = std::max(hi, s + w.max_pre);
    lo = std::min(lo, s + w.min_pre);
    const int32_t c = g_byte_one_count[v];
    ones += c;
    s += 2 * c - 8;
    // XOR with each bit's predecessor marks the changes. For v = 0xF0 after a 0 bit, 0xF0 ^ 0x78 =
    // 0x88, so two changes are counted.
    changes += g_byte_one_count[(v ^ ((v >> 1) | (prev_last << 7))) & 0xFF];
    prev_last = v & 1;
    if (i < bf_end) {
      bf_ones += c;
      if ((i + 1) % bf_bytes == 0) {
        const double d = static_cast<double>(bf_ones) / (8.0 * bf_bytes) - 0.5;
        bf_sum += d * d;
        bf_ones = 0;
      }
    }
    if (i < lr_end) {
      if (v == 0xFF) {
        run += 8;
      } else {
        // A zero in the byte ends the incoming run. With run = 5 and byte 0xE1, the candidates are
        // 5 + 3 = 8 and 3, and the trailing one starts a new run of 1.
        best = std::max({best, run + w.lead1, static_cast<int32_t>(w.max1)});
        run = w.trail1;
      }
      if ((i + 1) % lr_bytes == 0) {
        // A run reaching the block's last bit has not been folded into best yet, hence the max
        // with run.
        env->longest_ones[i / lr_bytes] = std::max(best, run);
        best = run = 0;
      }
    }
  }
  // The shorter pattern counts follow from the byte histogram, so the main loop updates one table
  // only.
  for (unsigned v = 0; v < 256; ++v) {
    const uint32_t c = env->pat8[v];
    env->pat4[v >> 4] += c;
    env->pat4[v & 15] += c;
    for (int sh = 0; sh < 8; sh += 2) env->pat2[(v >> sh) & 3] += c;
  }
  env->ones = ones;
  env->walk_end = s;
  env->bf_sum = bf_sum;
  env->runs = 1 + changes;
  env->fwd_excursion = std::max(hi, -lo);
}

}  // extern "C"

namespace qlx::rt {

const std::array<ByteWalk, 256> kByteWalk = MakeByteWalk();

// NormalP is two-sided and NormalQ keeps the sign: x = 1 gives about 0.157 and 0.079, while x = -1
// gives 0.157 and 0.921.
double NormalP(double x) { return std::erfc(std::fabs(x)); }
double NormalQ(double x) { return std::erfc(x) / 2; }

}  // namespace qlx::rt
