// bench_sdf_identity - the identity and instance calls beside the firmware
// requests they are made of, against the simulated key-management service
// (one run, repetitions interleaved, 5 unless given):
//   GenerateIdentity  VQSDF_GenerateIdentity along the 4-entry path
//                     00000000, A0000001, B0000002, C0000003
//   DirectBatches     what it sends, built and sent directly: 3 SM3
//                     derivations, 3 conversions and one destroy of the
//                     3 derived keys, each a batch call of its own
//   UsageByVid        VQSDF_VZORGetKeyUsageByVid
//   UsageDirect       vzor_get_key_usage_by_vid alone
// Printed at the end (medians): GenerateIdentity / DirectBatches and
// UsageByVid / UsageDirect (targets <= 1.1 each).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/bench_machine.h"
#include "bench/support/interleave.h"
#include "bench/support/median_keep.h"
#include "bench/support/sdf_bench.h"
#include "qlx_sdf.h"
#include "qlx_vzor.h"
#include "qlx_zor_batch.h"
#include "qlx_zor_keys.h"

namespace {

// kLevels counts the centre at level 0, so four levels mean three derived keys.
constexpr uint32_t kIndex = 5, kLevels = 4;
constexpr uint32_t kKek = ZOR_KEY_ID(ZOR_KT_KEK, kIndex);
// Used twice: main seeds the service with it and LevelZero encrypts under it. The two must agree,
// or the service could not recover the code sealed in g_src.
const char kKekHex[] = "8899aabbccddeeff0011223344556677";
const char kPassword[] = "password-5";
// Each id is exactly eight characters, the length that Derive and LevelZero use. Entry 0 is the
// centre, which DirectBatches does not derive.
const char *const kIds[kLevels] = {"00000000", "A0000001", "B0000002", "C0000003"};

void *g_session = nullptr;
uint16_t g_vid = 0;
uint8_t g_kek_code[4];
sdf_id_path g_path[kLevels];
// Eight bytes of centre id followed by the 32-byte sealed code, which is why the conversions read
// from g_src + 8.
uint8_t g_src[40];

void GenerateIdentity(benchmark::State &st) {
  sdf_identity out[kLevels];
  for (auto _ : st)
    if (VQSDF_GenerateIdentity(g_session, kIndex, g_src, 40, g_path, kLevels, out) != SDR_OK)
      st.SkipWithError("generate");
}

// One derivation as the identity calls send it.
bool Derive(uint32_t key, const uint8_t *code, const char *id, uint32_t *out, uint8_t out_code[4]) {
  zor_kdf_req r;
  std::memset(&r, 0, sizeof r);
  // The new key has to stay loaded after the call, because the next level is derived from it and a
  // code is sealed under it. DirectBatches destroys it at the end.
  r.flags = ZOR_KEYGEN_KEEP;
  r.wrap_param = ZOR_PADDING_NONE;
  r.alg_id = ZOR_KDF_ALG_SM4;
  r.key_bits = 128;
  r.kdf_mode = ZOR_KDF_MODE_SM3;
  r.kdf.m1.kdf_key_id = key;
  fill_auth_info(&r.kdf.m1.kdf_auth, code);
  r.kdf.m1.src_data = reinterpret_cast<const uint8_t *>(id);
  r.kdf.m1.src_len = 8;
  // No code is supplied for the new key. The one to use with it is read back from the request
  // after the batch.
  if (fill_auth_info(&r.new_key_auth, nullptr) != 0) return false;
  if (zor_kdf_batch(&r, 1) != 0 || r.status != 0) return false;
  *out = r.new_key_id;
  std::memcpy(out_code, r.new_key_auth.code, 4);
  return true;
}

// Level i is derived from the key of level i - 1 with kIds[i], starting from the KEK, and the
// level-0 code is then converted to that new key. Three rounds and the closing destroy make seven
// batch calls per iteration.
void DirectBatches(benchmark::State &st) {
  uint8_t sealed[kLevels][56];
  for (auto _ : st) {
    uint32_t ids[kLevels] = {kKek};
    uint8_t codes[kLevels][4];
    std::memcpy(codes[0], g_kek_code, 4);
    bool ok = true;
    for (uint32_t i = 1; i < kLevels && ok; ++i) {
      ok = Derive(ids[i - 1], codes[i - 1], kIds[i], &ids[i], codes[i]);
      zor_key_convert_req c;
      std::memset(&c, 0, sizeof c);
      // The source is the level-0 code under the KEK at each level, not the previous level's
      // output, so the conversions do not build on one another.
      fill_encrypted_blob_info(&c.from, 0x10, kKek, g_kek_code, g_src + 8, 32);
      fill_encrypted_blob_info(&c.to, 0, ids[i], codes[i], sealed[i], 56);
      // Testing ok first keeps the conversion from being sent when the derivation has failed.
      ok = ok && zor_key_encrypt_convert_batch(&c, 1) == 0 && c.status == 0;
    }
    // One entry less than the levels: the KEK at index 0 was seeded, not derived, and has to
    // survive for the next iteration.
    zor_key_destroy_req d[kLevels - 1];
    std::memset(d, 0, sizeof d);
    // Fills the array deepest key first: i = 3 goes to d[0], 2 to d[1] and 1 to d[2]. Stopping at
    // 1 leaves out the KEK and keeps the unsigned counter from wrapping.
    for (uint32_t i = kLevels - 1; i >= 1; --i) {
      d[kLevels - 1 - i].key_id = ids[i];
      fill_auth_info(&d[kLevels - 1 - i].auth, codes[i]);
    }
    ok = ok && zor_key_destroy_batch(d, kLevels - 1) == 0;
    if (!ok) st.SkipWithError("direct batches");
  }
}

void UsageByVid(benchmark::State &st) {
  uint8_t usage[VZOR_KEY_USAGE_LEN];
  for (auto _ : st)
    if (VQSDF_VZORGetKeyUsageByVid(g_session, g_vid, usage) != SDR_OK) st.SkipWithError("usage");
}

// Asks about the same g_vid as UsageByVid but without a session, so the difference between the two
// rows is the cost of the SDF layer.
void UsageDirect(benchmark::State &st) {
  uint8_t usage[VZOR_KEY_USAGE_LEN];
  for (auto _ : st)
    if (vzor_get_key_usage_by_vid(g_vid, usage) != 0) st.SkipWithError("usage");
}

// The level-0 identity: the centre id and a code sealed under the KEK.
void LevelZero() {
  uint8_t key[16], code[32];
  // Turns two hex digits into one byte per step; i = 1 takes characters 2 and 3.
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(std::strtoul(std::string(kKekHex + 2 * i, 2).c_str(), nullptr, 16));
  std::memset(code, 0x5A, sizeof code);
  std::memcpy(g_src, kIds[0], 8);
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, key, nullptr);
  // The 32 bytes are two whole SM4 blocks, so without padding the output is also 32 bytes and
  // exactly fills g_src from offset 8 to 40. Nothing is left for a final call.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, g_src + 8, &n, code, 32);
  EVP_CIPHER_CTX_free(c);
  // The path lists all four levels, centre included, in the order DirectBatches walks them.
  for (uint32_t i = 0; i < kLevels; ++i) {
    std::memset(&g_path[i], 0, sizeof g_path[i]);
    g_path[i].path_len = 8;
    std::memcpy(g_path[i].id, kIds[i], 8);
  }
}

}  // namespace

BENCHMARK(GenerateIdentity);
BENCHMARK(DirectBatches);
BENCHMARK(UsageByVid);
BENCHMARK(UsageDirect);

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleavedRepeated(argc, argv, 5);
  qlx::bench::BenchMachine m;
  if (!m.Start("bench_sdf_identity", R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": 2400, "offset_mode": true}})"))
    return 1;
  if (!qlx::bench::WriteSdfConfig()) {
    m.Stop();
    return 1;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned mdn = 0;
  EVP_Digest(kPassword, std::strlen(kPassword), md, &mdn, EVP_sm3(), nullptr);
  char code_hex[9];
  // The service is seeded with the first four digest bytes as the KEK's code. The same bytes go to
  // g_kek_code below, so the direct requests present a matching code.
  std::snprintf(code_hex, sizeof code_hex, "%02x%02x%02x%02x", md[0], md[1], md[2], md[3]);
  char kek_id[16];
  std::snprintf(kek_id, sizeof kek_id, "0x%08x", kKek);
  int rc = m.Server({"ctl", "psp", "km", "seed", "0", kek_id, kKekHex, code_hex});
  void *dev = nullptr;
  // The KEK must be seeded before the session asks for access to it with the password, and access
  // comes before the timed identity calls. The last step creates the instance whose id both usage
  // rows query.
  if (rc != 0 || SDF_OpenDevice(&dev) != SDR_OK || SDF_OpenSession(dev, &g_session) != SDR_OK ||
      VQSDF_GetPrivateKeyAccessRight(g_session, kIndex, ZOR_KT_KEK, (uint8_t *)kPassword, std::strlen(kPassword)) !=
          SDR_OK ||
      VQSDF_VZORCreate(g_session, 0, nullptr, nullptr, 0, &g_vid) != SDR_OK) {
    std::fprintf(stderr, "bench_sdf_identity: set-up failed\n");
    m.Stop();
    return 1;
  }
  std::memcpy(g_kek_code, md, 4);
  // Fills g_src and g_path, which both GenerateIdentity and DirectBatches read, so it has to come
  // before the run.
  LevelZero();
  qlx::bench::MedianKeep rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double g = rep.Ns("GenerateIdentity"), d = rep.Ns("DirectBatches");
  const double u = rep.Ns("UsageByVid"), v = rep.Ns("UsageDirect");
  // Both rows must have run; with a filter that leaves one out, no ratio is printed.
  if (g > 0 && d > 0)
    std::printf("ratio: VQSDF_GenerateIdentity / direct batches = %.3f (target <= 1.1; %.0f ns / %.0f ns)\n", g / d,
                g, d);
  if (u > 0 && v > 0)
    std::printf("ratio: VQSDF_VZORGetKeyUsageByVid / vzor_get_key_usage_by_vid = %.3f (target <= 1.1; %.0f ns / %.0f ns)\n",
                u / v, u, v);
  benchmark::Shutdown();
  SDF_CloseDevice(dev);
  m.Stop();
  return 0;
}
