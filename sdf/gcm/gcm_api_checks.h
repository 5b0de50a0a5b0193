/* gcm_api_checks.h - the argument checks the authenticated-encryption
 * calls share, each logging its one error line. */
#ifndef QLX_SDF_GCM_GCM_API_CHECKS_H
#define QLX_SDF_GCM_GCM_API_CHECKS_H

#include <stdint.h>

#include "foundation/log.h"

#define GCM_REFUSE(msg, code)       \
  do {                              \
    QLX_LOG(QLX_LOG_ERR, msg "\n"); \
    return code;                    \
  } while (0)

/* sdf_gcm_check_iv: SDR_OK for 12 bytes, else SDR_INARGERR ("gcm iv length
 * only support 12 byte" followed by |suffix|). */
int sdf_gcm_check_iv(uint32_t len, const char *suffix);

/* sdf_gcm_check_alg: SDR_OK for the two GCM ids, else SDR_ALGMODNOTSUPPORT
 * ("uiAlgID not support 0x%x, only 0x%x or 0x%x"). */
int sdf_gcm_check_alg(uint32_t alg);

/* sdf_gcm_check_tag_len: SDR_OK for an expected tag of 12 to 16 bytes;
 * longer or shorter SDR_INARGERR ("gcm tag length ..."): a shorter tag
 * would be forged too easily. */
int sdf_gcm_check_tag_len(uint32_t len);

/* sdf_gcm_data_ok: a non-zero |len| with the input and both outputs
 * given, or 0 with none of them. */
bool sdf_gcm_data_ok(uint32_t len, const void *in, const void *out, const void *out_len);

#endif
