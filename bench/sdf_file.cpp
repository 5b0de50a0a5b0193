// bench_sdf_file - the file store and the Aigis-2 verification beside what
// they are made of, against the simulated key-management service (one
// run, repetitions interleaved, 5 unless given):
//   Write/N      SDF_WriteFile of the whole body of an N-byte file
//   RefWrite/N   two OpenSSL SM4-CFB passes over N bytes, one SM3 over the
//                image and one fsync'd write of a same-size file beside it
//   Read/N       SDF_ReadFile of the whole file
//   RefRead/N    one OpenSSL SM4-CFB pass and one SM3
//   FwPass/N     one SM4-CFB request of N bytes under the file KEK sent
//                directly (zor_sym_crypt_batch): a write makes two, a
//                read one
//   ExtVerify    VQSDF_ExternalVerify_PQC of a 32-byte message
//   FrontVerify  qlx_aigis_akcipher_verify of the same signature
// Printed at the end (medians): Write/N / RefWrite/N and Read/N / RefRead/N
// (targets <= 1.5; the store's cipher passes go through the simulated
// firmware, the reference's run in this process) and ExtVerify /
// FrontVerify (target <= 1.1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/bench_machine.h"
#include "bench/support/interleave.h"
#include "bench/support/median_keep.h"
#include "bench/support/sdf_bench.h"
#include "qlx_aigis.h"
#include "qlx_sdf.h"
#include "qlx_single.h"
#include "qlx_zor.h"
#include "qlx_zor_keys.h"
#include "qlx_zor_sym.h"

namespace {

// Opened in main before the benchmarks run. Write, Read and ExtVerify share this one session, so
// they depend on main's set-up having succeeded.
void *g_session = nullptr;
std::string g_dir;
// Filled once by MakeSignature and then only read, so ExtVerify and FrontVerify check the same
// key, message and signature and their times can be divided.
uint8_t g_pk[QLX_AIGIS2_PK_BYTES], g_sig[QLX_AIGIS2_SIG_BYTES], g_msg[32];
// The same 16 bytes that main seeds as the KEK in hex. Only the OpenSSL reference passes use this
// copy.
const uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Maps a size to its file name, 1024 giving bench-1024. main creates the files through the same
// function, so a size added to the Write or Read registrations must also be added to main's
// creation loop.
std::string Name(int64_t n) { return "bench-" + std::to_string(n); }

// Rewrites the whole body from offset 0 in each iteration. The file must already exist with this
// size, which main sees to.
void Write(benchmark::State &st) {
  const std::string name = Name(st.range(0));
  std::vector<uint8_t> data(static_cast<size_t>(st.range(0)), 0x5A);
  for (auto _ : st)
    if (SDF_WriteFile(g_session, (uint8_t *)name.c_str(), (uint32_t)name.size(), 0, (uint32_t)data.size(),
                      data.data()) != SDR_OK)
      st.SkipWithError("write");
}

void Read(benchmark::State &st) {
  const std::string name = Name(st.range(0));
  std::vector<uint8_t> data(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    // The length goes in by pointer, so it is set back to the full buffer size before each call
    // and an earlier result cannot shorten the next read.
    uint32_t len = (uint32_t)data.size();
    if (SDF_ReadFile(g_session, (uint8_t *)name.c_str(), (uint32_t)name.size(), 0, &len, data.data()) != SDR_OK)
      st.SkipWithError("read");
  }
}

// One pass over the input, decrypting when enc is 0 and encrypting when it is 1. CFB works as a
// stream, so the output is as long as the input and no final call is needed; out must already hold
// in.size() bytes.
void Cfb(const std::vector<uint8_t> &in, std::vector<uint8_t> &out, int enc) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  uint8_t iv[16] = {};
  int n = 0;
  EVP_CipherInit_ex(c, EVP_sm4_cfb128(), nullptr, kKey, iv, enc);
  EVP_CipherUpdate(c, out.data(), &n, in.data(), (int)in.size());
  EVP_CIPHER_CTX_free(c);
}

void Sm3(const std::vector<uint8_t> &in, uint8_t md[32]) {
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_sm3(), nullptr);
}

// Models a write as decrypt, hash, encrypt and a synced file write. Decrypting body and encrypting
// the result under the same key and IV gives body back, so each iteration starts from the same
// data.
void RefWrite(benchmark::State &st) {
  const size_t n = static_cast<size_t>(st.range(0));
  std::vector<uint8_t> body(n, 0x5A), plain(n), image(n + 256);
  const std::string path = g_dir + "/reference-" + std::to_string(n);
  uint8_t md[32];
  for (auto _ : st) {
    Cfb(body, plain, 0);
    Sm3(plain, md);
    Cfb(plain, body, 1);
    // Only the digest is copied into the image. The write is there for its cost, which depends on
    // the size: n = 1024 writes 1280 bytes.
    std::memcpy(image.data(), md, 32);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The conditions run in order: no write without a descriptor, and no fsync unless the full
    // image was written. A short write counts as a failure.
    if (fd < 0 || write(fd, image.data(), image.size()) != (ssize_t)image.size() || fsync(fd) != 0)
      st.SkipWithError("reference write");
    // Also reached after a failed write or fsync, so the descriptor does not leak; only a failed
    // open skips it.
    if (fd >= 0) close(fd);
  }
}

void RefRead(benchmark::State &st) {
  const size_t n = static_cast<size_t>(st.range(0));
  std::vector<uint8_t> body(n, 0x5A), plain(n);
  uint8_t md[32];
  for (auto _ : st) {
    Cfb(body, plain, 0);
    Sm3(plain, md);
    // Nothing else reads the digest, so this keeps the compiler from treating the hash as dead
    // work.
    benchmark::DoNotOptimize(md);
  }
}

// Authorisation code of the file KEK, the first four bytes of the password's SM3. main sets it
// before FwPass runs.
uint8_t g_code[4];

void FwPass(benchmark::State &st) {
  const uint32_t n = static_cast<uint32_t>(st.range(0));
  // PKCS7 adds a whole block when the length is a multiple of 16, so 1024 bytes may need 1040. The
  // request works in place and offers that larger size as its destination length.
  std::vector<uint8_t> buf(n + 16, 0x5A);
  for (auto _ : st) {
    // Set up anew in each iteration, so a request starts from the same IV whatever the previous
    // one left in the array.
    uint8_t iv[16] = {};
    zor_sym_crypt_req q;
    std::memset(&q, 0, sizeof q);
    // Has to name the key that main seeds as 0x02000001.
    q.key_id = ZOR_KEY_ID(ZOR_KT_KEK, 1);
    fill_auth_info(&q.auth, g_code);
    q.padding = ZOR_PADDING_PKCS7;
    q.crypt_mode = SGD_SM4_CFB;
    q.iv = iv;
    q.src_data = buf.data();
    q.src_len = n;
    q.dest_data = buf.data();
    q.dest_len = n + 16;
    // The return value covers the batch and q.status the single request in it, so both are
    // checked.
    if (zor_sym_crypt_batch(&q, 1) != 0 || q.status != 0) st.SkipWithError("firmware pass");
  }
}

void ExtVerify(benchmark::State &st) {
  for (auto _ : st)
    if (VQSDF_ExternalVerify_PQC(g_session, SGD_AIGIS_SIG2, g_pk, sizeof g_pk, g_msg, sizeof g_msg, g_sig,
                                 sizeof g_sig) != SDR_OK)
      st.SkipWithError("verify");
}

// The context and public key are set up once outside the loop, so only the verification is timed.
// ExtVerify hands over the key with each call, and its ratio includes whatever that costs.
void FrontVerify(benchmark::State &st) {
  AIGIS_PKEY_CTX ctx;
  if (qlx_aigis_akcipher_init(&ctx, 0, 2) != 0 || qlx_aigis_akcipher_set_key(&ctx, nullptr, 0, g_pk, sizeof g_pk) != 0)
    st.SkipWithError("front end");
  for (auto _ : st)
    if (qlx_aigis_akcipher_verify(&ctx, g_msg, sizeof g_msg, g_sig, sizeof g_sig) != 0) st.SkipWithError("verify");
  qlx_aigis_akcipher_cleanup(&ctx);
}

// Makes a key pair, then signs g_msg with it. Only the public key and the signature outlive the
// function; the secret key stays in a local array. The steps are chained, so a failure stops those
// after it and returns false.
bool MakeSignature() {
  uint8_t sk[QLX_AIGIS2_SK_BYTES];
  uint64_t skl = sizeof sk, pkl = sizeof g_pk, sigl = sizeof g_sig;
  std::memset(g_msg, 'm', sizeof g_msg);
  AIGIS_PKEY_CTX ctx;
  const bool ok = qlx_aigis_akcipher_gen_keypair(0, 2, sk, &skl, g_pk, &pkl) == 0 &&
                  qlx_aigis_akcipher_init(&ctx, 0, 2) == 0 &&
                  qlx_aigis_akcipher_set_key(&ctx, sk, skl, nullptr, 0) == 0 &&
                  qlx_aigis_akcipher_sign(&ctx, g_msg, sizeof g_msg, g_sig, &sigl) == 0;
  qlx_aigis_akcipher_cleanup(&ctx);
  return ok;
}

}  // namespace

BENCHMARK(Write)->Arg(1024)->Arg(65536);
BENCHMARK(RefWrite)->Arg(1024)->Arg(65536);
BENCHMARK(Read)->Arg(1024)->Arg(65536);
BENCHMARK(RefRead)->Arg(1024)->Arg(65536);
BENCHMARK(FwPass)->Arg(1024)->Arg(65536);
BENCHMARK(ExtVerify);
BENCHMARK(FrontVerify);

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleavedRepeated(argc, argv, 5);
  qlx::bench::BenchMachine m;
  if (!m.Start("bench_sdf_file", R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": 2400, "offset_mode": true}})"))
    return 1;
  // Written before SDF_OpenDevice is called below.
  if (!qlx::bench::WriteSdfConfig()) {
    m.Stop();
    return 1;
  }
  const std::string root = std::getenv("QLX_SIM_ROOT");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned mdn = 0;
  // One digest supplies the code in two forms: eight hex digits plus the terminator for the seed
  // command, and four raw bytes in g_code for FwPass. Both must come from the same bytes or the
  // request would carry a different code from the seeded one.
  EVP_Digest("file-key-pass", 13, md, &mdn, EVP_sm3(), nullptr);
  char code_hex[9];
  std::snprintf(code_hex, sizeof code_hex, "%02x%02x%02x%02x", md[0], md[1], md[2], md[3]);
  std::memcpy(g_code, md, 4);
  int rc = m.Server({"ctl", "psp", "km", "seed", "0", "0x02000001", "000102030405060708090a0b0c0d0e0f", code_hex});
  void *dev = nullptr;
  // The order matters: the key is seeded before the device is opened, and a failed step leaves the
  // later ones uncalled.
  bool ok = rc == 0 && MakeSignature() && SDF_OpenDevice(&dev) == SDR_OK && SDF_OpenSession(dev, &g_session) == SDR_OK;
  // The same sizes as the registered arguments, so Write and Read find a file of exactly their
  // length.
  for (int64_t n : {1024, 65536}) {
    const std::string name = Name(n);
    ok = ok && SDF_CreateFile(g_session, (uint8_t *)name.c_str(), (uint32_t)name.size(), (uint32_t)n) == SDR_OK;
  }
  // RefWrite builds its path from this, so it must be set before the benchmarks run.
  g_dir = root + "/etc/sdf";
  if (!ok) {
    std::fprintf(stderr, "bench_sdf_file: set-up failed\n");
    m.Stop();
    return 1;
  }
  qlx::bench::MedianKeep rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (const char *n : {"1024", "65536"}) {
    const std::string s = n;
    const double w = rep.Ns("Write/" + s), rw = rep.Ns("RefWrite/" + s), r = rep.Ns("Read/" + s),
                 rr = rep.Ns("RefRead/" + s);
    // A row left out by a filter has no positive time. The test then drops the line instead of
    // dividing by zero.
    if (w > 0 && rw > 0) std::printf("ratio: write %s / reference = %.3f (target <= 1.5)\n", n, w / rw);
    if (r > 0 && rr > 0) std::printf("ratio: read %s / reference = %.3f (target <= 1.5)\n", n, r / rr);
  }
  const double v = rep.Ns("ExtVerify"), f = rep.Ns("FrontVerify");
  if (v > 0 && f > 0)
    std::printf("ratio: VQSDF_ExternalVerify_PQC / qlx_aigis_akcipher_verify = %.3f (target <= 1.1)\n", v / f);
  benchmark::Shutdown();
  // Closed while the simulated machine is still running; m.Stop comes last.
  SDF_CloseDevice(dev);
  m.Stop();
  return 0;
}
