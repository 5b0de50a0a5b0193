// bench_sdf_sesskey - SDF_ImportKey beside the key-management batch it
// sends, on a simulated machine of its own (the firmware model answers;
// repetitions interleaved, 5 unless given; the slots are destroyed outside
// the timing):
//   ImportKey       SDF_ImportKey of 16 bytes (key and SM4 twin, one batch)
//   ImportDirect    zor_sym_keygen_sym_encrypt_batch of the same two requests
//   EnvelopeEpk     SDF_GenerateKeyWithEPK_ECC of 128 bits to an SM2 key
//   EnvelopeDirect  the five batch calls it sends, made directly (transport
//                   key, wrapped key, key and twin loaded in one batch, the
//                   transport key destroyed, the export to the SM2 key)
// Printed at the end (medians): ImportKey / ImportDirect (target <= 1.1)
// and EnvelopeEpk / EnvelopeDirect.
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
#include "sdf/sdf_settings.h"

namespace {

qlx::bench::BenchMachine g_machine;
// Set by main before the first row runs and used by the two SDF rows; the direct rows do without
// it.
void *g_session = nullptr;
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// The same code goes in as key_auth when a key is made or loaded and as auth when it is exported
// or destroyed, so both ends stay in step.
const uint8_t kCode[4] = {1, 2, 3, 4};

void ImportKey(benchmark::State &st) {
  for (auto _ : st) {
    void *h = nullptr;
    if (SDF_ImportKey(g_session, const_cast<uint8_t *>(kKey), sizeof kKey, &h) != SDR_OK) st.SkipWithError("import");
    st.PauseTiming();
    SDF_DestroyKey(g_session, h);
    st.ResumeTiming();
  }
}

// The blobs are filled once, ahead of the loop, but the requests are rebuilt inside the timing,
// because the batch writes status and key back into them.
void ImportDirect(benchmark::State &st) {
  zor_key_blob blobs[2];
  std::memset(blobs, 0, sizeof blobs);
  for (auto &b : blobs) {
    b.length = sizeof kKey;
    std::memcpy(b.cipher, kKey, sizeof kKey);
  }
  for (auto _ : st) {
    zor_sym_keygen_req r[2];
    std::memset(r, 0, sizeof r);
    for (int i = 0; i < 2; ++i) {
      r[i].flags = 0x00010006;
      // Only the top byte goes in: 0x84000000 for the key, 0x82000000 for its twin. After the call
      // the whole word is the id to destroy. The u suffix keeps the shift unsigned, as 0x84 << 24
      // does not fit a 32-bit int.
      r[i].key = (i == 0 ? 0x84u : 0x82u) << 24;
      r[i].padding = 4;
      r[i].enc_key = &blobs[i];
      fill_auth_info(&r[i].wrap_auth, kCode);
      fill_auth_info(&r[i].key_auth, kCode);
    }
    if (zor_sym_keygen_sym_encrypt_batch(r, 2) != 0 || r[0].status != 0 || r[1].status != 0)
      st.SkipWithError("batch");
    // Paused before the destroy requests are built, so their setup stays out of the figure too.
    st.PauseTiming();
    zor_key_destroy_req d[2];
    std::memset(d, 0, sizeof d);
    for (int i = 0; i < 2; ++i) {
      d[i].key_id = r[i].key;
      fill_auth_info(&d[i].auth, kCode);
    }
    zor_key_destroy_batch(d, 2);
    st.ResumeTiming();
  }
}

// The SM2 base point, as the caller's public key of the envelopes.
const char kGx[] = "32c4ae2c1f1981195f9904466a39c9948fe30bbff2660be1715a4589334c74c7";
const char kGy[] = "bc3736a2f4f6779c59bdcee36b692153d0a9877cc62a474002df32e52139f0a0";

// Takes two digits per byte up to the terminator: "32c4" gives 0x32, 0xc4, and a 64-digit
// coordinate fills 32 bytes. The digit count must be even, or the step of two jumps over the
// terminator.
void Unhex(const char *h, uint8_t *out) {
  for (size_t i = 0; h[2 * i] != 0; ++i) out[i] = static_cast<uint8_t>(std::stoi(std::string(h + 2 * i, 2), nullptr, 16));
}

// n may be at most 2, the size of d.
void Destroy(const uint32_t *ids, int n) {
  zor_key_destroy_req d[2];
  std::memset(d, 0, sizeof d);
  for (int i = 0; i < n; ++i) {
    d[i].key_id = ids[i];
    fill_auth_info(&d[i].auth, kCode);
  }
  zor_key_destroy_batch(d, static_cast<uint32_t>(n));
}

void EnvelopeEpk(benchmark::State &st) {
  ECCrefPublicKey pub;
  std::memset(&pub, 0, sizeof pub);
  pub.bits = 256;
  // The SDF record keeps each coordinate right-aligned in 64 bytes, so a 256-bit value starts at
  // byte 32, behind zeros; the zor record in EnvelopeDirect takes it from byte 0.
  Unhex(kGx, pub.x + 32);
  Unhex(kGy, pub.y + 32);
  // ECCCipher ends in a ciphertext array of variable length; room takes the bytes of the 16-byte
  // key's ciphertext that run past the declared end.
  struct {
    ECCCipher c;
    uint8_t room[32];
  } out;
  for (auto _ : st) {
    void *h = nullptr;
    if (SDF_GenerateKeyWithEPK_ECC(g_session, 128, 0x00020100, &pub, &out.c, &h) != SDR_OK) st.SkipWithError("epk");
    st.PauseTiming();
    SDF_DestroyKey(g_session, h);
    st.ResumeTiming();
  }
}

void EnvelopeDirect(benchmark::State &st) {
  zor_ecc_pubkey pub;
  std::memset(&pub, 0, sizeof pub);
  pub.bits = 256;
  Unhex(kGx, pub.x);
  Unhex(kGy, pub.y);
  zor_key_blob wrapped, copies[2], env;
  for (auto _ : st) {
    zor_sym_keygen_req g[2];
    std::memset(g, 0, sizeof g);
    g[0].flags = 0x00010002;  // the transport key, kept
    g[0].key = 0x82u << 24;
    g[1].flags = 0x00010000;  // the new key, wrapped by it
    g[1].key = 0x84u << 24;
    g[1].enc_key = &wrapped;
    std::memset(&wrapped, 0, sizeof wrapped);
    for (auto &r : g) {
      r.padding = 4;
      fill_auth_info(&r.wrap_auth, kCode);
      fill_auth_info(&r.key_auth, kCode);
    }
    bool ok = zor_sym_keygen_sym_encrypt_batch(&g[0], 1) == 0 && g[0].status == 0;
    // The transport key's id is known only after the first batch returns, so the two requests
    // cannot share one batch.
    g[1].wrap_key = g[0].key;
    ok = ok && zor_sym_keygen_sym_encrypt_batch(&g[1], 1) == 0 && g[1].status == 0;
    zor_keyimport_req l[2];
    std::memset(l, 0, sizeof l);
    for (int i = 0; i < 2; ++i) {
      // Each load request gets its own copy, so the two share no buffer.
      std::memcpy(&copies[i], &wrapped, sizeof wrapped);
      l[i].wrap_key = g[0].key;
      l[i].key = (i == 0 ? 0x84u : 0x82u) << 24;
      l[i].padding = 4;
      l[i].enc_key = &copies[i];
      fill_auth_info(&l[i].wrap_auth, kCode);
      fill_auth_info(&l[i].key_auth, kCode);
    }
    ok = ok && zor_keyimport_decrypt_and_load_batch(l, 2) == 0 && l[0].status == 0 && l[1].status == 0;
    // Destroyed within the timing, as one of the five calls compared, and only after the load, the
    // last step that unwraps with it.
    const uint32_t transport = g[0].key;
    Destroy(&transport, 1);
    zor_epk_export_req x;
    std::memset(&x, 0, sizeof x);
    std::memset(&env, 0, sizeof env);
    x.key = l[0].key;
    fill_auth_info(&x.auth, kCode);
    x.padding = 11;
    x.ecc_pub = &pub;
    x.enc_key = &env;
    ok = ok && zor_ecc_pubkey_encrypt_key_export_batch(&x, 1) == 0 && x.status == 0;
    // After a first failure ok skips the generate, load and export calls that remain, and the
    // error is reported once, here.
    if (!ok) st.SkipWithError("batch");
    st.PauseTiming();
    const uint32_t ids[2] = {l[0].key, l[1].key};
    Destroy(ids, 2);
    st.ResumeTiming();
  }
}

}  // namespace

// main looks the medians up by these function names, so a renamed row needs its string there
// changed as well.
BENCHMARK(ImportKey);
BENCHMARK(ImportDirect);
BENCHMARK(EnvelopeEpk);
BENCHMARK(EnvelopeDirect);

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleavedRepeated(argc, argv, 5);
  if (!g_machine.Start("bench_sdf_sesskey",
                       R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": 2356, "offset_mode": true}})"))
    return 1;
  void *dev = nullptr;
  // The machine must be running before the session opens, and from here on each way out has to
  // stop it.
  if (!qlx::bench::OpenSdfSession("bench_sdf_sesskey", &dev, &g_session)) {
    g_machine.Stop();
    return 1;
  }
  sdf_set_key_cache(0);
  qlx::bench::MedianKeep rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double a = rep.Ns("ImportKey"), b = rep.Ns("ImportDirect");
  if (a > 0 && b > 0)
    std::printf("ratio: SDF_ImportKey / zor_sym_keygen_sym_encrypt_batch = %.2f (target <= 1.1; %.0f ns / %.0f ns)\n",
                a / b, a, b);
  const double c = rep.Ns("EnvelopeEpk"), d = rep.Ns("EnvelopeDirect");
  if (c > 0 && d > 0)
    std::printf("ratio: SDF_GenerateKeyWithEPK_ECC / its five batch calls = %.2f (%.0f ns / %.0f ns)\n", c / d, c, d);
  benchmark::Shutdown();
  SDF_CloseDevice(dev);
  g_machine.Stop();
  return 0;
}
