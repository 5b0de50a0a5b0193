/* sdf_key_handle.h - key handles: the records behind the key handles a
 * session hands out, each naming one or two firmware session-key slots
 * (or a device KEK), and the helpers that load, copy and destroy slots.
 *
 * A handle is a heap record owned by the session that created it and
 * listed in that session's key_handles list (guarded by the session's
 * key_lock) from creation to destruction; it is valid in no other
 * session. get_SessionKey finds it in that list before anything is read
 * through it, so a freed handle, another session's handle or any other
 * pointer is refused without being read.
 *
 * Slots: a 128-bit session key lives in two slots carrying the same
 * authorisation code, key_id (type 0x84) and its SM4 twin sm4_key_id
 * (type 0x82); other keys in one. A KEK handle (type byte 0x02) names the
 * device KEK and owns no slot. A slot the firmware reports gone (status 15:
 * destroyed, cleared or lost in a reset) counts as destroyed: its id leaves
 * the handle (set to 0), and the handle goes with its last slot.
 *
 * Exported helpers (qlx_sdf.h): new_KeyHandle, get_SessionKey,
 * SDF_DestroyKey. All functions here are thread-safe; none holds key_lock
 * across a firmware call. */
#ifndef QLX_SDF_SDF_KEY_HANDLE_H
#define QLX_SDF_SDF_KEY_HANDLE_H

#include <stdint.h>

#include "qlx_sdf.h"
#include "qlx_zor_batch.h"
#include "sdf/sdf_records.h"

struct sdf_key_handle {
  uint32_t bits;       /* key length as the creator stated it (KEK: 128) */
  uint32_t is_kek;     /* 1 when key_id's type byte is 0x02 */
  uint32_t key_id;     /* firmware key id; 0 once its slot is destroyed */
  uint32_t sm4_key_id; /* SM4 twin (type 0x82), 0 when none or destroyed */
  sdf_session_handle *owner;
  uint8_t auth_code[4]; /* code of the slot(s) */
  sdf_key_handle *next;
  sdf_key_handle **pprev; /* NULL while the handle is in no list */
  uint8_t cache[32];      /* the key's value with key_cache on */
  uint32_t cache_len;
};

/* Session-key slot types. */
#define SDF_KT_SM4_SESSION 0x82u
#define SDF_KEY_ID_MIN 0x1000000u

/* sdf_log_batch_failure: the failure line of a key-management call
 * ("%s failed %d(%s), return_code %d(%s)") for |fn|, its result and the
 * request's status, each with its name. */
void sdf_log_batch_failure(const char *fn, int rc, int status);

/* sdf_batch_result: the result of a one-request call: |rc| when non-zero,
 * else |status| (unmapped). */
static inline int sdf_batch_result(int rc, int status) { return rc != 0 ? rc : status; }

/* delete_KeyHandle: unlinks |key| from |session| and frees it (its cache
 * and code wiped). SDR_INARGERR when |key| is not in the session's list
 * ("hKeyHandle is not exist"), SDR_EXT_TIMEOUT when key_lock was not had
 * ("lock timeout", after the lock-owner dump); else 0. */
int delete_KeyHandle(sdf_session_handle *session, sdf_key_handle *key);

/* sdf_key_handles_first: the first handle of |session|'s list (read under
 * key_lock), NULL when the list is empty or the lock was not had. */
sdf_key_handle *sdf_key_handles_first(sdf_session_handle *session);

/* sdf_key_handles_wipe_values: zeroes the key value (cache, cache_len)
 * every key handle of every session of this process holds; the handles
 * stay open and go to the firmware from then on. Each session's values
 * are wiped under its key_lock; a session whose lock is not had in time
 * keeps its copies ("lock timeout"), as does every session when the
 * session list's lock is not had ("rwlock timeout"). */
void sdf_key_handles_wipe_values(void);

/* destroy_zor_key: destroys the slot (type << 24 | index) with |code|
 * (NULL: a random code). 0 or a mapped SDR code (failure logged). */
int destroy_zor_key(uint32_t index, uint32_t type, const uint8_t *code);

/* fill_keyimport_req: zeroes |req| and fills it (NULL codes: random ones).
 * 0, or the random source's failure. */
int fill_keyimport_req(zor_keyimport_req *req, uint32_t wrap_key_id, const uint8_t *wrap_code, uint32_t attr,
                       const uint8_t *new_code, zor_key_blob *blob, uint32_t import_mode);

/* sessionkey_sm4_import: loads |blob|, wrapped by |wrap_key_id| (its code
 * from the session's grants), into a fresh SM4 session-key slot under
 * |new_code| (NULL: random); *new_id receives the slot's id. SDR code, or
 * -1 (unmapped, nothing sent) for a NULL |new_id|. The blob receives the
 * firmware's response area. */
int sessionkey_sm4_import(sdf_session_handle *session, uint32_t wrap_key_id, zor_key_blob *blob,
                          const uint8_t *new_code, uint32_t *new_id);

/* copy_to_sessionkey_sm4: an SM4 session-key copy of the key |src_id|
 * (types 0x82, 0x84, 0x02) under |copy_code|, or the source's code when
 * that is NULL; *new_id receives its id. The temporary wrapping key the
 * copy goes through is destroyed before the call returns. SDR code. */
int copy_to_sessionkey_sm4(uint32_t src_id, const uint8_t *src_code, const uint8_t *copy_code, uint32_t *new_id);

/* get_symkey_bits: key bits of a session-key type (0x82 128, 0x84 128,
 * 0x85 192, 0x86 256; every other type 0). */
uint32_t get_symkey_bits(uint32_t type);

#endif
