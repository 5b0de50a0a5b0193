/* sdf_rsa_record.h - the check every RSA record a caller hands in must
 * pass before its numbers are used: no number may have more bits than the
 * record's bits field says (the numbers are right-aligned big-endian in
 * fields of the largest size, so a record saying 1024 bits may still carry
 * a 2048-bit modulus; whatever is computed with it would then be longer
 * than the bits / 8 bytes the caller made room for).
 *
 * The records' bits fields are checked for their allowed values by the
 * callers first; these checks only compare the numbers with them. The
 * private numbers are read in time independent of their values. */
#ifndef QLX_SDF_SDF_RSA_RECORD_H
#define QLX_SDF_SDF_RSA_RECORD_H

#include <stddef.h>
#include <stdint.h>

#include "foundation/log.h"
#include "qlx_sdf.h"

/* sdf_rsa_field_fits: whether the big-endian number in |field| (|len|
 * bytes) has at most |bits| bits. Reads every byte. */
static inline bool sdf_rsa_field_fits(const uint8_t *field, size_t len, uint32_t bits) {
  const uint64_t allowed_bytes = (uint64_t{bits} + 7) / 8;
  if (allowed_bytes >= len && bits % 8 == 0) return true;
  const uint8_t top_mask = bits % 8 == 0 ? 0 : static_cast<uint8_t>(0xFFu << (bits % 8));
  uint8_t over = 0;
  for (size_t i = 0; i < len; ++i) {
    const uint64_t from_end = len - i;  // 1 for the last byte
    const uint8_t excess = from_end > allowed_bytes ? 0xFF : from_end == allowed_bytes ? top_mask : 0;
    over |= static_cast<uint8_t>(field[i] & excess);
  }
  return over == 0;
}

/* sdf_rsa_public_record_check: 0 when the modulus and the exponent of |k|
 * fit its bits field, else SDR_INARGERR with the line "<what> has a number
 * longer than its %u bits" logged. */
static inline int sdf_rsa_public_record_check(const RSArefPublicKey *k, const char *what) {
  if (sdf_rsa_field_fits(k->m, sizeof k->m, k->bits) && sdf_rsa_field_fits(k->e, sizeof k->e, k->bits)) return 0;
  QLX_LOG(QLX_LOG_ERR, "%s has a number longer than its %u bits\n", what, static_cast<unsigned>(k->bits));
  return SDR_INARGERR;
}

/* sdf_rsa_private_record_check: as the public check for the modulus and
 * the exponents e and d, and the primes, their exponents and the
 * coefficient each within the record's bits too. Every field is read
 * whatever the verdict. */
static inline int sdf_rsa_private_record_check(const RSArefPrivateKey *k, const char *what) {
  const uint32_t bits = k->bits;
  bool ok = sdf_rsa_field_fits(k->m, sizeof k->m, bits);
  ok &= sdf_rsa_field_fits(k->e, sizeof k->e, bits);
  ok &= sdf_rsa_field_fits(k->d, sizeof k->d, bits);
  for (int i = 0; i < 2; ++i) {
    ok &= sdf_rsa_field_fits(k->prime[i], sizeof k->prime[i], bits);
    ok &= sdf_rsa_field_fits(k->pexp[i], sizeof k->pexp[i], bits);
  }
  ok &= sdf_rsa_field_fits(k->coef, sizeof k->coef, bits);
  if (ok) return 0;
  QLX_LOG(QLX_LOG_ERR, "%s has a number longer than its %u bits\n", what, static_cast<unsigned>(bits));
  return SDR_INARGERR;
}

#endif
