// eng_rand.cpp - the engine's random bytes.
//
// With the co-processor's TRNG: the tested path (qlx_ccp_rand_bytes_normal)
// in normal mode, the untested one (qlx_ccp_rand_bytes_perf) in perf mode;
// a failed draw wipes the buffer and answers 0. Without it: OpenSSL's
// public DRBG, asked directly (not through the RAND method table, where
// this engine may be the registered source), logged once per process.
#include <limits.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "modules/engine/eng_log.h"
#include "modules/engine/internal.h"
#include "qlx_ccp_rand.h"

namespace qlx::eng {
namespace {

constexpr size_t kDrbgChunk = 4096;  // below every DRBG's request limit

int DrbgBytes(unsigned char *buf, int num) {
  static int logged = 0;
  if (__atomic_exchange_n(&logged, 1, __ATOMIC_RELAXED) == 0)
    ENG_LOG(ENG_LOG_WARNING, "no co-processor random source: OpenSSL's DRBG serves\n");
  EVP_RAND_CTX *drbg = RAND_get0_public(nullptr);
  if (drbg == nullptr) return 0;
  for (size_t done = 0; done < static_cast<size_t>(num);) {
    const size_t n = static_cast<size_t>(num) - done < kDrbgChunk ? static_cast<size_t>(num) - done : kDrbgChunk;
    if (EVP_RAND_generate(drbg, buf + done, n, 0, 0, nullptr, 0) != 1) return 0;
    done += n;
  }
  return 1;
}

int Bytes(unsigned char *buf, int num) {
  if (num == 0) return 1;
  if (buf == nullptr || num < 0) return 0;
  if (ActiveFault() == Fault::kRandNoWrite) return 1;
  int ok;
  if (!CcpHas(CCP_TRNG)) ok = DrbgBytes(buf, num);
  else ok = RandNormalMode() ? qlx_ccp_rand_bytes_normal(buf, num) : qlx_ccp_rand_bytes_perf(buf, num);
  if (ok != 1) {
    ENG_LOG(ENG_LOG_ERR, "random draw of %d bytes failed\n", num);
    OPENSSL_cleanse(buf, static_cast<size_t>(num));
    return 0;
  }
  return 1;
}

int Status() { return 1; }

const RAND_METHOD kMethod = {
    nullptr,  // seed: the TRNG takes none
    Bytes,
    nullptr,  // cleanup
    nullptr,  // add
    Bytes,    // pseudorand
    Status,
};

}  // namespace

const RAND_METHOD *RandMethod() { return &kMethod; }

}  // namespace qlx::eng
