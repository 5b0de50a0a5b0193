/* sdf_client_app.c - a GM/T 0018 client as an outside program writes it:
 * C99, this library's SDF header alone, linked with libqlx. It takes the
 * address of every name the header declares (tests/link/sdf_header_test.cpp
 * checks that the list below is complete), calls the helpers that need no
 * device, and checks that loading the library created no shared SDF
 * object (no mapping of one, no object in the shared-memory directory of
 * $QLX_SIM_ROOT when that is set). Exit 0 when all holds. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qlx_sdf.h"

/* One pointer type for functions of many different signatures, so that a single array in main can
   hold them. C allows the cast between function pointer types, but a call through the wrong type
   is undefined, so entries of this type are compared with NULL and not called. */
typedef void (*any_fn)(void);

/* Returns 1, the exit status main passes on, so a check can report and stop in one statement:
   return fail("..."). */
static int fail(const char *what) {
  fprintf(stderr, "sdf_client_app: %s\n", what);
  return 1;
}

/* 1 when a line of /proc/self/maps names |object|. */
static int mapped(const char *object) {
  char line[512];
  int found = 0;
  /* The kernel lists this process's own mappings here, one a line, with the path of the mapped
     file at the end. If the list cannot be opened the answer is 0, the same as for an object that
     is not mapped. */
  FILE *f = fopen("/proc/self/maps", "r");
  if (f == NULL) return 0;
  /* A match sets the flag and reading goes on to the end, so the one fclose below serves both
     outcomes. The match is by substring: "sdf_status" is found in a line that ends in
     /dev/shm/sdf_status, whatever directory comes before it. */
  while (fgets(line, sizeof line, f) != NULL)
    if (strstr(line, object) != NULL) found = 1;
  fclose(f);
  return found;
}

/* Complements mapped(): an object can exist in the directory without being mapped by this process.
   With QLX_SIM_ROOT unset the answer is 0 and the result rests on the mappings alone. With a root
   of /tmp/m, "sdf_status" is looked up as /tmp/m/dev/shm/sdf_status. */
static int shm_object_exists(const char *object) {
  char path[4096];
  const char *root = getenv("QLX_SIM_ROOT");
  if (root == NULL) return 0;
  snprintf(path, sizeof path, "%s/dev/shm/%s", root, object);
  /* F_OK asks for existence alone, so an object whose mode denies this user reading or writing
     still counts as present. */
  return access(path, F_OK) == 0;
}

/* Works in three stages and stops at the first failure: the address lists, then helpers called
   with no device or session open, then the search for shared objects. Naming a function or
   variable in the lists makes the linker resolve it, so a name the library does not export already
   fails the build, before the NULL tests run. Nothing here may open a device, since the later
   checks rely on there being none. */
int main(void) {
  /* Functions. */
  const any_fn fns[] = {
      (any_fn)SDF_OpenDevice,
      (any_fn)SDF_CloseDevice,
      (any_fn)SDF_OpenSession,
      (any_fn)SDF_CloseSession,
      (any_fn)SDF_DestroyKey,
      (any_fn)SDF_ImportKey,
      (any_fn)SDF_GenerateKeyWithKEK,
      (any_fn)SDF_ImportKeyWithKEK,
      (any_fn)SDF_GenerateKeyWithIPK_RSA,
      (any_fn)SDF_GenerateKeyWithEPK_RSA,
      (any_fn)SDF_ImportKeyWithISK_RSA,
      (any_fn)SDF_ExchangeDigitEnvelopeBaseOnRSA,
      (any_fn)SDF_GenerateKeyWithIPK_ECC,
      (any_fn)SDF_GenerateKeyWithEPK_ECC,
      (any_fn)SDF_ImportKeyWithISK_ECC,
      (any_fn)SDF_ExchangeDigitEnvelopeBaseOnECC,
      (any_fn)SDF_GetPrivateKeyAccessRight,
      (any_fn)SDF_ReleasePrivateKeyAccessRight,
      (any_fn)VQSDF_GetPrivateKeyAccessRight,
      (any_fn)VQSDF_ReleasePrivateKeyAccessRight,
      (any_fn)VQSDF_GetKEKAccessRight,
      (any_fn)VQSDF_ReleaseKEKAccessRight,
      (any_fn)VQSDF_ChangePrivateKeyAccessRight,
      (any_fn)SDF_GetDeviceInfo,
      (any_fn)SDF_GenerateRandom,
      (any_fn)VQSDF_DevCertExport,
      (any_fn)VQSDF_DevConfigSet,
      (any_fn)VQSDF_DevConfigShow,
      (any_fn)SDF_ExportSignPublicKey_ECC,
      (any_fn)SDF_ExportEncPublicKey_ECC,
      (any_fn)SDF_ExportSignPublicKey_RSA,
      (any_fn)SDF_ExportEncPublicKey_RSA,
      (any_fn)SDF_GenerateKeyPair_RSA,
      (any_fn)SDF_GenerateKeyPair_RSA_OLD,
      (any_fn)SDF_GenerateKeyPair_ECC,
      (any_fn)SDF_GenerateKeyPair_ECC_OLD,
      (any_fn)VQSDF_CheckPublicKey_ECC,
      (any_fn)ccp_sm2_is_pubkey_valid,
      (any_fn)VQSDF_ImportKeyPair_ECC,
      (any_fn)VQSDF_ImportKeyPair_RSA,
      (any_fn)VQSDF_ExportKeyPair_ECC,
      (any_fn)VQSDF_ExportKeyPair_RSA,
      (any_fn)VQSDF_GetKeyState,
      (any_fn)VQSDF_KeyRefresh,
      (any_fn)VQSDF_DestroyInternalKey,
      (any_fn)VQSDF_DestroyAllKey,
      (any_fn)VQSDF_ClearAllKeys,
      (any_fn)VQSDF_GetKeyUsage,
      (any_fn)VQSDF_ExportKey,
      (any_fn)SDF_InternalSign_ECC,
      (any_fn)SDF_InternalDecrypt_ECC,
      (any_fn)SDF_ExternalVerify_ECC,
      (any_fn)SDF_ExternalEncrypt_ECC,
      (any_fn)SDF_InternalVerify_ECC,
      (any_fn)SDF_InternalEncrypt_ECC,
      (any_fn)SDF_ExternalSign_ECC,
      (any_fn)SDF_ExternalSign_ECC_OLD,
      (any_fn)SDF_ExternalDecrypt_ECC,
      (any_fn)SDF_ExternalDecrypt_ECC_OLD,
      (any_fn)SDF_ExternalPublicKeyOperation_RSA,
      (any_fn)SDF_InternalPublicKeyOperation_RSA,
      (any_fn)SDF_ExternalPrivateKeyOperation_RSA,
      (any_fn)SDF_ExternalPrivateKeyOperation_RSA_OLD,
      (any_fn)VQSDF_InternalPrivateKeyOperation_RSA,
      (any_fn)SDF_InternalPrivateKeyOperation_RSA,
      (any_fn)SDF_GenerateAgreementDataWithECC,
      (any_fn)SDF_GenerateKeyWithECC,
      (any_fn)VQSDF_GenerateKeyWithECC,
      (any_fn)SDF_GenerateKeyWithECC_Ex_XQ,
      (any_fn)SDF_GenerateAgreementDataAndKeyWithECC,
      (any_fn)zor_internalkey_generate,
      (any_fn)VQSDF_GenerateKeyPair_ECC,
      (any_fn)VQSDF_GenerateKeyPair_RSA,
      (any_fn)VQSDF_GenerateKEK,
      (any_fn)VQSDF_GenerateKEKWithSysPassword,
      (any_fn)VQSDF_GeneratePrivateKeyWithKEK,
      (any_fn)VQSDF_ImportKEK,
      (any_fn)VQSDF_ExportKEK,
      (any_fn)VQSDF_GetKEKHandle,
      (any_fn)VQSDF_ExportInternalKeyWithEPK_ECC,
      (any_fn)VQSDF_ExportInternalKeyWithEPK_RSA,
      (any_fn)VQSDF_ExportInternalKey,
      (any_fn)VQSDF_ImportInternalKey,
      (any_fn)VQSDF_BackupKey,
      (any_fn)VQSDF_RestoreKey,
      (any_fn)VQSDF_RestoryKey,
      (any_fn)VQSDF_DeviceFactoryReset,
      (any_fn)VQSDF_SelfCheck,
      (any_fn)new_KeyHandle,
      (any_fn)get_SessionKey,
      (any_fn)convert_to_sdf_err,
      (any_fn)device_handle_is_valid,
      (any_fn)session_handle_is_valid,
      (any_fn)get_key_authcode,
      (any_fn)fill_auth_info,
      (any_fn)get_symkey_type,
      (any_fn)convert_struct_format,
      (any_fn)sdf_mem_alloc,
      (any_fn)sdf_mem_free,
      (any_fn)VQSDF_GetDeviceFailureInfo,
      (any_fn)VQSDF_GetECCProcessedTransactions,
      (any_fn)VQSDF_GetSymProcessedBytes,
      (any_fn)VQSDF_GetHashProcessedBytes,
      (any_fn)VQSDF_VZORCreate,
      (any_fn)VQSDF_VZORDestroy,
      (any_fn)VQSDF_VZORGetKeyUsageByVid,
      (any_fn)VQSDF_VZORGetAllKeyUsage,
      (any_fn)VQSDF_ProcessPersonalInfo,
      (any_fn)VQSDF_GenerateRuvoCode,
      (any_fn)VQSDF_GenerateIdentity,
      (any_fn)VQSDF_DecodeIdentity,
      (any_fn)fill_encrypted_blob_info,
      (any_fn)VQSDF_GenerateRSAKeyPairWithKEK,
      (any_fn)VQSDF_GenerateECCKeyPairWithKEK,
      (any_fn)VQSDF_ImportKeyWithKEKAndPrivateKeyOperation_RSA,
      (any_fn)VQSDF_ImportKeyWithKEKAndSign_ECC,
      (any_fn)VQSDF_ImportKeyWithECCAndKEK,
      (any_fn)VQSDF_ExchangeDigitEnvelopeBaseOnExternalRSAWithKEK,
      (any_fn)VQSDF_ExchangeDigitEnvelopeBaseOnExternalECCWithKEK,
      (any_fn)VQSDF_KDFWithKEK,
      (any_fn)VQSDF_EncryptEnvelope_ECC,
      (any_fn)SDF_Encrypt,
      (any_fn)SDF_Decrypt,
      (any_fn)VQSDF_Encrypt,
      (any_fn)VQSDF_Decrypt,
      (any_fn)SDF_Encrypt_Ex,
      (any_fn)SDF_Decrypt_Ex,
      (any_fn)SDF_EncryptInit,
      (any_fn)SDF_EncryptUpdate,
      (any_fn)SDF_EncryptFinal,
      (any_fn)SDF_DecryptInit,
      (any_fn)SDF_DecryptUpdate,
      (any_fn)SDF_DecryptFinal,
      (any_fn)VQSDF_EncryptECCKeyPairWithKEK,
      (any_fn)SDF_AuthEnc,
      (any_fn)SDF_AuthDec,
      (any_fn)SDF_AuthEncInit,
      (any_fn)SDF_AuthEncUpdate,
      (any_fn)SDF_AuthEncFinal,
      (any_fn)SDF_AuthDecInit,
      (any_fn)SDF_AuthDecUpdate,
      (any_fn)SDF_AuthDecFinal,
      (any_fn)SDF_CalculateMAC,
      (any_fn)SDF_CalculateMACInit,
      (any_fn)SDF_CalculateMACUpdate,
      (any_fn)SDF_CalculateMACFinal,
      (any_fn)SDF_HashInit,
      (any_fn)SDF_HashUpdate,
      (any_fn)SDF_HashFinal,
      (any_fn)VQSDF_Hash,
      (any_fn)SDF_HMACInit,
      (any_fn)SDF_HMACUpdate,
      (any_fn)SDF_HMACFinal,
      (any_fn)VQSDF_HMAC,
      (any_fn)SDF_ExternalKeyEncrypt,
      (any_fn)SDF_ExternalKeyDecrypt,
      (any_fn)SDF_ExternalKeyEncryptInit,
      (any_fn)SDF_ExternalKeyDecryptInit,
      (any_fn)SDF_ExternalKeyHMACInit,
      (any_fn)zor_do_crypt,
      (any_fn)VQSDF_ImportKeyWithKEKAndEncrypt,
      (any_fn)VQSDF_ImportKeyWithKEKAndDecrypt,
      (any_fn)VQSDF_ImportKeyWithISKAndEncrypt_ECC,
      (any_fn)VQSDF_ImportKeyWithISKAndDecrypt_ECC,
      (any_fn)zor_do_crypt_with_enckey,
      (any_fn)VQSDF_KDFAndEncrypt,
      (any_fn)VQSDF_KDFAndDecrypt,
      (any_fn)zor_do_crypt_with_kdf,
      (any_fn)VQSDF_KDFAndHMAC,
      (any_fn)SDF_CreateFile,
      (any_fn)SDF_ReadFile,
      (any_fn)SDF_WriteFile,
      (any_fn)SDF_DeleteFile,
      (any_fn)VQSDF_GenerateKeyPairInternal_PQC,
      (any_fn)VQSDF_ExportSignPublicKey_PQC,
      (any_fn)VQSDF_InternalSign_PQC,
      (any_fn)VQSDF_InternalVerify_PQC,
      (any_fn)VQSDF_ExternalVerify_PQC,
      (any_fn)VQSDF_GenerateKeypair_PQC,
      (any_fn)VQSDF_ExternalSign_PQC,
  };
  /* Data. */
  const void *data[] = {
      (const void *)&global_sdf_timeout,
      (const void *)&global_key_cache,
      (const void *)&global_unified_kek_auth,
      (const void *)&global_auth_check_runtime,
      (const void *)&g_fw_version,
      (const void *)g_default_key_auth,
      (const void *)g_default_sys_auth,
      (const void *)g_default_sys_password,
      (const void *)&g_sdf_mem_pool,
  };
  /* Used in two ways by the last loop: as substrings of the mapping lines and as file names under
     dev/shm. */
  const char *shared[] = {"sdf_mem_pool", "sdf_ring_shared", "sdf_status"};
  size_t i;
  /* api is cleared before use but fw is not, so what the conversion check reads from fw has to
     have been written by convert_struct_format. */
  ECCSignature api, fw;
  uint64_t counts[8];
  /* A recognisable starting value: the failure-info check below expects to find 5 still here after
     a refused call. */
  unsigned int nums = 5;

  for (i = 0; i < sizeof fns / sizeof fns[0]; ++i)
    if (fns[i] == NULL) return fail("a function has no address");
  /* These are the addresses of the variables, not their values: g_sdf_mem_pool must have an
     address here, while the pointer it holds is expected to be NULL further down. */
  for (i = 0; i < sizeof data / sizeof data[0]; ++i)
    if (data[i] == NULL) return fail("a variable has no address");

  /* Two kinds of negative input: -22 has to be translated to SDR_SIGNERR, while an SDR code that
     was merely negated has to come back as itself. */
  if (convert_to_sdf_err(-22) != SDR_SIGNERR) return fail("convert_to_sdf_err(-22)");
  if (convert_to_sdf_err(-SDR_INARGERR) != SDR_INARGERR) return fail("convert_to_sdf_err(-SDR_INARGERR)");
  if (get_symkey_type(128) != 0x84) return fail("get_symkey_type(128)");
  /* No open call has been made, so no handle can be valid. The second test passes a non-null
     pointer to a local signature, which shows that being non-null is not enough for a session
     handle. */
  if (device_handle_is_valid(NULL) || session_handle_is_valid(&api)) return fail("handle checks");
  if (get_key_authcode(NULL, 0, 2) != NULL) return fail("get_key_authcode(NULL)");
  /* The pool pointer is tested first, so the allocation runs only with a NULL pool and must then
     return NULL instead of crashing. */
  if (g_sdf_mem_pool != NULL || sdf_mem_alloc(g_sdf_mem_pool, 16) != NULL) return fail("a pool without a device");
  /* There is no result to test; the check is that the call returns, as free(NULL) does. */
  sdf_mem_free(NULL);
  memset(&api, 0, sizeof api);
  /* Marks the last byte of r and the first byte of the upper half of s. The conversion must move
     the value down by 32 bytes in the same byte order: r[63] goes to r[31] and s[32] to s[0]. A
     byte reversal would put the marks elsewhere, and r[63] must end up zero in the firmware form. */
  api.r[63] = 1;
  api.s[32] = 2;
  convert_struct_format(&fw, &api, SDF_RECORD_ECCSIGNATURE, SDF_TO_FIRMWARE);
  if (fw.r[31] != 1 || fw.s[0] != 2 || fw.r[63] != 0) return fail("convert_struct_format");

  /* The password has to be eight characters before its terminator, and the two default codes must
     agree in their first four bytes. */
  if (strlen(g_default_sys_password) != 8 || memcmp(g_default_sys_auth, g_default_key_auth, 4) != 0)
    return fail("default codes");
  /* The statistics readers without a session: argument checks first. */
  if (VQSDF_GetDeviceFailureInfo(NULL, NULL, NULL) != SDR_INARGERR) return fail("failure info: no count");
  /* This time the count pointer is valid, so the refusal is due to the other arguments, and the
     caller's count must be left untouched. */
  if (VQSDF_GetDeviceFailureInfo(NULL, NULL, &nums) != SDR_INARGERR || nums != 5)
    return fail("failure info: no session");
  /* The session is NULL here as well, yet the expected error is about the algorithm, so the
     algorithm has to be examined before the session. The next call names an accepted algorithm and
     gets the argument error instead. */
  if (VQSDF_GetECCProcessedTransactions(NULL, SGD_SM3, counts) != SDR_ALGNOTSUPPORT)
    return fail("ECC transactions: SGD_SM3");
  if (VQSDF_GetECCProcessedTransactions(NULL, SGD_SM2_1, counts) != SDR_INARGERR)
    return fail("ECC transactions: no session");
  if (VQSDF_GetSymProcessedBytes(NULL, SGD_SM4_CBC, NULL) != SDR_INARGERR) return fail("sym bytes: no buffer");
  /* SGD_SM4 is refused as an algorithm where SGD_SM4_CBC above got as far as the argument error. */
  if (VQSDF_GetSymProcessedBytes(NULL, SGD_SM4, counts) != SDR_ALGNOTSUPPORT) return fail("sym bytes: SGD_SM4");
  if (VQSDF_GetHashProcessedBytes(NULL, SGD_SM3, counts) != SDR_INARGERR) return fail("hash bytes: no session");
  /* Same order of checks as in the ECC reader: the unsuitable algorithm is reported although the
     session is NULL too. */
  if (VQSDF_GetHashProcessedBytes(NULL, SGD_SM4, counts) != SDR_ALGNOTSUPPORT) return fail("hash bytes: SGD_SM4");
  if (VQSDF_VZORDestroy(NULL, 1) != SDR_INARGERR) return fail("instance destroy: no session");
  {
    /* Real storage for both arrays, so neither of these pointers is a reason for the refusal.
       Their contents are not set, because the call is expected to turn down its arguments. */
    sdf_identity out[1];
    sdf_id_path path[1];
    if (VQSDF_GenerateIdentity(NULL, 1, NULL, 40, path, 1, out) != SDR_INARGERR) return fail("identity: no session");
  }

  /* Runs last so that it covers the helper calls above as well as the loading of the library: an
     object created by either would show up here. One sign is enough, a mapping in this process or
     a file under the simulated root. */
  for (i = 0; i < sizeof shared / sizeof shared[0]; ++i)
    if (mapped(shared[i]) || shm_object_exists(shared[i])) return fail("loading the library made a shared object");
  return 0;
}
