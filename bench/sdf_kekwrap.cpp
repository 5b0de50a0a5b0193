// bench_sdf_kekwrap - the calls with a private key wrapped by a device KEK
// beside the three key-management batches each sends (load into a
// temporary slot, the operation, destruction) made directly with the same
// records, on a simulated machine of its own (the firmware model answers;
// repetitions interleaved, 5 unless given):
//   RsaWrapped   VQSDF_ImportKeyWithKEKAndPrivateKeyOperation_RSA (raw, 256 bytes)
//   RsaDirect    0x1104 + zor_rsa_decrypt_batch + 0x1106
//   Sm2Wrapped   VQSDF_ImportKeyWithKEKAndSign_ECC (32-byte digest)
//   Sm2Direct    0x1104 + zor_ecc_sign_batch + 0x1106
// Printed at the end (medians): RsaWrapped / RsaDirect and Sm2Wrapped /
// Sm2Direct (targets <= 1.1).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/support/bench_machine.h"
#include "bench/support/interleave.h"
#include "bench/support/median_keep.h"
#include "bench/support/sdf_bench.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "qlx_zor_batch.h"
#include "qlx_zor_rsa.h"
#include "qlx_zor_sm2.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_settings.h"

namespace {

qlx::bench::BenchMachine g_machine;
void *g_session = nullptr;
// Only the index. The SDF calls take it as it is, while Load builds the full key id from it; Setup
// seeds that key as 0x02000005.
constexpr uint32_t kKek = 5;
// The characters 1234, which Setup passes to the seed command as their hex codes 31323334. Change
// both together.
const uint8_t kKekCode[4] = {'1', '2', '3', '4'};
// A four-byte bit length followed by the wrapped private key. Setup fills it once, and both RSA
// rows read it.
uint8_t g_rsa[4 + 3072];
ECCrefPrivateKey g_sm2;
ECCrefPublicKey g_sm2_pub;
uint8_t g_in[256], g_digest[32];

// The direct form: the wrapped key loaded as the SDF call loads it.
bool Load(uint32_t attr, uint32_t mode, uint32_t type_word, const uint8_t *wrapped, uint32_t n, uint32_t *id,
          uint8_t code[4]) {
  zor_key_blob blob;
  std::memset(&blob, 0, sizeof blob);
  blob.key_code = type_word;
  blob.length = n;
  // The caller must keep n within blob.cipher; nothing here checks it. The callers pass 256 bytes
  // for RSA and 32 for SM2.
  std::memcpy(blob.cipher, wrapped, n);
  zor_keyimport_req q;
  // The null leaves the temporary key without a code chosen here; the one to use is read from
  // q.key_auth after the batch. If the request cannot be built, nothing is sent.
  if (fill_keyimport_req(&q, ZOR_KEY_ID(ZOR_KT_KEK, kKek), kKekCode, attr, nullptr, &blob, mode) != 0) return false;
  const int rc = zor_keyimport_decrypt_and_load_batch(&q, 1);
  *id = q.key;
  // The id and code are copied out before the result is tested, so they stand for a loaded key
  // only when the function returns true.
  std::memcpy(code, q.key_auth.code, 4);
  return rc == 0 && q.status == 0;
}

// Frees the temporary slot that Load filled, using the id and code it returned. Without this, each
// iteration would leave one more key loaded.
void Destroy(uint32_t id, const uint8_t code[4]) {
  zor_key_destroy_req d;
  std::memset(&d, 0, sizeof d);
  d.key_id = id;
  fill_auth_info(&d.auth, code);
  zor_key_destroy_batch(&d, 1);
}

// The single call covers loading, the private-key operation and destruction, which RsaDirect
// spells out as three batches on the same wrapped key and input.
void RsaWrapped(benchmark::State &st) {
  uint8_t out[256];
  uint32_t len = 0;
  for (auto _ : st)
    if (VQSDF_ImportKeyWithKEKAndPrivateKeyOperation_RSA(g_session, kKek, SGD_SM4_ECB, nullptr, g_rsa, g_in, 256, out,
                                                         &len) != SDR_OK)
      st.SkipWithError("wrapped RSA");
}

void RsaDirect(benchmark::State &st) {
  uint8_t out[256];
  uint32_t bits = 0;
  // Copied out because g_rsa is a plain byte array. For the 2048-bit key from Setup, bits / 8
  // gives 256 wrapped bytes, starting right after this word.
  std::memcpy(&bits, g_rsa, 4);
  for (auto _ : st) {
    uint32_t t = 0;
    uint8_t code[4];
    if (!Load(0x90000000u, 2, 0x00010010u, g_rsa + 4, bits / 8, &t, code)) st.SkipWithError("load");
    zor_rsa_decrypt_req q;
    std::memset(&q, 0, sizeof q);
    q.key = t;
    q.padding = 3;
    q.src = g_in;
    q.src_len = 256;
    q.dest = out;
    q.dest_len = 256;
    fill_auth_info(&q.auth, code);
    if (zor_rsa_decrypt_batch(&q, 1) != 0 || q.status != 0) st.SkipWithError("operation");
    // Inside the timed loop on purpose: destruction is the third of the batches that the wrapped
    // call is compared with.
    Destroy(t, code);
  }
}

void Sm2Wrapped(benchmark::State &st) {
  ECCSignature sig;
  for (auto _ : st)
    if (VQSDF_ImportKeyWithKEKAndSign_ECC(g_session, kKek, SGD_SM4_ECB, nullptr, &g_sm2, &g_sm2_pub, SGD_SM2_1,
                                          g_digest, 32, &sig) != SDR_OK)
      st.SkipWithError("wrapped SM2");
}

void Sm2Direct(benchmark::State &st) {
  // K is a 64-byte field with the value at its right end. With 256 bits n is 32, so the wrapped
  // key handed to Load starts at K + 32.
  const uint32_t n = g_sm2.bits / 8;
  for (auto _ : st) {
    uint32_t t = 0;
    uint8_t code[4];
    if (!Load(0x89000000u, 4, 0x00010009u, g_sm2.K + 64 - n, n, &t, code)) st.SkipWithError("load");
    // The request only points at this structure, so it has to live until the batch returns.
    zor_ecc_sig sig;
    std::memset(&sig, 0, sizeof sig);
    zor_ecc_sign_req q;
    std::memset(&q, 0, sizeof q);
    q.key = t;
    q.digest = g_digest;
    q.digest_len = 32;
    q.sig = &sig;
    fill_auth_info(&q.auth, code);
    if (zor_ecc_sign_batch(&q, 1) != 0 || q.status != 0) st.SkipWithError("signature");
    Destroy(t, code);
  }
}

// The order is fixed: the KEK is seeded first, then the configuration is written and the session
// opened, and only then can the two key pairs be generated under that KEK.
bool Setup() {
  if (g_machine.Server({"ctl", "psp", "km", "seed", "0", "0x02000005", "00112233445566778899aabbccddeeff",
                        "31323334"}) != 0)
    return false;
  void *dev = nullptr;
  if (!qlx::bench::WriteSdfConfig() || SDF_OpenDevice(&dev) != SDR_OK || SDF_OpenSession(dev, &g_session) != SDR_OK) return false;
  sdf_set_unified_kek_auth(0);
  RSArefPublicKey rpub;
  for (size_t i = 0; i < sizeof g_in; ++i) g_in[i] = static_cast<uint8_t>(i * 3 + 1);
  // Raw RSA needs an input smaller than the modulus. A zero leading byte keeps this 256-byte
  // number below any 2048-bit modulus.
  g_in[0] = 0;
  // A fixed pattern is enough, since signing takes any 32 bytes as the digest.
  for (size_t i = 0; i < sizeof g_digest; ++i) g_digest[i] = static_cast<uint8_t>(i + 9);
  // Leaves the wrapped private keys in g_rsa and g_sm2 for the timed rows. The RSA public key is
  // dropped because no row checks the RSA result, while the SM2 one is kept as an argument of the
  // wrapped signature.
  return VQSDF_GenerateRSAKeyPairWithKEK(g_session, kKek, SGD_SM4_ECB, nullptr, 2048, &rpub, g_rsa) == SDR_OK &&
         VQSDF_GenerateECCKeyPairWithKEK(g_session, kKek, SGD_SM4_ECB, nullptr, SGD_SM2, 256, &g_sm2_pub, &g_sm2) ==
             SDR_OK;
}

}  // namespace

BENCHMARK(RsaWrapped);
BENCHMARK(RsaDirect);
BENCHMARK(Sm2Wrapped);
BENCHMARK(Sm2Direct);

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleavedRepeated(argc, argv, 5);
  // The machine has to be running before Setup, which sends it the seed command.
  if (!g_machine.Start("bench_sdf_kekwrap",
                       R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": 2356, "offset_mode": true}})"))
    return 1;
  if (!Setup()) {
    std::fprintf(stderr, "bench_sdf_kekwrap: cannot set up the wrapped keys on the simulated machine\n");
    g_machine.Stop();
    return 1;
  }
  qlx::bench::MedianKeep rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double rw = rep.Ns("RsaWrapped"), rd = rep.Ns("RsaDirect"), sw = rep.Ns("Sm2Wrapped"),
               sd = rep.Ns("Sm2Direct");
  // Each ratio needs both of its rows, so a filtered run prints just the pairs it completed and
  // never divides by zero.
  if (rw > 0 && rd > 0)
    std::printf("ratio: wrapped RSA operation / its three batches = %.2f (target <= 1.1; %.0f ns / %.0f ns)\n", rw / rd,
                rw, rd);
  if (sw > 0 && sd > 0)
    std::printf("ratio: wrapped SM2 signature / its three batches = %.2f (target <= 1.1; %.0f ns / %.0f ns)\n",
                sw / sd, sw, sd);
  benchmark::Shutdown();
  g_machine.Stop();
  return 0;
}
