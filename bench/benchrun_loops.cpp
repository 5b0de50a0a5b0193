// benchrun's measurement loops against bare loops of the same EVP calls,
// in one process with OpenSSL's own implementations (no engine): the
// loops may add only their counter and the `run` test. Each loop runs in
// 10 ms windows ended by the alarm, as in the benchmark; operations per
// second of process CPU time of both are reported (items_per_second: a
// loaded machine takes the CPU away from both alike); run with
// --benchmark_repetitions=5 and compare the medians.
#include <signal.h>
#include <sys/time.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "bench/support/interleave.h"
#include "tools/benchrun/bench_state.h"
#include "tools/benchrun/loops.h"
#include "tools/benchrun/sm3_hmac.h"

namespace {

// The bare loops spell this length out as 1024, so change both together.
constexpr int kTestnum = 3;  // 1024 bytes
const unsigned char kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

// Both buffer pointers aim into this object's own vector, so the loops work in place. A copied
// Record would still point at the storage of the first one.
struct Record {
  std::vector<unsigned char> buf = std::vector<unsigned char>(16384 + 64);
  loopargs_t la{};
  Record() {
    la.buf = la.buf2 = buf.data();
    la.testnum = kTestnum;
  }
};

// Encrypts, with padding off. The caller owns the context and must free it.
EVP_CIPHER_CTX *Sm4Context() {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, EVP_sm4_cbc(), nullptr, kKey, iv, 1);
  EVP_CIPHER_CTX_set_padding(c, 0);
  return c;
}

// The loop in alarm-ended windows of 10 ms.
void RunLoop(benchmark::State &state, int (*loop)(void *), bool cipher) {
  Record r;
  // The loops take the address of a loopargs_t pointer, not of the record itself.
  loopargs_t *p = &r.la;
  int64_t ops = 0;
  for (auto _ : state) {
    if (cipher) r.la.ctx = Sm4Context();
    // Set before the timer is armed: were it the other way round, an early alarm could clear the
    // flag and this store would raise it again, leaving nothing to end the loop. The timer has no
    // interval, so it fires once and each window arms its own.
    run.store(1);
    itimerval t = {};
    t.it_value.tv_usec = 10000;
    setitimer(ITIMER_REAL, &t, nullptr);
    const int n = loop(&p);
    if (n < 0) state.SkipWithError("loop failed");
    ops += n;
    if (cipher) EVP_CIPHER_CTX_free(r.la.ctx);
  }
  // One iteration here is a whole window, so the items are the summed loop counts: 3 windows of
  // 5000 operations give 15000. In the bare versions an iteration is one operation.
  state.SetItemsProcessed(ops);
}

void BM_EvpUpdate_Loop(benchmark::State &state) { RunLoop(state, EVP_Update_loop, true); }
void BM_Digest_Loop(benchmark::State &state) { RunLoop(state, EVP_Digest_loop, false); }
void BM_Rand_Loop(benchmark::State &state) { RunLoop(state, RAND_bytes_loop, false); }
void BM_Sm3Hmac_Loop(benchmark::State &state) { RunLoop(state, SM3_hmac_loop, false); }
void BM_Ipsec_Loop(benchmark::State &state) { RunLoop(state, IPSec_hmac_sm4_loop, false); }

void BM_EvpUpdate_Bare(benchmark::State &state) {
  Record r;
  // Set up outside the timed loop; the CBC chain then runs on from call to call.
  EVP_CIPHER_CTX *c = Sm4Context();
  int outl = 0;
  for (auto _ : state) EVP_EncryptUpdate(c, r.la.buf, &outl, r.la.buf, 1024);
  EVP_CIPHER_CTX_free(c);
  state.SetItemsProcessed(state.iterations());
}

void BM_Digest_Bare(benchmark::State &state) {
  Record r;
  EVP_MD_CTX *c = EVP_MD_CTX_new();
  unsigned char md[64];
  unsigned int n = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(c, EVP_sm3(), nullptr);
    EVP_DigestUpdate(c, r.la.buf, 1024);
    EVP_DigestFinal_ex(c, md, &n);
  }
  EVP_MD_CTX_free(c);
  state.SetItemsProcessed(state.iterations());
}

void BM_Rand_Bare(benchmark::State &state) {
  Record r;
  for (auto _ : state) RAND_bytes(r.la.buf, 1024);
  state.SetItemsProcessed(state.iterations());
}

// A null key goes on with length 0. BM_Sm3Hmac_Bare does this after keying h once; BM_Ipsec_Bare
// passes the key for each message.
void HmacOnce(CUSTOM_HMAC_CTX *h, const unsigned char *key, const unsigned char *buf) {
  unsigned char md[64];
  unsigned int n = 0;
  sm3_hmac_init(h, key, key != nullptr ? 16 : 0);
  sm3_hmac_update(h, buf, 1024);
  sm3_hmac_final(h, md, &n);
}

void BM_Sm3Hmac_Bare(benchmark::State &state) {
  Record r;
  CUSTOM_HMAC_CTX *h = CUSTOM_HMAC_CTX_new();
  sm3_hmac_init(h, kKey, 16);
  for (auto _ : state) HmacOnce(h, nullptr, r.la.buf);
  CUSTOM_HMAC_CTX_free(h);
  state.SetItemsProcessed(state.iterations());
}

void BM_Ipsec_Bare(benchmark::State &state) {
  Record r;
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  CUSTOM_HMAC_CTX *h = CUSTOM_HMAC_CTX_new();
  int outl = 0;
  for (auto _ : state) {
    EVP_CipherInit_ex(c, EVP_sm4_cbc(), nullptr, kKey, iv, 1);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, r.la.buf, &outl, r.la.buf, 1024);
    // The update wrote 1024 bytes, 64 whole blocks, so with padding off this step adds nothing and
    // sets outl to 0. The HMAC below then covers the ciphertext.
    EVP_EncryptFinal_ex(c, r.la.buf + outl, &outl);
    HmacOnce(h, kKey, r.la.buf);
  }
  EVP_CIPHER_CTX_free(c);
  CUSTOM_HMAC_CTX_free(h);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_EvpUpdate_Loop);
BENCHMARK(BM_EvpUpdate_Bare);
BENCHMARK(BM_Digest_Loop);
BENCHMARK(BM_Digest_Bare);
BENCHMARK(BM_Rand_Loop);
BENCHMARK(BM_Rand_Bare);
BENCHMARK(BM_Sm3Hmac_Loop);
BENCHMARK(BM_Sm3Hmac_Bare);
BENCHMARK(BM_Ipsec_Loop);
BENCHMARK(BM_Ipsec_Bare);

}  // namespace

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleaved(argc, argv);
  struct sigaction sa = {};
  // The handler does nothing but an atomic store. It must be installed before the runs, as an
  // unhandled SIGALRM ends the process.
  sa.sa_handler = [](int) { run.store(0, std::memory_order_relaxed); };
  sigaction(SIGALRM, &sa, nullptr);
  // RunLoop passes no digest, so it is chosen here, the same as in BM_Digest_Bare.
  evp_md = EVP_sm3();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
