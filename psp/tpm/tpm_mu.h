/* tpm_mu.h - TPM 2.0 marshalling: the in-memory structures of the PCR
 * reading and their big-endian wire form.
 *
 * Calling convention: marshal (source, buffer, buffer_size, offset) and
 * unmarshal (buffer, buffer_size, offset, destination). The offset, when
 * given, is where the object starts; it is advanced past the object on
 * success and left alone on failure. A marshal call with a NULL buffer and
 * an offset only counts: it adds the object's wire size to *offset (the
 * lists still want 4 bytes of room from *offset). An unmarshal call with a
 * NULL destination and an offset skips the object.
 *
 * Results: 0; -1 missing reference (base types, lists, a NULL
 * TPMS_PCR_SELECTION source); -9 buffer too short (also a TPM2B_DIGEST on
 * the wire longer than 64 bytes); -10 list count above its bound or
 * sizeofSelect above 4 when marshalling; -11 TPM2B_DIGEST size above 64
 * when marshalling; -12 missing reference of TPM2B_DIGEST, and
 * TPMS_PCR_SELECTION with neither buffer nor offset (marshal) or neither
 * offset nor destination (unmarshal); -13 sizeofSelect above 4 when
 * unmarshalling. Room is tested as "size - start < width", so no offset can
 * wrap the test. Structures are filled element by element: a failure
 * part-way leaves the earlier elements written. Pure functions; any thread. */
#ifndef QLX_PSP_TPM_TPM_MU_H
#define QLX_PSP_TPM_TPM_MU_H

#include <stddef.h>
#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

#define TPM2_MU_DIGEST_MAX 64
#define TPM2_MU_SELECT_MAX 4
#define TPM2_MU_NUM_BANKS 16
#define TPM2_MU_DIGESTS_MAX 8

typedef uint8_t BYTE;
typedef uint16_t TPMI_ALG_HASH;

typedef struct {
  uint16_t size;
  uint8_t buffer[TPM2_MU_DIGEST_MAX];
} TPM2B_DIGEST;

typedef struct {
  TPMI_ALG_HASH hash;
  uint8_t sizeofSelect;
  uint8_t pcrSelect[TPM2_MU_SELECT_MAX];
} TPMS_PCR_SELECTION;

typedef struct {
  uint32_t count;
  TPMS_PCR_SELECTION pcrSelections[TPM2_MU_NUM_BANKS];
} TPML_PCR_SELECTION;

typedef struct {
  uint32_t count;
  TPM2B_DIGEST digests[TPM2_MU_DIGESTS_MAX];
} TPML_DIGEST;

QLX_EXPORT int TPM2_MU_BYTE_Marshal(BYTE src, uint8_t *buffer, size_t buffer_size, size_t *offset);
QLX_EXPORT int TPM2_MU_BYTE_Unmarshal(const uint8_t *buffer, size_t buffer_size, size_t *offset, BYTE *dest);
QLX_EXPORT int TPM2_MU_UINT8_Marshal(uint8_t src, uint8_t *buffer, size_t buffer_size, size_t *offset);
QLX_EXPORT int TPM2_MU_UINT8_Unmarshal(const uint8_t *buffer, size_t buffer_size, size_t *offset, uint8_t *dest);
QLX_EXPORT int TPM2_MU_UINT16_Marshal(uint16_t src, uint8_t *buffer, size_t buffer_size, size_t *offset);
QLX_EXPORT int TPM2_MU_UINT16_Unmarshal(const uint8_t *buffer, size_t buffer_size, size_t *offset, uint16_t *dest);
QLX_EXPORT int TPM2_MU_UINT32_Marshal(uint32_t src, uint8_t *buffer, size_t buffer_size, size_t *offset);
QLX_EXPORT int TPM2_MU_UINT32_Unmarshal(const uint8_t *buffer, size_t buffer_size, size_t *offset, uint32_t *dest);
QLX_EXPORT int TPM2_MU_UINT64_Marshal(uint64_t src, uint8_t *buffer, size_t buffer_size, size_t *offset);
QLX_EXPORT int TPM2_MU_UINT64_Unmarshal(const uint8_t *buffer, size_t buffer_size, size_t *offset, uint64_t *dest);
QLX_EXPORT int TPM2_MU_TPMI_ALG_HASH_Marshal(TPMI_ALG_HASH src, uint8_t *buffer, size_t buffer_size, size_t *offset);
QLX_EXPORT int TPM2_MU_TPMI_ALG_HASH_Unmarshal(const uint8_t *buffer, size_t buffer_size, size_t *offset,
                                               TPMI_ALG_HASH *dest);
QLX_EXPORT int TPM2_MU_TPM2B_DIGEST_Marshal(const TPM2B_DIGEST *src, uint8_t *buffer, size_t buffer_size,
                                            size_t *offset);
QLX_EXPORT int TPM2_MU_TPM2B_DIGEST_Unmarshal(const uint8_t *buffer, size_t buffer_size, size_t *offset,
                                              TPM2B_DIGEST *dest);
QLX_EXPORT int TPM2_MU_TPMS_PCR_SELECTION_Marshal(const TPMS_PCR_SELECTION *src, uint8_t *buffer,
                                                  size_t buffer_size, size_t *offset);
QLX_EXPORT int TPM2_MU_TPMS_PCR_SELECTION_Unmarshal(const uint8_t *buffer, size_t buffer_size, size_t *offset,
                                                    TPMS_PCR_SELECTION *dest);
QLX_EXPORT int TPM2_MU_TPML_PCR_SELECTION_Marshal(const TPML_PCR_SELECTION *src, uint8_t *buffer,
                                                  size_t buffer_size, size_t *offset);
QLX_EXPORT int TPM2_MU_TPML_PCR_SELECTION_Unmarshal(const uint8_t *buffer, size_t buffer_size, size_t *offset,
                                                    TPML_PCR_SELECTION *dest);
QLX_EXPORT int TPM2_MU_TPML_DIGEST_Marshal(const TPML_DIGEST *src, uint8_t *buffer, size_t buffer_size,
                                           size_t *offset);
QLX_EXPORT int TPM2_MU_TPML_DIGEST_Unmarshal(const uint8_t *buffer, size_t buffer_size, size_t *offset,
                                             TPML_DIGEST *dest);

QLX_END_DECLS

#endif
