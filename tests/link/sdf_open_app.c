/* sdf_open_app.c - a GM/T 0018 client as an outside program writes it (C99,
 * this library's SDF header alone, linked with libqlx): opens a device and
 * a session, reads the statistics getters, closes both, and checks that
 * the shared request ring, request pool and statistics area exist with
 * mode 0660 in the shared-memory directory of $QLX_SIM_ROOT. Exit 0 when
 * all holds; the failing step otherwise. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "qlx_sdf.h"

static int fail(int code, const char *what, int rc) {
  fprintf(stderr, "sdf_open_app: %s (0x%x)\n", what, (unsigned)rc);
  return code;
}

int main(void) {
  void *dev = NULL, *ses = NULL;
  uint64_t counts[8];
  unsigned int nums = 0;
  const char *shared[] = {"sdf_ring_shared", "sdf_mem_pool", "sdf_status"};
  const char *root = getenv("QLX_SIM_ROOT");
  char path[4096];
  size_t i;
  int rc;

  if ((rc = SDF_OpenDevice(&dev)) != SDR_OK) return fail(2, "SDF_OpenDevice", rc);
  if ((rc = SDF_OpenSession(dev, &ses)) != SDR_OK) return fail(3, "SDF_OpenSession", rc);
  if ((rc = VQSDF_GetECCProcessedTransactions(ses, SGD_SM2_1, counts)) != SDR_OK)
    return fail(4, "VQSDF_GetECCProcessedTransactions", rc);
  if ((rc = VQSDF_GetSymProcessedBytes(ses, SGD_SM4_CBC, counts)) != SDR_OK)
    return fail(5, "VQSDF_GetSymProcessedBytes", rc);
  if ((rc = VQSDF_GetHashProcessedBytes(ses, SGD_SM3, counts)) != SDR_OK)
    return fail(6, "VQSDF_GetHashProcessedBytes", rc);
  if ((rc = VQSDF_GetDeviceFailureInfo(ses, NULL, &nums)) != SDR_EXT_SIZE)
    return fail(7, "VQSDF_GetDeviceFailureInfo", rc);
  if ((rc = SDF_CloseSession(ses)) != SDR_OK) return fail(8, "SDF_CloseSession", rc);
  if ((rc = SDF_CloseDevice(dev)) != SDR_OK) return fail(9, "SDF_CloseDevice", rc);
  if (root == NULL) return fail(10, "QLX_SIM_ROOT is not set", 0);
  for (i = 0; i < sizeof shared / sizeof shared[0]; ++i) {
    struct stat st;
    snprintf(path, sizeof path, "%s/dev/shm/%s", root, shared[i]);
    if (stat(path, &st) != 0) return fail(11, shared[i], 0);
    if ((st.st_mode & 0777) != 0660) return fail(12, shared[i], (int)(st.st_mode & 0777));
  }
  return 0;
}
