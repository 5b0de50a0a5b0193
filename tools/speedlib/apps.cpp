// The benchmark program's streams, allocation, stopwatch and directory test.
#include "tools/speedlib/apps.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "tools/speedlib/opt.h"

extern "C" {
// Supplies the benchmark program with standard-stream BIOs, an allocator that ends the process on
// failure, a stopwatch and a directory test. The stream pointers start null, and app_malloc
// reports through bio_err, so that one has to be set before allocations. The stopwatch keeps a
// single start time, so intervals cannot be nested.
BIO *bio_in = nullptr;
BIO *bio_out = nullptr;
BIO *bio_err = nullptr;
}

namespace {

int FpFlags(int format) { return BIO_NOCLOSE | ((format & B_FORMAT_TEXT) != 0 ? BIO_FP_TEXT : 0); }

double Now(int usertime) {
  if (usertime != 0) {
    struct rusage ru = {};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) * 1e-6;
  }
  struct timeval tv = {};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

double g_tmstart = 0;

}  // namespace

extern "C" BIO *dup_bio_in(int format) { return BIO_new_fp(stdin, FpFlags(format)); }
extern "C" BIO *dup_bio_err(int format) { return BIO_new_fp(stderr, FpFlags(format)); }

extern "C" BIO *dup_bio_out(int format) {
  BIO *b = BIO_new_fp(stdout, FpFlags(format));
  const char *prefix = getenv("HARNESS_OSSL_PREFIX");
  if (b == nullptr || (format & B_FORMAT_TEXT) == 0 || prefix == nullptr) return b;
  const BIO_METHOD *m = apps_bf_prefix();
  BIO *filter = m != nullptr ? BIO_new(m) : nullptr;
  if (filter == nullptr) return b;  // unprefixed rather than no stream
  // BIO_push returns the filter, so b is now the head of the chain: writes pass the prefix filter
  // before stdout, and the control call below reaches the filter.
  b = BIO_push(filter, b);
  BIO_ctrl(b, PREFIX_CTRL_SET_PREFIX, 0, const_cast<char *>(prefix));
  return b;
}

extern "C" void *app_malloc(size_t sz, const char *what) {
  void *vp = OPENSSL_malloc(sz);
  if (vp == nullptr) {
    BIO_printf(bio_err, "%s: Could not allocate %d bytes for %s\n", opt_getprog(), static_cast<int>(sz), what);
    ERR_print_errors(bio_err);
    exit(1);
  }
  return vp;
}

extern "C" double app_tminterval(int stop, int usertime) {
  const double now = Now(usertime);
  if (stop == 0) {
    g_tmstart = now;
    return 0;
  }
  // Start and stop need the same usertime, because CPU time and wall-clock time count from
  // different origins.
  return now - g_tmstart;
}

extern "C" int app_isdir(const char *name) {
  struct stat st;
  if (stat(name, &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}
