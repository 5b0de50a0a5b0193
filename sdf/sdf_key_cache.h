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

#include <stdint.h>

#include "sdf/sdf_records.h"

/* The two private-key caches of an index. */
enum sdf_prikey_half { SDF_PRIKEY_SIGN = 0, SDF_PRIKEY_ENC = 1 };

/* sdf_cache_bit / sdf_cache_publish / sdf_cache_unpublish: read (acquire),
 * set (release) and clear one valid bit (bit order of sdf_keys.h). */
bool sdf_cache_bit(const uint8_t *valid, uint32_t i);
void sdf_cache_publish(uint8_t *valid, uint32_t i);
void sdf_cache_unpublish(uint8_t *valid, uint32_t i);

/* sdf_key_cache_check: the generation check: when the key-store generation
 * differs from the one |s| last saw, drops all of |s|'s caches and records
 * the new one. Called before every cache use. */
void sdf_key_cache_check(sdf_session_handle *s);

/* sdf_prikey_cache_lookup: with key_cache on, |index| 1..4096, the
 * generation unmoved and the entry of (|half|, |index|) valid and filled
 * under |code| (compared in constant time): copies it into *out and
 * returns true. Otherwise false, *out untouched. The caller wipes *out. */
bool sdf_prikey_cache_lookup(sdf_session_handle *s, uint32_t index, int half, const uint8_t *code,
                             ECCrefPrivateKey *out);

/* sdf_prikey_cache_serves: whether sdf_prikey_cache_lookup would hit. */
bool sdf_prikey_cache_serves(sdf_session_handle *s, uint32_t index, int half, const uint8_t *code);

/* sdf_prikey_cache_find: the look-up of the signing and decryption paths:
 * the entry of (|half|, |index|) when sdf_prikey_cache_serves it for the
 * session's current grant of that key (get_key_authcode of type 0x0A or
 * 0x0B), else NULL (the firmware must do the work). The entry stays the
 * session's: read it at once, never keep the pointer. */
const ECCrefPrivateKey *sdf_prikey_cache_find(sdf_session_handle *s, uint32_t index, int half);

/* sdf_prikey_cache_fill: stores |key| for (|half|, |index|) with the code
 * it was read under and publishes it. Index 0 and indexes above 4096 are
 * ignored. */
void sdf_prikey_cache_fill(sdf_session_handle *s, uint32_t index, int half, const ECCrefPrivateKey *key,
                           const uint8_t *code);

/* sdf_key_cache_drop_one: what destroying or refreshing key (|type|,
 * |index|) drops: the private-key entry of the index (types 0x0A, 0x0B;
 * cleared and wiped) and the public-key valid bit of that type (0x0A,
 * 0x0B, 0x1A, 0x1B). Other types drop nothing. */
void sdf_key_cache_drop_one(sdf_session_handle *s, uint32_t type, uint32_t index);

/* sdf_key_cache_drop_all: every valid bit of the four public-key caches and
 * of both private-key caches cleared, the private entries wiped. */
void sdf_key_cache_drop_all(sdf_session_handle *s);

#endif
