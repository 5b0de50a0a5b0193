/* psp_tpm.h - the firmware's TPM 2.0, reached through PSP command 0x100
 * (u32 big-endian buffer size at 0, u32 big-endian command length at 4, the
 * TPM 2.0 command at 8, answered in place).
 *
 * Results: 0; -4 no DMA (or heap) memory; psp_dispatch_cmd's negative
 * result; -8 a TPM error: a non-zero response code, or an answer too short
 * for the fields read from it. tpm_failmode_repair: -11 when the failure
 * code could not be read, -8 for a failure code other than 8 (no command
 * sent). tpm_pcr_read_values: -1 a NULL pointer; -2 a response size above
 * 4096, or 32 passes with PCRs still unread; -3 a response size below 10;
 * -5 marshalling failed; -6 unmarshalling failed; -7 a tag other than
 * 0x8001. Every call owns its buffers; the PSP transport serialises. */
#ifndef QLX_PSP_TPM_PSP_TPM_H
#define QLX_PSP_TPM_PSP_TPM_H

#include <stdint.h>

#include "psp/tpm/tpm_mu.h"
#include "qlx_export.h"

QLX_BEGIN_DECLS

#define TPM_PCR_MAX_PASSES 32

/* tpm_pcr_values: one digest list per TPM2_PCR_Read pass. */
typedef struct {
  uint64_t count;
  TPML_DIGEST pcr_values[TPM_PCR_MAX_PASSES];
} tpm_pcr_values;

/* TPM2_GetTestResult: *out = the failure code (0 when outData is empty). */
QLX_EXPORT int tpm_get_failcode(uint32_t *out);
/* For failure code 8 only: TPM2_GetCapability(TPM_PROPERTIES, 0, 0). */
QLX_EXPORT int tpm_failmode_repair(void);
/* TPM2_SelfTest with the low 8 bits of |fullTest|. */
QLX_EXPORT int tpm_selftest(int fullTest);
/* Reads every PCR selected into |pcrs| (the selection is not changed). */
QLX_EXPORT int tpm_pcr_read_values(const TPML_PCR_SELECTION *pcr_select, tpm_pcr_values *pcrs);

QLX_END_DECLS

#endif
