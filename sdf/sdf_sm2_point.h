/* sdf_sm2_point.h - the check a caller's SM2 point passes before the
 * firmware multiplies it by a private key the firmware holds (a device
 * key, or a caller's key loaded into a temporary slot): the C1 of an SM2
 * ciphertext that a device key is to open.
 *
 * sdf_sm2_c1_check: |record| is an ECCCipher in the caller's layout (or a
 * copy of one: the coordinates right-aligned in their 64-byte fields);
 * C1 = (x, y) must be a point of the SM2 curve with coordinates below p,
 * not the point at infinity (all zero), and neither G nor -G (the
 * checks of ccp_sm2_is_pubkey_valid with the extra check). 0 when it is;
 * otherwise the error line "|name| C1 is not a point of the curve" and
 * |code|. Reads the record's x and y once (from |record|, which the
 * caller keeps for the request it builds: check the copy that is sent).
 * Reentrant; no allocation. Every path that hands a caller's ciphertext
 * to a firmware-held SM2 private key calls it before its first firmware
 * command. */
#ifndef QLX_SDF_SDF_SM2_POINT_H
#define QLX_SDF_SDF_SM2_POINT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "foundation/log.h"
#include "qlx_sdf.h"

static inline int sdf_sm2_c1_check(const void *record, const char *name, int code) {
  const uint8_t *r = (const uint8_t *)record;
  uint8_t point[64];
  memcpy(point, r + offsetof(ECCCipher, x) + ECCref_MAX_LEN - 32, 32);
  memcpy(point + 32, r + offsetof(ECCCipher, y) + ECCref_MAX_LEN - 32, 32);
  if (ccp_sm2_is_pubkey_valid(point, true) == 0) return 0;
  QLX_LOG(QLX_LOG_ERR, "%s C1 is not a point of the curve\n", name);
  return code;
}

#endif
