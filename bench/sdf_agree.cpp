// bench_sdf_agree - the SM2 key exchange's responder call beside the
// key-management batches it sends, made directly with the same records, on
// a simulated machine of its own (the firmware model answers; repetitions
// interleaved, 5 unless given; the session keys are destroyed outside the
// timing):
//   Respond/128, Respond/256  SDF_GenerateAgreementDataAndKeyWithECC
//   Direct/128, Direct/256    the temporary key, its export, the agreement,
//                             for 128 bits the twin's export and load, the
//                             temporary key's destruction
// Printed at the end (medians): Respond / Direct per key length (target
// <= 1.1), and the commands the sponsor's first step sends once the device
// key is cached (target 2).
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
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
#include "qlx_zor_agree.h"
#include "qlx_zor_batch.h"
#include "sdf/sdf_settings.h"

namespace {

// Runs the same responder agreement by two routes and compares their time and the commands they
// send. main seeds a device key, opens a session, obtains the right to use the key, and prepares
// the peer's public keys in both the interface and the firmware layout. Respond goes through the
// session with the first layout; Direct calls DirectOnce, which issues the batches itself with the
// second layout and the code in g_grant. After the timed runs, the trace's sequence numbers are
// read before and after single calls to count commands.
qlx::bench::BenchMachine g_machine;
void *g_session = nullptr;
// Seed spells this index out again in the id 0x0b000005, so the two have to change together.
constexpr uint32_t kIndex = 5;
const char kEncD[] = "1649ab77a00637bd5e2efe283fbf353534aa7f7cb89463f208ddbc2920bb0da0";
const char kPassword[] = "password-5";
const uint8_t kRid[] = {'r', 'e', 's', 'p'}, kSid[] = {'s', 'p', 'o', 'n'};
ECCrefPublicKey g_peer, g_peer_tmp, g_own;  // interface layout
// The same three public keys in the layout the batches take; main converts them once, so the
// conversion is not part of Direct's time.
zor_ecc_pubkey g_fw_peer, g_fw_peer_tmp, g_fw_own;
// The device key's authorization code, copied from the session once access is granted; DirectOnce
// presents it wherever that key is used.
uint8_t g_grant[4];

// A random point of the SM2 curve into |k| (interface layout).
void RandomPoint(ECCrefPublicKey *k) {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT *p = EC_POINT_new(g);
  BIGNUM *d = BN_new();
  BN_rand_range(d, EC_GROUP_get0_order(g));
  EC_POINT_mul(g, p, d, nullptr, nullptr, nullptr);
  uint8_t o[65];
  EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, o, sizeof o, nullptr);
  std::memset(k, 0, sizeof *k);
  k->bits = 256;
  std::memcpy(k->x + 32, o + 1, 32);
  std::memcpy(k->y + 32, o + 33, 32);
  BN_free(d);
  EC_POINT_free(p);
  EC_GROUP_free(g);
}

void Respond(benchmark::State &st) {
  const uint32_t bits = static_cast<uint32_t>(st.range(0));
  for (auto _ : st) {
    ECCrefPublicKey pub, tmp;
    void *h = nullptr;
    if (SDF_GenerateAgreementDataAndKeyWithECC(g_session, kIndex, bits, const_cast<uint8_t *>(kRid), sizeof kRid,
                                               const_cast<uint8_t *>(kSid), sizeof kSid, &g_peer, &g_peer_tmp, &pub,
                                               &tmp, &h) != SDR_OK)
      st.SkipWithError("respond");
    st.PauseTiming();
    SDF_DestroyKey(g_session, h);
    st.ResumeTiming();
  }
}

// The return value covers the batch and status covers the single record, so both must be 0 for the
// key to count as destroyed.
bool Destroy(uint32_t id, const uint8_t code[4]) {
  zor_key_destroy_req d;
  std::memset(&d, 0, sizeof d);
  d.key_id = id;
  fill_auth_info(&d.auth, code);
  return zor_key_destroy_batch(&d, 1) == 0 && d.status == 0;
}

// One responder's batches, made directly; the session keys K and C into
// |k| and |c| with |code|.
bool DirectOnce(uint32_t bits, uint32_t *k, uint32_t *c, uint8_t code[4]) {
  const uint32_t isk = ZOR_KEY_ID(ZOR_KT_ISK_SM2_ENCRYPT, kIndex);
  uint8_t tcode[4];
  zor_asym_keygen_req g;
  std::memset(&g, 0, sizeof g);
  g.flags = 0x00010002;
  g.wrap_key = isk;
  g.alg = ZOR_ASYM_ALG_SM2;
  g.alg_param = 1;
  g.exponent = 1;
  // Goes in with only the top byte set; after the batch the field is read as the temporary key's
  // id.
  g.key = 0x89000000u;
  fill_auth_info(&g.wrap_auth, g_grant);
  fill_auth_info(&g.key_auth, nullptr);
  // No code was passed in for the new key, so the one fill_auth_info put in the record is kept:
  // the agreement and the destruction must both present it.
  std::memcpy(tcode, g.key_auth.code, 4);
  if (zor_asym_keygen_sym_encrypt_batch(&g, 1) != 0 || g.status != 0) return false;
  zor_ecc_pubkey tpub;
  zor_pubkey_export_req e;
  std::memset(&e, 0, sizeof e);
  e.key = g.key;
  e.ecc_pub = &tpub;
  bool ok = zor_ecc_pubkey_export_batch(&e, 1) == 0 && e.status == 0;
  ECCrefPublicKey out;
  convert_struct_format(&out, &tpub, SDF_RECORD_ECCPUBKEY, SDF_TO_API);
  zor_ecc_sharedkey_gen_req q;
  std::memset(&q, 0, sizeof q);
  q.flags = 0x00010002;
  q.role = ZOR_AGREE_RESPONDER;
  q.key = isk;
  fill_auth_info(&q.auth, g_grant);
  q.tmp_key = g.key;
  fill_auth_info(&q.tmp_auth, tcode);
  q.ecc_pub1 = &g_fw_peer;
  q.ecc_pub2 = &g_fw_peer_tmp;
  q.uid_self = kRid;
  q.uid_self_len = sizeof kRid;
  q.uid_other = kSid;
  q.uid_other_len = sizeof kSid;
  // The key type sits in the top byte and the low 24 bits go in as zero; the session key's id is
  // read back from this field.
  q.new_key = get_symkey_type(bits) << 24;
  fill_auth_info(&q.new_auth, nullptr);
  std::memcpy(code, q.new_auth.code, 4);
  ok = ok && zor_ecc_sharedkey_gen_batch(&q, 1) == 0 && q.status == 0;
  *k = ok ? q.new_key : 0;
  *c = 0;
  // Only 128-bit keys get a twin: K is exported under the device's own public key, then loaded
  // back through the device key under the same code. For 256 bits the second id stays 0, which
  // tells callers there is nothing more to destroy.
  if (ok && bits == 128) {
    zor_key_blob blob;
    std::memset(&blob, 0, sizeof blob);
    zor_epk_export_req x;
    std::memset(&x, 0, sizeof x);
    x.key = *k;
    fill_auth_info(&x.auth, code);
    x.padding = 11;
    x.ecc_pub = &g_fw_own;
    x.enc_key = &blob;
    ok = zor_ecc_pubkey_encrypt_key_export_batch(&x, 1) == 0 && x.status == 0;
    blob.key_code = 0x000100FF;
    zor_keyimport_req i;
    std::memset(&i, 0, sizeof i);
    i.wrap_key = isk;
    fill_auth_info(&i.wrap_auth, g_grant);
    i.key = 0x82000000u;
    fill_auth_info(&i.key_auth, code);
    i.padding = 1;
    i.enc_key = &blob;
    ok = ok && zor_keyimport_decrypt_and_load_batch(&i, 1) == 0 && i.status == 0;
    *c = ok ? i.key : 0;
  }
  // Destroy stands first in the condition so that it runs even when ok is already false.
  return Destroy(g.key, tcode) && ok;
}

void Direct(benchmark::State &st) {
  const uint32_t bits = static_cast<uint32_t>(st.range(0));
  for (auto _ : st) {
    uint32_t k = 0, c = 0;
    uint8_t code[4];
    if (!DirectOnce(bits, &k, &c, code)) st.SkipWithError("batches");
    st.PauseTiming();
    // An id of 0 means that key was not made, and code may then be unset.
    if (k != 0) Destroy(k, code);
    if (c != 0) Destroy(c, code);
    st.ResumeTiming();
  }
}

// The device key at the index under the code of kPassword.
bool Seed() {
  uint8_t md[32];
  unsigned n = 0;
  EVP_Digest(kPassword, sizeof kPassword - 1, md, &n, EVP_sm3(), nullptr);
  char code[9];
  std::snprintf(code, sizeof code, "%02x%02x%02x%02x", md[0], md[1], md[2], md[3]);
  return g_machine.Server({"ctl", "psp", "km", "seed", "0", "0x0b000005", kEncD, code}) == 0;
}

// Asks for one trace record and reads the number after "seq=", so "seq=417 ..." gives 417. A
// failed request or a missing field gives 0.
uint64_t LastSeq() {
  std::string out;
  if (g_machine.Server({"ctl", "psp", "km", "trace", "1"}, &out) != 0) return 0;
  const size_t p = out.find("seq=");
  return p == std::string::npos ? 0 : std::stoull(out.substr(p + 4));
}

// The commands the sponsor's first step sends (the device key cached).
uint64_t StepOneCommands() {
  ECCrefPublicKey pub, tmp;
  void *a = nullptr;
  (void)SDF_ExportEncPublicKey_ECC(g_session, kIndex, &pub);
  const uint64_t before = LastSeq();
  if (SDF_GenerateAgreementDataWithECC(g_session, kIndex, 128, const_cast<uint8_t *>(kSid), sizeof kSid, &pub, &tmp,
                                       &a) != SDR_OK)
    return 0;
  return LastSeq() - before;
}

// The commands of one responder call of |bits| and of its direct batches
// (trace sequence numbers), as "call/direct".
std::string CommandsOfRespond(uint32_t bits) {
  ECCrefPublicKey pub, tmp;
  void *h = nullptr;
  uint64_t before = LastSeq();
  (void)SDF_GenerateAgreementDataAndKeyWithECC(g_session, kIndex, bits, const_cast<uint8_t *>(kRid), sizeof kRid,
                                               const_cast<uint8_t *>(kSid), sizeof kSid, &g_peer, &g_peer_tmp, &pub,
                                               &tmp, &h);
  const uint64_t call = LastSeq() - before;
  SDF_DestroyKey(g_session, h);
  uint32_t k = 0, c = 0;
  uint8_t code[4];
  before = LastSeq();
  (void)DirectOnce(bits, &k, &c, code);
  const uint64_t direct = LastSeq() - before;
  if (k != 0) Destroy(k, code);
  if (c != 0) Destroy(c, code);
  return std::to_string(call) + "/" + std::to_string(direct);
}

}  // namespace

BENCHMARK(Respond)->Arg(128)->Arg(256);
BENCHMARK(Direct)->Arg(128)->Arg(256);

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleavedRepeated(argc, argv, 5);
  if (!g_machine.Start("bench_sdf_agree",
                       R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": 2356, "offset_mode": true}})"))
    return 1;
  void *dev = nullptr;
  // The order matters: configuration and device key are in place before the device is opened, and
  // the access right is obtained before the timed calls use the key.
  if (!qlx::bench::WriteSdfConfig() || !Seed() || SDF_OpenDevice(&dev) != SDR_OK || SDF_OpenSession(dev, &g_session) != SDR_OK ||
      SDF_GetPrivateKeyAccessRight(g_session, kIndex, reinterpret_cast<uint8_t *>(const_cast<char *>(kPassword)),
                                   sizeof kPassword - 1) != SDR_OK ||
      SDF_ExportEncPublicKey_ECC(g_session, kIndex, &g_own) != SDR_OK) {
    std::fprintf(stderr, "bench_sdf_agree: cannot open an SDF session with the key on the simulated machine\n");
    g_machine.Stop();
    return 1;
  }
  std::memcpy(g_grant, get_key_authcode(g_session, kIndex, ZOR_KT_ISK_SM2_ENCRYPT), 4);
  RandomPoint(&g_peer);
  RandomPoint(&g_peer_tmp);
  convert_struct_format(&g_fw_peer, &g_peer, SDF_RECORD_ECCPUBKEY, SDF_TO_FIRMWARE);
  convert_struct_format(&g_fw_peer_tmp, &g_peer_tmp, SDF_RECORD_ECCPUBKEY, SDF_TO_FIRMWARE);
  convert_struct_format(&g_fw_own, &g_own, SDF_RECORD_ECCPUBKEY, SDF_TO_FIRMWARE);
  sdf_set_key_cache(0);
  qlx::bench::MedianKeep rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (const char *bits : {"128", "256"}) {
    const double a = rep.Ns(std::string("Respond/") + bits), b = rep.Ns(std::string("Direct/") + bits);
    if (a > 0 && b > 0)
      std::printf("ratio %s bits: SDF_GenerateAgreementDataAndKeyWithECC / its batches = %.2f (target <= 1.1; "
                  "%.0f ns / %.0f ns)\n",
                  bits, a / b, a, b);
  }
  // Counted after the benchmarks, so these extra calls and trace queries do not disturb the
  // timings.
  for (uint32_t bits : {128u, 256u})
    std::printf("commands of one responder call / its batches, %u bits: %s\n", bits, CommandsOfRespond(bits).c_str());
  std::printf("step 1 commands with the device key cached: %llu (target 2)\n",
              static_cast<unsigned long long>(StepOneCommands()));
  benchmark::Shutdown();
  // The device is closed while the simulated machine is still running.
  SDF_CloseDevice(dev);
  g_machine.Stop();
  return 0;
}
