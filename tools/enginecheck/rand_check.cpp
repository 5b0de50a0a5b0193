// The random-number check: RAND_bytes served by the engine yields data in
// both of its random modes, and two of its draws differ.
#include <stdlib.h>
#include <string.h>

#include <openssl/rand.h>

#include "tools/enginecheck/enginecheck.h"
#include "tools/test_util/accel.h"

namespace {

constexpr int kRandBufLen = 0x40000;
// Two further draws of this length must differ (equal by chance with
// probability 2^-256): a source that repeats itself, as a constant fill,
// is no random source even when its bytes are not all zero.
constexpr int kRepeatLen = 32;

// One draw of a random length into |buf|, then two short draws compared;
// 1 when data arrived and the short draws differ.
int Draw(unsigned char *buf) {
  const int len = get_random_int(1, kRandBufLen);
  if (RAND_bytes(buf, len) != 1) {
    HARNESS_LOG(HARNESS_LOG_ERR, "rand bytes fail!\n");
    return 0;
  }
  if (validate_random_data(buf, len) == 0) {
    HARNESS_LOG(HARNESS_LOG_ERR, "validate random data fail!\n");
    return 0;
  }
  unsigned char a[kRepeatLen] = {}, b[kRepeatLen] = {};
  if (RAND_bytes(a, kRepeatLen) != 1 || RAND_bytes(b, kRepeatLen) != 1) {
    HARNESS_LOG(HARNESS_LOG_ERR, "rand bytes fail!\n");
    return 0;
  }
  if (memcmp(a, b, kRepeatLen) == 0) {
    HARNESS_LOG(HARNESS_LOG_ERR, "two random draws of %d bytes are equal!\n", kRepeatLen);
    return 0;
  }
  return 1;
}

}  // namespace

extern "C" int rand_bytes_vfio_ccp_test(void) {
  if (!ec_load_engine(__func__, __LINE__)) return 0;
  ENGINE_register_RAND(e);
  // OpenSSL keeps the random method it resolved first (the earlier checks
  // drew random data): dropping it makes the next draw resolve the
  // registered engine.
  RAND_set_rand_method(NULL);
  auto *buf = static_cast<unsigned char *>(calloc(1, kRandBufLen));
  if (buf == NULL) {
    HARNESS_LOG(HARNESS_LOG_ERR, "out of memory\n");
    ENGINE_free(e);
    return 0;
  }
  int ret = EC_MODE_CMD("use_rand_normal_mode") && Draw(buf) && EC_MODE_CMD("use_rand_perf_mode");
  if (ret) {
    memset(buf, 0, kRandBufLen);
    ret = Draw(buf);
  }
  free(buf);
  ENGINE_free(e);
  return ret;
}
