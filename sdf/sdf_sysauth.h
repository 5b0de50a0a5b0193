/* sdf_sysauth.h - the system (key-manager) authorisation the key-store
 * operations send: the code the system password derives to at index 0 for
 * an SM2 signing key, carried with the type word 0x101.
 *
 * sdf_sys_auth: fills |auth| from |pwd| (|len| bytes); SDR_OK, or
 *   SDR_PRKRERR ("calculate_authcode_from_password failed" logged) when no
 *   code derives. The caller wipes |auth| after use. */
#ifndef QLX_SDF_SDF_SYSAUTH_H
#define QLX_SDF_SDF_SYSAUTH_H

#include <stdint.h>

#include "qlx_zor.h"

#define SDF_SYS_AUTH_TYPE 0x101u

int sdf_sys_auth(const uint8_t *pwd, uint32_t len, zor_auth_info *auth);

#endif
