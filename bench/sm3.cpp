// Software SM3 speed beside OpenSSL 3.0 (EVP sm3) and libgcrypt
// (GCRY_MD_SM3), in one run, with the ratios printed at the end:
// single stream on 16 KiB messages, 4/8/16 lanes (aggregate), the
// SM3-instruction-free front end, and HMAC-SM3 of 64-byte messages.
#include <benchmark/benchmark.h>
#include <gcrypt.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qlx_sm3.h"
#include "soft/sm3/sm3_internal.h"

namespace {

// Bytes per message or lane in the non-HMAC benchmarks, so their byte rates compare directly.
// 16384 bytes are 256 SM3 blocks of 64 bytes; padding adds a 257th.
constexpr size_t kMsg = 16 * 1024;

// Input shared by the benchmarks, built on the first call. Each caller fetches it before its timed
// loop, so the fill is never measured. It holds sixteen messages end to end plus 64 bytes, 262208
// in all; lane 15 of a 16-lane run starts at 245760 and ends at 262144, inside the buffer.
const std::vector<uint8_t> &Data() {
  static const std::vector<uint8_t> d = [] {
    std::vector<uint8_t> v(kMsg * 16 + 64);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
    return v;
  }();
  return d;
}

// Init, update and final all run inside the timed loop, so the figure includes state setup and the
// padding block, while the rate counts message bytes alone. DoNotOptimize keeps the compiler from
// dropping a digest nobody reads.
void SingleQlx(benchmark::State &st) {
  const auto &d = Data();
  uint8_t md[32];
  for (auto _ : st) {
    sm3_ctx_t s;
    qlx_avx_sm3_init(&s);
    qlx_avx_sm3_update(&s, d.data(), kMsg);
    qlx_avx_sm3_final(&s, md);
    benchmark::DoNotOptimize(md);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kMsg));
}

void SingleQlxFrontEnd(benchmark::State &st) {
  const auto &d = Data();
  uint8_t md[32];
  // One context serves the whole run: init restarts it on every pass, and cleanup happens once
  // after the loop, outside the timing.
  QLX_SM3_DIGEST_CTX c{};
  for (auto _ : st) {
    qlx_sw_sm3_digest_init(&c);
    qlx_sw_sm3_digest_update(&c, d.data(), kMsg);
    qlx_sw_sm3_digest_final(&c, md);
    benchmark::DoNotOptimize(md);
  }
  qlx_sw_sm3_digest_cleanup(&c);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kMsg));
}

void SinglePortable(benchmark::State &st) {
  const auto &d = Data();
  uint8_t md[32];
  for (auto _ : st) {
    sm3_plain_ctx_t s;
    _sm3_init(&s);
    _sm3_update(&s, d.data(), kMsg);
    // The digest comes first and the context second here, the reverse of the other final calls.
    _sm3_final(md, &s);
    benchmark::DoNotOptimize(md);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kMsg));
}

void SingleOpenSsl(benchmark::State &st) {
  const auto &d = Data();
  uint8_t md[32];
  unsigned int len = 0;
  const EVP_MD *sm3 = EVP_sm3();
  // The context is allocated once and reused. EVP_DigestFinal_ex leaves it allocated, so the next
  // EVP_DigestInit_ex can start a new message without paying for a new context.
  EVP_MD_CTX *c = EVP_MD_CTX_new();
  for (auto _ : st) {
    EVP_DigestInit_ex(c, sm3, nullptr);
    EVP_DigestUpdate(c, d.data(), kMsg);
    EVP_DigestFinal_ex(c, md, &len);
    benchmark::DoNotOptimize(md);
  }
  EVP_MD_CTX_free(c);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kMsg));
}

void SingleGcrypt(benchmark::State &st) {
  const auto &d = Data();
  uint8_t md[32];
  for (auto _ : st) {
    // One call covers setup, hashing and the final block, so there is no handle to keep. It relies
    // on main having initialised libgcrypt before the benchmarks run.
    gcry_md_hash_buffer(GCRY_MD_SM3, md, d.data(), kMsg);
    benchmark::DoNotOptimize(md);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kMsg));
}

// Hashes kLanes different messages per pass, lane i reading the 16 KiB slice that starts at kMsg *
// i. The pointer arrays are filled once, before timing. The rate is the sum over the lanes:
// Lanes<8> counts 131072 bytes a pass, so a ratio of 8 against SingleQlx would mean eight messages
// in the time of one.
template <uint16_t kLanes>
void Lanes(benchmark::State &st) {
  const auto &d = Data();
  sm3_ctx_t s[kLanes];
  sm3_ctx_t *ctx[kLanes];
  const uint8_t *in[kLanes];
  uint8_t out[kLanes][32];
  uint8_t *md[kLanes];
  for (uint16_t i = 0; i < kLanes; ++i) {
    ctx[i] = &s[i];
    in[i] = d.data() + kMsg * i;
    md[i] = out[i];
  }
  for (auto _ : st) {
    qlx_avx_sm3_init_ops(ctx, kLanes);
    qlx_avx_sm3_update_ops(ctx, in, kMsg, kLanes);
    qlx_avx_sm3_final_ops(ctx, md, kLanes);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kMsg * kLanes));
}

// The AVX2-only 8-lane kernel, called directly (the operations pick the
// AVX-512VL build where it exists): 257 blocks per lane, the work of one
// 16 KiB message with its padding block.
void Lanes8Avx2Kernel(benchmark::State &st) {
  const auto &d = Data();
  // The chaining values start at zero and carry over from pass to pass. The output is therefore
  // not a message digest; only the compression work matters here.
  uint32_t dig[8][8] = {};
  uint32_t *digs[8];
  const uint8_t *in[8];
  for (int i = 0; i < 8; ++i) {
    digs[i] = dig[i];
    in[i] = d.data() + kMsg * i;
  }
  for (auto _ : st) {
    // The extra block is read from the bytes after each lane's slice. For lane 7 that is offset
    // 131072 to 131136, still well inside Data().
    qlx_sm3_compress_blocks_8parl_avx2(digs, in, kMsg / 64 + 1);
    benchmark::DoNotOptimize(dig);
  }
  // Counts 256 blocks per lane although 257 are compressed. The Lanes runs also leave their
  // padding block out of the rate, so the figures stay comparable.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kMsg * 8));
}

void Burst16(benchmark::State &st) {
  const auto &d = Data();
  QLX_SM3_DIGEST_CTX c{};
  // All sixteen requests point at this one context. It is initialised once and the same request
  // array is resubmitted on every pass, so neither setup is in the figure, unlike in
  // SingleQlxFrontEnd.
  qlx_sw_sm3_digest_init(&c);
  sm3_burst_req reqs[16] = {};
  uint8_t out[16][32];
  for (int i = 0; i < 16; ++i) {
    reqs[i].ctx = &c;
    reqs[i].data = d.data() + kMsg * i;
    reqs[i].len = kMsg;
    reqs[i].md = out[i];
  }
  for (auto _ : st) {
    qlx_sw_sm3_digest_burst(reqs, 16);
    benchmark::DoNotOptimize(out);
  }
  qlx_sw_sm3_digest_cleanup(&c);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kMsg * 16));
}

// Key of all the HMAC benchmarks. At 32 bytes it is shorter than SM3's 64-byte block, so HMAC pads
// it and needs no extra hash of the key.
const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Keying is inside the loop, as it is in HmacOpenSsl and HmacGcrypt, so an operation means a
// complete keyed MAC. For 64 bytes that is five compressions: key pad, message and padding for the
// inner hash, then key pad and padded digest for the outer one. The rate is in items, not bytes.
void HmacQlx(benchmark::State &st) {
  const auto &d = Data();
  uint8_t md[32];
  QLX_SM3_DIGEST_CTX c{};
  for (auto _ : st) {
    qlx_sw_sm3_hmac_digest_init(&c, kKey, sizeof kKey);
    qlx_sw_sm3_hmac_digest_update(&c, d.data(), 64);
    qlx_sw_sm3_hmac_digest_final(&c, md);
    benchmark::DoNotOptimize(md);
  }
  qlx_sw_sm3_hmac_digest_cleanup(&c);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void HmacQlxBurst16(benchmark::State &st) {
  const auto &d = Data();
  QLX_SM3_DIGEST_CTX c{};
  // The key is set once, before timing, while HmacOpenSsl sets it for each message. The ratio
  // between the two therefore includes the saving from reusing the key as well as the gain from
  // batching.
  qlx_sw_sm3_hmac_digest_init(&c, kKey, sizeof kKey);
  sm3_burst_req reqs[16] = {};
  uint8_t out[16][32];
  for (int i = 0; i < 16; ++i) {
    reqs[i].ctx = &c;
    reqs[i].data = d.data() + 64 * i;
    reqs[i].len = 64;
    reqs[i].md = out[i];
  }
  for (auto _ : st) {
    qlx_sw_sm3_hmac_digest_burst(reqs, 16);
    benchmark::DoNotOptimize(out);
  }
  qlx_sw_sm3_hmac_digest_cleanup(&c);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * 16));
}

void HmacOpenSsl(benchmark::State &st) {
  const auto &d = Data();
  uint8_t md[32];
  unsigned int len = 0;
  for (auto _ : st) {
    HMAC(EVP_sm3(), kKey, sizeof kKey, d.data(), 64, md, &len);
    benchmark::DoNotOptimize(md);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void HmacGcrypt(benchmark::State &st) {
  const auto &d = Data();
  uint8_t md[32];
  gcry_md_hd_t h;
  gcry_md_open(&h, GCRY_MD_SM3, GCRY_MD_FLAG_HMAC);
  for (auto _ : st) {
    gcry_md_reset(h);
    gcry_md_setkey(h, kKey, sizeof kKey);
    gcry_md_write(h, d.data(), 64);
    // gcry_md_read finishes the MAC and returns a pointer into the handle, so the result is copied
    // out before the next reset overwrites it.
    std::memcpy(md, gcry_md_read(h, GCRY_MD_SM3), 32);
    benchmark::DoNotOptimize(md);
  }
  gcry_md_close(h);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

BENCHMARK(SingleQlx);
BENCHMARK(SingleQlxFrontEnd);
BENCHMARK(SinglePortable);
BENCHMARK(SingleOpenSsl);
BENCHMARK(SingleGcrypt);
// The explicit names are the strings main passes to Ratio. If one changes on one side only, its
// ratio line silently disappears.
BENCHMARK(Lanes<4>)->Name("Lanes4");
BENCHMARK(Lanes<8>)->Name("Lanes8");
BENCHMARK(Lanes<16>)->Name("Lanes16");
BENCHMARK(Lanes8Avx2Kernel);
BENCHMARK(Burst16);
BENCHMARK(HmacQlx);
BENCHMARK(HmacQlxBurst16);
BENCHMARK(HmacOpenSsl);
BENCHMARK(HmacGcrypt);

// Keeps each run's rate so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Holds bytes per second for the hash benchmarks and items per second for the HMAC ones, so only
  // entries of the same kind may be divided.
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      // With repetitions, the median stands for the benchmark.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      // The function name carries no "_median" suffix, so plain runs and the median share a key.
      // The library reports aggregates after the plain runs, so the median is the value that
      // stays.
      const std::string name = r.run_name.function_name;
      auto b = r.counters.find("bytes_per_second");
      auto i = r.counters.find("items_per_second");
      if (b != r.counters.end()) rate[name] = b->second;
      else if (i != r.counters.end()) rate[name] = i->second;
    }
  }
};

void Ratio(const std::map<std::string, double> &r, const char *what, const char *a, const char *b) {
  auto x = r.find(a), y = r.find(b);
  // A benchmark left out by a filter has no entry; its line is skipped, and so is a division by
  // zero.
  if (x == r.end() || y == r.end() || y->second == 0) return;
  std::printf("%-44s %8.2fx  (%s / %s)\n", what, x->second / y->second, a, b);
}

}  // namespace

int main(int argc, char **argv) {
  // libgcrypt wants the version check before other calls, then the notice that initialisation is
  // complete. Both must precede the benchmarks that use it.
  gcry_check_version(nullptr);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  // Repetitions of the different benchmarks run interleaved in random
  // order unless the caller says otherwise: on a shared machine the load
  // then weighs on every figure alike, and the ratios of the medians stay
  // meaningful (run with --benchmark_repetitions=5 or more).
  std::vector<char *> args(argv, argv + argc);
  // Compares only the 38 characters of the flag's name, so both "=true" and "=false" count as the
  // caller's choice.
  bool interleave_given = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0) interleave_given = true;
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  if (!interleave_given) args.push_back(interleave);
  int n = static_cast<int>(args.size());
  // Initialize removes the flags it recognises from the array and lowers n, so n must already
  // count the added flag.
  benchmark::Initialize(&n, args.data());
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const auto &r = rep.rate;
  std::printf("\nRatios (16 KiB messages; HMAC: 64-byte messages, operations/s)\n");
  Ratio(r, "single stream vs libgcrypt (target >= 1.0)", "SingleQlx", "SingleGcrypt");
  Ratio(r, "single stream vs OpenSSL (target >= 1.2)", "SingleQlx", "SingleOpenSsl");
  Ratio(r, "16 lanes aggregate vs single (target >= 8)", "Lanes16", "SingleQlx");
  Ratio(r, "8 lanes aggregate vs single (target >= 3.5)", "Lanes8", "SingleQlx");
  Ratio(r, "8 lanes AVX2-only vs single (target >= 3.5)", "Lanes8Avx2Kernel", "SingleQlx");
  Ratio(r, "4 lanes aggregate vs single", "Lanes4", "SingleQlx");
  Ratio(r, "burst of 16 vs single", "Burst16", "SingleQlx");
  Ratio(r, "HMAC front end vs OpenSSL HMAC", "HmacQlx", "HmacOpenSsl");
  Ratio(r, "HMAC front end vs libgcrypt HMAC", "HmacQlx", "HmacGcrypt");
  Ratio(r, "HMAC burst of 16 vs OpenSSL HMAC", "HmacQlxBurst16", "HmacOpenSsl");
  for (const char *n : {"HmacQlx", "HmacQlxBurst16", "HmacOpenSsl", "HmacGcrypt"}) {
    auto it = r.find(n);
    if (it != r.end()) std::printf("%-44s %12.0f ops/s\n", n, it->second);
  }
  benchmark::Shutdown();
  return 0;
}
