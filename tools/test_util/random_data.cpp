// Random test data and the byte-difference printer.
#include "tools/test_util/accel.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <atomic>

#include "tools/test_util/harness_log.h"

namespace {

// The harness's generator: splitmix64 over one atomic counter, seeded with
// the time on first use. 0 means "not seeded yet".
std::atomic<uint64_t> g_state{0};

// Each step can be undone, so different counter values give different results.
uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t NextRandom() {
  constexpr uint64_t kStep = 0x9E3779B97F4A7C15ull;
  uint64_t s = g_state.load(std::memory_order_relaxed);
  if (s == 0) {
    // Setting the lowest bit keeps the seed from being 0, which would read as not seeded.
    const uint64_t seed = static_cast<uint64_t>(time(nullptr)) | 1;
    // If several threads arrive together, one seed is stored and the others are discarded; all
    // then draw from the same counter.
    g_state.compare_exchange_strong(s, seed, std::memory_order_relaxed);
  }
  // fetch_add returns the old value, so the step is added again to mix the value this call has
  // just stored.
  return Mix(g_state.fetch_add(kStep, std::memory_order_relaxed) + kStep);
}

}  // namespace

// Returns 0 on success and 1 on failure, the reverse of the 1 and 0 used by
// get_random_bytes_without_ossl.
extern "C" int get_trandom_bytes(unsigned char *buf, uint32_t num) {
  return RAND_bytes(buf, static_cast<int>(num)) == 1 ? 0 : 1;
}

extern "C" int get_random_int(int min, int max) {
  if (max < min) {
    HARNESS_LOG(HARNESS_LOG_ERR, "invalid range %d..%d", min, max);
    return min;
  }
  // Both ends are included, and 64-bit arithmetic holds even the full int range of 2^32 values.
  // For 5..8 the span is 4, the remainder is 0..3 and the result 5..8.
  const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(max) - min) + 1;
  return static_cast<int>(static_cast<int64_t>(min) + static_cast<int64_t>(NextRandom() % span));
}

// Rejects only an empty length or a buffer of nothing but zeros; one nonzero byte is enough to
// pass. Running out of memory also returns 0.
extern "C" int validate_random_data(const unsigned char *buf, int len) {
  if (len <= 0) return 0;
  unsigned char *zero = static_cast<unsigned char *>(calloc(static_cast<size_t>(len), 1));
  if (zero == nullptr) {
    HARNESS_LOG(HARNESS_LOG_ERR, "out of memory!");
    return 0;
  }
  const int same = memcmp(buf, zero, static_cast<size_t>(len));
  free(zero);
  if (same == 0) {
    HARNESS_LOG(HARNESS_LOG_ERR, "validate random data fail!");
    return 0;
  }
  return 1;
}

extern "C" int get_random_bytes_without_ossl(unsigned char *buf, size_t len) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    HARNESS_LOG(HARNESS_LOG_ERR, "open failed from hwrng ");
    return 0;
  }
  size_t done = 0;
  // A read may deliver less than asked, so the loop goes on from where it stopped and retries
  // after a signal. End of file or another error leaves done short of len, which is reported once
  // the descriptor is closed.
  while (done < len) {
    ssize_t n = read(fd, buf + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (done < len) {
    HARNESS_LOG(HARNESS_LOG_ERR, "read failed from hwrng ");
    return 0;
  }
  return 1;
}

extern "C" void __print_bytes_diff(const unsigned char *a1, const char *n1, const unsigned char *a2,
                                   const char *n2, size_t len, int count) {
  for (size_t i = 0; i < len; ++i) {
    if (a1[i] == a2[i]) continue;
    const int at = static_cast<int>(i);
    HARNESS_LOG(HARNESS_LOG_INFO, "In %d position, %s[%d]=0x%02x  %s[%d]=0x%02x", at, n1, at, a1[i], n2, at, a2[i]);
    // A positive count limits the lines: with 2 and differences at 1, 4 and 9, only 1 and 4 are
    // printed. Zero or a negative count prints all differences.
    if (count > 0 && --count == 0) return;
  }
}
