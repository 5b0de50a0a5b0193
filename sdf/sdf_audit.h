/* sdf_audit.h - the SDF layer's audit log "/var/log/qlx/sdf.log" and the
 * catalogue of its messages.
 *
 * sdf_write_log_to_file: one record (time line, origin line with the
 * program's name (never its arguments), process and thread id, then a tab and the
 * formatted message, which brings its own newline), written whole by the
 * audit writer the key-management log uses (lib/zor/audit_log.h). Returns
 * 0, or -256 (logged) when the record could not be written; callers ignore
 * the result: a log that cannot be written never fails an operation.
 * Thread-safe and process-safe.
 *
 * Records are written only while optimize_nc is off: SDF_AUDIT tests it and
 * then writes. Session[0x%x] is the low 32 bits of the session handle, Key
 * Handle 0x%x those of a key handle; indexes and types as the caller gave. */
#ifndef QLX_SDF_SDF_AUDIT_H
#define QLX_SDF_SDF_AUDIT_H

#include <stdint.h>

#include "qlx_config.h"
#include "qlx_export.h"

QLX_BEGIN_DECLS

/* Exported for the SDF module objects. */
QLX_EXPORT int sdf_write_log_to_file(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

QLX_END_DECLS

/* sdf_audit_handle: the low 32 bits of a session or key handle. */
static inline unsigned sdf_audit_handle(const void *h) { return (unsigned)(uintptr_t)h; }

#define SDF_AUDIT(...)                                                \
  do {                                                                \
    if (qlx_optimize_nc_enabled() == 0) (void)sdf_write_log_to_file(__VA_ARGS__); \
  } while (0)

/* Messages (arguments in brackets). */
/* SDF_OpenDevice [2, 2, 1] */
#define SDF_AUDIT_VERSION "SDF Version: %d.%d.%d\n"
/* SDF_ExternalVerify_ECC [session] */
#define SDF_AUDIT_EXT_VERIFY_ECC \
  "Operation: SDF_ExternalVerify_ECC, Session[0x%x]: Not Need Authorization Password\n"
/* SDF_InternalSign_ECC [index, session] */
#define SDF_AUDIT_INT_SIGN_ECC \
  "Operation: SDF_InternalSign_ECC By ISK Index: %d, Using Session[0x%x]'s Authorization Password\n"
/* SDF_ExternalEncrypt_ECC [session] */
#define SDF_AUDIT_EXT_ENCRYPT_ECC \
  "Operation: SDF_ExternalEncrypt_ECC, Using Session[0x%x]'s Authorization Password\n"
/* SDF_InternalVerify_ECC [index, session] */
#define SDF_AUDIT_INT_VERIFY_ECC \
  "Operation: SDF_InternalVerify_ECC By IPK Index: %d, Using Session[0x%x]'s Authorization Password\n"
/* SDF_GetPrivateKeyAccessRight [index, session] */
#define SDF_AUDIT_GET_RIGHT \
  "Operation: SDF_GetPrivateKeyAccessRight For Index: %d, Using Session[0x%x]'s Authorization Password\n"
/* SDF_ReleasePrivateKeyAccessRight [index, session] */
#define SDF_AUDIT_RELEASE_RIGHT \
  "Operation: SDF_ReleasePrivateKeyAccessRight For Index: %d, Using Session[0x%x]'s Authorization Password\n"
/* VQSDF_GetPrivateKeyAccessRight [type, index, session] */
#define SDF_AUDIT_VQ_GET_RIGHT                                                                  \
  "Operation: VQSDF_GetPrivateKeyAccessRight For Type: 0x%x, Index: %d, Using Session[0x%x]'s " \
  "Authorization Password\n"
/* VQSDF_ReleasePrivateKeyAccessRight [type, index, session] */
#define SDF_AUDIT_VQ_RELEASE_RIGHT                                                                  \
  "Operation: VQSDF_ReleasePrivateKeyAccessRight For Type: 0x%x, Index: %d, Using Session[0x%x]'s " \
  "Authorization Password\n"
/* VQSDF_ChangePrivateKeyAccessRight, index not 0 [type, index, session] */
#define SDF_AUDIT_VQ_CHANGE_RIGHT                                                                  \
  "Operation: VQSDF_ChangePrivateKeyAccessRight For Type: 0x%x, Index: %d, Using Session[0x%x]'s " \
  "Authorization Password\n"
/* the same, index not 0, on failure [] */
#define SDF_AUDIT_VQ_CHANGE_RIGHT_FAILED \
  "Error: VQSDF_ChangePrivateKeyAccessRight: Failed To Change Key Authorization Password\n"
/* the same, index 0 [] */
#define SDF_AUDIT_CHANGE_SYS_REQUEST                                                              \
  "Operation: Request To Change System Authorization Password, An Attempt Is Being Made To Change " \
  "The Role Of Key Manager\n"
/* the same, index 0, on success [] */
#define SDF_AUDIT_CHANGE_SYS_OK "Succ : Successfully Request Key Manager Role\n"
/* the same, index 0, on failure [] */
#define SDF_AUDIT_CHANGE_SYS_FAILED "Error: Failed To Request Key Manager Role\n"
/* SDF_DestroyKey [session, key handle] */
#define SDF_AUDIT_DESTROY_KEY \
  "Operation: SDF_DestroyKey, Using Session[0x%x]'s Authorization Password, Key Handle: 0x%x\n"
/* VQSDF_GenerateKEKWithSysPassword [index] */
#define SDF_AUDIT_GEN_KEK_SYS \
  "Operation: VQSDF_GenerateKEKWithSysPassword For Index: %d, Using Device Authorization Password\n"
/* VQSDF_GeneratePrivateKeyWithKEK [type, KEK index, session] */
#define SDF_AUDIT_GEN_PRIV_KEK                                                                  \
  "Operation: VQSDF_GeneratePrivateKeyWithKEK For Type: 0x%x, By KEKIndex: %d, Using Session[0x%x]'s " \
  "Authorization Password\n"
/* VQSDF_DestroyInternalKey [type, index, session] */
#define SDF_AUDIT_DESTROY_INTERNAL                                                               \
  "Operation: VQSDF_DestroyInternalKey For Type: 0x%x, Index: %d, Using Session[0x%x]'s Authorization " \
  "Password\n"
/* SDF_GenerateKeyWithKEK [KEK index, session, new key handle] */
#define SDF_AUDIT_GEN_KEY_KEK                                                                    \
  "Operation: SDF_GenerateKeyWithKEK By KEK Index: %d, Using Session[0x%x]'s Authorization Password, New " \
  "Key Handle: 0x%x\n"
/* SDF_ImportKeyWithKEK [KEK index, session, new key handle] */
#define SDF_AUDIT_IMPORT_KEY_KEK                                                                 \
  "Operation: SDF_ImportKeyWithKEK By KEK Index: %d, Using Session[0x%x]'s Authorization Password, New " \
  "Key Handle: 0x%x\n"
/* VQSDF_BackupKey [session] */
#define SDF_AUDIT_BACKUP \
  "Operation: VQSDF_BackupKey Key By Device Authorization Password, Using Session[0x%x]\n"
/* VQSDF_RestoreKey [session] */
#define SDF_AUDIT_RESTORE \
  "Operation: VQSDF_RestoreKey Key By Device Authorization Password, Using Session[0x%x]\n"
/* VQSDF_ExportInternalKey [type, index, wrapping type, wrapping index, session] */
#define SDF_AUDIT_EXPORT_INTERNAL                                                                \
  "Operation: VQSDF_ExportInternalKey For Type: 0x%x, Index: %d By EncType: 0x%x, EncIndex: %d, Using " \
  "Session[0x%x]'s Authorization Password\n"
/* VQSDF_ImportInternalKey [type, index, unwrapping type, unwrapping index, session] */
#define SDF_AUDIT_IMPORT_INTERNAL                                                                \
  "Operation: VQSDF_ImportInternalKey For Type: 0x%x, Index: %d By DecType: 0x%x, DecIndex: %d, Using " \
  "Session[0x%x]'s Authorization Password\n"
/* VQSDF_EncryptECCKeyPairWithKEK [KEK index, session] */
#define SDF_AUDIT_ENC_PAIR_KEK \
  "Operation: VQSDF_EncryptECCKeyPairWithKEK By KEKIndex: %d, Using Session[0x%x]'s Authorization Password\n"

#endif
