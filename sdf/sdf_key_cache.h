/* sdf_key_cache.h - a session's key caches: the public halves of the
 * device key pairs (every session) and, with key_cache on, the plain SM2
 * private keys of an index, which let signatures and decryptions run in
 * software.
 *
 * Staleness: any process that changes the firmware's key store advances
 * the key-store generation of the shared PSP record (zor_finish). Before a
 * session serves anything from its caches it compares that generation
 * with the one it last saw (one relaxed load) and, when it moved, drops all
 * of its caches. A private-key entry also remembers the authorisation code
 * it was filled under and serves only while the session's grant for the
 * key still holds that code.
 *
 * Valid bits are published with release and read with acquire, so an
 * entry is complete before its bit is seen. The caches of one session are
 * kept by the threads that use the session; nothing here is shared with
 * other sessions or processes. Private-key entries are secrets: wiped
 * whenever their bit is cleared. */
#ifndef QLX_SDF_SDF_KEY_CACHE_H
#define QLX_SDF_SDF_KEY_CACHE_H

#include <stddef.h>
#include <stdint.h>

#include "sdf/sdf_records.h"

/* The two private-key caches of an index. */
enum sdf_prikey_half { SDF_PRIKEY_SIGN = 0, SDF_PRIKEY_ENC = 1 };

/* sdf_cache_bit / sdf_cache_publish / sdf_cache_unpublish: read (acquire),
 * set (release) and clear one valid bit (bit order of sdf_keys.h). */
bool sdf_cache_bit(const uint8_t *valid, uint32_t i);
void sdf_cache_publish(uint8_t *valid, uint32_t i);
void sdf_cache_unpublish(uint8_t *valid, uint32_t i);

/* Locking: every read, fill and wipe of an entry (private or public) runs
 * under the session's key_lock (the timed spin lock of the record),
 * so a reader copies a whole entry or none and an entry is never wiped
 * while another thread of the session copies it. The functions below take
 * the lock themselves: never call them with key_lock held. A lock
 * time-out is logged ("key cache lock timeout"); a look-up then misses and
 * a fill or drop does nothing (the generation stays unrecorded, so the
 * next call drops again). */

/* sdf_key_cache_check: the generation check: when the key-store generation
 * differs from the one |s| last saw, drops all of |s|'s caches and records
 * the new one. Returns the generation the caches now stand for. Called
 * before every cache use, and before a firmware read whose result is to
 * be cached (the fill then passes the returned value back). */
uint64_t sdf_key_cache_check(sdf_session_handle *s);

/* sdf_prikey_cache_lookup: with key_cache on, |index| 1..4096, the
 * generation unmoved and the entry of (|half|, |index|) valid and filled
 * under |code| (compared in constant time): copies it into *out and
 * returns true. Otherwise false, *out untouched. The caller wipes *out. */
bool sdf_prikey_cache_lookup(sdf_session_handle *s, uint32_t index, int half, const uint8_t *code,
                             ECCrefPrivateKey *out);

/* sdf_prikey_cache_serves: whether sdf_prikey_cache_lookup would hit. */
bool sdf_prikey_cache_serves(sdf_session_handle *s, uint32_t index, int half, const uint8_t *code);

/* sdf_prikey_cache_find: the look-up of the signing and decryption paths:
 * the entry of (|half|, |index|) copied into *out (true) when
 * sdf_prikey_cache_lookup serves it for the session's current grant of
 * that key (get_key_authcode of type 0x0A or 0x0B); else false, *out
 * untouched, and the firmware must do the work. The caller wipes *out. */
bool sdf_prikey_cache_find(sdf_session_handle *s, uint32_t index, int half, ECCrefPrivateKey *out);

/* sdf_prikey_cache_fill_since: stores |key| for (|half|, |index|) with the
 * code it was read under and publishes it, only when the key-store
 * generation is still |gen| (the value sdf_key_cache_check returned before
 * the key was read out of the firmware) and the session's caches stand
 * for it: a key changed during the read is never cached. True when
 * stored. Index 0 and indexes above 4096 are ignored.
 * sdf_prikey_cache_fill: the same against the generation of now. */
bool sdf_prikey_cache_fill_since(sdf_session_handle *s, uint32_t index, int half, const ECCrefPrivateKey *key,
                                 const uint8_t *code, uint64_t gen);
void sdf_prikey_cache_fill(sdf_session_handle *s, uint32_t index, int half, const ECCrefPrivateKey *key,
                           const uint8_t *code);

/* sdf_pubkey_cache_get: copies the |size|-byte public-key entry |entry|
 * into |out| when bit |index| of |valid| is set (after the generation
 * check); false otherwise.
 * sdf_pubkey_cache_put: stores |src| into |entry| and sets bit |index|,
 * only when the generation is still |gen| (as in
 * sdf_prikey_cache_fill_since). */
bool sdf_pubkey_cache_get(sdf_session_handle *s, const uint8_t *valid, uint32_t index, const void *entry,
                          void *out, size_t size);
void sdf_pubkey_cache_put(sdf_session_handle *s, uint8_t *valid, uint32_t index, void *entry, const void *src,
                          size_t size, uint64_t gen);

/* sdf_key_cache_drop_one: what destroying or refreshing key (|type|,
 * |index|) drops: the private-key entry of the index (types 0x0A, 0x0B;
 * cleared and wiped) and the public-key valid bit of that type (0x0A,
 * 0x0B, 0x1A, 0x1B). Other types drop nothing. */
void sdf_key_cache_drop_one(sdf_session_handle *s, uint32_t type, uint32_t index);

/* sdf_key_cache_drop_all: every valid bit of the four public-key caches and
 * of both private-key caches cleared, the private entries wiped (under
 * key_lock, as sdf_key_cache_drop_one). */
void sdf_key_cache_drop_all(sdf_session_handle *s);

#endif
