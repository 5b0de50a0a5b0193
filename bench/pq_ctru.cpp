// CTRU-768 timings: microseconds per key generation, encryption and
// decryption, beside OpenSSL's X25519 key generation and key agreement and
// RSA-2048 OAEP encryption/decryption in the same run (printed as ratios
// after the table).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "qlx_ctru.h"

namespace {

// Each benchmark sets up its keys and inputs first and then times one operation in its loop. The
// CTRU rows share Keys, which couples a fresh key pair with a context set up for it, while the
// OpenSSL rows get their keys from keygen and make a new EVP_PKEY_CTX for each operation. Collect
// records CPU times by benchmark name during the run, and main then looks the names up in pairs to
// print the ratios.
struct Keys {
  uint8_t sk[CTRU_SK_BYTES];
  uint8_t pk[CTRU_PK_BYTES];
  CTRU_PKEY_CTX ctx{};
  Keys() {
    size_t sl = 0, pl = 0;
    // The checks short-circuit in the order the calls depend on each other: set_key needs both the
    // generated lengths and an initialised context. A failure aborts the program, so no row can
    // show timings taken without a usable key.
    if (qlx_sw_ctru_gen_keypair(CTRU_N, sk, &sl, pk, &pl) != 0 || qlx_sw_ctru_akcipher_init(&ctx, CTRU_N) != 0 ||
        qlx_sw_ctru_set_key(&ctx, sk, sl, pk, pl) != 0)
      std::abort();
  }
  ~Keys() { qlx_sw_ctru_akcipher_cleanup(&ctx); }
};

void BM_ctru_keygen(benchmark::State &st) {
  uint8_t sk[CTRU_SK_BYTES], pk[CTRU_PK_BYTES];
  size_t sl = 0, pl = 0;
  for (auto _ : st) benchmark::DoNotOptimize(qlx_sw_ctru_gen_keypair(CTRU_N, sk, &sl, pk, &pl));
}

void BM_ctru_encrypt(benchmark::State &st) {
  Keys k;
  uint8_t msg[CTRU_MSG_BYTES] = {1, 2, 3}, ct[CTRU_CT_BYTES];
  size_t len = 0;
  for (auto _ : st) benchmark::DoNotOptimize(qlx_sw_ctru_akcipher_encrypt(&k.ctx, msg, sizeof msg, ct, &len));
}

void BM_ctru_encrypt_seeded(benchmark::State &st) {
  Keys k;
  uint8_t msg[CTRU_MSG_BYTES] = {1, 2, 3}, ct[CTRU_CT_BYTES];
  size_t len = 0;
  // With the seed fixed, every iteration works on the same key, message and seed.
  const ctru_seed_t seed{0x1234, 0x5678};
  for (auto _ : st)
    benchmark::DoNotOptimize(qlx_sw_ctru_akcipher_encrypt_with_seed(&k.ctx, msg, sizeof msg, ct, &len, &seed));
}

void BM_ctru_decrypt(benchmark::State &st) {
  Keys k;
  uint8_t msg[CTRU_MSG_BYTES] = {1, 2, 3}, ct[CTRU_CT_BYTES], out[CTRU_MSG_BYTES];
  size_t ct_len = 0, msg_len = 0;
  // The ciphertext is made once, outside the timing. Without the abort, a failed encryption would
  // leave the loop timing decryption of a buffer with no valid ciphertext.
  if (qlx_sw_ctru_akcipher_encrypt(&k.ctx, msg, sizeof msg, ct, &ct_len) != 0) std::abort();
  for (auto _ : st) benchmark::DoNotOptimize(qlx_sw_ctru_akcipher_decrypt(&k.ctx, ct, ct_len, out, &msg_len));
}

// Returns a new key that the caller must free. In the X25519 key generation row the timing
// therefore includes making and freeing the context as well as the key itself.
EVP_PKEY *keygen(int id) {
  EVP_PKEY *k = nullptr;
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_id(id, nullptr);
  EVP_PKEY_keygen_init(c);
  // The size can only be set between keygen_init and keygen. 2048 bits make a 256-byte modulus,
  // which is why the buffers in rsa_op hold 256 bytes.
  if (id == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_keygen_bits(c, 2048);
  EVP_PKEY_keygen(c, &k);
  EVP_PKEY_CTX_free(c);
  return k;
}

void BM_openssl_x25519_keygen(benchmark::State &st) {
  for (auto _ : st) {
    EVP_PKEY *k = keygen(EVP_PKEY_X25519);
    benchmark::DoNotOptimize(k);
    EVP_PKEY_free(k);
  }
}

void BM_openssl_x25519_derive(benchmark::State &st) {
  EVP_PKEY *a = keygen(EVP_PKEY_X25519), *b = keygen(EVP_PKEY_X25519);
  uint8_t out[32];
  for (auto _ : st) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(a, nullptr);
    // Derive reads len as the room in out and overwrites it with the secret's length, so it is set
    // again for each iteration.
    size_t len = sizeof out;
    EVP_PKEY_derive_init(c);
    EVP_PKEY_derive_set_peer(c, b);
    EVP_PKEY_derive(c, out, &len);
    EVP_PKEY_CTX_free(c);
  }
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
}

// Runs one direction of RSA per call, chosen by enc. The ciphertext for decryption is prepared
// before the loop in both cases and is used only when enc is false.
void rsa_op(benchmark::State &st, bool enc) {
  EVP_PKEY *k = keygen(EVP_PKEY_RSA);
  uint8_t msg[48] = {7}, ct[256], out[256];
  size_t ctlen = sizeof ct;
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
  EVP_PKEY_encrypt_init(c);
  // Padding belongs to the context, not the key, so each new context must select OAEP after its
  // init call; otherwise the PKCS #1 v1.5 default would apply.
  EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_encrypt(c, ct, &ctlen, msg, sizeof msg);
  EVP_PKEY_CTX_free(c);
  for (auto _ : st) {
    EVP_PKEY_CTX *d = EVP_PKEY_CTX_new(k, nullptr);
    size_t len = sizeof out;
    if (enc) {
      EVP_PKEY_encrypt_init(d);
      EVP_PKEY_CTX_set_rsa_padding(d, RSA_PKCS1_OAEP_PADDING);
      EVP_PKEY_encrypt(d, out, &len, msg, sizeof msg);
    } else {
      EVP_PKEY_decrypt_init(d);
      EVP_PKEY_CTX_set_rsa_padding(d, RSA_PKCS1_OAEP_PADDING);
      EVP_PKEY_decrypt(d, out, &len, ct, ctlen);
    }
    EVP_PKEY_CTX_free(d);
  }
  EVP_PKEY_free(k);
}
void BM_openssl_rsa2048_oaep_encrypt(benchmark::State &st) { rsa_op(st, true); }
void BM_openssl_rsa2048_oaep_decrypt(benchmark::State &st) { rsa_op(st, false); }

BENCHMARK(BM_ctru_keygen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ctru_encrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ctru_encrypt_seeded)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ctru_decrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_openssl_x25519_keygen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_openssl_x25519_derive)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_openssl_rsa2048_oaep_encrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_openssl_rsa2048_oaep_decrypt)->Unit(benchmark::kMicrosecond);

/* keeps each run's CPU time per iteration so ratios can be printed */
class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> us;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &r : runs)
      if (r.iterations > 0) us[r.benchmark_name()] = r.GetAdjustedCPUTime(); /* in the run's unit: us */
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Returns 0 for a benchmark that did not run, for example one excluded by a filter.
  auto get = [&](const char *n) {
    auto it = rep.us.find(n);
    return it == rep.us.end() ? 0.0 : it->second;
  };
  // The first two strings must equal the registered function names exactly; a renamed benchmark
  // would lose its ratio without any message.
  const struct {
    const char *ours, *theirs, *label;
  } ratios[] = {
      {"BM_ctru_keygen", "BM_openssl_x25519_keygen", "ctru keygen / OpenSSL X25519 keygen"},
      {"BM_ctru_encrypt", "BM_openssl_x25519_derive", "ctru encrypt / OpenSSL X25519 derive"},
      {"BM_ctru_decrypt", "BM_openssl_x25519_derive", "ctru decrypt / OpenSSL X25519 derive"},
      {"BM_ctru_encrypt", "BM_openssl_rsa2048_oaep_encrypt", "ctru encrypt / OpenSSL RSA-2048 OAEP encrypt"},
      {"BM_ctru_decrypt", "BM_openssl_rsa2048_oaep_decrypt", "ctru decrypt / OpenSSL RSA-2048 OAEP decrypt"},
  };
  for (const auto &r : ratios) {
    const double a = get(r.ours), b = get(r.theirs);
    // Both times are in microseconds, so the unit cancels: 50 us against 25 us prints 2.000,
    // meaning the CTRU operation takes twice as long.
    if (a > 0 && b > 0) std::printf("ratio %-48s %8.3f  (%.1f us vs %.1f us)\n", r.label, a / b, a, b);
  }
  benchmark::Shutdown();
  return 0;
}
