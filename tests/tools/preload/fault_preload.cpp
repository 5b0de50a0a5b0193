// fault_preload.cpp - a library the verification programs' tests put in
// front of libqlx and libcrypto (LD_PRELOAD) to play a wrong module: each
// fault named in QLX_PRELOAD_FAULT (comma-separated, read at every call)
// replaces the answers of the library functions the modules call; the
// other calls go through to the real functions unchanged.
//
//   sm2-accept     every SM2 verification (software, front end and
//                  co-processor, also a paused request's finish) answers
//                  "valid" where the real one refused the signature;
//   ecc-accept     the same for P-256 (ECDSA) verification;
//   rand-constant  random bytes the engine draws (the co-processor's TRNG,
//                  or OpenSSL's DRBG asked by the engine) are one constant
//                  fill, never zero.
//
// Built for the tests only; never installed.
#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

bool Active(const char *name) {
  const char *v = getenv("QLX_PRELOAD_FAULT");
  if (v == nullptr) return false;
  const size_t n = strlen(name);
  for (const char *p = v;;) {
    const char *end = strchr(p, ',');
    const size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    if (len == n && strncmp(p, name, n) == 0) return true;
    if (end == nullptr) return false;
    p = end + 1;
  }
}

// The real function: the next definition in the global scope, else the
// one of libqlx as loaded by a module (a module opened with RTLD_LOCAL
// keeps its libqlx out of the global scope).
template <typename F>
F Next(const char *name) {
  if (void *f = dlsym(RTLD_NEXT, name); f != nullptr) return reinterpret_cast<F>(f);
  void *lib = dlopen("libqlx.so.3", RTLD_LAZY | RTLD_NOLOAD);
  if (lib == nullptr) return nullptr;
  void *f = dlsym(lib, name);
  dlclose(lib);  // only drops the reference RTLD_NOLOAD took
  return reinterpret_cast<F>(f);
}

// A refused signature (-1 or -74, EBADMSG) made "valid" (0) under |fault|.
int Accepting(const char *fault, int rc) { return Active(fault) && (rc == -1 || rc == -74) ? 0 : rc; }

constexpr unsigned char kFill = 0x5a;

// True when the caller at |ret| lies in the engine module (engines/qlx.so).
bool FromEngine(void *ret) {
  Dl_info info;
  if (dladdr(ret, &info) == 0 || info.dli_fname == nullptr) return false;
  const char *slash = strrchr(info.dli_fname, '/');
  return strcmp(slash != nullptr ? slash + 1 : info.dli_fname, "qlx.so") == 0;
}

using VerifyFn = int (*)(void *, const uint8_t *, size_t, const uint8_t *, size_t);
using FinishFn = int (*)(int);
using RandFn = int (*)(uint8_t *, int);

int Verify(const char *name, const char *fault, void *ctx, const uint8_t *d, size_t dl, const uint8_t *sig,
           size_t sl) {
  const VerifyFn real = Next<VerifyFn>(name);
  return real != nullptr ? Accepting(fault, real(ctx, d, dl, sig, sl)) : -22;
}

int Rand(const char *name, uint8_t *dst, int len) {
  const RandFn real = Next<RandFn>(name);
  const int ok = real != nullptr ? real(dst, len) : 0;
  if (ok == 1 && dst != nullptr && len > 0 && Active("rand-constant")) memset(dst, kFill, static_cast<size_t>(len));
  return ok;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int qlx_sw_sm2_akcipher_verify(void *c, const uint8_t *d, size_t dl,
                                                                      const uint8_t *s, size_t sl) {
  return Verify(__func__, "sm2-accept", c, d, dl, s, sl);
}
__attribute__((visibility("default"))) int qlx_sm2_akcipher_verify(void *c, const uint8_t *d, size_t dl,
                                                                   const uint8_t *s, size_t sl) {
  return Verify(__func__, "sm2-accept", c, d, dl, s, sl);
}
__attribute__((visibility("default"))) int qlx_ccp_sm2_akcipher_verify(void *c, const uint8_t *d, size_t dl,
                                                                       const uint8_t *s, size_t sl) {
  return Verify(__func__, "sm2-accept", c, d, dl, s, sl);
}
__attribute__((visibility("default"))) int qlx_ccp_sm2_akcipher_verify_finish(int idx) {
  const FinishFn real = Next<FinishFn>(__func__);
  return real != nullptr ? Accepting("sm2-accept", real(idx)) : -22;
}
__attribute__((visibility("default"))) int qlx_ecc_akcipher_verify(void *c, const uint8_t *d, size_t dl,
                                                                   const uint8_t *s, size_t sl) {
  return Verify(__func__, "ecc-accept", c, d, dl, s, sl);
}

__attribute__((visibility("default"))) int qlx_ccp_rand_bytes(uint8_t *dst, int len) { return Rand(__func__, dst, len); }
__attribute__((visibility("default"))) int qlx_ccp_rand_bytes_normal(uint8_t *dst, int len) {
  return Rand(__func__, dst, len);
}
__attribute__((visibility("default"))) int qlx_ccp_rand_bytes_perf(uint8_t *dst, int len) {
  return Rand(__func__, dst, len);
}

// OpenSSL's EVP_RAND_generate: constant only when the engine asks.
__attribute__((visibility("default"), noinline)) int EVP_RAND_generate(void *ctx, unsigned char *out, size_t outlen,
                                                                      unsigned int strength, int prediction_resistance,
                                                                      const unsigned char *addin, size_t addin_len) {
  using Fn = int (*)(void *, unsigned char *, size_t, unsigned int, int, const unsigned char *, size_t);
  const Fn real = Next<Fn>(__func__);
  const int ok = real != nullptr ? real(ctx, out, outlen, strength, prediction_resistance, addin, addin_len) : 0;
  if (ok == 1 && out != nullptr && outlen > 0 && Active("rand-constant") && FromEngine(__builtin_return_address(0)))
    memset(out, kFill, outlen);
  return ok;
}

}  // extern "C"
