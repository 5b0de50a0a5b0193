/* sdf_identity_internal.h - what the virtual key-manager, personal
 * information and identity entry points share.
 *
 * These files are also linked on their own into sdf_identity_mod.o, which
 * a program links together with libqlx.so: they reach the rest of the
 * library only through its exported names (session and device checks,
 * convert_to_sdf_err, get_key_authcode, fill_auth_info, the batch calls,
 * the log site) and the thread's trace words (sdf::TraceFrame). */
#ifndef QLX_SDF_IDENTITY_SDF_IDENTITY_INTERNAL_H
#define QLX_SDF_IDENTITY_SDF_IDENTITY_INTERNAL_H

#include <stdint.h>

#include "qlx_sdf.h"
#include "sdf/sdf_frame.h"

/* The number of id characters of a path level. */
#define SDF_ID_LEN 8u
/* The longest valid path: the centre and A to Z. */
#define SDF_ID_PATH_MAX 27u

/* sdf_vendor_check_session: 0 when |h| is an open session on an open
 * device; else SDR_INARGERR with "hSessionHandle is null", "session handle
 * is invalid" or "device handle is invalid". */
[[nodiscard]] int sdf_vendor_check_session(void *h);

/* sdf_vendor_run: |body| inside a trace frame named |name|, its result
 * through convert_to_sdf_err. No signal guard: these calls send their
 * requests directly as batches of one. */
template <class Body>
int sdf_vendor_run(const char *name, Body &&body) {
  sdf::TraceFrame f(name);
  return static_cast<int>(convert_to_sdf_err(body()));
}

/* sdf_batch_result: the result of a batch of one: the call's result, else
 * the request's status (as a negated firmware code). Logs "%s failed
 * %d(%s), return_code %d(%s)" under |label| when either is not 0. */
int sdf_batch_result(const char *label, int rc, int32_t status);

/* check_id_path_valid: SDR_OK when the |count| entries of |path| form a
 * valid path (0 entries are valid), else SDR_INARGERR with one line naming
 * the first bad entry. Ids are printed with at most 8 characters. */
[[nodiscard]] int check_id_path_valid(const sdf_id_path *path, uint32_t count);

/* sdf_id_is_centre: the 8 characters are the centre id "00000000". */
bool sdf_id_is_centre(const char *id);

/* derive_key_by_sm3: a 128-bit SM4 key kept in the firmware, derived by
 * the firmware's SM3 KDF (mode 1, build 2374 or later) from the key |key|
 * (authorisation |auth|) and |len| bytes of |data|. The new key gets a
 * fresh random authorisation code, written to |new_code|, and its id to
 * *|new_key|; both belong to the caller, who destroys the key. On failure
 * (GM/T 0018 code) neither is written. */
[[nodiscard]] int derive_key_by_sm3(uint32_t key, const uint8_t *auth, const uint8_t *data, uint32_t len,
                                    uint32_t *new_key, uint8_t new_code[4]);

#endif
