/* agreement_handle.h - the records behind SM2 key-agreement handles: what
 * the sponsor's first step leaves for its second (key bits, the device key
 * index, the firmware's temporary key and its code, the sponsor's
 * identity), and the process's list of them.
 *
 * Every record is listed with the session that made it from its creation
 * until it is retired; a caller's pointer is looked up in that list before
 * anything is read through it, so a freed handle, another session's
 * handle or any other pointer is refused without being read. A step that
 * uses a handle claims it first: a claimed record is not found by a second
 * claim (two calls on one handle at once cannot both use it) and stays
 * listed, so session close still finds it.
 *
 * Closing a session retires every handle it still lists: the temporary
 * key is destroyed in the firmware (a slot that is already gone counts as
 * destroyed) and the record freed. Records are wiped before they are
 * freed. All functions are thread-safe. */
#ifndef QLX_SDF_AGREEMENT_AGREEMENT_HANDLE_H
#define QLX_SDF_AGREEMENT_AGREEMENT_HANDLE_H

#include "qlx_export.h"
#include <stdint.h>

#include "sdf/sdf_records.h"

/* The longest identity the key exchange takes, in bytes. */
#define SDF_AGREE_ID_MAX 32u

struct sdf_agreement_handle {
  uint32_t key_bits;   /* uiKeyBits of the first step, as given */
  uint32_t isk_index;  /* index of the device's SM2 encryption key */
  uint32_t tmp_key;    /* temporary key id (type 0x89), 0 once destroyed */
  uint8_t tmp_code[4]; /* its authorisation code */
  uint8_t id[SDF_AGREE_ID_MAX];
  uint32_t id_len;
  sdf_session_handle *owner;
  int claimed;
  sdf_agreement_handle *next;
  sdf_agreement_handle **pprev;
};

/* sdf_agreement_add: lists |rec| (filled, claimed 0) with |owner|. */
void sdf_agreement_add(sdf_agreement_handle *rec, sdf_session_handle *owner);

/* sdf_agreement_claim: the record |h| when it is an unclaimed handle of
 * |session|, now claimed; NULL otherwise (nothing read through |h|). */
sdf_agreement_handle *sdf_agreement_claim(sdf_session_handle *session, const void *h);

/* sdf_agreement_unclaim: gives a claimed record back for another step. */
void sdf_agreement_unclaim(sdf_agreement_handle *rec);

/* sdf_agreement_retire: destroys the claimed record's temporary key and
 * then unlists and frees the record: 0. When the destruction fails the
 * record stays listed, unclaimed, and the failure's SDR code is returned. */
int sdf_agreement_retire(sdf_agreement_handle *rec);

/* sdf_agreement_session_close: retires every handle |session| lists. 0, or
 * the first failure (the handles not yet retired stay; the call can be
 * repeated). */
QLX_BEGIN_DECLS
QLX_EXPORT int sdf_agreement_session_close(sdf_session_handle *session);  // exported for the SDF module objects
QLX_END_DECLS

/* sdf_agreement_count: the handles |session| lists (NULL: all). */
uint32_t sdf_agreement_count(const sdf_session_handle *session);

#endif
