// bench_sdf_pubkey - public keys and key pairs beside their references,
// measured in the same run (repetitions interleaved, 5 unless given):
//   CachedExport     SDF_ExportSignPublicKey_ECC answered from the
//                    session's cache
//   CopyAndFrame     the entry-point frame, the session check and a
//                    132-byte copy
//   PointCheck       ccp_sm2_is_pubkey_valid on 256 prepared points
//   OpenSslOnCurve   EC_POINT_is_on_curve on the same points (already
//                    EC_POINTs: conversion excluded)
//   KeyPairEcc       SDF_GenerateKeyPair_ECC
//   KeyPairBatch     ccp_sm2_keypair_gen_batch of one request alone
// Printed at the end (medians): CachedExport / CopyAndFrame (target
// <= 1.5), PointCheck / OpenSslOnCurve (target <= 1.0) and KeyPairEcc /
// KeyPairBatch (target <= 1.1). No firmware is involved.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/support/interleave.h"
#include "bench/support/median_keep.h"
#include "qlx_sdf.h"
#include "qlx_zor_helpers.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_records.h"

namespace {

// Times three library operations against plainer counterparts and prints the ratio of their
// medians. main builds a device handle and a session by hand, plants one cached public key and
// prepares a set of SM2 points, and only then runs the benchmarks, which reach that state through
// the globals here. The cached-key pair reads the same cache slot, and the two point checks walk
// the same points in two forms, so both sides of a ratio work on equal input.
sdf_device_handle *g_dev = nullptr;
void *g_session = nullptr;
constexpr uint32_t kIndex = 5;
constexpr size_t kPoints = 256;

// Holds the test points twice: pts[i] and raw[i] are the same point, as an OpenSSL object and as
// 64 bytes. There is no destructor, so main frees the points, the context and the group after the
// run.
struct Points {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX *ctx = BN_CTX_new();
  std::vector<EC_POINT *> pts;
  std::vector<std::array<uint8_t, 64>> raw;
  Points() {
    BIGNUM *k = BN_new(), *x = BN_new(), *y = BN_new();
    for (size_t i = 0; i < kPoints; ++i) {
      EC_POINT *p = EC_POINT_new(g);
      // A random multiple of the generator is on the curve by construction, so both checks are
      // timed on valid points.
      BN_rand_range(k, EC_GROUP_get0_order(g));
      EC_POINT_mul(g, p, k, nullptr, nullptr, ctx);
      EC_POINT_get_affine_coordinates(g, p, x, y, ctx);
      std::array<uint8_t, 64> r;
      // Big-endian x, then y, each padded to 32 bytes. An x that needs only 31 bytes gets one
      // leading zero, so y still starts at offset 32.
      BN_bn2binpad(x, r.data(), 32);
      BN_bn2binpad(y, r.data() + 32, 32);
      pts.push_back(p);
      raw.push_back(r);
    }
    BN_free(k);
    BN_free(x);
    BN_free(y);
  }
};
Points *g_points = nullptr;

void CachedExport(benchmark::State &st) {
  ECCrefPublicKey k;
  for (auto _ : st) {
    if (SDF_ExportSignPublicKey_ECC(g_session, kIndex, &k) != SDR_OK) st.SkipWithError("export");
    benchmark::DoNotOptimize(k);
  }
}

// Does the least a cached export needs: the session check turns the handle into s, and a failure
// returns before the copy. The slot's valid bit is not tested here.
int CopyWithFrame(void *h, ECCrefPublicKey *out) {
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(h, &s); rc != 0) return rc;
    std::memcpy(out, &s->ecc_sign_pubkey_cache[kIndex], sizeof *out);
    return SDR_OK;
  });
}

void CopyAndFrame(benchmark::State &st) {
  ECCrefPublicKey k;
  for (auto _ : st) {
    if (CopyWithFrame(g_session, &k) != SDR_OK) st.SkipWithError("copy");
    benchmark::DoNotOptimize(k);
  }
}

void PointCheck(benchmark::State &st) {
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(ccp_sm2_is_pubkey_valid(g_points->raw[i].data(), true));
    // Steps through the prepared points and wraps from 255 to 0, so the timing does not rest on a
    // single point.
    i = (i + 1) % kPoints;
  }
}

void OpenSslOnCurve(benchmark::State &st) {
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(EC_POINT_is_on_curve(g_points->g, g_points->pts[i], g_points->ctx));
    i = (i + 1) % kPoints;
  }
}

void KeyPairEcc(benchmark::State &st) {
  ECCrefPublicKey pub;
  ECCrefPrivateKey priv;
  for (auto _ : st)
    if (SDF_GenerateKeyPair_ECC(g_session, SGD_SM2, 256, &pub, &priv) != SDR_OK) st.SkipWithError("pair");
}

void KeyPairBatch(benchmark::State &st) {
  for (auto _ : st) {
    ccp_sm2_keypair_req r;
    // Clearing the request is inside the timed loop and counts towards the batch's time.
    std::memset(&r, 0, sizeof r);
    if (ccp_sm2_keypair_gen_batch(&r, 1) != 0 || r.status != 0) st.SkipWithError("batch");
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace

BENCHMARK(CachedExport);
BENCHMARK(CopyAndFrame);
BENCHMARK(PointCheck);
BENCHMARK(OpenSslOnCurve);
BENCHMARK(KeyPairEcc);
BENCHMARK(KeyPairBatch);

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleavedRepeated(argc, argv, 5);
  g_dev = sdf_device_alloc();
  if (g_dev == nullptr || sdf_device_link(g_dev) != 0) return 1;
  sdf_device_set_valid(g_dev);
  if (SDF_OpenSession(g_dev, &g_session) != SDR_OK) return 1;
  // A cached entry, as after the first export through this session.
  auto *s = static_cast<sdf_session_handle *>(g_session);
  s->ecc_sign_pubkey_cache[kIndex].bits = 256;
  // Valid bits run from the top of each byte: index 5 is byte 0, mask 0x80 >> 5 = 0x04. Without
  // this bit the slot would not be marked as filled.
  s->ecc_sign_pubkey_valid[kIndex / 8] |= static_cast<uint8_t>(0x80u >> (kIndex % 8));
  Points points;
  // Must be set before the benchmarks run, since both point checks dereference it; points lives in
  // main and so outlasts them.
  g_points = &points;
  qlx::bench::MedianKeep rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double e = rep.Ns("CachedExport"), c = rep.Ns("CopyAndFrame");
  const double p = rep.Ns("PointCheck"), o = rep.Ns("OpenSslOnCurve");
  const double k = rep.Ns("KeyPairEcc"), b = rep.Ns("KeyPairBatch");
  // A ratio is printed only when both medians are above zero, which also keeps the division
  // defined.
  if (e > 0 && c > 0)
    std::printf("ratio: cached export / copy and frame = %.2f (target <= 1.5; %.1f ns / %.1f ns)\n", e / c, e, c);
  if (p > 0 && o > 0)
    std::printf("ratio: ccp_sm2_is_pubkey_valid / EC_POINT_is_on_curve = %.2f (target <= 1.0; %.1f ns / %.1f ns)\n",
                p / o, p, o);
  if (k > 0 && b > 0)
    std::printf("ratio: SDF_GenerateKeyPair_ECC / key-pair batch = %.2f (target <= 1.1; %.1f ns / %.1f ns)\n", k / b,
                k, b);
  benchmark::Shutdown();
  for (EC_POINT *pt : points.pts) EC_POINT_free(pt);
  BN_CTX_free(points.ctx);
  EC_GROUP_free(points.g);
  return 0;
}
