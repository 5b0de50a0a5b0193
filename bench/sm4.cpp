// bench_sm4: software SM4 and SM4-GCM beside OpenSSL 3.0 and libgcrypt on
// 16 KiB buffers, with the ratios printed after the run.
#include <benchmark/benchmark.h>
#include <gcrypt.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "qlx_sm4.h"
#include "soft/ghash/ghash.h"
#include "soft/sm4/internal.h"
#include "soft/sm4/sm4_single.h"

namespace {

// A whole number of 16-byte SM4 blocks, 1024 of them, so the block modes need no padding and
// output is as long as input.
constexpr size_t kLen = 16384;
// XTS takes two 16-byte keys and so needs all 32 bytes; SM4 in the other modes has a 16-byte key
// and uses the first half.
const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Times one mode of the library's cipher. A negative pin512 leaves the CPU probe to decide, and 0
// pins AVX-512 off. The pin is process-wide state, so it is set before the context is initialised
// and dropped again at the end; otherwise the next benchmark would run on the wrong path.
void run_qlx(benchmark::State &st, unsigned alg, unsigned enc, int pin512) {
  qlx::sm4::reset_probes_for_test();
  if (pin512 >= 0) qlx::sm4::pin_avx512_for_test(pin512);
  QLX_SM4_CIPHER_CTX c{};
  qlx_sw_sm4_cipher_init(&c, kKey, alg, enc);
  std::vector<uint8_t> in(kLen, 7), out(kLen);
  uint8_t iv[16] = {0};
  for (auto _ : st) {
    // The IV sits between output and input in the argument list. It is not reset between passes,
    // so each call starts from whatever the previous one left in it.
    qlx_sw_sm4_cipher_do_cipher(&c, out.data(), iv, in.data(), kLen);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kLen));
  qlx_sw_sm4_cipher_cleanup(&c);
  qlx::sm4::reset_probes_for_test();
}

void BM_qlx_ecb(benchmark::State &st) { run_qlx(st, QLX_CRYPTO_CIPHER_SM4_ECB, 1, -1); }
void BM_qlx_ctr(benchmark::State &st) { run_qlx(st, QLX_CRYPTO_CIPHER_SM4_CTR, 1, -1); }
void BM_qlx_cbc_enc(benchmark::State &st) { run_qlx(st, QLX_CRYPTO_CIPHER_SM4_CBC, 1, -1); }
// CBC encryption with the AVX-512/GFNI probe pinned off: on GFNI machines
// the AES-NI one-stream loop instead of the GFNI serial kernel.
void BM_qlx_cbc_enc_table(benchmark::State &st) { run_qlx(st, QLX_CRYPTO_CIPHER_SM4_CBC, 1, 0); }
void BM_qlx_cfb_enc(benchmark::State &st) { run_qlx(st, QLX_CRYPTO_CIPHER_SM4_CFB, 1, -1); }
void BM_qlx_ofb(benchmark::State &st) { run_qlx(st, QLX_CRYPTO_CIPHER_SM4_OFB, 1, -1); }

// The AES-NI one-stream CBC loop in each encoding the host runs (the mode
// function runs the widest), called directly on one 16 KiB buffer.
using SerialFn = void (*)(const uint32_t *, uint8_t *, const uint8_t *, uint8_t *, size_t);
// Times one kernel without the mode function's dispatch. The probes are reset first so that a pin
// from another benchmark cannot influence runs(). If the host lacks the instructions, the function
// returns before the loop, because executing them would fault. Such a run records no byte rate,
// and main then leaves its ratio out.
void run_serial(benchmark::State &st, int (*runs)(), SerialFn fn) {
  qlx::sm4::reset_probes_for_test();
  if (!runs()) {
    st.SkipWithError("encoding not available on this host");
    return;
  }
  sm4_key_t k{};
  qlx_avx_sm4_set_key(&k, kKey);
  std::vector<uint8_t> in(kLen, 7), out(kLen);
  uint8_t iv[16] = {0};
  for (auto _ : st) {
    // The last argument counts blocks, not bytes: 16384 / 16 = 1024. Key expansion is done before
    // the loop and stays out of the figure.
    fn(k.rkey_enc, out.data(), in.data(), iv, kLen / 16);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kLen));
}
void BM_qlx_cbc_enc_aesni_sse(benchmark::State &st) {
  run_serial(st, qlx::sm4::cpu_has_aesni_sbox, qlx::sm4::aesni_sse_cbc_encrypt);
}
void BM_qlx_cbc_enc_aesni_avx(benchmark::State &st) {
  run_serial(st, qlx::sm4::cpu_has_aesni_avx, qlx::sm4::aesni_avx_cbc_encrypt);
}
void BM_qlx_cbc_enc_aesni_avx512(benchmark::State &st) {
  run_serial(st, qlx::sm4::cpu_has_aesni_avx512vl, qlx::sm4::aesni_avx512_cbc_encrypt);
}
// The input is a constant fill, not real ciphertext. That does not matter for speed, since CBC
// decryption without padding accepts any whole blocks.
void BM_qlx_cbc_dec(benchmark::State &st) { run_qlx(st, QLX_CRYPTO_CIPHER_SM4_CBC, 0, -1); }
void BM_qlx_xts(benchmark::State &st) { run_qlx(st, QLX_CRYPTO_CIPHER_SM4_XTS, 1, -1); }
// Pinning the probe to 0 measures the path used without AVX-512, which main sets against
// libgcrypt.
void BM_qlx_ctr_avx2(benchmark::State &st) { run_qlx(st, QLX_CRYPTO_CIPHER_SM4_CTR, 1, 0); }
void BM_qlx_ecb_avx2(benchmark::State &st) { run_qlx(st, QLX_CRYPTO_CIPHER_SM4_ECB, 1, 0); }

void BM_qlx_gcm(benchmark::State &st) {
  std::vector<uint8_t> in(kLen, 7), out(kLen);
  uint8_t iv[12] = {0}, aad[16] = {0};
  QLX_SM4_GCM_CTX c{};
  // The key is given once, before timing. Inside the loop the key argument is null and only the IV
  // is passed, to begin a new message.
  qlx_sw_sm4_gcm_init_key(&c, kKey, iv, 1);
  for (auto _ : st) {
    qlx_sw_sm4_gcm_init_key(&c, nullptr, iv, 1);
    // A null output marks the 16 bytes as associated data, which must come before the payload. The
    // call with both pointers null and length 0 ends the message. The rate counts only the 16 KiB
    // payload, so these calls weigh on it as overhead.
    qlx_sw_sm4_gcm_cipher(&c, nullptr, aad, 16);
    qlx_sw_sm4_gcm_cipher(&c, out.data(), in.data(), kLen);
    qlx_sw_sm4_gcm_cipher(&c, nullptr, nullptr, 0);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kLen));
  qlx_sw_sm4_gcm_cleanup(&c);
}

void BM_qlx_ghash(benchmark::State &st) {
  uint64_t H[2] = {0x66e94bd4ef8a2c3bull, 0x884cfa59ca342b2eull}, tab[16][2];
  qlx_gcm_init_clmul(tab, H);
  std::vector<uint8_t> in(kLen, 7);
  // The accumulator is carried from pass to pass, so each call depends on the result of the one
  // before. The table derived from H is built once, outside the loop.
  uint8_t xi[16] = {0};
  for (auto _ : st) {
    qlx_gcm_ghash_clmul(xi, tab, in.data(), kLen);
    benchmark::DoNotOptimize(xi);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kLen));
}

// Encrypts 32 independent CBC streams at once, each with its own key schedule, IV and buffers. CBC
// encryption is serial within a stream, so running streams side by side is how it gains from wide
// registers. The rate is the total, 32 * 16384 = 524288 bytes a pass.
void BM_qlx_cbc_enc_32lanes(benchmark::State &st) {
  std::vector<sm4_key_t> keys(32);
  std::vector<std::vector<uint8_t>> in(32, std::vector<uint8_t>(kLen, 3)), out(32, std::vector<uint8_t>(kLen)),
      iv(32, std::vector<uint8_t>(16, 0));
  sm4_key_t *kp[32];
  uint8_t *op[32], *ivp[32];
  const uint8_t *ip[32];
  for (int j = 0; j < 32; ++j) {
    uint8_t k[16];
    // The value wraps at 256, so keys differ for lanes 0 to 15 and then repeat: lane 16 gets 16 *
    // 16 = 256, which becomes 0, as in lane 0.
    for (int b = 0; b < 16; ++b) k[b] = static_cast<uint8_t>(j * 16 + b);
    qlx_avx_sm4_set_key(&keys[j], k);
    kp[j] = &keys[j], op[j] = out[j].data(), ip[j] = in[j].data(), ivp[j] = iv[j].data();
  }
  for (auto _ : st) {
    qlx_avx_sm4_cbc_encrypt_ops(kp, op, ip, ivp, kLen, 32);
    benchmark::DoNotOptimize(op[0]);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kLen * 32));
}

// The key and IV are set once, and every pass continues the same stream, so the counter or
// chaining value carries over. Padding is off and the input is whole blocks, so each update yields
// all 16384 bytes and no final call is needed.
void run_ossl(benchmark::State &st, const EVP_CIPHER *cipher) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  uint8_t iv[16] = {0};
  EVP_EncryptInit_ex(c, cipher, nullptr, kKey, iv);
  EVP_CIPHER_CTX_set_padding(c, 0);
  std::vector<uint8_t> in(kLen, 7), out(kLen);
  int n = 0;
  for (auto _ : st) {
    EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(kLen));
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kLen));
  EVP_CIPHER_CTX_free(c);
}
void BM_ossl_ecb(benchmark::State &st) { run_ossl(st, EVP_sm4_ecb()); }
void BM_ossl_ctr(benchmark::State &st) { run_ossl(st, EVP_sm4_ctr()); }
void BM_ossl_cbc_enc(benchmark::State &st) { run_ossl(st, EVP_sm4_cbc()); }
void BM_ossl_cfb_enc(benchmark::State &st) { run_ossl(st, EVP_sm4_cfb128()); }
void BM_ossl_ofb(benchmark::State &st) { run_ossl(st, EVP_sm4_ofb()); }

void run_gcry(benchmark::State &st, int mode) {
  // main does not initialise libgcrypt, so this has to come before the first handle is opened.
  gcry_check_version(nullptr);
  gcry_cipher_hd_t h;
  gcry_cipher_open(&h, GCRY_CIPHER_SM4, mode, 0);
  gcry_cipher_setkey(h, kKey, 16);
  uint8_t iv[16] = {0};
  std::vector<uint8_t> in(kLen, 7), out(kLen);
  for (auto _ : st) {
    if (mode == GCRY_CIPHER_MODE_CTR) gcry_cipher_setctr(h, iv, 16);
    // GCM needs a fresh IV for each message, because taking the tag ends the previous one. The IV
    // is the first 12 bytes of the array, and all 16 bytes double as associated data, the same
    // amount BM_qlx_gcm uses.
    if (mode == GCRY_CIPHER_MODE_GCM) {
      gcry_cipher_setiv(h, iv, 12);
      gcry_cipher_authenticate(h, iv, 16);
    }
    gcry_cipher_encrypt(h, out.data(), kLen, in.data(), kLen);
    if (mode == GCRY_CIPHER_MODE_GCM) {
      uint8_t tag[16];
      // Reading the tag completes the authentication, so it belongs in the timed loop, like the
      // closing call in BM_qlx_gcm.
      gcry_cipher_gettag(h, tag, 16);
    }
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kLen));
  gcry_cipher_close(h);
}
void BM_gcry_ecb(benchmark::State &st) { run_gcry(st, GCRY_CIPHER_MODE_ECB); }
void BM_gcry_ctr(benchmark::State &st) { run_gcry(st, GCRY_CIPHER_MODE_CTR); }
void BM_gcry_gcm(benchmark::State &st) { run_gcry(st, GCRY_CIPHER_MODE_GCM); }
void BM_gcry_cbc_enc(benchmark::State &st) { run_gcry(st, GCRY_CIPHER_MODE_CBC); }

BENCHMARK(BM_qlx_ecb);
BENCHMARK(BM_qlx_ctr);
BENCHMARK(BM_qlx_gcm);
BENCHMARK(BM_qlx_ghash);
BENCHMARK(BM_qlx_cbc_enc);
BENCHMARK(BM_qlx_cbc_enc_table);
BENCHMARK(BM_qlx_cbc_enc_aesni_sse);
BENCHMARK(BM_qlx_cbc_enc_aesni_avx);
BENCHMARK(BM_qlx_cbc_enc_aesni_avx512);
BENCHMARK(BM_qlx_cfb_enc);
BENCHMARK(BM_qlx_ofb);
BENCHMARK(BM_qlx_cbc_dec);
BENCHMARK(BM_qlx_xts);
BENCHMARK(BM_qlx_ecb_avx2);
BENCHMARK(BM_qlx_ctr_avx2);
BENCHMARK(BM_qlx_cbc_enc_32lanes);
BENCHMARK(BM_ossl_ecb);
BENCHMARK(BM_ossl_ctr);
BENCHMARK(BM_ossl_cbc_enc);
BENCHMARK(BM_ossl_cfb_enc);
BENCHMARK(BM_ossl_ofb);
BENCHMARK(BM_gcry_ecb);
BENCHMARK(BM_gcry_ctr);
BENCHMARK(BM_gcry_gcm);
BENCHMARK(BM_gcry_cbc_enc);

// Console output plus a record of bytes per second by name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by the full reported name. With repetitions the map therefore holds both "BM_qlx_ecb"
  // and "BM_qlx_ecb_median", and main chooses between them.
  std::map<std::string, double> bps;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) bps[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // With --benchmark_repetitions the medians are used.
  auto get = [&](const std::string &n) {
    // Falls back from the median to the plain run, then to 0 for a benchmark that was filtered out
    // or skipped.
    auto it = rep.bps.find(n + "_median");
    if (it != rep.bps.end()) return it->second;
    it = rep.bps.find(n);
    return it != rep.bps.end() ? it->second : 0.0;
  };
  auto r = [&](const char *a, const char *b) {
    double x = get(a), y = get(b);
    // Prints only when both rates exist, which also prevents division by zero. With x = 2e9 and y
    // = 5e8 the line shows 4.00x and 2000 MB/s, the speed of the first name.
    if (x > 0 && y > 0) std::printf("  %-26s / %-18s = %7.2fx  (%.0f MB/s)\n", a, b, x / y, x / 1e6);
  };
  std::printf("\nratios (16 KiB buffers):\n");
  r("BM_qlx_ecb", "BM_ossl_ecb");
  r("BM_qlx_ctr", "BM_ossl_ctr");
  r("BM_qlx_ctr", "BM_gcry_ctr");
  // Both sides are this library: GCM encrypts in counter mode, so the ratio shows what
  // authentication costs on top.
  r("BM_qlx_gcm", "BM_qlx_ctr");
  r("BM_qlx_gcm", "BM_gcry_gcm");
  r("BM_qlx_ctr_avx2", "BM_gcry_ctr");
  r("BM_qlx_ecb_avx2", "BM_gcry_ecb");
  r("BM_qlx_cbc_enc", "BM_ossl_cbc_enc");
  r("BM_qlx_cbc_enc_table", "BM_ossl_cbc_enc");
  r("BM_qlx_cbc_enc_aesni_sse", "BM_ossl_cbc_enc");
  r("BM_qlx_cbc_enc_aesni_avx", "BM_ossl_cbc_enc");
  r("BM_qlx_cbc_enc_aesni_avx512", "BM_ossl_cbc_enc");
  r("BM_qlx_cfb_enc", "BM_ossl_cfb_enc");
  r("BM_qlx_ofb", "BM_ossl_ofb");
  r("BM_qlx_cbc_enc", "BM_gcry_cbc_enc");
  // Compares the total of 32 streams with a single OpenSSL stream.
  r("BM_qlx_cbc_enc_32lanes", "BM_ossl_cbc_enc");
  benchmark::Shutdown();
  return 0;
}
