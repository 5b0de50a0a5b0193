/* sdf_keys.h - small key helpers shared by the SDF Parts (the exported
 * ones are in qlx_sdf.h).
 *
 * Bitmaps of the SDF records (grants, cache valid bits) keep their own bit
 * order: bit i is mask 0x80 >> (i % 8) of byte i / 8 (most significant bit
 * first), unlike foundation/bitmap.h. */
#ifndef QLX_SDF_SDF_KEYS_H
#define QLX_SDF_SDF_KEYS_H

#include <stdint.h>

#include "sdf/sdf_records.h"

/* get_bitmap_status: 1 when |bitmap| is non-NULL and bit |bit| is set. */
int get_bitmap_status(const uint8_t *bitmap, uint32_t bit);
/* set_bitmap_status: sets bit |bit| when the low byte of |value| is
 * non-zero, clears it otherwise (NULL |bitmap| is ignored). */
void set_bitmap_status(uint8_t *bitmap, uint32_t bit, uint32_t value);

/* check_keytype_is_valid: 0 for the key types a session holds grants for
 * (2, 10, 11, 26, 27, 30), SDR_KEYTYPEERR for every other value. */
int check_keytype_is_valid(uint32_t key_type);

/* sdf_auth_kind_of: the session table of |key_type|, or -1. */
int sdf_auth_kind_of(uint32_t key_type);

#endif
