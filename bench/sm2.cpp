// bench_sm2: software SM2 sign, verify, encrypt and decrypt (32-byte
// messages) against OpenSSL 3.0's SM2 in the same run, one thread. After the
// runs it prints operations per second and the ratio to OpenSSL for each.
// Verification is measured twice: with one key (after its second use a
// thread keeps a table of the key's multiples) and cycling through 64
// keys (no key comes back soon enough to get a table), each beside
// OpenSSL doing the same. Signing and decryption are also timed with a
// low-weight and with a random private key, printed side by side: the
// constant-time code gives both the same speed.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qlx_sm2.h"
#include "soft/pk/sm2/sm2_field_vt.h"
#include "soft/pk/sm2/sm2_internal.h"

namespace {

struct Keys {
  uint8_t d[32], pub[64];
  EVP_PKEY *pkey = nullptr;
  Keys() {
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    BIGNUM *priv = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &priv);
    BN_bn2binpad(priv, d, 32);
    BN_free(priv);
    uint8_t enc[65];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, enc, sizeof enc, &len);
    memcpy(pub, enc + 1, 64);
  }
};

Keys &K() {
  static Keys k;
  return k;
}

struct Ctx {
  QLX_SM2_AKCIPHER_CTX c{};
  Ctx() {
    qlx_sw_sm2_akcipher_init(&c);
    memcpy(c.d_key, K().d, 32);
    memcpy(c.e_key, K().pub, 64);
  }
  ~Ctx() { qlx_sw_sm2_akcipher_cleanup(&c); }
};

void OursSign(benchmark::State &st) {
  Ctx c;
  uint8_t e[32], sig[64];
  RAND_bytes(e, 32);
  size_t n = 64;
  for (auto _ : st) {
    if (qlx_sw_sm2_akcipher_sign(&c.c, e, 32, sig, &n) != 0) st.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig);
  }
  st.SetItemsProcessed(st.iterations());
}

void OursVerify(benchmark::State &st) {
  Ctx c;
  uint8_t e[32], sig[64];
  RAND_bytes(e, 32);
  size_t n = 64;
  qlx_sw_sm2_akcipher_sign(&c.c, e, 32, sig, &n);
  for (auto _ : st) {
    if (qlx_sw_sm2_akcipher_verify(&c.c, e, 32, sig, 64) != 0) st.SkipWithError("verify failed");
  }
  st.SetItemsProcessed(st.iterations());
}

// 64 key pairs, each with a signature of its own digest, made by OpenSSL.
struct ManyKeys {
  static constexpr int kCount = 64;
  EVP_PKEY *pkey[kCount];
  uint8_t pub[kCount][64], e[kCount][32], raw[kCount][64], der[kCount][80];
  size_t der_len[kCount];
  ManyKeys() {
    for (int i = 0; i < kCount; ++i) {
      pkey[i] = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
      uint8_t enc[65];
      size_t len = 0;
      EVP_PKEY_get_octet_string_param(pkey[i], OSSL_PKEY_PARAM_PUB_KEY, enc, sizeof enc, &len);
      memcpy(pub[i], enc + 1, 64);
      RAND_bytes(e[i], 32);
      EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(pkey[i], nullptr);
      der_len[i] = sizeof der[i];
      EVP_PKEY_sign_init(c);
      EVP_PKEY_sign(c, der[i], &der_len[i], e[i], 32);
      EVP_PKEY_CTX_free(c);
      // DER SEQUENCE { INTEGER r, INTEGER s } -> r || s, 32 bytes each.
      const uint8_t *p = der[i];
      ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len[i]));
      BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw[i], 32);
      BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw[i] + 32, 32);
      ECDSA_SIG_free(sig);
    }
  }
};

ManyKeys &MK() {
  static ManyKeys k;
  return k;
}

void OursVerifyManyKeys(benchmark::State &st) {
  Ctx c;
  ManyKeys &mk = MK();
  int i = 0;
  for (auto _ : st) {
    memcpy(c.c.e_key, mk.pub[i], 64);
    if (qlx_sw_sm2_akcipher_verify(&c.c, mk.e[i], 32, mk.raw[i], 64) != 0)
      st.SkipWithError("verify failed");
    i = (i + 1) % ManyKeys::kCount;
  }
  st.SetItemsProcessed(st.iterations());
}

void OursEncrypt(benchmark::State &st) {
  Ctx c;
  uint8_t m[32], out[128];
  RAND_bytes(m, 32);
  for (auto _ : st) {
    size_t n = sizeof out;
    if (qlx_sw_sm2_akcipher_encrypt(&c.c, m, 32, out, &n) != 0) st.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations());
}

void OursDecrypt(benchmark::State &st) {
  Ctx c;
  uint8_t m[32], ct[128], out[32];
  RAND_bytes(m, 32);
  size_t cl = sizeof ct;
  qlx_sw_sm2_akcipher_encrypt(&c.c, m, 32, ct, &cl);
  for (auto _ : st) {
    size_t n = sizeof out;
    if (qlx_sw_sm2_akcipher_decrypt(&c.c, ct, cl, out, &n) != 0) st.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations());
}

// Signing and decryption timed with a low-weight private key (three bits
// set) and with a random one: constant time in d makes them equal.
struct KeyCase {
  uint8_t d[32], pub[64], ct[128];
  size_t ct_len = sizeof ct;
  explicit KeyCase(bool low_weight) {
    uint64_t dl[4] = {0, 0, 0, 0};
    if (low_weight) {
      dl[0] = 1;
      dl[1] = 1ULL << 36;
      dl[3] = 1ULL << 8;
    } else {
      RAND_bytes(reinterpret_cast<unsigned char *>(dl), sizeof dl);
      dl[3] >>= 1;
    }
    sm2_jpoint P;
    sm2_point_mul_base(&P, dl, 4);
    uint64_t x[4], y[4];
    (void)qlx::sm2::ToAffine(&P, x, y);
    qlx::sm2::StoreBE32(d, dl);
    qlx::sm2::StoreBE32(pub, x);
    qlx::sm2::StoreBE32(pub + 32, y);
    QLX_SM2_AKCIPHER_CTX c{};
    qlx_sw_sm2_akcipher_init(&c);
    memcpy(c.e_key, pub, 64);
    uint8_t m[32];
    RAND_bytes(m, 32);
    qlx_sw_sm2_akcipher_encrypt(&c, m, 32, ct, &ct_len);
    qlx_sw_sm2_akcipher_cleanup(&c);
  }
};

// Alternate: a and b run alternately (the order swapped every round, so
// that a change of machine load hits both), each call timed on its own;
// med and p10 receive the median and tenth-percentile times (the latter:
// the calls least disturbed by other work) in nanoseconds, a first.
template <typename A, typename B>
void Alternate(A a, B b, int rounds, double med[2], double p10[2]) {
  std::vector<double> t[2];
  for (int i = 0; i < rounds; ++i) {
    for (int j = 0; j < 2; ++j) {
      int which = (i + j) & 1;
      auto t0 = std::chrono::steady_clock::now();
      if (which == 0) {
        a();
      } else {
        b();
      }
      auto t1 = std::chrono::steady_clock::now();
      t[which].push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
  }
  for (int w = 0; w < 2; ++w) {
    std::sort(t[w].begin(), t[w].end());
    med[w] = t[w][t[w].size() / 2];
    p10[w] = t[w][t[w].size() / 10];
  }
}

void PrintPair(const char *name, const double med[2], const double p10[2]) {
  std::printf("%-14s %14.0f %14.0f %7.2f%% %12.0f %12.0f %7.2f%%\n", name, med[0], med[1],
              100.0 * (med[0] - med[1]) / med[1], p10[0], p10[1],
              100.0 * (p10[0] - p10[1]) / p10[1]);
}

void PrintKeyWeightPairs() {
  // One context per key, as a caller keeps one per key (the context keeps
  // the key's inverse); a warm-up round leaves each key's first use out.
  static KeyCase lw(true), rk(false);
  static Ctx cl, cr;
  memcpy(cl.c.d_key, lw.d, 32);
  memcpy(cr.c.d_key, rk.d, 32);
  uint8_t e[32], sig[64], out[32];
  RAND_bytes(e, 32);
  auto sign = [&](QLX_SM2_AKCIPHER_CTX *c) {
    size_t n = 64;
    if (qlx_sw_sm2_akcipher_sign(c, e, 32, sig, &n) != 0) std::printf("sign failed\n");
  };
  auto decrypt = [&](QLX_SM2_AKCIPHER_CTX *c, const KeyCase &kc) {
    size_t n = sizeof out;
    if (qlx_sw_sm2_akcipher_decrypt(c, kc.ct, kc.ct_len, out, &n) != 0)
      std::printf("decrypt failed\n");
  };
  double med[2], p10[2];
  std::printf("\n%-14s %14s %14s %8s %12s %12s %8s\n", "private key", "low weight ns",
              "random ns", "differ", "low p10 ns", "random p10", "differ");
  auto sl = [&] { sign(&cl.c); };
  auto sr = [&] { sign(&cr.c); };
  Alternate(sl, sr, 20, med, p10);
  Alternate(sl, sr, 6000, med, p10);
  PrintPair("Sign", med, p10);
  Alternate([&] { decrypt(&cl.c, lw); }, [&] { decrypt(&cr.c, rk); }, 3000, med, p10);
  PrintPair("Decrypt", med, p10);
  std::printf("(alternated single calls: medians, and tenth percentiles)\n");
}

// PrintAlternatedRatios: ours and OpenSSL called alternately, one call
// each, so that both see the same machine load; speed ratios of the
// medians and of the tenth percentiles.
void PrintAlternatedRatios() {
  Ctx c;
  // osig stays the signature that the verification row checks and oct the
  // ciphertext that the decryption row opens (its DER length varies from
  // one encryption to the next); the signing and encryption rows write
  // into scratch buffers.
  uint8_t e[32], sig[64], m[32], ct[128], out[64], osig[80], scratch[80], oct[256],
      oscratch[256], oout[64];
  RAND_bytes(e, 32);
  RAND_bytes(m, 32);
  size_t n = 64, cl = sizeof ct, ol = sizeof osig, ocl = sizeof oct;
  qlx_sw_sm2_akcipher_sign(&c.c, e, 32, sig, &n);
  qlx_sw_sm2_akcipher_encrypt(&c.c, m, 32, ct, &cl);
  EVP_PKEY_CTX *oc = EVP_PKEY_CTX_new(K().pkey, nullptr);
  EVP_PKEY_sign_init(oc);
  EVP_PKEY_sign(oc, osig, &ol, e, 32);
  EVP_PKEY_encrypt_init(oc);
  EVP_PKEY_encrypt(oc, oct, &ocl, m, 32);
  struct Row {
    const char *name;
    std::function<void()> ours, theirs;
    int rounds;
  } rows[] = {
      {"Sign",
       [&] { qlx_sw_sm2_akcipher_sign(&c.c, e, 32, sig, &n); },
       [&] {
         size_t l = sizeof scratch;
         EVP_PKEY_sign_init(oc);
         EVP_PKEY_sign(oc, scratch, &l, e, 32);
       },
       600},
      {"Verify", [&] { qlx_sw_sm2_akcipher_verify(&c.c, e, 32, sig, 64); },
       [&] {
         EVP_PKEY_verify_init(oc);
         EVP_PKEY_verify(oc, osig, ol, e, 32);
       },
       600},
      {"Encrypt",
       [&] {
         size_t l = sizeof ct;
         qlx_sw_sm2_akcipher_encrypt(&c.c, m, 32, ct, &l);
       },
       [&] {
         size_t l = sizeof oscratch;
         EVP_PKEY_encrypt_init(oc);
         EVP_PKEY_encrypt(oc, oscratch, &l, m, 32);
       },
       400},
      {"Decrypt",
       [&] {
         size_t l = sizeof out;
         qlx_sw_sm2_akcipher_decrypt(&c.c, ct, cl, out, &l);
       },
       [&] {
         size_t l = sizeof oout;
         EVP_PKEY_decrypt_init(oc);
         EVP_PKEY_decrypt(oc, oout, &l, oct, ocl);
       },
       400},
  };
  std::printf("\n%-14s %12s %12s %8s %12s %12s %8s   (alternated single calls)\n", "op",
              "ours ns", "openssl ns", "ratio", "ours p10", "openssl p10", "ratio");
  for (auto &r : rows) {
    double med[2], p10[2];
    Alternate(r.ours, r.theirs, r.rounds, med, p10);
    std::printf("%-14s %12.0f %12.0f %7.1fx %12.0f %12.0f %7.1fx\n", r.name, med[0], med[1],
                med[1] / med[0], p10[0], p10[1], p10[1] / p10[0]);
  }
  EVP_PKEY_CTX_free(oc);
}

void OpensslSign(benchmark::State &st) {
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(K().pkey, nullptr);
  EVP_PKEY_sign_init(c);
  uint8_t e[32], sig[80];
  RAND_bytes(e, 32);
  for (auto _ : st) {
    size_t n = sizeof sig;
    if (EVP_PKEY_sign(c, sig, &n, e, 32) != 1) st.SkipWithError("sign failed");
  }
  EVP_PKEY_CTX_free(c);
  st.SetItemsProcessed(st.iterations());
}

void OpensslVerify(benchmark::State &st) {
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(K().pkey, nullptr);
  EVP_PKEY_sign_init(c);
  uint8_t e[32], sig[80];
  RAND_bytes(e, 32);
  size_t n = sizeof sig;
  EVP_PKEY_sign(c, sig, &n, e, 32);
  EVP_PKEY_verify_init(c);
  for (auto _ : st) {
    if (EVP_PKEY_verify(c, sig, n, e, 32) != 1) st.SkipWithError("verify failed");
  }
  EVP_PKEY_CTX_free(c);
  st.SetItemsProcessed(st.iterations());
}

void OpensslVerifyManyKeys(benchmark::State &st) {
  ManyKeys &mk = MK();
  EVP_PKEY_CTX *c[ManyKeys::kCount];
  for (int k = 0; k < ManyKeys::kCount; ++k) {
    c[k] = EVP_PKEY_CTX_new(mk.pkey[k], nullptr);
    EVP_PKEY_verify_init(c[k]);
  }
  int i = 0;
  for (auto _ : st) {
    if (EVP_PKEY_verify(c[i], mk.der[i], mk.der_len[i], mk.e[i], 32) != 1)
      st.SkipWithError("verify failed");
    i = (i + 1) % ManyKeys::kCount;
  }
  for (EVP_PKEY_CTX *x : c) EVP_PKEY_CTX_free(x);
  st.SetItemsProcessed(st.iterations());
}

void OpensslEncrypt(benchmark::State &st) {
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(K().pkey, nullptr);
  EVP_PKEY_encrypt_init(c);
  uint8_t m[32], out[256];
  RAND_bytes(m, 32);
  for (auto _ : st) {
    size_t n = sizeof out;
    if (EVP_PKEY_encrypt(c, out, &n, m, 32) != 1) st.SkipWithError("encrypt failed");
  }
  EVP_PKEY_CTX_free(c);
  st.SetItemsProcessed(st.iterations());
}

void OpensslDecrypt(benchmark::State &st) {
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(K().pkey, nullptr);
  EVP_PKEY_encrypt_init(c);
  uint8_t m[32], ct[256], out[64];
  RAND_bytes(m, 32);
  size_t cl = sizeof ct;
  EVP_PKEY_encrypt(c, ct, &cl, m, 32);
  EVP_PKEY_decrypt_init(c);
  for (auto _ : st) {
    size_t n = sizeof out;
    if (EVP_PKEY_decrypt(c, out, &n, ct, cl) != 1) st.SkipWithError("decrypt failed");
  }
  EVP_PKEY_CTX_free(c);
  st.SetItemsProcessed(st.iterations());
}

// Building blocks, for locating time (no OpenSSL counterpart).
void KernelMontMul(benchmark::State &st) {
  uint64_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
  for (auto _ : st) {
    _mont_mul_asm(a, a, b);
    benchmark::DoNotOptimize(a);
  }
}

// Four independent products per iteration: throughput rather than latency.
void KernelMontMulX4(benchmark::State &st) {
  uint64_t a[4][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 1, 2, 3}, {4, 5, 6, 7}}, b[4] = {5, 6, 7, 8};
  for (auto _ : st) {
    for (auto &x : a) _mont_mul_asm(x, x, b);
    benchmark::DoNotOptimize(a);
  }
}

// The loose-form product and square of the verification path (latency).
void KernelVtMul(benchmark::State &st) {
  uint64_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
  for (auto _ : st) {
    qlx::sm2::vt_mul(a, a, b);
    benchmark::DoNotOptimize(a);
  }
}

void KernelVtSqr(benchmark::State &st) {
  uint64_t a[4] = {1, 2, 3, 4};
  for (auto _ : st) {
    qlx::sm2::vt_sqr(a, a);
    benchmark::DoNotOptimize(a);
  }
}

void KernelInvModP(benchmark::State &st) {
  uint64_t a[4] = {0x123456789abcdefULL, 2, 3, 4}, r[5];
  int len;
  for (auto _ : st) {
    uint64_t t[4] = {a[0], a[1], a[2], a[3]};
    sm2_mp_inv_mod(r, &len, t, 4, sm2p);
    a[0] ^= r[0] | 1;
  }
}

void PointMulBase(benchmark::State &st) {
  uint64_t k[4];
  RAND_bytes(reinterpret_cast<unsigned char *>(k), sizeof k);
  k[3] >>= 1;
  sm2_jpoint r;
  for (auto _ : st) {
    sm2_point_mul_base(&r, k, 4);
    k[0] += r.X.limb[0];
  }
}

void PointMul(benchmark::State &st) {
  uint64_t k[4];
  RAND_bytes(reinterpret_cast<unsigned char *>(k), sizeof k);
  k[3] >>= 1;
  sm2_jpoint g;
  uint64_t one[4] = {1, 0, 0, 0};
  sm2_point_mul_base(&g, one, 1);
  sm2_mp P[2] = {};
  memcpy(P[0].limb, g.X.limb, 32);
  memcpy(P[1].limb, g.Y.limb, 32);
  sm2_jpoint r;
  for (auto _ : st) {
    sm2_point_mul(&r, k, 4, P);
    k[0] += r.X.limb[0];
  }
}

// The verification core: s*G + t*P and the x check, variable time.
void PointDoubleMul(benchmark::State &st) {
  uint64_t s[4], t[4], w[4] = {1, 2, 3, 4};
  RAND_bytes(reinterpret_cast<unsigned char *>(s), sizeof s);
  RAND_bytes(reinterpret_cast<unsigned char *>(t), sizeof t);
  s[3] >>= 1;
  t[3] >>= 1;
  sm2_jpoint g;
  uint64_t one[4] = {1, 0, 0, 0}, gx[4], gy[4];
  sm2_point_mul_base(&g, one, 1);
  memcpy(gx, g.X.limb, 32);
  memcpy(gy, g.Y.limb, 32);
  int valid = 0;
  for (auto _ : st) {
    valid += qlx::sm2::VerifyDoubleMul(s, t, gx, gy, w);
    ++t[0];
  }
  benchmark::DoNotOptimize(valid);
}

BENCHMARK(KernelMontMul);
BENCHMARK(KernelMontMulX4);
BENCHMARK(KernelVtMul);
BENCHMARK(KernelVtSqr);
BENCHMARK(KernelInvModP);
BENCHMARK(PointMulBase);
BENCHMARK(PointMul);
BENCHMARK(PointDoubleMul);
BENCHMARK(OursSign);
BENCHMARK(OpensslSign);
BENCHMARK(OursVerify);
BENCHMARK(OpensslVerify);
BENCHMARK(OursVerifyManyKeys);
BENCHMARK(OpensslVerifyManyKeys);
BENCHMARK(OursEncrypt);
BENCHMARK(OpensslEncrypt);
BENCHMARK(OursDecrypt);
BENCHMARK(OpensslDecrypt);


// Console output plus a record of operations per second per benchmark:
// one figure per repetition, the median of them in the summary (so that
// --benchmark_repetitions=5 reports median ratios).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::vector<double>> rates;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      double t = r.GetAdjustedRealTime();  // in the run's time unit
      double sec = t / benchmark::GetTimeUnitMultiplier(r.time_unit);
      if (sec > 0) rates[r.run_name.function_name].push_back(1.0 / sec);

    }
    ConsoleReporter::ReportRuns(runs);
  }
  bool Median(const std::string &name, double *out) const {
    auto it = rates.find(name);
    if (it == rates.end() || it->second.empty()) return false;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    *out = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return true;
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n%-14s %14s %14s %8s   (medians over repetitions)\n", "op", "ours ops/s",
              "openssl ops/s", "ratio");
  for (const char *op : {"Sign", "Verify", "VerifyManyKeys", "Encrypt", "Decrypt"}) {
    double a = 0, b = 0;
    if (!rep.Median(std::string("Ours") + op, &a) || !rep.Median(std::string("Openssl") + op, &b))
      continue;
    std::printf("%-14s %14.0f %14.0f %7.1fx\n", op, a, b, a / b);
  }
  std::printf("(targets: Sign at least 40x OpenSSL in the same run; Encrypt and Decrypt keep\n"
              " their ratios; Verify unchanged; low-weight and random keys within 1%%)\n");
  PrintAlternatedRatios();
  PrintKeyWeightPairs();
  if (FILE *f = std::fopen("/proc/loadavg", "r")) {
    char line[128] = {};
    if (std::fgets(line, sizeof line, f)) std::printf("load average at the end: %s", line);
    std::fclose(f);
  }
  benchmark::Shutdown();
  return 0;
}
