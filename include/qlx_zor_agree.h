/* qlx_zor_agree.h - the SM2 key exchange (GM/T 0003.3) carried out by the
 * firmware with an own long-term and temporary key it holds, against the
 * other party's public and temporary public keys: the agreed key kept as
 * a new firmware key (0x1112) or handed back (0x1113), one command for the
 * batch, optionally with the two confirmation digests.
 *
 * Results and records follow qlx_zor_batch.h. Records are packed
 * little-endian; pointers are 8-byte process addresses. */
#ifndef QLX_ZOR_AGREE_H
#define QLX_ZOR_AGREE_H

#include <stdint.h>

#include "qlx_export.h"
#include "qlx_zor_batch.h"

#define ZOR_AGREE_DIGESTS 8u /* flags bit 3: the two confirmation digests */
#define ZOR_AGREE_SPONSOR 0u
#define ZOR_AGREE_RESPONDER 1u
#define ZOR_AGREE_UID_MAX 32u

QLX_BEGIN_DECLS

/* The fields both requests begin with. Identities: null or length 0 is
 * the default identity of GM/T 0009 ("1234567812345678"). With flags bit
 * 3 the first digest is the value the peer's must equal (S1 for the
 * sponsor, S2 for the responder), the second the one this side sends (SA,
 * SB); the *_len fields hold the room on entry, the length on success. */
#define ZOR_AGREE_COMMON_FIELDS \
  int32_t status;               \
  uint32_t flags;               \
  uint32_t role;                \
  uint32_t key;                 \
  zor_auth_info auth;           \
  uint32_t tmp_key;             \
  zor_auth_info tmp_auth;       \
  const zor_ecc_pubkey *ecc_pub1; \
  const zor_ecc_pubkey *ecc_pub2; \
  const uint8_t *uid_self;      \
  uint32_t uid_self_len;        \
  const uint8_t *uid_other;     \
  uint32_t uid_other_len;

/* zor_ecc_sharedkey_gen_req: new_key names the type of the key to keep
 * (top byte, the rest 0) and receives its id. */
typedef struct __attribute__((packed)) zor_ecc_sharedkey_gen_req {
  ZOR_AGREE_COMMON_FIELDS
  uint32_t new_key;
  zor_auth_info new_auth;
  uint8_t *dgst_s1;
  uint32_t dgst_s1_len;
  uint8_t *dgst_sa;
  uint32_t dgst_sa_len;
} zor_ecc_sharedkey_gen_req;

typedef struct __attribute__((packed)) zor_ecc_sharedkey_export_req {
  ZOR_AGREE_COMMON_FIELDS
  uint8_t *dgst_s1;
  uint32_t dgst_s1_len;
  uint8_t *dgst_sa;
  uint32_t dgst_sa_len;
  uint8_t *shared_key;
  uint32_t shared_key_len;
} zor_ecc_sharedkey_export_req;

#undef ZOR_AGREE_COMMON_FIELDS

/* 0x1112. A digest longer than its room gives that request -5 (its status
 * and new key delivered, the digests not copied); the other requests are
 * still delivered and the call returns -5. */
QLX_EXPORT int zor_ecc_sharedkey_gen_batch(zor_ecc_sharedkey_gen_req *reqs, uint32_t num);
/* 0x1113. The agreed keys' total length is bounded by one DMA block
 * (-10); digests as for 0x1112. */
QLX_EXPORT int zor_ecc_sharedkey_export_batch(zor_ecc_sharedkey_export_req *reqs, uint32_t num);

QLX_END_DECLS

#ifdef __cplusplus
#include <stddef.h>
static_assert(sizeof(zor_ecc_sharedkey_gen_req) == 196 && offsetof(zor_ecc_sharedkey_gen_req, tmp_key) == 52 &&
              offsetof(zor_ecc_sharedkey_gen_req, ecc_pub1) == 92 && offsetof(zor_ecc_sharedkey_gen_req, uid_self) == 108 &&
              offsetof(zor_ecc_sharedkey_gen_req, uid_other_len) == 128 &&
              offsetof(zor_ecc_sharedkey_gen_req, new_key) == 132 && offsetof(zor_ecc_sharedkey_gen_req, dgst_s1) == 172 &&
              offsetof(zor_ecc_sharedkey_gen_req, dgst_sa_len) == 192);
static_assert(sizeof(zor_ecc_sharedkey_export_req) == 168 &&
              offsetof(zor_ecc_sharedkey_export_req, dgst_s1) == 132 &&
              offsetof(zor_ecc_sharedkey_export_req, dgst_sa_len) == 152 &&
              offsetof(zor_ecc_sharedkey_export_req, shared_key) == 156 &&
              offsetof(zor_ecc_sharedkey_export_req, shared_key_len) == 164);
#endif

#endif
