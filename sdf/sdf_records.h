/* sdf_records.h - the records behind the SDF handles and the process's
 * registries of open devices and sessions.
 *
 * A device record (sdf_device_handle) stands behind the handle
 * SDF_OpenDevice returns, a session record (sdf_session_handle) behind the
 * one SDF_OpenSession returns. Both begin with SDF_HANDLE_MAGIC while they
 * are open. Both are process-local heap records; nothing outside this
 * process reads them.
 *
 * Registries: every open device is on device_list and every open session
 * on session_list (the lists are changed under the write locks
 * global_dev_rwlock and global_session_rwlock, the only way these locks are
 * taken). Beside each list a pointer set answers "is this an open device
 * (session)?" without a lock and without writing anything shared, so a
 * handle check never reads through a pointer the process has not
 * registered: a closed handle, a session given as a device, a stack or a
 * freed address are all refused before they are read.
 *
 * Life of a record: sdf_*_alloc (zeroed) -> set-up by its open call ->
 * sdf_*_link (registry) -> sdf_*_set_valid (magic, last) -> ... ->
 * sdf_*_unlink -> sdf_*_free (magic cleared, then freed). A record is
 * valid only while it is both linked and carries the magic. */
#ifndef QLX_SDF_SDF_RECORDS_H
#define QLX_SDF_SDF_RECORDS_H

#include <pthread.h>
#include <stdint.h>

#include "qlx_sdf.h"
#include "sdf/handle_set.h"
#include "sdf/session_ctx.h"

/* KEY_INTERNAL_MAX_NUM: the highest key index of the internal key types. */
#define KEY_INTERNAL_MAX_NUM 4096
#define SDF_KEY_SLOTS (KEY_INTERNAL_MAX_NUM + 1)
#define SDF_KEY_BITMAP_BYTES ((SDF_KEY_SLOTS + 7) / 8) /* 513 */
#define SDF_RSA_CACHE_SLOTS 257
#define SDF_RSA_BITMAP_BYTES ((SDF_RSA_CACHE_SLOTS + 7) / 8) /* 33 */

/* The key types a session holds access rights to, in the order of the
 * session's authorisation tables. */
enum sdf_auth_kind {
  SDF_AUTH_KEK = 0,        /* type 2 */
  SDF_AUTH_SM2_SIGN,       /* type 10 */
  SDF_AUTH_SM2_ENC,        /* type 11 */
  SDF_AUTH_RSA_SIGN,       /* type 26 */
  SDF_AUTH_RSA_ENC,        /* type 27 */
  SDF_AUTH_AIGIS_SIGN,     /* type 30 */
  SDF_AUTH_KINDS
};

/* sdf_auth_table: code[i] is meaningful only while bit i of granted is set
 * (bit order of get_bitmap_status). */
struct sdf_auth_table {
  uint32_t code[SDF_KEY_SLOTS];
  uint8_t granted[SDF_KEY_BITMAP_BYTES];
};

struct sdf_session_handle;

struct sdf_device_handle {
  uint64_t magic;
  uint64_t session_lock; /* spin word guarding session_head and session_count */
  uint32_t filekey_index;
  uint8_t filekey_authcode[4];
  sdf_session_handle *session_head;
  uint32_t session_count;
  sdf_device_handle *list_next;
  sdf_device_handle **list_pprev;
};

struct sdf_session_handle {
  uint64_t magic;
  sdf_device_handle *device;
  uint64_t key_lock; /* spin word guarding key_handles and grant updates */
  sdf_session_handle *dev_next;
  sdf_session_handle **dev_pprev;
  sdf_session_handle *list_next;
  sdf_session_handle **list_pprev;
  sdf_auth_table auth[SDF_AUTH_KINDS];
  sdf_key_handle *key_handles;
  sdf_hash_ctx hash_ctx;
  sdf_auth_ctx authenc_ctx;
  sdf_auth_ctx authdec_ctx;
  sdf_sym_ctx enc_ctx;
  sdf_sym_ctx dec_ctx;
  sdf_mac_ctx mac_ctx;
  sdf_hmac_ctx hmac_ctx;
  /* Public-key caches: the four valid bitmaps together, then the entries
   * in the same order. */
  uint8_t rsa_enc_pubkey_valid[SDF_RSA_BITMAP_BYTES];
  uint8_t rsa_sign_pubkey_valid[SDF_RSA_BITMAP_BYTES];
  uint8_t ecc_enc_pubkey_valid[SDF_KEY_BITMAP_BYTES];
  uint8_t ecc_sign_pubkey_valid[SDF_KEY_BITMAP_BYTES];
  RSArefPublicKey rsa_enc_pubkey_cache[SDF_RSA_CACHE_SLOTS];
  RSArefPublicKey rsa_sign_pubkey_cache[SDF_RSA_CACHE_SLOTS];
  ECCrefPublicKey ecc_enc_pubkey_cache[SDF_KEY_SLOTS];
  ECCrefPublicKey ecc_sign_pubkey_cache[SDF_KEY_SLOTS];
  /* Private-key caches (only with key_cache on): bitmap, then entries. */
  uint8_t sm2_sign_prikey_valid[SDF_KEY_BITMAP_BYTES];
  ECCrefPrivateKey sm2_sign_prikey_cache[SDF_KEY_SLOTS];
  uint8_t sm2_enc_prikey_valid[SDF_KEY_BITMAP_BYTES];
  ECCrefPrivateKey sm2_enc_prikey_cache[SDF_KEY_SLOTS];
  /* Key-cache upkeep (sdf_key_cache.h): the key-store generation the
   * caches were last checked against, and the authorisation code each
   * private-key entry was filled under. */
  uint64_t key_gen_seen;
  uint8_t sm2_sign_prikey_code[SDF_KEY_SLOTS][4];
  uint8_t sm2_enc_prikey_code[SDF_KEY_SLOTS][4];
};

/* Process-wide state of the registries, exported (one copy: a module
 * object holding the device and session code uses the library's). */
QLX_EXPORT extern sdf_device_handle *device_list;
QLX_EXPORT extern sdf_session_handle *session_list;
QLX_EXPORT extern uint64_t global_lock; /* serialises device open */
QLX_EXPORT extern pthread_rwlock_t global_dev_rwlock;
QLX_EXPORT extern pthread_rwlock_t global_session_rwlock;

/* sdf_device_alloc: a zeroed record, NULL without memory (logged).
 * sdf_session_alloc: a record set up by sdf_session_clear, NULL without
 * memory (logged).
 * sdf_session_clear: zeroes the session's header (magic, device, locks,
 * links), every grant bitmap, every cache valid bitmap, the key-handle
 * list head and the contexts' state words; the grant codes and the cache
 * entries are left as they are (their bits guard every read). */
sdf_device_handle *sdf_device_alloc(void);
sdf_session_handle *sdf_session_alloc(void);
void sdf_session_clear(sdf_session_handle *s);

/* sdf_device_link / sdf_session_link: put the record at the head of
 * device_list (session_list) and into its registry, under the write lock.
 * 0, or -12 when the registry cannot grow, -1 when the write lock fails
 * (logged "rwlock timeout"); the record is then linked nowhere. */
int sdf_device_link(sdf_device_handle *dev);
int sdf_session_link(sdf_session_handle *s);

/* sdf_device_unlink / sdf_session_unlink: take the record out of its list
 * and registry (a record linked nowhere is left alone). 0, or -1 when the
 * write lock fails (logged "rwlock timeout"; nothing changed). */
int sdf_device_unlink(sdf_device_handle *dev);
int sdf_session_unlink(sdf_session_handle *s);

/* sdf_device_set_valid / sdf_session_set_valid: store the magic (release:
 * a thread that sees it sees the record's set-up). */
void sdf_device_set_valid(sdf_device_handle *dev);
void sdf_session_set_valid(sdf_session_handle *s);

/* sdf_device_free / sdf_session_free: clear the magic and free the record
 * (NULL is ignored). The session's granted codes and valid private-key
 * cache entries are wiped first (whoever clears a grant or valid bit wipes
 * its entry). The record must be unlinked. */
void sdf_device_free(sdf_device_handle *dev);
void sdf_session_free(sdf_session_handle *s);

/* The registries (written only by the link and unlink calls above;
 * exported like the lists). */
QLX_EXPORT extern sdf::HandleSet g_sdf_devices;
QLX_EXPORT extern sdf::HandleSet g_sdf_sessions;

/* sdf_device_lookup / sdf_session_lookup: the record when |h| is a linked
 * record carrying the magic, else NULL. Lock-free; nothing is written. A
 * session's device is not checked here (see sdf_check_session). The magic
 * load is an acquire: it pairs with the release store of set_valid. */
static inline sdf_device_handle *sdf_device_lookup(const void *h) {
  if (!g_sdf_devices.Contains(h)) return nullptr;
  auto *d = static_cast<sdf_device_handle *>(const_cast<void *>(h));
  return __atomic_load_n(&d->magic, __ATOMIC_ACQUIRE) == SDF_HANDLE_MAGIC ? d : nullptr;
}
static inline sdf_session_handle *sdf_session_lookup(const void *h) {
  if (!g_sdf_sessions.Contains(h)) return nullptr;
  auto *s = static_cast<sdf_session_handle *>(const_cast<void *>(h));
  return __atomic_load_n(&s->magic, __ATOMIC_ACQUIRE) == SDF_HANDLE_MAGIC ? s : nullptr;
}

#endif
