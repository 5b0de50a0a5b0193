// bench_ossl_eng: the "qlx" engine through OpenSSL's EVP interface beside
// the library's software engines called directly and beside OpenSSL's own
// SM4, in one interleaved run on 16 KiB buffers (a simulated machine
// without a co-processor, so auto mode runs in software too), with the
// ratios printed at the end. Run with --benchmark_repetitions=5 or more.
// SM2 through the engine's public-key method (software mode, 32-byte
// digests and messages) runs beside qlx_sw_sm2_akcipher_* called directly,
// P-256 through the engine (OpenSSL's own without a co-processor) beside
// OpenSSL's own, and SM2 key generation frees and detaches the method
// data of its context itself.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/support/bench_machine.h"
#include "bench/support/interleave.h"
#include "qlx_sm2.h"
#include "qlx_sm3.h"
#include "qlx_sm4.h"

namespace {

// A multiple of SM4's 16-byte block (16384 / 16 = 1024 blocks), so a CBC row with padding off can
// process each buffer without a remainder.
constexpr size_t kLen = 16384;
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Set in main before a benchmark runs and released there after the last one. The engine rows
// borrow it and take no reference of their own by name.
ENGINE *g_engine = nullptr;

// Built on the first call and shared afterwards, so both sides of a ratio read the same bytes at
// the same address. Byte i is (i * 131 + 7) mod 256: 7, 138, 13 and so on. As 131 is odd, each run
// of 256 bytes holds every value once.
const std::vector<uint8_t> &Data() {
  static const std::vector<uint8_t> d = [] {
    std::vector<uint8_t> v(kLen);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
    return v;
  }();
  return d;
}

// EVP cipher over 16 KiB per iteration; |mode| selects the engine's mode
// first (nullptr: OpenSSL's own cipher, no engine).
void Evp(benchmark::State &st, const EVP_CIPHER *c, int enc, const char *mode) {
  ENGINE *e = mode != nullptr ? g_engine : nullptr;
  // The mode is set on the engine object, not on a cipher context, so a row in another mode may
  // have run just before; it is therefore selected here, ahead of the init. The 0 for cmd_optional
  // makes an unknown command fail instead of being ignored.
  if (mode != nullptr && ENGINE_ctrl_cmd(e, mode, 0, nullptr, nullptr, 0) != 1) {
    st.SkipWithError("mode command failed");
    return;
  }
  uint8_t iv[16] = {0};
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // Key set-up happens once, outside the timed loop. The iterations then continue one stream, with
  // the counter or chaining block carried over in ctx.
  if (EVP_CipherInit_ex(ctx, c, e, kKey, iv, enc) != 1) {
    st.SkipWithError("init failed");
    return;
  }
  // With padding on, CBC decryption would hold back the last block of each update in case it was
  // padding. Off, 16384 bytes in give 16384 bytes out on every iteration.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // The extra 16 bytes are the one block of slack EVP asks for in an update's output buffer.
  std::vector<uint8_t> out(kLen + 16);
  int n = 0;
  for (auto _ : st) {
    EVP_CipherUpdate(ctx, out.data(), &n, Data().data(), static_cast<int>(kLen));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  // Becomes the bytes_per_second counter from which RatioReporter takes this row's rate.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kLen));
}

// Counterpart of Evp without the EVP layer: same key, input and length, one init before the loop
// and one call per iteration.
void Lib(benchmark::State &st, unsigned alg, unsigned enc) {
  QLX_SM4_CIPHER_CTX c{};
  qlx_sw_sm4_cipher_init(&c, kKey, alg, enc);
  std::vector<uint8_t> out(kLen);
  uint8_t iv[16] = {0};
  for (auto _ : st) {
    qlx_sw_sm4_cipher_do_cipher(&c, out.data(), iv, Data().data(), kLen);
    benchmark::DoNotOptimize(out.data());
  }
  qlx_sw_sm4_cipher_cleanup(&c);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kLen));
}

// The function names double as the keys main looks up for the ratios. A renamed or unregistered
// row makes its ratio line disappear without an error.
void BM_eng_sw_sm4_ctr(benchmark::State &st) { Evp(st, EVP_sm4_ctr(), 1, "use_qlx_sw_sel"); }
void BM_lib_sw_sm4_ctr(benchmark::State &st) { Lib(st, QLX_CRYPTO_CIPHER_SM4_CTR, 1); }
// The input is the plain test pattern, not real ciphertext. With padding off, CBC decrypts any
// whole number of blocks, so nothing has to be encrypted first.
void BM_eng_sw_sm4_cbc_dec(benchmark::State &st) { Evp(st, EVP_sm4_cbc(), 0, "use_qlx_sw_sel"); }
void BM_lib_sw_sm4_cbc_dec(benchmark::State &st) { Lib(st, QLX_CRYPTO_CIPHER_SM4_CBC, 0); }
void BM_eng_auto_sm4_ctr(benchmark::State &st) { Evp(st, EVP_sm4_ctr(), 1, "use_qlx_auto_sel"); }
void BM_ossl_sm4_ctr(benchmark::State &st) { Evp(st, EVP_sm4_ctr(), 1, nullptr); }

void BM_eng_sw_sm3(benchmark::State &st) {
  if (ENGINE_ctrl_cmd(g_engine, "use_qlx_sw_sel", 0, nullptr, nullptr, 0) != 1) {
    st.SkipWithError("mode command failed");
    return;
  }
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  uint8_t md[32];
  unsigned int len = 0;
  // Each iteration is a whole digest, init and final included, on one reused context;
  // BM_lib_sw_sm3 has the same shape, so the pair differs in the interface alone.
  for (auto _ : st) {
    EVP_DigestInit_ex(ctx, EVP_sm3(), g_engine);
    EVP_DigestUpdate(ctx, Data().data(), kLen);
    EVP_DigestFinal_ex(ctx, md, &len);
    benchmark::DoNotOptimize(md);
  }
  EVP_MD_CTX_free(ctx);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kLen));
}

void BM_lib_sw_sm3(benchmark::State &st) {
  QLX_SM3_DIGEST_CTX c{};
  uint8_t md[32];
  for (auto _ : st) {
    qlx_sw_sm3_digest_init(&c);
    qlx_sw_sm3_digest_update(&c, Data().data(), kLen);
    qlx_sw_sm3_digest_final(&c, md);
    benchmark::DoNotOptimize(md);
  }
  qlx_sw_sm3_digest_cleanup(&c);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kLen));
}

// A fixed key on curve |nid| (d = 0x1234...).
EVP_PKEY *Key(int nid) {
  EC_KEY *ec = EC_KEY_new_by_curve_name(nid);
  BIGNUM *d = nullptr;
  // The 63 hex digits make the top byte 0x01, which keeps d below the group order of both SM2 and
  // P-256, so one constant is a valid private key on either curve. BN_hex2bn allocates the number
  // because d is null.
  BN_hex2bn(&d, "123456789ABCDEF0FEDCBA9876543210123456789ABCDEF0FEDCBA987654321");
  EC_POINT *pub = EC_POINT_new(EC_KEY_get0_group(ec));
  // The first scalar multiplies the curve's generator, so this computes pub = d * G, the public
  // key that matches d.
  EC_POINT_mul(EC_KEY_get0_group(ec), pub, d, nullptr, nullptr, nullptr);
  EC_KEY_set_private_key(ec, d);
  EC_KEY_set_public_key(ec, pub);
  EVP_PKEY *k = EVP_PKEY_new();
  // set1 takes its own reference to ec, so the local one is still freed below. The caller owns the
  // returned key.
  EVP_PKEY_set1_EC_KEY(k, ec);
  EC_POINT_free(pub);
  BN_free(d);
  EC_KEY_free(ec);
  return k;
}

enum class Op { kSign, kVerify, kEnc, kDec };

// One public-key operation on 32 bytes per iteration through EVP; |e|
// nullptr is OpenSSL's own.
void Pkey(benchmark::State &st, int nid, Op op, ENGINE *e) {
  if (e != nullptr && ENGINE_ctrl_cmd(e, "use_qlx_sw_sel", 0, nullptr, nullptr, 0) != 1) {
    st.SkipWithError("mode command failed");
    return;
  }
  EVP_PKEY *key = Key(nid);
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key, e);
  const uint8_t *in = Data().data();
  std::vector<uint8_t> sig(256), ct(256), out(256);
  size_t sig_len = sig.size(), ct_len = ct.size(), n = 0;
  // Makes the signature that kVerify checks and the ciphertext that kDec opens, both outside the
  // timed loop. Encryption is tried on the SM2 curve alone, as EC keys on P-256 have no EVP
  // encrypt operation; kEnc and kDec therefore need NID_sm2.
  bool ok = EVP_PKEY_sign_init(c) > 0 && EVP_PKEY_sign(c, sig.data(), &sig_len, in, 32) > 0 &&
            (nid != NID_sm2 || (EVP_PKEY_encrypt_init(c) > 0 && EVP_PKEY_encrypt(c, ct.data(), &ct_len, in, 32) > 0));
  // The preparation left the context in its sign or encrypt state, and EVP rejects a call that
  // doesn't match the last init, so the measured operation is initialised afresh.
  switch (op) {
    case Op::kSign: ok = ok && EVP_PKEY_sign_init(c) > 0; break;
    case Op::kVerify: ok = ok && EVP_PKEY_verify_init(c) > 0; break;
    case Op::kEnc: ok = ok && EVP_PKEY_encrypt_init(c) > 0; break;
    case Op::kDec: ok = ok && EVP_PKEY_decrypt_init(c) > 0; break;
  }
  for (auto _ : st) {
    if (!ok) break;
    // n goes in as the buffer's capacity and comes back as the length written. Without the reset,
    // a 71-byte DER signature would leave a capacity of 71 for the next call, which may need 72.
    n = out.size();
    switch (op) {
      case Op::kSign: ok = EVP_PKEY_sign(c, out.data(), &n, in, 32) > 0; break;
      // A signature that doesn't match returns 0, so it ends the run as a failure just like an
      // error does.
      case Op::kVerify: ok = EVP_PKEY_verify(c, sig.data(), sig_len, in, 32) == 1; break;
      case Op::kEnc: ok = EVP_PKEY_encrypt(c, out.data(), &n, in, 32) > 0; break;
      case Op::kDec: ok = EVP_PKEY_decrypt(c, out.data(), &n, ct.data(), ct_len) > 0; break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  if (!ok) st.SkipWithError("operation failed");
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(key);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

// The same operation on qlx_sw_sm2_akcipher_* called directly.
void LibSm2(benchmark::State &st, Op op) {
  QLX_SM2_AKCIPHER_CTX c{};
  EVP_PKEY *key = Key(NID_sm2);
  const EC_KEY *ec = EVP_PKEY_get0_EC_KEY(key);
  uint8_t pub[65];
  // Padded on the left to 32 big-endian bytes, so a key with leading zero bytes would still fill
  // d_key in the right position.
  BN_bn2binpad(EC_KEY_get0_private_key(ec), c.d_key, 32);
  EC_POINT_point2oct(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), POINT_CONVERSION_UNCOMPRESSED, pub, 65,
                     nullptr);
  // The uncompressed point is a 0x04 byte, then X and Y of 32 bytes each; e_key gets the 64
  // coordinate bytes without that prefix.
  memcpy(c.e_key, pub + 1, 64);
  const uint8_t *in = Data().data();
  uint8_t sig[64], ct[128], out[128];
  size_t sig_len = 64, ct_len = sizeof ct, n = 0;
  // Same untimed preparation as in Pkey, but these functions report success as 0 where EVP uses a
  // positive value.
  bool ok = qlx_sw_sm2_akcipher_init(&c) == 0 && qlx_sw_sm2_akcipher_sign(&c, in, 32, sig, &sig_len) == 0 &&
            qlx_sw_sm2_akcipher_encrypt(&c, in, 32, ct, &ct_len) == 0;
  for (auto _ : st) {
    if (!ok) break;
    n = sizeof out;
    switch (op) {
      case Op::kSign: ok = qlx_sw_sm2_akcipher_sign(&c, in, 32, out, &n) == 0; break;
      case Op::kVerify: ok = qlx_sw_sm2_akcipher_verify(&c, in, 32, sig, sig_len) == 0; break;
      case Op::kEnc: ok = qlx_sw_sm2_akcipher_encrypt(&c, in, 32, out, &n) == 0; break;
      case Op::kDec: ok = qlx_sw_sm2_akcipher_decrypt(&c, ct, ct_len, out, &n) == 0; break;
    }
    benchmark::DoNotOptimize(out);
  }
  if (!ok) st.SkipWithError("operation failed");
  qlx_sw_sm2_akcipher_cleanup(&c);
  EVP_PKEY_free(key);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void BM_eng_sw_sm2_sign(benchmark::State &st) { Pkey(st, NID_sm2, Op::kSign, g_engine); }
void BM_lib_sw_sm2_sign(benchmark::State &st) { LibSm2(st, Op::kSign); }
void BM_eng_sw_sm2_verify(benchmark::State &st) { Pkey(st, NID_sm2, Op::kVerify, g_engine); }
void BM_lib_sw_sm2_verify(benchmark::State &st) { LibSm2(st, Op::kVerify); }
void BM_eng_sw_sm2_enc(benchmark::State &st) { Pkey(st, NID_sm2, Op::kEnc, g_engine); }
void BM_lib_sw_sm2_enc(benchmark::State &st) { LibSm2(st, Op::kEnc); }
void BM_eng_sw_sm2_dec(benchmark::State &st) { Pkey(st, NID_sm2, Op::kDec, g_engine); }
void BM_lib_sw_sm2_dec(benchmark::State &st) { LibSm2(st, Op::kDec); }
void BM_eng_p256_sign(benchmark::State &st) { Pkey(st, NID_X9_62_prime256v1, Op::kSign, g_engine); }
void BM_ossl_p256_sign(benchmark::State &st) { Pkey(st, NID_X9_62_prime256v1, Op::kSign, nullptr); }
void BM_eng_p256_verify(benchmark::State &st) { Pkey(st, NID_X9_62_prime256v1, Op::kVerify, g_engine); }
void BM_ossl_p256_verify(benchmark::State &st) { Pkey(st, NID_X9_62_prime256v1, Op::kVerify, nullptr); }

// SM2 key generation through the engine; the benchmark frees the method
// data and detaches it before freeing the context.
void BM_eng_sm2_keygen(benchmark::State &st) {
  for (auto _ : st) {
    // Context creation and release are inside the loop, so the figure covers the whole life of a
    // key generation context.
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_id(NID_sm2, g_engine);
    EVP_PKEY *k = nullptr;
    const bool ok = c != nullptr && EVP_PKEY_keygen_init(c) > 0 &&
                    EVP_PKEY_CTX_set_ec_paramgen_curve_nid(c, NID_sm2) > 0 && EVP_PKEY_keygen(c, &k) == 1;
    if (c != nullptr) {
      // OPENSSL_free accepts null, so this also holds when the init failed early. The pointer must
      // be cleared before EVP_PKEY_CTX_free, or the context would still carry a freed address into
      // its own cleanup.
      OPENSSL_free(EVP_PKEY_CTX_get_data(c));
      EVP_PKEY_CTX_set_data(c, nullptr);
    }
    EVP_PKEY_free(k);
    EVP_PKEY_CTX_free(c);
    // Tested after the releases, so a failing iteration gives back its context and key before the
    // loop ends.
    if (!ok) {
      st.SkipWithError("key generation failed");
      break;
    }
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

BENCHMARK(BM_eng_sw_sm2_sign);
BENCHMARK(BM_lib_sw_sm2_sign);
BENCHMARK(BM_eng_sw_sm2_verify);
BENCHMARK(BM_lib_sw_sm2_verify);
BENCHMARK(BM_eng_sw_sm2_enc);
BENCHMARK(BM_lib_sw_sm2_enc);
BENCHMARK(BM_eng_sw_sm2_dec);
BENCHMARK(BM_lib_sw_sm2_dec);
BENCHMARK(BM_eng_p256_sign);
BENCHMARK(BM_ossl_p256_sign);
BENCHMARK(BM_eng_p256_verify);
BENCHMARK(BM_ossl_p256_verify);
BENCHMARK(BM_eng_sm2_keygen);
BENCHMARK(BM_eng_sw_sm4_ctr);
BENCHMARK(BM_lib_sw_sm4_ctr);
BENCHMARK(BM_eng_sw_sm4_cbc_dec);
BENCHMARK(BM_lib_sw_sm4_cbc_dec);
BENCHMARK(BM_eng_sw_sm3);
BENCHMARK(BM_lib_sw_sm3);
BENCHMARK(BM_eng_auto_sm4_ctr);
BENCHMARK(BM_ossl_sm4_ctr);

// Keeps each row's rate by name while passing the runs on to the console output, so main can form
// the ratios once everything has run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> bps;  // bytes per second, or operations per second
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      // Cipher and digest rows carry a byte rate, public-key rows an item rate. Repetitions share
      // one name, so the last overwrites the earlier ones; the aggregates arrive under their own
      // names, such as one ending in "_median".
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) it = r.counters.find("items_per_second");
      if (it != r.counters.end()) bps[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// The build tree's engines/ beside this program's bench/.
std::string EnginesDir() {
  char exe[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "engines";
  std::string p(exe, static_cast<size_t>(n));
  // For /b/bench/bench_ossl_eng this cut leaves /b/bench, and the next one gives /b/engines.
  p = p.substr(0, p.rfind('/'));  // bench/
  return p.substr(0, p.rfind('/')) + "/engines";
}

}  // namespace

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleaved(argc, argv);
  qlx::bench::BenchMachine machine;
  // The simulated machine is up before the engine is loaded and stops after it is released, so the
  // engine never runs outside it.
  if (!machine.Start("bench_ossl_eng", R"({"cpu": {"hypervisor": false}, "devices": []})")) return 1;
  // Must precede ENGINE_by_id, which looks in this directory for an engine not yet registered. A
  // value already in the environment wins.
  if (getenv("OPENSSL_ENGINES") == nullptr) setenv("OPENSSL_ENGINES", EnginesDir().c_str(), 1);
  g_engine = ENGINE_by_id("qlx");
  // ENGINE_by_id gives a structural reference and ENGINE_init a functional one; ENGINE_free and
  // ENGINE_finish at the end return them.
  if (g_engine == nullptr || ENGINE_init(g_engine) != 1) {
    std::fprintf(stderr, "bench_ossl_eng: cannot load the qlx engine\n");
    machine.Stop();
    return 1;
  }
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Prefers the median over repetitions, falls back to the single run when there were none, and
  // yields 0 for a row that did not run, for example one filtered out on the command line.
  auto get = [&](const std::string &n) {
    auto it = rep.bps.find(n + "_median");
    if (it != rep.bps.end()) return it->second;
    it = rep.bps.find(n);
    return it != rep.bps.end() ? it->second : 0.0;
  };
  auto r = [&](const char *a, const char *b) {
    const double x = get(a), y = get(b);
    // Above 1 the first row is faster: 1.5e9 against 2.0e9 bytes per second prints 0.750x and 1500
    // MB/s. A missing row skips the line, which also avoids dividing by zero.
    if (x > 0 && y > 0) std::printf("  %-24s / %-22s = %7.3fx  (%.0f MB/s)\n", a, b, x / y, x / 1e6);
  };
  std::printf("\nratios (16 KiB buffers):\n");
  r("BM_eng_sw_sm4_ctr", "BM_lib_sw_sm4_ctr");
  r("BM_eng_sw_sm4_cbc_dec", "BM_lib_sw_sm4_cbc_dec");
  r("BM_eng_sw_sm3", "BM_lib_sw_sm3");
  r("BM_eng_auto_sm4_ctr", "BM_ossl_sm4_ctr");
  auto ops = [&](const char *a, const char *b) {
    const double x = get(a), y = get(b);
    if (x > 0 && y > 0) std::printf("  %-24s / %-22s = %7.3fx  (%.0f op/s)\n", a, b, x / y, x);
  };
  std::printf("ratios (32-byte digests and messages):\n");
  ops("BM_eng_sw_sm2_sign", "BM_lib_sw_sm2_sign");
  ops("BM_eng_sw_sm2_verify", "BM_lib_sw_sm2_verify");
  ops("BM_eng_sw_sm2_enc", "BM_lib_sw_sm2_enc");
  ops("BM_eng_sw_sm2_dec", "BM_lib_sw_sm2_dec");
  ops("BM_eng_p256_sign", "BM_ossl_p256_sign");
  ops("BM_eng_p256_verify", "BM_ossl_p256_verify");
  ENGINE_finish(g_engine);
  ENGINE_free(g_engine);
  benchmark::Shutdown();
  machine.Stop();
  return 0;
}
