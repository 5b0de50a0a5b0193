// The random-number check: RAND_bytes served by the engine yields data in
// both of its random modes.
#include <stdlib.h>
#include <string.h>

#include <openssl/rand.h>

#include "tools/enginecheck/enginecheck.h"
#include "tools/test_util/accel.h"

namespace {

constexpr int kRandBufLen = 0x40000;

// One draw of a random length into |buf|; 1 when data arrived.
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
