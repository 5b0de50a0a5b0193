/* sdf_pqc_internal.h - what the Aigis-2 signature entry points share.
 *
 * These files are also linked on their own into sdf_pqc_mod.o, which a
 * program links together with libqlx.so: they reach the rest of the
 * library only through its exported names (the session checks and the
 * batch result of the vendor entry points, get_key_authcode,
 * fill_auth_info, the Aigis batches and front end, zor_internalkey_generate,
 * convert_to_sdf_err, the log site) and the thread's trace words. */
#ifndef QLX_SDF_PQC_SDF_PQC_INTERNAL_H
#define QLX_SDF_PQC_SDF_PQC_INTERNAL_H

#include <stdint.h>

#include "qlx_sdf.h"
#include "sdf/identity/sdf_identity_internal.h"

namespace sdf::pqc {

inline constexpr uint32_t kMaxIndex = 16;
inline constexpr uint32_t kPubLen = 1312, kPrivLen = 3376, kSigLen = 2445;
/* The signature area of the key-management records (the longest signature
 * a verification takes). */
inline constexpr uint32_t kSigMax = 3044;
/* Work buffers: the public-key field, the private key's and the
 * signature's room. */
inline constexpr uint32_t kPubField = 1568, kPrivRoom = 3888, kSigRoom = 3046;

/* Null: SDR_OK, or |code| with "<name> is null" logged when |p| is NULL.
 * Zero: SDR_OK, or SDR_INARGERR with "<name> is zero" when |v| is 0. */
[[nodiscard]] int Null(const void *p, const char *name, int code = SDR_INARGERR);
[[nodiscard]] int Zero(uint32_t v, const char *name);

/* CheckAlg: SDR_OK for SGD_AIGIS_SIG2, else SDR_ALGMODNOTSUPPORT (logged). */
[[nodiscard]] int CheckAlg(uint32_t alg);

/* CheckIndex: SDR_OK for 0..16, else SDR_INARGERR (logged). */
[[nodiscard]] int CheckIndex(uint32_t index);

/* CheckSigLen: SDR_OK for a signature of at most 3,044 bytes, else
 * SDR_INARGERR (logged). */
[[nodiscard]] int CheckSigLen(uint32_t len);

/* Verify: the software verification of |sig| over |data| (at most 64
 * bytes) under the |key_len|-byte public key; SDR_OK, or the batch's
 * result (logged; -71 not verified, -6 data too long). */
[[nodiscard]] int Verify(const uint8_t *key, uint32_t key_len, const uint8_t *data, uint32_t data_len,
                         const uint8_t *sig, uint32_t sig_len);

}  // namespace sdf::pqc

#endif
