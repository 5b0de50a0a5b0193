// bench_zor_sm2 - the SM2 batches and the library-side helpers against null
// firmware (every command answers 0 and leaves the records as sent; build
// 2400, offset mode):
//   Sign128 / SignSingles   0x110A for 128 digests in one call and in 128
//                           one-request calls
//   SignFloor               its floor: the 128 entries written, one null
//                           command, r and s copied out, the buffer wiped
//   DecryptFast128          zor_ecc_decrypt_batch, fast way, 128 x 32 bytes
//   DecryptFastFloor        the same 0x1119 call, then OpenSSL's X9.63 KDF,
//                           the XOR and SM3 made directly
//   VerifyBatch / VerifyDirect     ccp_sm2_verify_batch of 128 against the
//                           same front-end calls made directly
//   EncryptBatch / EncryptDirect   ccp_sm2_encrypt_batch likewise (32 bytes)
//   Sm3Update64K / Sm3Direct64K    ccp_sm3_update_batch against
//                           qlx_sw_sm3_digest_update on 64 KiB
//   RandGet4K / RandDraws4K         ccp_rand_get of 4 KiB against as many
//                           bare 32-bit draws
// Repetitions run in random interleaving (5 unless given); the medians give
// the ratios printed at the end.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/interleave.h"
#include "bench/support/median_keep.h"
#include "bench/support/null_fw_run.h"
#include "foundation/dma_copy.h"
#include "platform/cpu.h"
#include "psp/psp_cmd.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"
#include "qlx_config.h"
#include "qlx_sm3.h"
#include "qlx_sm_frontend.h"
#include "qlx_zor_frame.h"
#include "qlx_zor_helpers.h"
#include "qlx_zor_sm2.h"

namespace {

// Pairs each library entry point with a leaner way to the same work and reports the quotient of
// their medians. The rows share one public key, digest and signature, which main creates before
// the first run and the rows only read. Signing and decryption rows select command mode 1 and go
// through the command path, while the verify and encrypt rows first load a configuration that
// steers SM2 to software. The SM3 and random rows need neither step. Buffers are set up before the
// timed loop, and lengths that a call may change are restored inside it.
constexpr uint32_t kReqs = 128, kMsg = 32;
uint8_t g_pub[64], g_digest[32], g_sig[64];

// Software: the SM2 interface balances to software (no co-processor in
// this machine), read before the first SM2 call.
void Software() {
  // The static initialiser runs once per process, however many rows and repetitions call in. The
  // temporary stream is closed at the end of its statement, so the file is complete before the
  // parse reads it. Without QLX_SIM_ROOT nothing is written and the parse takes whatever
  // configuration is there.
  static const bool done = [] {
    const char *root = std::getenv("QLX_SIM_ROOT");
    if (root != nullptr) std::ofstream(std::string(root) + QLX_CONFIG_PATH) << R"({"balance_policy": "cis"})" << "\n";
    return qlx_config_file_parse() == 0;
  }();
  (void)done;
}

// The requests point into |sigs| and at g_digest, so |sigs| must already hold 128 elements, must
// not be resized and must outlive the returned vector. All of them use the same key and digest.
std::vector<zor_ecc_sign_req> SignReqs(std::vector<zor_ecc_sig> &sigs) {
  std::vector<zor_ecc_sign_req> r(kReqs);
  for (uint32_t i = 0; i < kReqs; ++i) r[i] = {0, 0x89000001, {}, g_digest, 32, &sigs[i]};
  return r;
}

void Sign128(benchmark::State &st) {
  set_zor_cmd_mode(1);
  std::vector<zor_ecc_sig> sigs(kReqs);
  auto r = SignReqs(sigs);
  for (auto _ : st)
    if (zor_ecc_sign_batch(r.data(), kReqs) != 0) st.SkipWithError("sign failed");
}

void SignSingles(benchmark::State &st) {
  set_zor_cmd_mode(1);
  std::vector<zor_ecc_sig> sigs(kReqs);
  auto r = SignReqs(sigs);
  for (auto _ : st)
    for (uint32_t i = 0; i < kReqs; ++i)
      if (zor_ecc_sign_batch(&r[i], 1) != 0) st.SkipWithError("sign failed");
}

void SignFloor(benchmark::State &st) {
  set_zor_cmd_mode(1);
  // The sizes fit together: the entries end at 32 + 112 * 128 = 14,368, well before kResp, and the
  // answers end at 34,848 + 128 * 128 = 51,232, which is kBytes.
  constexpr size_t kBytes = 51232, kAlign = 16384, kResp = 34848;
  void *blk = psp_mem_alloc(kBytes + kAlign);
  if (blk == nullptr) return st.SkipWithError("no DMA memory");
  // Rounds up to a 16 KiB boundary. That moves the start by at most 16,383 bytes, which the extra
  // kAlign in the allocation covers. The free at the end must use blk, not buf.
  auto *buf = reinterpret_cast<uint8_t *>((reinterpret_cast<uint64_t>(blk) + kAlign - 1) & ~uint64_t{kAlign - 1});
  const uint64_t pa = psp_cmdbuf_addr_virt2phy(reinterpret_cast<uint64_t>(buf));
  std::vector<zor_ecc_sig> sigs(kReqs);
  zor_auth_info auth{};
  for (auto _ : st) {
    const uint32_t head[3] = {kBytes, kBytes, ZOR_SUB_ECC_SIGN_BATCH};
    memcpy(buf, head, sizeof head);
    for (uint32_t i = 0; i < kReqs; ++i) {
      // Entry i holds two words at 0, the authorisation data at 8 and the digest at 48, so
      // zor_auth_info has at most 40 bytes before the digest would overwrite its tail. Entry 1
      // starts at 32 + 112 = 144.
      uint8_t *e = buf + 32 + 112 * i;
      const uint32_t w[2] = {0, 0x89000001};
      memcpy(e, w, 8);
      memcpy(e + 8, &auth, sizeof auth);
      memcpy(e + 48, g_digest, 32);
    }
    uint32_t s = 0;
    if (psp_dispatch_cmd(0x128, pa, &s, 0) != 0) st.SkipWithError("dispatch failed");
    for (uint32_t i = 0; i < kReqs; ++i) {
      // In each 128-byte answer r lies at 32 and s at 64. For i = 1 that is 34,848 + 128 + 32 =
      // 35,008 for r and 35,040 for s.
      memcpy(sigs[i].r, buf + kResp + 128 * i + 32, 32);
      memcpy(sigs[i].s, buf + kResp + 128 * i + 64, 32);
    }
    // OPENSSL_cleanse is a wipe the compiler may not remove, unlike a plain memset whose result is
    // never read.
    OPENSSL_cleanse(buf, kBytes);
    benchmark::ClobberMemory();
  }
  (void)psp_mem_free(blk);
}

// Owns the input records and output buffers that its requests point into. Pass it by reference:
// the requests in a copy would still point into the first object's buffers.
struct DecryptSet {
  std::vector<std::vector<uint8_t>> recs, outs;
  std::vector<zor_ecc_decrypt_req> reqs;
  // A record is 164 bytes of fixed fields plus the 32-byte ciphertext, all set to 5; only L is
  // then given a real value, the message length.
  DecryptSet() : recs(kReqs, std::vector<uint8_t>(164 + kMsg, 5)), outs(kReqs, std::vector<uint8_t>(kMsg)), reqs(kReqs) {
    for (uint32_t i = 0; i < kReqs; ++i) {
      reinterpret_cast<zor_ecc_cipher *>(recs[i].data())->L = kMsg;
      reqs[i] = {0, 0x0B000001, {}, reinterpret_cast<const zor_ecc_cipher *>(recs[i].data()), outs[i].data(), kMsg};
    }
  }
};

void DecryptFast128(benchmark::State &st) {
  set_zor_cmd_mode(1);
  DecryptSet d;
  for (auto _ : st) {
    // Gives every request its full output capacity again before each pass.
    for (auto &q : d.reqs) q.dest_len = kMsg;
    if (zor_ecc_decrypt_batch(d.reqs.data(), kReqs) != 0) st.SkipWithError("decrypt failed");
  }
}

// Works in two stages: one call computes all 128 shared points, then each record is decrypted and
// checked on the CPU. A mismatch only wipes that output and is not reported, so the row's only
// error exit is a failing point batch.
void DecryptFastFloor(benchmark::State &st) {
  set_zor_cmd_mode(1);
  DecryptSet d;
  std::vector<zor_ccp_sm2_lp_req> lp(kReqs);
  uint8_t mask[kMsg], c3[32];
  EVP_MD_CTX *h = EVP_MD_CTX_new();
  for (auto _ : st) {
    for (uint32_t i = 0; i < kReqs; ++i) {
      memset(&lp[i], 0, sizeof lp[i]);
      lp[i].key = 0x0B000001;
      // The coordinates sit in 64-byte fields of the record, of which the first 32 bytes are
      // taken: bytes 0 to 31 for the first and 64 to 95 for the second, packed side by side in
      // |point|.
      memcpy(lp[i].point, d.recs[i].data(), 32);
      memcpy(lp[i].point + 32, d.recs[i].data() + 64, 32);
    }
    if (zor_ccp_sm2_lp_batch(lp.data(), kReqs) != 0) st.SkipWithError("lP failed");
    for (uint32_t i = 0; i < kReqs; ++i) {
      const zor_ecc_cipher *c = d.reqs[i].enc_data;
      // The KDF input is both coordinates of the shared point, 64 bytes, and no extra shared info.
      // It yields as many mask bytes as there are ciphertext bytes.
      ECDH_KDF_X9_62(mask, kMsg, lp[i].result, 64, nullptr, 0, EVP_sm3());
      for (uint32_t k = 0; k < kMsg; ++k) d.outs[i][k] = mask[k] ^ c->C[k];
      unsigned n = 0;
      // Starts the digest afresh, so one context serves every record. The hash covers the first
      // coordinate, the plaintext and the second coordinate in that order, which is why the XOR
      // has to come first.
      EVP_DigestInit(h, EVP_sm3());
      EVP_DigestUpdate(h, lp[i].result, 32);
      EVP_DigestUpdate(h, d.outs[i].data(), kMsg);
      EVP_DigestUpdate(h, lp[i].result + 32, 32);
      EVP_DigestFinal(h, c3, &n);
      // Compares in constant time, and an output that fails the check is not left readable.
      if (CRYPTO_memcmp(c3, c->M, 32) != 0) OPENSSL_cleanse(d.outs[i].data(), kMsg);
    }
    // The mask and the shared points would reveal the plaintext, so they are cleared on each pass;
    // this is part of the timed work.
    OPENSSL_cleanse(mask, sizeof mask);
    OPENSSL_cleanse(lp.data(), lp.size() * sizeof lp[0]);
    benchmark::ClobberMemory();
  }
  EVP_MD_CTX_free(h);
}

void VerifyBatch(benchmark::State &st) {
  Software();
  std::vector<ccp_sm2_verify_req> r(kReqs);
  // Every request carries the same valid key, digest and signature, so the loop below looks at the
  // return code and the first status only.
  for (auto &q : r) {
    memcpy(q.pub_key, g_pub, 64);
    memcpy(q.digest, g_digest, 32);
    memcpy(q.sig, g_sig, 64);
  }
  for (auto _ : st)
    if (ccp_sm2_verify_batch(r.data(), kReqs) != 0 || r[0].status != 0) st.SkipWithError("verify failed");
}

void VerifyDirect(benchmark::State &st) {
  Software();
  QLX_SM2_AKCIPHER_CTX ctx;
  memset(&ctx, 0, sizeof ctx);
  for (auto _ : st)
    for (uint32_t i = 0; i < kReqs; ++i) {
      // Init, key, verify and cleanup are repeated for each request, so the per-request setup is
      // part of the direct cost. The key is copied in after the init so that nothing the init does
      // to the context can undo it.
      if (qlx_sm2_akcipher_init(&ctx) != 0) st.SkipWithError("init failed");
      memcpy(ctx.e_key, g_pub, 64);
      if (qlx_sm2_akcipher_verify(&ctx, g_digest, 32, g_sig, 64) != 0) st.SkipWithError("verify failed");
      (void)qlx_sm2_akcipher_cleanup(&ctx);
    }
}

void EncryptBatch(benchmark::State &st) {
  Software();
  std::vector<ccp_sm2_encrypt_req> r(kReqs);
  std::vector<std::vector<uint8_t>> out(kReqs, std::vector<uint8_t>(kMsg + 96));
  for (uint32_t i = 0; i < kReqs; ++i) {
    memcpy(r[i].pub_key, g_pub, 64);
    // The shared digest serves as the 32-byte plaintext. Raising kMsg above 32 would read past
    // g_digest, here and in the direct row.
    r[i].src = g_digest;
    r[i].src_len = kMsg;
    r[i].dest = out[i].data();
  }
  for (auto _ : st) {
    // An SM2 ciphertext is 96 bytes longer than its message: 64 for the point and 32 for the hash,
    // so 128 bytes here.
    for (auto &q : r) q.dest_len = kMsg + 96;
    if (ccp_sm2_encrypt_batch(r.data(), kReqs) != 0) st.SkipWithError("encrypt failed");
  }
}

void EncryptDirect(benchmark::State &st) {
  Software();
  QLX_SM2_AKCIPHER_CTX ctx;
  memset(&ctx, 0, sizeof ctx);
  std::vector<std::vector<uint8_t>> out(kReqs, std::vector<uint8_t>(kMsg + 96));
  for (auto _ : st)
    for (uint32_t i = 0; i < kReqs; ++i) {
      // Passed by address as the output length, so it starts again from the full capacity for each
      // encryption.
      size_t n = kMsg + 96;
      if (qlx_sm2_akcipher_init(&ctx) != 0) st.SkipWithError("init failed");
      memcpy(ctx.e_key, g_pub, 64);
      if (qlx_sm2_akcipher_encrypt(&ctx, g_digest, kMsg, out[i].data(), &n) != 0) st.SkipWithError("encrypt failed");
      (void)qlx_sm2_akcipher_cleanup(&ctx);
    }
}

constexpr size_t k64K = 64 * 1024;

void Sm3Update64K(benchmark::State &st) {
  std::vector<uint8_t> data(k64K, 9);
  ccp_sm3_state s;
  ccp_sm3_init_req i{0, {}, &s};
  (void)ccp_sm3_init_batch(&i, 1);
  // The state is initialised once and carried from pass to pass, so each pass hashes 64 KiB more
  // of one growing message. That is exactly 1,024 SM3 blocks of 64 bytes, so no partial block is
  // carried over.
  ccp_sm3_update_req u{0, {}, &s, data.data(), static_cast<uint32_t>(k64K), {}};
  for (auto _ : st)
    if (ccp_sm3_update_batch(&u, 1) != 0) st.SkipWithError("update failed");
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * k64K));
}

void Sm3Direct64K(benchmark::State &st) {
  std::vector<uint8_t> data(k64K, 9);
  // Set up once and cleaned up after the loop, so that, as in the batch row, only the updates are
  // timed.
  QLX_SM3_DIGEST_CTX c;
  memset(&c, 0, sizeof c);
  (void)qlx_sw_sm3_digest_init(&c);
  for (auto _ : st)
    if (qlx_sw_sm3_digest_update(&c, data.data(), k64K) != 0) st.SkipWithError("update failed");
  (void)qlx_sw_sm3_digest_cleanup(&c);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * k64K));
}

void RandGet4K(benchmark::State &st) {
  std::vector<uint8_t> buf(4096);
  for (auto _ : st)
    if (ccp_rand_get(buf.data(), 4096) != 0) st.SkipWithError("no RDRAND");
}

void RandDraws4K(benchmark::State &st) {
  uint32_t w = 0, acc = 0;
  for (auto _ : st) {
    // 4,096 bytes are 1,024 draws of 4 bytes, and one more is made. Keep the count in step with
    // ccp_rand_get, or the ratio compares unequal work.
    for (int i = 0; i < 1025; ++i) {  // as many draws as ccp_rand_get takes for 4 KiB
      // Here 0 means failure, the opposite of ccp_rand_get, where 0 is success.
      if (qlx_plat_rdrand32(&w) == 0) st.SkipWithError("no RDRAND");
      acc ^= w;
    }
    // Together with the XOR this keeps every drawn value in use, so the loop cannot be optimised
    // away.
    benchmark::DoNotOptimize(acc);
  }
}

// Key: one OpenSSL SM2 key's public point and a valid signature over the
// digest (so the verification rows do the whole work).
bool Key() {
  EVP_PKEY *pk = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  if (pk == nullptr) return false;
  // An uncompressed point is 0x04 followed by two 32-byte coordinates, 65 bytes. A DER signature
  // of two 256-bit integers needs at most 72 bytes, so 80 is enough.
  uint8_t o[65], der[80];
  size_t n = 0, dn = sizeof der;
  for (int i = 0; i < 32; ++i) g_digest[i] = static_cast<uint8_t>(i * 7);
  EVP_PKEY_get_octet_string_param(pk, "pub", o, sizeof o, &n);
  // Skips the 0x04 prefix; the requests take the bare 64 bytes.
  memcpy(g_pub, o + 1, 64);
  EVP_PKEY_CTX *x = EVP_PKEY_CTX_new(pk, nullptr);
  bool ok = EVP_PKEY_sign_init(x) == 1 && EVP_PKEY_sign(x, der, &dn, g_digest, 32) == 1;
  if (ok) {
    // d2i_ECDSA_SIG moves the pointer it is given, so it gets a separate one.
    const uint8_t *p = der;
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(dn));
    // Pads on the left to 32 bytes. An r of only 31 significant bytes is stored as 00 followed by
    // those 31; without the padding it would sit one byte too far left in g_sig.
    ok = sig != nullptr && BN_bn2binpad(ECDSA_SIG_get0_r(sig), g_sig, 32) == 32 &&
         BN_bn2binpad(ECDSA_SIG_get0_s(sig), g_sig + 32, 32) == 32;
    ECDSA_SIG_free(sig);
  }
  EVP_PKEY_CTX_free(x);
  EVP_PKEY_free(pk);
  return ok;
}

}  // namespace

// These rows take no argument, so their names carry no mode suffix and main looks them up exactly
// as written here.
BENCHMARK(Sign128);
BENCHMARK(SignSingles);
BENCHMARK(SignFloor);
BENCHMARK(DecryptFast128);
BENCHMARK(DecryptFastFloor);
BENCHMARK(VerifyBatch);
BENCHMARK(VerifyDirect);
BENCHMARK(EncryptBatch);
BENCHMARK(EncryptDirect);
BENCHMARK(Sm3Update64K);
BENCHMARK(Sm3Direct64K);
BENCHMARK(RandGet4K);
BENCHMARK(RandDraws4K);

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleavedRepeated(argc, argv, 5);
  // Has to come before the runs, since the rows read the globals it fills; if it fails, nothing is
  // measured.
  if (!Key()) return 1;
  qlx::bench::MedianKeep keep;
  return qlx::bench::RunOnNullFirmware("bench_zor_sm2", keep, [&](const qlx::bench::MedianKeep &rep) {
    auto ratio = [&](const char *what, const char *a, const char *b, const char *target) {
      // Skips the line when the reference row has no positive median, which also prevents a
      // division by zero. With 50,000 ns against 40,000 ns it prints 1.250.
      if (rep.Ns(b) > 0)
        std::printf("%s = %.3f (target %s; %.0f ns / %.0f ns)\n", what, rep.Ns(a) / rep.Ns(b), target, rep.Ns(a),
                    rep.Ns(b));
    };
    ratio("0x110A 128 digests in one call / 128 calls", "Sign128", "SignSingles", "<= 0.05");
    ratio("0x110A 128 digests / floor", "Sign128", "SignFloor", "<= 1.25");
    ratio("fast decryption 128 x 32 B / direct KDF and SM3", "DecryptFast128", "DecryptFastFloor", "<= 1.2");
    ratio("ccp_sm2_verify_batch / direct calls", "VerifyBatch", "VerifyDirect", "<= 1.1");
    ratio("ccp_sm2_encrypt_batch / direct calls", "EncryptBatch", "EncryptDirect", "<= 1.1");
    ratio("ccp_sm3_update_batch 64 KiB / qlx_sw_sm3_digest_update", "Sm3Update64K", "Sm3Direct64K", "<= 1.05");
    ratio("ccp_rand_get 4 KiB / bare draws", "RandGet4K", "RandDraws4K", "<= 1.1");
  });
}
