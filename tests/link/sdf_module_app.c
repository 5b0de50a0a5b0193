/* sdf_module_app.c - a C99 program linked by the C compiler with SDF module
 * objects, libqlx.so and libcrypto: it opens a device and a session, runs
 * the calls of each module it was built with (QLX_TEST_SDF_DEVICE: the
 * device information and random numbers of sdf_device_mod;
 * QLX_TEST_SDF_KEY: key generation and public-key export of sdf_key_mod)
 * and calls of the library on the same session, and closes, against the
 * machine QLX_SIM_ROOT names. test_link_sdf_modules starts that machine
 * (index 5 holds an SM2 signing key under "password-5") and checks what
 * the program prints ("name value" lines) with OpenSSL and the machine's
 * key store. Exit 0 when every call gave what it should. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "qlx_sdf.h"

#define FAIL(...) (fprintf(stderr, __VA_ARGS__), 1)

/* Whether |fn| lies in this program rather than in libqlx.so. */
static int in_program(void *fn) {
  Dl_info info;
  if (dladdr(fn, &info) == 0 || info.dli_fname == NULL) return 0;
  return strstr(info.dli_fname, "libqlx") == NULL;
}

/* The ECC calls a session answers while the statistics run (warm-up
 * signatures included): read by the library's own function. */
static unsigned long long signatures(void *s, int *rc) {
  uint64_t c[8];
  memset(c, 0, sizeof c);
  *rc = VQSDF_GetECCProcessedTransactions(s, SGD_SM2, c);
  return (unsigned long long)c[2];
}

#ifdef QLX_TEST_SDF_DEVICE
/* The device information and 32 random bytes through the module. */
static int run_device(void *s) {
  DEVICEINFO info;
  unsigned char rnd[32], zero[32];
  int rc;
  memset(&info, 0, sizeof info);
  if ((rc = SDF_GetDeviceInfo(s, &info)) != SDR_OK) return FAIL("SDF_GetDeviceInfo: 0x%x\n", (unsigned)rc);
  printf("issuer %.40s\n", (const char *)info.IssuerName);
  printf("version %u\n", (unsigned)info.DeviceVersion);
  memset(rnd, 0, sizeof rnd);
  memset(zero, 0, sizeof zero);
  if ((rc = SDF_GenerateRandom(s, sizeof rnd, rnd)) != SDR_OK) return FAIL("SDF_GenerateRandom: 0x%x\n", (unsigned)rc);
  if (memcmp(rnd, zero, sizeof rnd) == 0) return FAIL("SDF_GenerateRandom: 32 zero bytes\n");
  return 0;
}
#endif

#ifdef QLX_TEST_SDF_KEY
static void hex(const char *name, const unsigned char *p, size_t n) {
  printf("%s ", name);
  for (size_t i = 0; i < n; ++i) printf("%02x", p[i]);
  printf("\n");
}

static unsigned char kPassword5[] = "password-5";
static unsigned char kNewPassword[] = "module-key-pass";

/* A new SM2 signing key at index 20 under its own password, and the public
 * halves of index 5 and 20, through the module; the grants come from the
 * library. */
static int run_key(void *s) {
  ECCrefPublicKey pub;
  unsigned state = 99;
  int rc;
  if ((rc = VQSDF_GenerateKeyPair_ECC(s, 256, 20, 10, kNewPassword, sizeof kNewPassword - 1)) != SDR_OK)
    return FAIL("VQSDF_GenerateKeyPair_ECC: 0x%x\n", (unsigned)rc);
  if ((rc = VQSDF_GetKeyState(s, 20, 10, &state)) != SDR_OK) return FAIL("VQSDF_GetKeyState: 0x%x\n", (unsigned)rc);
  printf("state20 %u\n", state);
  if ((rc = SDF_GetPrivateKeyAccessRight(s, 5, kPassword5, sizeof kPassword5 - 1)) != SDR_OK)
    return FAIL("SDF_GetPrivateKeyAccessRight: 0x%x\n", (unsigned)rc);
  memset(&pub, 0, sizeof pub);
  if ((rc = SDF_ExportSignPublicKey_ECC(s, 5, &pub)) != SDR_OK)
    return FAIL("SDF_ExportSignPublicKey_ECC(5): 0x%x\n", (unsigned)rc);
  hex("pub5", pub.x + 32, 32);
  hex("pub5y", pub.y + 32, 32);
  memset(&pub, 0, sizeof pub);
  if ((rc = SDF_ExportSignPublicKey_ECC(s, 20, &pub)) != SDR_OK)
    return FAIL("SDF_ExportSignPublicKey_ECC(20): 0x%x\n", (unsigned)rc);
  hex("pub20", pub.x + 32, 32);
  hex("pub20y", pub.y + 32, 32);
  return 0;
}
#endif

int main(void) {
  void *dev = NULL, *s = NULL;
  int rc, bad = 0;
  /* Which definitions the program's calls reach. */
  printf("device_in_program %d\n", in_program((void *)&SDF_OpenDevice) && in_program((void *)&SDF_OpenSession) &&
                                       in_program((void *)&SDF_GenerateRandom) &&
                                       in_program((void *)&SDF_CloseDevice));
  printf("key_in_program %d\n", in_program((void *)&VQSDF_GenerateKeyPair_ECC) &&
                                    in_program((void *)&SDF_ExportSignPublicKey_ECC) &&
                                    in_program((void *)&VQSDF_GetKeyState));
  printf("library_in_program %d\n", in_program((void *)&SDF_GetPrivateKeyAccessRight) ||
                                        in_program((void *)&VQSDF_GetECCProcessedTransactions));
  if ((rc = SDF_OpenDevice(&dev)) != SDR_OK) return FAIL("SDF_OpenDevice: 0x%x\n", (unsigned)rc);
  if ((rc = SDF_OpenSession(dev, &s)) != SDR_OK) return FAIL("SDF_OpenSession: 0x%x\n", (unsigned)rc);
  /* The library knows the session, whichever side opened it. */
  printf("warmup_signatures %llu\n", signatures(s, &rc));
  if (rc != SDR_OK) bad |= FAIL("VQSDF_GetECCProcessedTransactions: 0x%x\n", (unsigned)rc);
#ifdef QLX_TEST_SDF_DEVICE
  bad |= run_device(s);
#endif
#ifdef QLX_TEST_SDF_KEY
  bad |= run_key(s);
#endif
  if ((rc = SDF_CloseSession(s)) != SDR_OK) bad |= FAIL("SDF_CloseSession: 0x%x\n", (unsigned)rc);
  /* ... and no longer once it is closed. */
  (void)signatures(s, &rc);
  printf("closed_session %d\n", rc == SDR_INARGERR);
  if ((rc = SDF_CloseDevice(dev)) != SDR_OK) bad |= FAIL("SDF_CloseDevice: 0x%x\n", (unsigned)rc);
  return bad;
}
