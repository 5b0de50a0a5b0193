// rand_draw.cpp - drawing random bytes from the TRNG: the untested path and
// the tested path that releases only accepted samples (include/qlx_ccp_rand.h).
//
// Both paths hold a RandUse (so the semaphore lives while they use it) and
// sem_rand for all their reads and checks, and give up at the next read or
// sample once the last start of the service is ending.
#include <semaphore.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "frontend/rand/rand_internal.h"
#include "qlx_ccp_rand.h"
#include "qlx_ccp_rng.h"

namespace qlx::rand {
namespace {

constexpr unsigned kRead = 1024;  // bytes per TRNG read
constexpr int kRedraws = 10;      // rejected samples replaced in a row; the 11th ends the request

// Takes sem_rand (a signal does not end the wait). False with "sem_wait fail".
[[nodiscard]] bool Wait(const char *func) {
  int rc;
  do rc = sem_wait(&sem_rand);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  RAND_LOG(func, "sem_wait fail\n");
  return false;
}

// Gives sem_rand back. False with "sem_post fail".
[[nodiscard]] bool Post(const char *func) {
  if (sem_post(&sem_rand) == 0) return true;
  RAND_LOG(func, "sem_post fail\n");
  return false;
}

// Reads |len| TRNG bytes into |dst| in pieces of at most kRead bytes.
[[nodiscard]] bool ReadTrng(const char *func, uint8_t *dst, size_t len) {
  while (len > 0) {
    if (RandStopping()) {
      RAND_LOG(func, "random service stopping\n");
      return false;
    }
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(len, kRead));
    if (qlx_ccp_read_hwrng(reinterpret_cast<char *>(dst), n) != 0) {
      RAND_LOG(func, "qlx ccp read hwrng fail\n");
      return false;
    }
    dst += n;
    len -= n;
  }
  return true;
}

// The sample buffer of a tested request: wiped before it is freed, since it
// held bytes that may have been delivered.
struct WipeFree {
  void operator()(uint8_t *p) const {
    OPENSSL_cleanse(p, kLongSample);
    delete[] p;
  }
};
using SampleBuf = std::unique_ptr<uint8_t[], WipeFree>;

// Fills dst from accepted samples of one kind; 1, or 0 after a failed read
// or 11 rejected samples in a row.
int DrawTested(uint8_t *dst, size_t len, uint8_t *sample) {
  static constexpr const char *kFunc = "qlx_ccp_rand_bytes_normal";
  const bool is_long = len >= kLongFirstPart;
  const size_t size = is_long ? kLongSample : kShortSample;
  const size_t read = is_long ? kLongSample : kShortRead;
  int redraws = 0;
  for (;;) {
    if (!ReadTrng(kFunc, sample, read)) return 0;
    if (RandJudge(sample, static_cast<unsigned>(size)) == 1) {
      const size_t n = std::min(size, len);
      std::memcpy(dst, sample, n);
      if (n == len) return 1;
      dst += n;
      len -= n;
      redraws = 0;
    } else if (redraws++ == kRedraws) {
      return 0;
    }
  }
}

}  // namespace
}  // namespace qlx::rand

using qlx::rand::RandUse;

extern "C" int qlx_ccp_rand_bytes_perf(uint8_t *dst, int len) {
  if (dst == nullptr || len <= 0) {
    QLX_LOG(QLX_LOG_ERR, "invalid parameter\n");
    return 0;
  }
  RandUse use(__func__);
  if (!use.ok() || !qlx::rand::Wait(__func__)) return 0;
  const bool read = qlx::rand::ReadTrng(__func__, dst, static_cast<size_t>(len));
  if (!qlx::rand::Post(__func__)) return 0;
  return read ? 1 : 0;
}

extern "C" int qlx_ccp_rand_bytes_normal(uint8_t *dst, int len) {
  if (dst == nullptr || len <= 0) {
    QLX_LOG(QLX_LOG_ERR, "invalid parameter\n");
    return 0;
  }
  RandUse use(__func__);
  if (!use.ok() || !qlx::rand::Wait(__func__)) return 0;
  qlx::rand::SampleBuf sample(new (std::nothrow) uint8_t[qlx::rand::kLongSample]);
  int result = 0;
  if (sample == nullptr)
    QLX_LOG(QLX_LOG_ERR, "out of memory\n");
  else
    result = qlx::rand::DrawTested(dst, static_cast<size_t>(len), sample.get());
  sample.reset();
  if (!qlx::rand::Post(__func__)) return 0;
  return result;
}

extern "C" int qlx_ccp_rand_bytes(uint8_t *dst, int len) {
  return __atomic_load_n(&g_rand_perf_mode, __ATOMIC_RELAXED) != 0 ? qlx_ccp_rand_bytes_perf(dst, len)
                                                                    : qlx_ccp_rand_bytes_normal(dst, len);
}
